#pragma once

#include "commandrun.h"

#include <QPointer>

class ZELSession;

/*
 * --connect-to-vm, and the URI launch: connects to the parameter set's machine without a window and
 * holds the desktop until the display program ends. The run is a view of one session: "VM
 * connection established." is printed once the display program has established the session, and
 * the session's one end decides the status (Done when the display program ended, Failed for a
 * broker or backend error, SocketError for a network failure, also when the tunnel broke under a
 * running desktop, CertificateRefused). The idle limit guards the broker until the display program
 * is attached.
 */
class ConnectToVmCommand : public CommandRun
{
    Q_OBJECT

public:
    explicit ConnectToVmCommand(ZELConnectionParameters *parameters, QObject *parent = nullptr);
    ~ConnectToVmCommand() override;

    ZELSession *session() const;

protected:
    void connectBroker() override;
    void established() override;
    void socketErrorOccurred(const QString &text) override;
    void connectionErrorOccurred(int error, const QString &text) override;

private:
    void sessionEnded();

    QPointer<ZELSession> m_session;
    bool m_announced = false;
};
