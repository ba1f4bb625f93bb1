/*
 * Runs the session's audio command. It makes sure a relay listens on the session's sound port and
 * attaches to the user's existing PulseAudio daemon. It then writes a generated start script into
 * a fresh private temporary directory and starts a private daemon with that script. Both daemons'
 * started signals lead to pulseStarted(); once both command sockets are connected, finishSetUp()
 * polls the private daemon until its tunnels exist, makes them the defaults, and only then points
 * the relay at the private sound socket and reports success. Failures funnel through pulseError().
 * The flags m_setUp, m_settingUp, m_stopping and m_failed keep the asynchronous callbacks and the
 * start timer from acting on a state that is already settled.
 */
#include "audio/connectaudio.h"

#include "audio/audiorelay.h"
#include "audio/pulseaudio.h"
#include "zellogging.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUuid>

#include <cstdlib>

namespace {

// The cookie the user's daemon accepts, where PulseAudio keeps it; empty when there is none.
QString userCookie()
{
    // Order matters: PULSE_COOKIE first, then the XDG config location, then ~/.config and
    // ~/.pulse-cookie. With XDG_CONFIG_HOME unset, the first two default paths are the same
    // string, which does no harm.
    QStringList candidates;
    const QString explicitCookie = qEnvironmentVariable("PULSE_COOKIE");
    if (!explicitCookie.isEmpty())
        candidates << explicitCookie;
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString home = QDir::homePath();
    candidates << (config.isEmpty() ? home + QStringLiteral("/.config") : config) + QStringLiteral("/pulse/cookie")
               << home + QStringLiteral("/.config/pulse/cookie") << home + QStringLiteral("/.pulse-cookie");
    // The first candidate that is a regular file wins; whether it is readable is not checked here.
    for (const QString &candidate : qAsConst(candidates)) {
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return QString();
}

} // namespace

// Both daemons are owned and deleted in the destructor. Only the private daemon's stopped signal
// is connected, because that signal drives the cleanup of the private directory.
ConnectAudio::ConnectAudio(quint16 audioPort)
    : m_systemDaemon(new PulseAudio)
    , m_privateDaemon(new PulseAudio)
    , m_audioPort(audioPort)
{
    connect(m_privateDaemon, &PulseAudio::started, this, &ConnectAudio::pulseStarted);
    connect(m_privateDaemon, &PulseAudio::stopped, this, &ConnectAudio::pulseStopped);
    connect(m_privateDaemon, &PulseAudio::error, this, &ConnectAudio::pulseError);
    // The user's daemon may answer after ours; its failures end the command as well.
    connect(m_systemDaemon, &PulseAudio::started, this, &ConnectAudio::pulseStarted);
    connect(m_systemDaemon, &PulseAudio::error, this,
            [this](const QString &err) { pulseError(QStringLiteral("user's daemon: ") + err); });
}

// stop() runs first so both daemons are told to end before their objects go.
// removePrivateDirectory() then finds an empty path and does nothing.
ConnectAudio::~ConnectAudio()
{
    stop();
    delete m_privateDaemon;
    delete m_systemDaemon;
    removePrivateDirectory();
}

void ConnectAudio::describe(QDebug &dbg) const
{
    dbg << "ConnectAudio(audioPort = " << m_audioPort << ")";
}

quint16 ConnectAudio::audioPort() const
{
    return m_audioPort;
}

void ConnectAudio::setAudioPort(const quint16 &port)
{
    m_audioPort = port;
}

quint16 ConnectAudio::secondaryAudioPort() const
{
    return m_secondaryAudioPort;
}

void ConnectAudio::setSecondaryAudioPort(const quint16 &port)
{
    m_secondaryAudioPort = port;
}

bool ConnectAudio::microphone() const
{
    return m_microphone;
}

void ConnectAudio::setMicrophone(bool on)
{
    m_microphone = on;
}

// m_relay is a QPointer, so a relay destroyed by its owner reads as null later. A null relay
// leaves the audio port as it was.
void ConnectAudio::setRelay(AudioRelay *relay)
{
    m_relay = relay;
    if (relay)
        m_audioPort = relay->port();
}

AudioRelay *ConnectAudio::relay() const
{
    return m_relay;
}

QString ConnectAudio::soundSocketPath() const
{
    // Empty before run() has created the directory and again after removePrivateDirectory();
    // startScript() then refuses the path.
    return m_privateDirectory.isEmpty() ? QString() : m_privateDirectory + QStringLiteral("/sound");
}

PulseAudio *ConnectAudio::systemDaemon() const
{
    return m_systemDaemon;
}

PulseAudio *ConnectAudio::privateDaemon() const
{
    return m_privateDaemon;
}

void ConnectAudio::setStartTimeoutMs(int ms)
{
    m_startTimeoutMs = ms;
}

QString ConnectAudio::privateDirectory() const
{
    return m_privateDirectory;
}

void ConnectAudio::run()
{
    qCInfo(lcAudio) << "Starting pulseaudio";
    // A relay made here is a child of the command; on a failed listen it is deleted at once. Port
    // 0 makes it pick a free port, which is then read back below.
    if (!m_relay) {
        auto *relay = new AudioRelay(this);
        if (!relay->listen(m_audioPort)) {
            const QString why = relay->errorString();
            delete relay;
            pulseError(QStringLiteral("Cannot listen for the session's sound on ") + why);
            return;
        }
        m_relay = relay;
    }
    m_audioPort = m_relay->port();

    // The user's daemon first: the private daemon's script names its socket.
    m_systemDaemon->connectExisting(QString());
    // An error that connectExisting() emits is delivered to pulseError() while that call is still
    // running, so m_failed is already set here.
    if (m_failed)
        return;
    // connectExisting() has replaced the user's daemon's home with its runtime directory, for
    // example $XDG_RUNTIME_DIR/pulse.
    const QString userSocket = m_systemDaemon->getPulseaudioHome() + QStringLiteral("/native");
    if (!QFileInfo::exists(userSocket)) {
        pulseError(QStringLiteral("The user's sound server has no socket at ") + userSocket);
        return;
    }

    // mkdtemp fills in the Xs in place and creates the directory with mode 0700. The QByteArray is
    // a writable copy, so data() may be modified.
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/zel-audio-XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        pulseError(QStringLiteral("Cannot create a private directory for the audio configuration"));
        return;
    }
    // This must be set before startScript(), because soundSocketPath() is derived from it.
    m_privateDirectory = QFile::decodeName(pattern);
    QString error;
    const QString script = startScript(&error);
    if (script.isEmpty()) {
        pulseError(error);
        return;
    }
    const QString path = m_privateDirectory + QStringLiteral("/pulseaudio-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".pa");
    qCDebug(lcAudio).noquote() << "Writing pulseaudio config to " + path;
    QFile file(path);
    // An open failure, a failed write and a failed flush are all reported as the same error.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text) || file.write(script.toUtf8()) < 0
        || !file.flush()) {
        pulseError(QStringLiteral("Cannot write the audio configuration %1").arg(path));
        return;
    }
    file.close();

    // The private daemon's runtime directory, which holds its cli socket, and its state directory
    // both live inside the private directory, so they go when it is removed.
    m_privateDaemon->setZelPulseaudioConfig(path);
    m_privateDaemon->setPulseaudioHome(m_privateDirectory + QStringLiteral("/runtime"));
    m_privateDaemon->setPulseaudioStatePath(m_privateDirectory + QStringLiteral("/state"));
    // This file is deleted in pulseStopped(); the directory removal would also take it.
    m_filesToRemove << path;
    m_privateDaemon->start();
    // A daemon that never gets ready must not leave the command waiting for ever.
    QTimer::singleShot(m_startTimeoutMs, this, [this] {
        if (m_setUp || m_stopping)
            return;
        if (m_settingUp)
            pulseError(QStringLiteral("The tunnel to the user's sound server did not come up within %1 ms")
                           .arg(m_startTimeoutMs));
        else
            pulseError(QStringLiteral("The sound servers did not answer within %1 ms").arg(m_startTimeoutMs));
    });
}

// Returns an empty script with *error set when a path cannot be quoted. The lambda refuses ", \, '
// and control characters; for example "/tmp/a\"b" fails.
QString ConnectAudio::startScript(QString *error) const
{
    // Module arguments are quoted; a path that would need escaping inside the quotes is refused.
    const auto quoted = [error](const QString &path) -> QString {
        for (const QChar c : path) {
            if (c == QLatin1Char('"') || c == QLatin1Char('\\') || c == QLatin1Char('\'') || c.unicode() < 0x20) {
                *error = QStringLiteral("The sound server cannot use the path %1").arg(path);
                return QString();
            }
        }
        return QLatin1Char('"') + path + QLatin1Char('"');
    };
    const QString userSocket =
        quoted(QStringLiteral("unix:") + m_systemDaemon->getPulseaudioHome() + QStringLiteral("/native"));
    const QString soundSocket = quoted(soundSocketPath());
    const QString cookiePath = userCookie();
    const QString cookie = cookiePath.isEmpty() ? QString() : quoted(cookiePath);
    // A missing cookie is allowed and the cookie argument is then left out. A cookie that exists
    // but cannot be quoted ends the start.
    if (userSocket.isEmpty() || soundSocket.isEmpty() || (!cookiePath.isEmpty() && cookie.isEmpty()))
        return QString();
    const QString cookieArgument = cookie.isEmpty() ? QString() : QStringLiteral(" cookie=") + cookie;

    QString script = QStringLiteral("# Generated by ZEL Client\n"
                                    // Any line that fails ends the daemon: a half set-up server is no use.
                                    ".fail\n"
                                    // Sound that arrives before the tunnel is up has somewhere to go.
                                    "load-module module-null-sink sink_name=zel_idle\n");
    // The user's daemon is reached over its own Unix socket with the user's cookie: no listener
    // is opened on it that other local users could play into or record from.
    script += QStringLiteral("load-module module-tunnel-sink-new sink_name=ZEL server=%1 sink=@DEFAULT_SINK@%2\n")
                  .arg(userSocket, cookieArgument);
    // Whether the source is loaded must match the microphone check in finishSetUp(), so
    // setMicrophone() has to be called before run().
    if (m_microphone) {
        qCDebug(lcAudio) << "Speakers and microphone enabled";
        script += QStringLiteral("load-module module-tunnel-source-new source_name=zel_microphone server=%1 "
                                 "source=@DEFAULT_SOURCE@%2\n")
                      .arg(userSocket, cookieArgument);
    } else {
        qCDebug(lcAudio) << "Speakers only enabled";
    }
    // Reached only through the private directory: by the relay, and by nobody else.
    script += QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n").arg(soundSocket);
    // Last, so that the command-line socket opens once everything above is loaded.
    script += QStringLiteral("load-module module-cli-protocol-unix\n");
    return script;
}

// Called by both daemons. Whichever reaches this point second, with both sockets connected, starts
// the setup; m_settingUp keeps a later call from starting it twice.
void ConnectAudio::pulseStarted()
{
    if (m_setUp || m_settingUp || m_failed)
        return;
    if (!m_systemDaemon->isRunning()) {
        qCInfo(lcAudio) << "System pulse isn't connected yet, waiting";
        return;
    }
    if (!m_privateDaemon->isRunning()) {
        qCInfo(lcAudio) << "ZEL pulse isn't connected yet, waiting";
        return;
    }
    qCInfo(lcAudio) << "Both PA instances connected, setting up...";
    m_settingUp = true;
    finishSetUp();
}

// Re-runs itself every 100 ms until the tunnels are listed. The loop ends only through success, or
// through the start timer or another error setting m_failed, or through stop().
void ConnectAudio::finishSetUp()
{
    if (m_setUp || m_failed || m_stopping)
        return;
    // The tunnels connect to the user's daemon after the start script has run.
    bool ready = m_privateDaemon->sendCommand(QStringLiteral("list-sinks")).contains(QLatin1String("name: <ZEL>"));
    if (ready && m_microphone)
        ready = m_privateDaemon->sendCommand(QStringLiteral("list-sources"))
                    .contains(QLatin1String("name: <zel_microphone>"));
    if (!ready) {
        QTimer::singleShot(100, this, &ConnectAudio::finishSetUp);
        return;
    }
    // The command-line interface answers nothing on success, so any text is treated as an error.
    // The default source is only set once the default sink has succeeded.
    QString answer = m_privateDaemon->sendCommand(QStringLiteral("set-default-sink ZEL"));
    if (m_microphone && answer.trimmed().isEmpty())
        answer = m_privateDaemon->sendCommand(QStringLiteral("set-default-source zel_microphone"));
    if (!answer.trimmed().isEmpty()) {
        pulseError(QStringLiteral("The private sound server could not be set up: ") + answer.trimmed());
        return;
    }
    if (!m_relay) {
        pulseError(QStringLiteral("The session's sound port is closed"));
        return;
    }
    m_setUp = true;
    // Only now are connections piped to the private daemon; setTarget() releases the connections
    // that were waiting.
    m_relay->setTarget(soundSocketPath());
    emit commandSuccessful();
}

void ConnectAudio::pulseStopped()
{
    // An end after setup, or during stop(), is expected. A failure already reported is not
    // reported twice, because pulseError() ignores it.
    if (!m_setUp && !m_stopping)
        pulseError(QStringLiteral("The private sound server ended before it was set up"));
    if (m_relay)
        m_relay->closeConnections();
    qCDebug(lcAudio) << "Cleaning up";
    for (const QString &path : qAsConst(m_filesToRemove)) {
        qCDebug(lcAudio).noquote() << "Removing " + path;
        QFile::remove(path);
    }
    removePrivateDirectory();
}

// Runs only once: every later error is dropped, so commandFailed is emitted at most once.
void ConnectAudio::pulseError(QString err)
{
    if (m_failed)
        return;
    m_failed = true;
    qCCritical(lcAudio).noquote() << "Pulseaudio returned an error: " + err;
    // Connections waiting for this server would wait for ever.
    if (m_relay)
        m_relay->closeConnections();
    emit commandFailed();
}

void ConnectAudio::stop()
{
    qCInfo(lcAudio) << "Stopping";
    m_stopping = true;
    // A relay that is not owned may already target another socket; it is only closed when it
    // points at this command's socket.
    if (m_relay && !m_privateDirectory.isEmpty() && m_relay->target() == soundSocketPath())
        m_relay->closeConnections();
    // For the user's daemon this ends nothing, because PulseAudio::stop() leaves an existing
    // daemon alone.
    m_systemDaemon->stop();
    // The owner may release this command late or, as the program ends, never: the daemon and its
    // directory go now.
    m_privateDaemon->stop();
    removePrivateDirectory();
}

void ConnectAudio::removePrivateDirectory()
{
    if (m_privateDirectory.isEmpty())
        return;
    QDir(m_privateDirectory).removeRecursively();
    // Clearing the path makes a repeated call a no-op and empties soundSocketPath().
    m_privateDirectory.clear();
}
