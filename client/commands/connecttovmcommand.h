#pragma once

#include "commanddescription.h"
#include "commandrun.h"

#include <QPointer>
#include <QTimer>

class ZELBackend;

/*
 * --connect-to-vm, and the URI launch: connects to the parameter set's machine without a window and
 * holds the desktop until the display program ends. The backend follows the machine's protocol
 * (xfreerdp for "rdp", nxproxy otherwise) and lives as long as the run. "VM connection
 * established." is printed once the display program is attached; the run ends when that program
 * ends (Done), or on the first broker, backend, socket or certificate failure. A display program
 * that fails after the tunnel broke in the middle of a session it had established reports a
 * network failure (SocketError), not one of its own.
 */
class ConnectToVmCommand : public CommandRun
{
    Q_OBJECT

public:
    // How long a tunnel that broke during the session waits for the display program to end.
    static constexpr int sessionGraceMs = 30000;

    explicit ConnectToVmCommand(ZELConnectionParameters *parameters, QObject *parent = nullptr);
    ~ConnectToVmCommand() override;

    static const CommandDescription &description();

protected:
    void established() override;
    void socketErrorOccurred(const QString &text) override;
    void connectionErrorOccurred(int error, const QString &text) override;

private:
    QPointer<ZELBackend> m_backend;
    QTimer m_sessionGrace;
    QString m_sessionSocketError;
    bool m_sessionRunning = false;
    // The tunnel broke after the desktop had come up and the machine had been heard: a display
    // program that fails from then on fails because the connection did.
    bool m_connectionLost = false;
    bool m_announced = false;
};
