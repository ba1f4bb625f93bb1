#pragma once

#include "backends/linebuffer.h"
#include "backends/xserverlauncher.h"
#include "backends/zelbackend.h"
#include "parameters/zelconnectionparameters.h"
#include "zelclient_export.h"

#include <QPointer>
#include <QProcess>
#include <QTcpServer>

class SocketForwarder;

/*
 * The backend for virtual machines that speak RDP. It runs the local xfreerdp with the whole
 * connection on its command line (credentials, audio, printing, shared folders as drives, USB
 * devices) and the loopback listener as the server; the listener is joined to the tunnel. The
 * desktop counts as established as soon as xfreerdp starts; exit codes 0 and 12 are normal ends.
 * The password never appears in the log. stop() ends xfreerdp and the listener but leaves the
 * tunnel and the X server alone.
 *
 * setParameters() of this class borrows the first set it gets and copies later ones into it.
 */
class ZELCLIENT_EXPORT ZELXfreerdpBackend : public ZELBackend
{
    Q_OBJECT
public:
    explicit ZELXfreerdpBackend(QObject *parent = nullptr);
    ~ZELXfreerdpBackend() override;

    void setParameters(ZELConnectionParameters *parameters);
    ZELConnectionParameters *parameters() const;

    QString xfreerdpBinary();
    void setXfreerdpBinary(const QString &path);

    // The local X server; xfreerdp draws into the display of the inherited environment.
    XServerLauncher *launcher();

public slots:
    void start(QTcpSocket *socket) override;
    void stop() override;
    qint64 bytesRead() override;
    qint64 bytesWritten() override;

private slots:
    void connectionAccepted();
    void processStarted();
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processError(QProcess::ProcessError error);
    void processStdoutReady();
    void processStderrReady();
    void XServerReady();
    void XServerFailed(QString error);
    void forwarderTransferred(qint64 a_to_b, qint64 b_to_a);

private:
    QString m_xfreerdpPath = QStringLiteral("/usr/bin/xfreerdp");
    QPointer<QTcpSocket> m_tunnel;
    QPointer<SocketForwarder> m_forwarder;
    QTcpServer m_listener;
    XServerLauncher m_launcher;
    LineBuffer m_errorLines;
    int m_portOffset = 4000;
    QProcess m_process;
};

// The xfreerdp "/network:" type for a connection speed.
ZELCLIENT_EXPORT QString connectionSpeedToXfreerdpNetwork(ZELConnectionParameters::ConnectionSpeed speed);
