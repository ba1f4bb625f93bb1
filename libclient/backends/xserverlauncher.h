#pragma once

#include "zelclient_export.h"

#include <QAbstractSocket>
#include <QLocalSocket>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

/*
 * How the local X server is found on this platform. The XQuartz profile (macOS) installs
 * preferences with the defaults tool, launches the server through its launchd start script and
 * waits for the X port on 127.0.0.1; its root, defaults program and display number are values
 * so the whole sequence can run against stand-ins. The session profile (Linux) uses the display
 * named by "DISPLAY" and waits until it answers.
 */
struct ZELCLIENT_EXPORT XServerProfile
{
    enum Kind { XQuartz, SessionDisplay };

    Kind kind = SessionDisplay;
    QString root = QStringLiteral("/opt/X11");
    QString defaultsProgram = QStringLiteral("defaults");
    int display = 0;
    // How long the session profile waits for its display to answer before it fails; 0 waits
    // without end (the XQuartz sequence, whose server may take its time on first launch).
    int waitLimitMs = 10000;

    static XServerProfile macOS();
    static XServerProfile linuxSession();
    // The profile of the platform the library was built for.
    static XServerProfile platformDefault();
};

/*
 * Makes sure an X server accepts connections before a backend starts its display program.
 * start() runs the profile's sequence and returns at once; running() follows when the server
 * answers, failed() when it cannot be used at all or (session profile) does not answer within
 * the profile's wait limit. Polling happens every 100 ms through the event loop; only the
 * preference writes and the destruction wait block.
 */
class ZELCLIENT_EXPORT XServerLauncher : public QObject
{
    Q_OBJECT
public:
    XServerLauncher();
    explicit XServerLauncher(const XServerProfile &profile);
    ~XServerLauncher() override;

    void start();
    // Stops polling; the X server itself keeps running.
    void stop();
    int display() const;
    // The display a display program draws into: "127.0.0.1:N" for XQuartz, the session's
    // "DISPLAY" otherwise.
    QString displayName() const;

    XServerProfile profile() const;
    void setProfile(const XServerProfile &profile);

signals:
    void running();
    void stopped();
    void failed(const QString &error);

private slots:
    void processStarted();
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processError(QProcess::ProcessError error);
    void processStdoutReady();
    void processStderrReady();
    void checkServerIsUp();
    void serverIsUp();
    void socketError(QAbstractSocket::SocketError error);

private:
    void startXQuartz();
    void startSessionDisplay();
    void waitLimitReached();
    QString sessionDisplay() const;

    QTimer m_pollTimer;
    QTimer m_waitLimit;
    QTcpSocket m_probe;
    QLocalSocket m_localProbe;
    QProcess m_process;
    XServerProfile m_profile;
    // Where the poll connects: a TCP host and port, or a Unix socket path.
    QString m_probeHost;
    quint16 m_probePort = 6000;
    QString m_probeSocket;
    int m_sessionDisplayNumber = 0;
    QString m_waitedDisplay;
    // Between the launch and its started notification, unless stop() came first.
    bool m_launching = false;
};
