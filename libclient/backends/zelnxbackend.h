#pragma once

#include "backends/linebuffer.h"
#include "backends/xserverlauncher.h"
#include "backends/zelbackend.h"
#include "zelclient_export.h"

#include <QPointer>
#include <QProcess>
#include <QTcpServer>

class SocketForwarder;

/*
 * The backend for virtual machines that speak NX. It runs the local nxproxy in server mode: the
 * proxy draws into the local X server and reaches the machine through the backend's loopback
 * listener, which is joined to the tunnel. nxproxy's report lines become the backend's signals
 * (forwarded and listening channels, the established X connection, the session's end), and its
 * exit or failure ends the session with failed() when it was a failure, then finished() and
 * processExited(). stop() also ends the tunnel and stops the X server launcher.
 *
 * setParameters() of this class copies the given set into a private one; the base operation
 * borrows a set instead.
 */
class ZELCLIENT_EXPORT ZELNXBackend : public ZELBackend
{
    Q_OBJECT
public:
    explicit ZELNXBackend(QObject *parent = nullptr);
    ~ZELNXBackend() override;

    // Copies the values of the given set (which stays the caller's) into the backend's own set.
    void setParameters(ZELConnectionParameters *parameters);
    ZELConnectionParameters *getParameters() const;

    QString nxproxyBinary();
    void setNxproxyBinary(const QString &path);

    // The local X server; its profile decides which display nxproxy draws into.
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
    QString m_nxproxyPath = QStringLiteral("/usr/bin/nxproxy");
    QPointer<QTcpSocket> m_tunnel;
    QPointer<SocketForwarder> m_forwarder;
    QTcpServer m_listener;
    XServerLauncher m_launcher;
    LineBuffer m_errorLines;
    int m_portOffset = 4000;
    QProcess m_process;
    ZELConnectionParameters *m_ownParameters = nullptr;
};
