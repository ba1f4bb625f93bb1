/*
 * Makes sure an X server accepts connections before a display program starts, using one of two
 * sequences chosen by the profile kind. The XQuartz path writes preferences with the defaults
 * tool, launches the start script through m_process and begins polling once that process reports
 * started. The session path parses DISPLAY and starts polling itself, with an optional wait limit.
 * Each tick of m_pollTimer makes at most one connection attempt, to a Unix socket path or to a TCP
 * host and port. The first connect that succeeds stops both timers and emits running().
 */
#include "backends/xserverlauncher.h"

#include "zellogging.h"

#include <QFileInfo>
#include <QNetworkProxy>
#include <QRegularExpression>

namespace {

constexpr int pollIntervalMs = 100;
constexpr int x11BasePort = 6000;
// The preference writes are expected to take a moment; a hung tool must not freeze the client.
constexpr int defaultsTimeoutMs = 30000;

} // namespace

// Only startSessionDisplay() reads waitLimitMs, so the XQuartz sequence polls until the server
// answers or stop() is called.
XServerProfile XServerProfile::macOS()
{
    XServerProfile profile;
    profile.kind = XQuartz;
    profile.waitLimitMs = 0;
    return profile;
}

XServerProfile XServerProfile::linuxSession()
{
    XServerProfile profile;
    profile.kind = SessionDisplay;
    return profile;
}

XServerProfile XServerProfile::platformDefault()
{
#ifdef Q_OS_MACOS
    return macOS();
#else
    return linuxSession();
#endif
}

XServerLauncher::XServerLauncher()
    : XServerLauncher(XServerProfile::platformDefault())
{ }

// The timers and probe sockets are members wired once here, so each start() reuses them. The poll
// timer repeats, while the wait limit fires once.
XServerLauncher::XServerLauncher(const XServerProfile &profile)
    : m_profile(profile)
{
    connect(&m_process, &QProcess::started, this, &XServerLauncher::processStarted);
    connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &XServerLauncher::processFinished);
    connect(&m_process, &QProcess::errorOccurred, this, &XServerLauncher::processError);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &XServerLauncher::processStdoutReady);
    connect(&m_process, &QProcess::readyReadStandardError, this, &XServerLauncher::processStderrReady);
    connect(&m_pollTimer, &QTimer::timeout, this, &XServerLauncher::checkServerIsUp);
    connect(&m_probe, &QTcpSocket::connected, this, &XServerLauncher::serverIsUp);
    connect(&m_probe, &QTcpSocket::errorOccurred, this, &XServerLauncher::socketError);
    connect(&m_localProbe, &QLocalSocket::connected, this, &XServerLauncher::serverIsUp);
    m_pollTimer.setInterval(pollIntervalMs);
    m_pollTimer.setSingleShot(false);
    m_waitLimit.setSingleShot(true);
    connect(&m_waitLimit, &QTimer::timeout, this, &XServerLauncher::waitLimitReached);
}

// The launched process gets 3 s to end after terminate() and 3 s more after kill(). stopped() is
// emitted even when nothing was ever launched.
XServerLauncher::~XServerLauncher()
{
    qCInfo(lcBackend) << "X server process terminated";
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            qCInfo(lcBackend) << "X server process was forced to terminate.";
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    emit stopped();
}

XServerProfile XServerLauncher::profile() const
{
    return m_profile;
}

void XServerLauncher::setProfile(const XServerProfile &profile)
{
    m_profile = profile;
}

int XServerLauncher::display() const
{
    // For XQuartz this is the configured number; for the session it is the number parsed by the
    // last startSessionDisplay(), and 0 before any.
    return m_profile.kind == XServerProfile::XQuartz ? m_profile.display : m_sessionDisplayNumber;
}

QString XServerLauncher::displayName() const
{
    // XQuartz is reached over TCP on loopback, to match the "-listen tcp" launch argument.
    if (m_profile.kind == XServerProfile::XQuartz)
        return QStringLiteral("127.0.0.1:%1").arg(m_profile.display);
    return sessionDisplay();
}

QString XServerLauncher::sessionDisplay() const
{
    return QString::fromLocal8Bit(qgetenv("DISPLAY"));
}

void XServerLauncher::start()
{
    if (m_profile.kind == XServerProfile::XQuartz)
        startXQuartz();
    else
        startSessionDisplay();
}

void XServerLauncher::startXQuartz()
{
    const QString root = m_profile.root;
    // A missing binary fails synchronously inside start(), before any process or poll exists.
    if (!QFileInfo::exists(root + QStringLiteral("/bin/Xquartz"))) {
        qCCritical(lcBackend) << "XQuartz not found!";
        emit failed(QStringLiteral("XQuartz not installed"));
        return;
    }

    static const char *const preferences[][2] = {
        {"nolisten_tcp", "false"},
        {"focus_on_new_window", "true"},
        {"sync_keymap", "true"},
        {"no_quit_alert", "true"},
    };
    for (const auto &preference : preferences) {
        // Each write blocks up to 30 s, so four preferences can hold start() for up to two
        // minutes.
        QProcess defaults;
        defaults.start(m_profile.defaultsProgram,
                       {QStringLiteral("write"), QStringLiteral("org.xquartz.X11"), QLatin1String(preference[0]),
                        QStringLiteral("-bool"), QLatin1String(preference[1])});
        // The outcome does not matter: XQuartz starts with its previous preferences as well.
        defaults.waitForFinished(defaultsTimeoutMs);
    }

    m_probeHost = QStringLiteral("127.0.0.1");
    // The port is 6000 plus the display number, so display 0 gives 6000. Clearing m_probeSocket
    // sends the poll down its TCP branch.
    m_probePort = quint16(x11BasePort + m_profile.display);
    m_probeSocket.clear();

    const QString program = root + QStringLiteral("/libexec/launchd_startx");
    const QStringList arguments{root + QStringLiteral("/bin/startx"),
                                QStringLiteral("--"),
                                root + QStringLiteral("/bin/Xquartz"),
                                QStringLiteral(":%1").arg(m_profile.display),
                                QStringLiteral("-iglx"),
                                QStringLiteral("+bs"),
                                QStringLiteral("-listen"),
                                QStringLiteral("tcp"),
                                QStringLiteral("-ac")};
    qCInfo(lcBackend).nospace() << "Launching " << program << " with arguments " << arguments;
    // Polling begins only in processStarted(). A launch that fails to start reaches processError()
    // instead, which emits stopped() and never starts the poll.
    m_launching = true;
    m_process.start(program, arguments, QIODevice::ReadWrite);
}

void XServerLauncher::startSessionDisplay()
{
    const QString display = sessionDisplay();
    // [host]:display[.screen]; no host (or "unix") means the local Unix socket.
    static const QRegularExpression pattern(QStringLiteral("^(.*):(\\d+)(\\.\\d+)?$"));
    const QRegularExpressionMatch match = pattern.match(display);
    if (display.isEmpty() || !match.hasMatch()) {
        const QString error = display.isEmpty() ? QStringLiteral("No X display: DISPLAY is not set")
                                                : QStringLiteral("Cannot use the X display '%1'").arg(display);
        qCCritical(lcBackend).noquote() << error;
        emit failed(error);
        return;
    }
    const QString host = match.captured(1);
    m_waitedDisplay = display;
    m_sessionDisplayNumber = match.captured(2).toInt();
    if (host.isEmpty() || host == QLatin1String("unix")) {
        // A local display N is probed at its socket path, for example /tmp/.X11-unix/X1 for ":1".
        m_probeSocket = QStringLiteral("/tmp/.X11-unix/X%1").arg(m_sessionDisplayNumber);
        m_probeHost.clear();
    } else {
        m_probeSocket.clear();
        m_probeHost = host;
        m_probePort = quint16(x11BasePort + m_sessionDisplayNumber);
    }
    qCInfo(lcBackend).noquote().nospace()
        << "Using the X display " << display << ", waiting for it to accept connections...";
    m_pollTimer.start();
    // With a limit of 0 only the poll runs, until it connects or stop() is called.
    if (m_profile.waitLimitMs > 0)
        m_waitLimit.start(m_profile.waitLimitMs);
    // The first look happens at once, but never inside start(): running() must not reach the
    // backend before start() returned.
    QMetaObject::invokeMethod(this, &XServerLauncher::checkServerIsUp, Qt::QueuedConnection);
}

void XServerLauncher::processStarted()
{
    // A stop() before the launch was seen to start means no poll at all.
    if (!m_launching)
        return;
    m_launching = false;
    qCDebug(lcBackend) << "X server started, waiting for it to accept connections...";
    // The first tick of the poll comes one interval, 100 ms, after the start notification.
    m_pollTimer.start();
}

void XServerLauncher::checkServerIsUp()
{
    if (!m_pollTimer.isActive())
        return; // stopped meanwhile
    if (!m_probeSocket.isEmpty()) {
        // A connect still in progress is left alone. Otherwise abort() resets an earlier failed
        // attempt, so a local failure needs no error handler: the next tick simply retries.
        if (m_localProbe.state() == QLocalSocket::ConnectingState)
            return;
        m_localProbe.abort();
        m_localProbe.connectToServer(m_probeSocket);
        return;
    }
    // An attempt in flight is left to finish; the next tick looks again.
    if (m_probe.state() == QAbstractSocket::ConnectingState || m_probe.state() == QAbstractSocket::HostLookupState)
        return;
    m_probe.abort();
    // No proxy, so the probe goes straight to the X host rather than through any application-wide
    // proxy setting.
    m_probe.setProxy(QNetworkProxy::NoProxy);
    m_probe.connectToHost(m_probeHost, m_probePort);
}

void XServerLauncher::serverIsUp()
{
    qCInfo(lcBackend) << "X server is up!";
    m_pollTimer.stop();
    m_waitLimit.stop();
    // The probe connection was only a test that the server accepts, so it is closed at once.
    m_probe.close();
    m_localProbe.close();
    emit running();
}

void XServerLauncher::waitLimitReached()
{
    // A display whose socket is gone never comes back by itself: give up instead of polling forever.
    m_pollTimer.stop();
    m_probe.abort();
    m_localProbe.abort();
    const int limit = m_profile.waitLimitMs;
    // Whole seconds are shown as seconds: 10000 gives "10 s", while 2500 gives "2500 ms".
    const QString within =
        limit % 1000 == 0 ? QStringLiteral("%1 s").arg(limit / 1000) : QStringLiteral("%1 ms").arg(limit);
    const QString error =
        QStringLiteral("The X display '%1' did not accept connections within %2").arg(m_waitedDisplay, within);
    qCCritical(lcBackend).noquote() << error;
    emit failed(error);
}

void XServerLauncher::socketError(QAbstractSocket::SocketError error)
{
    Q_UNUSED(error) // the next tick tries again
}

void XServerLauncher::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // The launch script may end while the server it started keeps running: the poll goes on.
    qCDebug(lcBackend) << "xhost process finished with exit code" << exitCode << ", status" << exitStatus;
    // stopped() here leaves m_pollTimer running, so a server started by the script is still
    // detected.
    emit stopped();
}

void XServerLauncher::processError(QProcess::ProcessError error)
{
    qCDebug(lcBackend) << "xhost process failed with error" << error;
    emit stopped();
}

void XServerLauncher::processStdoutReady()
{
    qCInfo(lcBackend).noquote() << "xhost out: " + QString::fromLocal8Bit(m_process.readAllStandardOutput());
}

void XServerLauncher::processStderrReady()
{
    qCInfo(lcBackend).noquote() << "xhost err: " + QString::fromLocal8Bit(m_process.readAllStandardError());
}

void XServerLauncher::stop()
{
    // Clearing m_launching makes a later started notification skip the poll. m_process is not
    // touched, and stopped() is emitted on every call.
    m_launching = false;
    m_pollTimer.stop();
    m_waitLimit.stop();
    m_probe.abort();
    m_localProbe.abort();
    emit stopped();
}
