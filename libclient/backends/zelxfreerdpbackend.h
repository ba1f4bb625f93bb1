#pragma once

#include "backends/zelbackend.h"
#include "parameters/zelconnectionparameters.h"
#include "zelclient_export.h"

/*
 * The backend for virtual machines that speak RDP. It runs the local xfreerdp with the whole
 * connection on its command line (user name, audio, printing, shared folders as drives, USB
 * devices) and the loopback listener as the server; the listener is joined to the tunnel. The
 * desktop counts as established once the machine's first bytes have come through the tunnel to
 * xfreerdp; exit codes 0 and 12 are normal ends.
 * The password is handed to xfreerdp on its standard input, never as an argument, and never
 * appears in the log. Its error output is logged, not read as NX reports: only the connection
 * error ("ERRCONNECT_...") and a missing library are taken from it. In full screen the remote
 * desktop is scaled to the screen and xfreerdp's floating bar offers the way back to a window.
 * stop() ends xfreerdp and the listener but leaves the tunnel and the X server alone. Without a
 * parameter set it starts xfreerdp with empty credentials and no options.
 */
class ZELCLIENT_EXPORT ZELXfreerdpBackend : public ZELBackend
{
    Q_OBJECT
public:
    explicit ZELXfreerdpBackend(QObject *parent = nullptr);

    QString xfreerdpBinary();
    void setXfreerdpBinary(const QString &path);

    QString protocolName() const override;

    // The desktop window's title (the machine's name); xfreerdp's own when empty.
    void setWindowTitle(const QString &title);
    QString windowTitle() const;

public slots:
    void stop() override;

protected:
    bool programOutlivesTunnel() const override;
    QStringList programArguments() override;
    QString listenerAddress(quint16 port) const override;
    QString loggableArguments(const QStringList &arguments) const override;
    QByteArray programInput() const override;
    void programLaunched() override;
    bool exitIsFailure(int exitCode, QProcess::ExitStatus exitStatus) const override;
    void programEnded() override;
    void parseReportLine(const QString &line) override;
    QString failureDescription(int exitCode) const override;

private:
    // Whether the session rebuilds a lost tunnel, so that xfreerdp reconnects by itself.
    bool reconnects() const;
    // The first connection error xfreerdp reported ("ERRCONNECT_..."), if any.
    QString m_connectError;
    // The machine has answered the running xfreerdp.
    bool m_established = false;
    QString m_windowTitle;
};

// The xfreerdp "/network:" type for a connection speed.
ZELCLIENT_EXPORT QString connectionSpeedToXfreerdpNetwork(ZELConnectionParameters::ConnectionSpeed speed);
