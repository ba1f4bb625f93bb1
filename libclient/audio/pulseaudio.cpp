/*
 * Controls one PulseAudio daemon and talks to it over its command-line Unix socket at home/cli.
 * The daemon is either a child process started with a given script or an existing one found
 * through its runtime directory and pid file. For a child, stderr is split into lines and watched:
 * a loaded or failed command-line module triggers a connect, and startup completion without that
 * module triggers SIGUSR2. For an existing daemon, SIGUSR2 is sent and a 50 ms timer keeps
 * retrying the connection. Once connected, the greeting is read, the version parsed and started
 * emitted. sendCommand() then does blocking request/answer exchanges that end at the prompt.
 */
#include "audio/pulseaudio.h"

#include "backends/pathtools.h"
#include "zellogging.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <csignal>
#include <sys/types.h>

// The program path, home and script come from PathTools defaults; the setters must change them
// before start() to take effect.
PulseAudio::PulseAudio()
    : m_programPath(PathTools::findBin(QStringLiteral("pulseaudio"), {}))
    , m_home(PathTools::getPulseaudioHome())
    , m_configuration(PathTools::getPulseaudioBaseConfig())
{
    connect(&process, &QProcess::started, this, &PulseAudio::processStarted);
    connect(&process, &QProcess::finished, this, &PulseAudio::processFinished);
    connect(&process, &QProcess::errorOccurred, this, &PulseAudio::processError);
    connect(&process, &QProcess::readyReadStandardOutput, this, &PulseAudio::processReadyReadOutput);
    connect(&process, &QProcess::readyReadStandardError, this, &PulseAudio::processReadyReadError);
    connect(&connectionTimer, &QTimer::timeout, this, &PulseAudio::connectionTimerTick);
    connect(&socket, &QLocalSocket::connected, this, &PulseAudio::socketConnected);
    connect(&socket, &QLocalSocket::disconnected, this, &PulseAudio::socketDisconnected);
}

// Disconnecting first stops processFinished() from emitting stopped while the object is being
// destroyed.
PulseAudio::~PulseAudio()
{
    // A private daemon ends with its controller; no signal goes out from a half-destroyed object.
    disconnect(&process, nullptr, this, nullptr);
    endProcess();
}

// Blocks for up to about four seconds: two for a polite end, and two more after SIGKILL.
void PulseAudio::endProcess()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(2000))
        process.kill();
    process.waitForFinished(2000);
}

void PulseAudio::start()
{
    qCInfo(lcAudio) << "Starting pulseaudio";
    // The runtime directory must exist before the daemon tries to create its sockets there.
    QDir().mkpath(m_home);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_home);
    qCInfo(lcAudio).noquote() << "PULSE_RUNTIME_PATH is " + m_home;
    if (!m_statePath.isEmpty()) {
        environment.insert(QStringLiteral("PULSE_STATE_PATH"), m_statePath);
        qCInfo(lcAudio).noquote() << "PULSE_STATE_PATH is " + m_statePath;
    }
    // The user's own daemon owns PulseAudio's name on the session bus, and a second daemon that
    // finds that bus ends at once ("D-Bus name org.PulseAudio1 already taken"). This one needs no
    // bus: it is pointed at none, which it only warns about.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + m_home + QStringLiteral("/no-session-bus"));
    // Whatever the daemon needs, its script loads at start; afterwards nothing that talks to it
    // (the machine included) can make it load a module.
    const QStringList arguments{QStringLiteral("-n"),
                                QStringLiteral("-v"),
                                QStringLiteral("-F"),
                                m_configuration,
                                QStringLiteral("--exit-idle-time=-1"),
                                QStringLiteral("--disallow-module-loading")};
    qCInfo(lcAudio).noquote() << "Starting pulseaudio at " + m_programPath + " with args " + arguments.join(' ');
    // Reset on each start, so a partial stderr line or the module flag from an earlier run does
    // not leak in.
    m_errorLines = LineBuffer();
    m_cliLoaded = false;
    process.setProcessEnvironment(environment);
    // -n skips the default script and -F runs the given one. An idle time of -1 keeps the daemon
    // from exiting when no client is connected.
    process.start(m_programPath, arguments, QIODevice::ReadWrite);
}

void PulseAudio::connectExisting(const QString &dir)
{
    qCDebug(lcAudio) << "Starting connection to existing PulseAudio";
    // Set before any failure, so stop() never kills a daemon that was not started here.
    existing = true;
    QDir directory(dir);
    if (dir.isEmpty()) {
        directory = QDir(qEnvironmentVariable("XDG_RUNTIME_DIR"));
        if (!directory.cd(QStringLiteral("pulse"))) {
            qCCritical(lcAudio).noquote() << "Failed to determine pulseaudio's directory, dir was " + directory.path();
            emit error(QStringLiteral("Failed to find PulseAudio directory"));
            return;
        }
    }
    m_home = directory.path();
    qCInfo(lcAudio).noquote() << "Found pulse home: " + m_home;

    QFile pidFile(directory.filePath(QStringLiteral("pid")));
    if (!pidFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCCritical(lcAudio).noquote() << "Failed to open pidfile " + pidFile.fileName();
        emit error(QStringLiteral("Failed to open pidfile"));
        return;
    }
    // At most 64 bytes are read. The text must parse as a positive integer; "1234\n" gives 1234,
    // while "" or "0" is an error.
    const QString text = QString::fromUtf8(pidFile.read(64)).trimmed();
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value <= 0) {
        qCCritical(lcAudio).noquote() << "Failed to parse pid string " + text;
        emit error(QStringLiteral("Failed to parse pid string"));
        return;
    }
    pid = value;
    activateSocket();
    // The first connect may come before the daemon has opened its socket; each tick aborts and
    // reconnects until socketConnected() stops the timer.
    connectionTimer.start(50);
}

void PulseAudio::activateSocket()
{
    // PulseAudio answers SIGUSR2 by loading its command-line socket module.
    if (existing || process.state() == QProcess::Running) {
        const qint64 target = existing ? pid : process.processId();
        qCDebug(lcAudio) << "Sending SIGUSR2 to PID " << target;
        ::kill(pid_t(target), SIGUSR2);
    } else {
        qCWarning(lcAudio) << "Not activating socket, process is in state " << process.state();
    }
}

QString PulseAudio::sendCommand(const QString &command)
{
    // The result is empty when not connected, the same as a command that printed nothing.
    if (!socket.isValid()) {
        qCCritical(lcAudio).noquote() << "Attempted to send command " + command
                + " while not connected! Socket is in state "
                                      << socket.state();
        return QString();
    }
    // Whatever is left of an earlier answer does not belong to this one.
    if (socket.bytesAvailable() > 0)
        qCDebug(lcAudio) << "Discarding" << socket.readAll().size() << "bytes of an earlier answer";
    qCInfo(lcAudio).noquote() << "Sending command: " + command;
    const qint64 written = socket.write((command + QLatin1Char('\n')).toUtf8());
    socket.flush();
    // Waits up to 100 ms for the write; the answer is bounded separately by commandTimeoutMs.
    socket.waitForBytesWritten(100);
    qCInfo(lcAudio) << "Wrote " << written << "bytes";
    return readAnswer(command);
}

// Accumulates chunks until the text ends with the prompt, the socket leaves the connected state,
// or the deadline passes. Waits come in 100 ms slices so the deadline is checked often. The prompt
// is only stripped when it arrived, so a timed-out answer comes back partial and unstripped.
QString PulseAudio::readAnswer(const QString &command)
{
    // Bounded: a daemon that never prompts cannot hold the caller for longer than this.
    const QDeadlineTimer deadline(commandTimeoutMs);
    QByteArray collected;
    QString text;
    while (socket.state() == QLocalSocket::ConnectedState) {
        if (deadline.hasExpired()) {
            qCWarning(lcAudio).noquote() << "No prompt from pulseaudio after" << commandTimeoutMs
                                         << "ms for command " + command;
            break;
        }
        if (socket.bytesAvailable() == 0)
            socket.waitForReadyRead(100);
        const QByteArray data = socket.read(4096);
        if (data.isEmpty())
            continue;
        qCDebug(lcAudio) << "Data read: " << data << "; " << data.size() << " bytes";
        collected += data;
        // The whole buffer is decoded again on each pass, so a multibyte character split across
        // two reads decodes correctly once its second part arrives.
        text = QString::fromUtf8(collected);
        if (text.endsWith(prompt))
            break;
    }
    if (text.endsWith(prompt))
        text.chop(prompt.size());
    return text;
}

void PulseAudio::stop()
{
    // A daemon we started ends now, not whenever the controller happens to be released: an
    // owner released late (or never, at the end of the program) must not leave it running.
    if (!existing)
        endProcess();
}

bool PulseAudio::isZelPulseaudioInstalled()
{
    return false;
}

bool PulseAudio::isOpusSupported()
{
    return false;
}

// Reflects the command socket only, not whether the process is alive.
bool PulseAudio::isRunning()
{
    return socket.isValid() && socket.state() == QLocalSocket::ConnectedState;
}

QString PulseAudio::getPulseModuleExtension()
{
    return QStringLiteral(".so");
}

QString PulseAudio::getPulseSocketPath()
{
    return QStringLiteral("%1/cli").arg(m_home);
}

QString PulseAudio::getPulseModulePath()
{
    return QString();
}

QString PulseAudio::getZelPulseaudioConfig() const
{
    return m_configuration;
}

void PulseAudio::setZelPulseaudioConfig(const QString &config)
{
    m_configuration = config;
}

QString PulseAudio::getZelPulseaudioPath() const
{
    return m_programPath;
}

void PulseAudio::setZelPulseaudioPath(const QString &path)
{
    m_programPath = path;
}

QString PulseAudio::getPulseaudioHome() const
{
    return m_home;
}

void PulseAudio::setPulseaudioHome(const QString &home)
{
    m_home = home;
}

QString PulseAudio::getPulseaudioStatePath() const
{
    return m_statePath;
}

void PulseAudio::setPulseaudioStatePath(const QString &path)
{
    m_statePath = path;
}

QVersionNumber PulseAudio::version() const
{
    return m_version;
}

qint64 PulseAudio::daemonPid() const
{
    // For a daemon started here, this is 0 until the process runs.
    return existing ? pid : process.processId();
}

// Returns the complete lines and keeps the unterminated tail in buffer. For example, "a\r\nb"
// yields ["a"] and leaves "b"; the \r is chopped.
QStringList PulseAudio::getLines(QString &buffer, const QString &data)
{
    buffer += data;
    QStringList lines;
    int end;
    while ((end = buffer.indexOf(QLatin1Char('\n'))) >= 0) {
        QString line = buffer.left(end);
        buffer.remove(0, end + 1);
        while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        qCInfo(lcAudio).noquote() << "Line: " + line;
        lines << line;
    }
    return lines;
}

// The numeric QProcess error is passed on. A start failure (FailedToStart) may not be followed by
// finished.
void PulseAudio::processError(QProcess::ProcessError processError)
{
    connectionTimer.stop();
    emit error(QStringLiteral("Process error %1").arg(int(processError)));
}

void PulseAudio::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    connectionTimer.stop();
    qCWarning(lcAudio) << "PulseAudio finished with code " << exitCode << "; status " << exitStatus;
    emit stopped();
}

void PulseAudio::processStarted()
{
    qCInfo(lcAudio) << "Pulse process started, waiting for initialization";
}

void PulseAudio::processReadyReadOutput()
{
    qCInfo(lcAudio).noquote() << "Pulse: " + QString::fromUtf8(process.readAllStandardOutput());
}

// With -v the daemon logs to stderr. LineBuffer joins lines that are split across reads before
// they are matched.
void PulseAudio::processReadyReadError()
{
    const QByteArray chunk = process.readAllStandardError();
    m_errorLines.add(chunk);
    while (m_errorLines.hasLine()) {
        const QString line = m_errorLines.getLine();
        qCInfo(lcAudio).noquote() << "PA: " + line;
        // The script loads modules before "Daemon startup complete" is logged, so m_cliLoaded is
        // already set when that line comes.
        const bool cliLoaded = line.contains(QLatin1String("Loaded \"module-cli-protocol"));
        if (line.contains(QLatin1String("Daemon startup complete"))) {
            // A script that loaded the interface needs no signal (a daemon that refuses module
            // loading would not load it on SIGUSR2 anyway).
            if (m_cliLoaded) {
                qCInfo(lcAudio) << "PulseAudio daemon running, its command-line socket is open";
            } else {
                qCInfo(lcAudio) << "PulseAudio daemon running, requesting socket";
                activateSocket();
            }
        }
        // A failed load also starts a connect, which can still succeed or fail on its own.
        // Checking the unconnected state keeps a connect already in progress from being restarted.
        if (cliLoaded || line.contains(QLatin1String("Failed to load module \"module-cli-protocol"))) {
            m_cliLoaded = m_cliLoaded || cliLoaded;
            qCInfo(lcAudio) << "PulseAudio daemon ready for connection";
            if (socket.state() == QLocalSocket::UnconnectedState) {
                qCInfo(lcAudio).noquote() << "Connecting to socket " + getPulseSocketPath();
                socket.connectToServer(getPulseSocketPath(), QIODevice::ReadWrite);
            }
        }
    }
}

void PulseAudio::connectionTimerTick()
{
    qCInfo(lcAudio).noquote() << "Timer: attempting connection to pulseaudio socket " + getPulseSocketPath();
    // abort() drops a connect attempt still pending from the last tick before a new one starts.
    socket.abort();
    socket.connectToServer(getPulseSocketPath(), QIODevice::ReadWrite);
}

void PulseAudio::socketConnected()
{
    qCInfo(lcAudio) << "Socket connected";
    // Cancels the retry timer of an existing daemon; a started daemon never runs the timer.
    connectionTimer.stop();
    // The greeting ends with a prompt of its own and comes first; whatever the daemon says to
    // "hello" afterwards is discarded before the next command.
    const QString answer = sendCommand(QStringLiteral("hello"));
    // A greeting containing "PulseAudio 16.1" yields 16.1. Without a match, m_version keeps its
    // earlier value.
    static const QRegularExpression versionPattern(QStringLiteral("PulseAudio ([.0-9A-Za-z_-]+)"));
    const QRegularExpressionMatch match = versionPattern.match(answer);
    if (match.hasMatch()) {
        qCInfo(lcAudio).noquote() << "Captured: " + match.captured(1);
        m_version = QVersionNumber::fromString(match.captured(1));
    }
    // Emitted only after the greeting has been consumed, so the listeners' first command reads a
    // clean answer.
    emit started();
}

void PulseAudio::socketDisconnected()
{
    qCWarning(lcAudio) << "Pulse socket disconnected!";
}

void PulseAudio::socketError(QLocalSocket::LocalSocketError err)
{
    qCCritical(lcAudio) << "Socket error: " << err;
    emit error(QStringLiteral("Failed to connect to socket, error %1").arg(int(err)));
}
