#include "machinesession.h"

#include "demologging.h"
#include "machinekit.h"
#include "machineprocess.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTcpServer>

#include <QtEndian>
#include <QtMath>
#include <csignal>

#include <unistd.h>

namespace {

quint16 freeLoopbackPort()
{
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    return s.serverPort();
}

// True when the process `pid` itself listens on 127.0.0.1:`port`: a connection that succeeds
// there could also reach whoever took the port before the process could.
bool listensOn(qint64 pid, quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QByteArray inode;
    table.readLine(); // header
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (fields.size() > 9 && fields.at(1) == local && fields.at(3) == "0A") {
            inode = fields.at(9);
            break;
        }
    }
    if (inode.isEmpty())
        return false;
    const QByteArray socket = "socket:[" + inode + ']';
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    const QStringList fds = QDir(fdDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    for (const QString &fd : fds) {
        // readlink itself: Qt would resolve the target against the directory.
        char target[64];
        const ssize_t n =
            ::readlink(QFile::encodeName(fdDir + QLatin1Char('/') + fd).constData(), target, sizeof(target));
        if (n > 0 && QByteArray(target, int(n)) == socket)
            return true;
    }
    return false;
}

// How often the machine plays its chime once it got through, and how long it keeps trying while
// the client's sound server is not there yet: the first chime may arrive before the client has
// joined its sound server to the speakers.
constexpr int kChimes = 3;
constexpr int kChimeAttempts = 90;
constexpr int kChimeIntervalMs = 2000;
constexpr int kChimeRetryMs = 1000;
constexpr int kChimeTimeoutMs = 20000;

// Two short notes, 16-bit mono PCM in a WAV file.
QByteArray chimeWav()
{
    const int rate = 44100;
    QByteArray samples;
    for (const double frequency : {660.0, 990.0}) {
        const int length = rate / 4;
        for (int i = 0; i < length; ++i) {
            // Soft edges: no clicks at the start and end of a note.
            const double envelope = qMin(1.0, qMin(i, length - i) / (rate * 0.02));
            const qint16 v = qToLittleEndian(qint16(14000 * envelope * qSin(2 * M_PI * frequency * i / rate)));
            samples.append(reinterpret_cast<const char *>(&v), 2);
        }
    }
    return monoWav(samples, rate);
}

QString findProgram(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? name : found;
}

// The winpr SAM file that lets `user` in with `password` over NLA: user, empty domain, no LM hash,
// and the NT hash (MD4 of the UTF-16LE password). The file is the broker user's alone.
bool writeSamFile(const QString &path, const QString &user, const QString &password)
{
    QByteArray utf16;
    for (const QChar c : password) {
        utf16.append(char(c.unicode() & 0xff));
        utf16.append(char(c.unicode() >> 8));
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray line = user.section(QLatin1Char('@'), 0, 0).toUtf8() + "::" + QByteArray(32, '0') + ':'
        + QCryptographicHash::hash(utf16, QCryptographicHash::Md4).toHex() + ":::\n";
    return file.write(line) == line.size();
}

} // namespace

MachineSession::MachineSession(const DemoMachine &machine, const QString &workDir, const QString &slaveKey,
                               const QString &slaveLog, const QSize &screen, QObject *parent)
    : QObject(parent)
    , m_machine(machine)
    , m_workDir(workDir)
    , m_slaveKey(slaveKey)
    , m_slaveLog(slaveLog)
    , m_screen(screen)
{
    // Reading the socket table is cheap: a short interval lets the session start without delay.
    m_pollTimer.setInterval(50);
    connect(&m_pollTimer, &QTimer::timeout, this, &MachineSession::pollRdpPort);
    // nxproxy in client mode arms its X11 listeners only after its first wait on the proxy link,
    // which lasts its 5 s ping interval unless a signal ends it; X clients that connect meanwhile
    // wait in the listen queue. A real machine's agent runs the NX transport inside its own
    // process and has no such wait, so the demo machine ends it: nxproxy handles SIGCHLD (by
    // reaping children, of which there are none), which interrupts the wait and lets the next
    // turn of its loop take the clients. Repeated until they are through, in case a signal comes
    // before the wait begins.
    m_wakeTimer.setInterval(100);
    connect(&m_wakeTimer, &QTimer::timeout, this, &MachineSession::wakeNxProxy);
    m_chimeTimer.setSingleShot(true);
    connect(&m_chimeTimer, &QTimer::timeout, this, &MachineSession::playChime);
}

void MachineSession::setSound(bool on)
{
    m_sound = on;
}

MachineSession::~MachineSession()
{
    stop();
}

void MachineSession::setRdpAccount(const QString &user, const QString &password)
{
    m_rdpUser = user;
    m_rdpPassword = password;
}

void MachineSession::start()
{
    QDir().mkpath(m_workDir);
    // Notes written by the slave handlers appear on the machine's desktop.
    m_notesWatcher = new QFileSystemWatcher({m_workDir}, this);
    connect(m_notesWatcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (QFile::exists(desktopNotesPath()))
            showDesktopNotes();
    });
    if (m_machine.protocol == QLatin1String("rdp"))
        startRdp();
    else
        startNx();
}

void MachineSession::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_pollTimer.stop();
    m_wakeTimer.stop();
    m_chimeTimer.stop();
    // Clients first, display servers last, so that clients do not first complain about the lost
    // display; all are told before any is waited for, so the grace periods run side by side.
    for (auto it = m_processes.crbegin(); it != m_processes.crend(); ++it)
        (*it)->terminateGroup();
    for (auto it = m_processes.crbegin(); it != m_processes.crend(); ++it)
        (*it)->stopGroup();
    qCInfo(lcDemo) << "Machine" << m_machine.id << "stopped";
}

void MachineSession::tunnelOpened()
{
    if (m_machine.dieAfterMs > 0) {
        QTimer::singleShot(m_machine.dieAfterMs, this, [this] {
            qCInfo(lcDemo) << "Machine" << m_machine.id << "goes away as configured";
            stop();
            emit ended();
        });
    }
}

MachineProcess *MachineSession::newProcess(const QString &what)
{
    auto *p = new MachineProcess(this);
    m_processes << p;
    connect(p, &QProcess::finished, this, [this, what] { processEnded(what); });
    connect(p, &QProcess::errorOccurred, this, [this, what](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            processEnded(what);
    });
    return p;
}

void MachineSession::processEnded(const QString &what)
{
    if (m_stopping)
        return;
    qCInfo(lcDemo) << "Machine" << m_machine.id << "process" << what << "ended";
    if ((what == QLatin1String("nxproxy") || what == QLatin1String("nxagent")) && !m_ready) {
        // Most likely the display number was taken in between: try another one.
        m_main = nullptr;
        if (++m_attempts < 5) {
            startNx();
            return;
        }
        emit failed(QStringLiteral("%1 did not start").arg(what));
        return;
    }
    if (what == QLatin1String("shadow") && !m_ready) {
        // Most likely its port was taken in between: try another one.
        m_pollTimer.stop();
        m_shadow = nullptr;
        if (++m_attempts < 5) {
            startShadow();
            return;
        }
        emit failed(QStringLiteral("freerdp-shadow-cli did not start"));
        return;
    }
    if (what == QLatin1String("nxproxy") || what == QLatin1String("nxagent") || what == QLatin1String("Xvfb")
        || what == QLatin1String("shadow")) {
        if (!m_ready) {
            emit failed(QStringLiteral("%1 did not start").arg(what));
            return;
        }
        stop();
        emit ended();
    }
}

void MachineSession::startNx()
{
    m_display = freeDisplayNumber();
    m_port = freeLoopbackPort();
    if (m_display < 0 || m_port == 0) {
        emit failed(QStringLiteral("no free display or port"));
        return;
    }
    m_stderr.clear();
    if (m_sound && m_mediaPort == 0) {
        // Sound played on the machine into this port reaches the client's "media" port.
        m_mediaPort = freeLoopbackPort();
    }
    m_agent = !QStandardPaths::findExecutable(QStringLiteral("nxagent")).isEmpty();
    if (m_agent) {
        startNxAgent();
    } else {
        qCWarning(lcDemo) << "Machine" << m_machine.id << "runs nxproxy -C: nxagent is not installed, so the"
                          << "machine ends with its first link instead of waiting for a reconnect";
        startNxProxy();
    }
}

QProcessEnvironment MachineSession::nxEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_workDir); // the NX transport keeps its session files under ~/.nx
    // Every connection the client opens to its slave port arrives at a new handler process.
    env.insert(QStringLiteral("NX_SLAVE_CMD"),
               QCoreApplication::applicationDirPath() + QStringLiteral("/zel-demo-slave"));
    env.insert(QStringLiteral("ZEL_DEMO_SLAVE_KEY"), m_slaveKey);
    env.insert(QStringLiteral("ZEL_DEMO_SLAVE_LOG"), m_slaveLog);
    env.insert(QStringLiteral("ZEL_DEMO_DESKTOP_LOG"), desktopNotesPath());
    return env;
}

QStringList MachineSession::nxTransportOptions() const
{
    // With the default flush policy the NX transport ends the session ("PANIC! Buffer for proxy
    // descriptor ...") as soon as the slave channel carries data both ways; immediate flushing
    // (policy=1) keeps it running.
    QStringList options{QStringLiteral("listen=%1").arg(m_port), QStringLiteral("loopback=1"),
                        QStringLiteral("policy=1")};
    if (!m_machine.nxCookie.isEmpty())
        options << QStringLiteral("cookie=") + m_machine.nxCookie;
    if (m_sound && m_mediaPort != 0)
        options << QStringLiteral("media=%1").arg(m_mediaPort);
    return options;
}

/*
 * nxagent as Debian ships it (3.5.99), as tried here:
 * - The NX transport options come from "DISPLAY=nx/nx,options=FILE:N", FILE holding one line
 *   "nx/nx,listen=PORT,...:N"; "-options FILE" alone does not open the transport. The agent then
 *   listens on 127.0.0.1:PORT ("Waiting for connection ...") for the client's "nxproxy -S".
 * - NX_SLAVE_CMD works as with nxproxy -C (the transport is the same library): each slave
 *   connection starts the handler on its standard input and output. "media=" opens the sound
 *   port once the session runs.
 * - -R (rootless): the clients' windows appear on the client's own screen, as with nxproxy -C.
 *   -norootlessexit: the machine stays when its last window closes, as before.
 * - When the link dies the agent prints "Session suspended" and keeps its X clients; it listens
 *   again only after SIGHUP (another "Waiting for connection"), and a new proxy resumes the same
 *   session ("Session resumed"). SIGHUP to a running session suspends it instead, so it is sent
 *   only after the suspension, and only once a client is back: a resumed agent waits a minute
 *   for a proxy to connect and then suspends again. -nokbreset keeps the keyboard state over a
 *   resume.
 * - A link that dies before the first session started ends the agent, and so does a first
 *   minute without any proxy.
 * - -ac: the display has no access control, like the nxproxy -C display it replaces; -nolisten
 *   tcp keeps it off the network.
 */
void MachineSession::startNxAgent()
{
    const QString optionsFile = m_workDir + QStringLiteral("/nxagent.options");
    QFile options(optionsFile);
    if (!options.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit failed(QStringLiteral("cannot write the nxagent options: %1").arg(options.errorString()));
        return;
    }
    options.setPermissions(QFile::ReadOwner | QFile::WriteOwner); // the cookie, if any
    options.write(
        QStringLiteral("nx/nx,%1:%2").arg(nxTransportOptions().join(QLatin1Char(','))).arg(m_display).toUtf8());
    options.close();
    m_main = newProcess(QStringLiteral("nxagent"));
    QProcessEnvironment env = nxEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral("nx/nx,options=%1:%2").arg(optionsFile).arg(m_display));
    m_main->setProcessEnvironment(env);
    m_main->setStandardOutputFile(QProcess::nullDevice());
    connect(m_main, &QProcess::readyReadStandardError, this, &MachineSession::nxStderr);
    const QStringList args{QStringLiteral("-R"),
                           QStringLiteral("-norootlessexit"),
                           QStringLiteral("-nokbreset"),
                           QStringLiteral("-ac"),
                           QStringLiteral("-nolisten"),
                           QStringLiteral("tcp"),
                           QStringLiteral(":%1").arg(m_display)};
    qCInfo(lcDemo) << "Machine" << m_machine.id << "starting nxagent" << args << "listening on port" << m_port;
    m_main->start(findProgram(QStringLiteral("nxagent")), args);
}

void MachineSession::startNxProxy()
{
    m_main = newProcess(QStringLiteral("nxproxy"));
    m_main->setProcessEnvironment(nxEnvironment());
    m_main->setStandardOutputFile(QProcess::nullDevice());
    connect(m_main, &QProcess::readyReadStandardError, this, &MachineSession::nxStderr);
    QStringList args{QStringLiteral("-C")};
    args << nxTransportOptions() << QStringLiteral(":%1").arg(m_display);
    QStringList shown = args;
    for (QString &a : shown) {
        if (a.startsWith(QLatin1String("cookie=")))
            a = QStringLiteral("cookie=...");
    }
    qCInfo(lcDemo) << "Machine" << m_machine.id << "starting nxproxy" << shown;
    m_main->start(findProgram(QStringLiteral("nxproxy")), args);
}

void MachineSession::nxStderr()
{
    auto *p = qobject_cast<MachineProcess *>(sender());
    if (!p || p != m_main)
        return;
    m_stderr += p->readAllStandardError();
    int nl;
    while ((nl = m_stderr.indexOf('\n')) >= 0) {
        const QByteArray line = m_stderr.left(nl).trimmed();
        m_stderr.remove(0, nl + 1);
        qCDebug(lcDemo).noquote() << "machine" << (m_agent ? "nxagent:" : "nxproxy:") << QString::fromLocal8Bit(line);
        if (line.contains("Waiting for connection")) {
            m_listening = true;
            if (!m_ready || m_readyPending) {
                m_ready = true;
                m_readyPending = false;
                m_listening = false;
                emit ready(m_port);
            }
        } else if (line.contains("Session started")) {
            // The client's proxy is there: X clients can now reach its display.
            startClients(m_display);
            if (!m_agent) {
                m_wakes = 0;
                m_wakeTimer.start();
                wakeNxProxy();
            }
            if (m_sound && m_mediaPort != 0)
                playChime();
        } else if (line.contains("Session suspended")) {
            // The link is gone; the clients stay.
            qCInfo(lcDemo) << "Machine" << m_machine.id << "suspended its NX session; its X clients wait";
            m_chimeTimer.stop();
            // Also what a resumed agent does when no proxy came within its minute.
            m_listening = false;
            m_suspended = true;
            if (m_readyPending)
                resumeNxAgent();
        } else if (line.contains("Session resumed")) {
            qCInfo(lcDemo) << "Machine" << m_machine.id << "resumed its NX session for the new link";
            if (m_sound && m_mediaPort != 0) {
                // A new client proxy, a new sound channel: the chime once more.
                m_chimesPlayed = 0;
                m_chimeAttempts = 0;
                playChime();
            }
        } else if (line.contains("Established X client connection")) {
            m_wakeTimer.stop();
        }
    }
}

void MachineSession::wakeNxProxy()
{
    if (m_stopping || !m_main || m_main->state() != QProcess::Running || ++m_wakes > 50) {
        m_wakeTimer.stop();
        return;
    }
    ::kill(pid_t(m_main->processId()), SIGCHLD);
}

bool MachineSession::alive() const
{
    return !m_stopping && m_main && m_main->state() == QProcess::Running;
}

void MachineSession::reattach()
{
    if (m_stopping)
        return;
    if (!m_listening) {
        // Until the agent has noticed that the old link is gone, its suspension resumes it.
        m_readyPending = true;
        if (m_suspended)
            resumeNxAgent();
        return;
    }
    // The agent takes one link at a time; the RDP server takes them one after the other.
    if (m_agent)
        m_listening = false;
    QTimer::singleShot(0, this, [this] {
        if (!m_stopping)
            emit ready(m_port);
    });
}

void MachineSession::detach()
{
    // Nobody waits for the port any more.
    m_readyPending = false;
}

void MachineSession::resumeNxAgent()
{
    // Only now, when a client is back: the agent gives up waiting for a proxy after a minute.
    m_suspended = false;
    if (m_main && m_main->state() == QProcess::Running)
        ::kill(pid_t(m_main->processId()), SIGHUP);
}

void MachineSession::startRdp()
{
    // A display number of its own rather than Xvfb's -displayfd, which takes the lowest number it
    // can bind and leaves no lock file: next to the private displays of tests and of the client
    // (which pick numbers the same way) two servers could then be handed one number, and the
    // machine's clients would draw on the wrong one or on none.
    m_display = freeDisplayNumber();
    if (m_display < 0) {
        emit failed(QStringLiteral("no free display"));
        return;
    }
    qCInfo(lcDemo) << "Machine" << m_machine.id << "display :" << m_display;
    // -noreset: short-lived clients such as xsetroot must not reset the server (and its root colour) when
    // they leave it empty.
    m_main = newProcess(QStringLiteral("Xvfb"));
    m_main->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString screen = QStringLiteral("%1x%2x24").arg(m_screen.width()).arg(m_screen.height());
    m_main->start(findProgram(QStringLiteral("Xvfb")),
                  {QStringLiteral(":%1").arg(m_display), QStringLiteral("-screen"), QStringLiteral("0"), screen,
                   QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
    probeDisplay();
}

void MachineSession::probeDisplay()
{
    // Clients that connect right after the display number is announced are sometimes turned
    // away: wait until a real client gets through.
    if (m_stopping)
        return;
    if (++m_probes > 100) {
        emit failed(QStringLiteral("the machine's X server does not answer"));
        return;
    }
    auto *probe = new MachineProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(m_display));
    probe->setProcessEnvironment(env);
    probe->setStandardOutputFile(QProcess::nullDevice());
    probe->setStandardErrorFile(QProcess::nullDevice());
    connect(probe, &QProcess::finished, this, [this, probe](int code, QProcess::ExitStatus status) {
        probe->deleteLater();
        if (code == 0 && status == QProcess::NormalExit)
            startShadow();
        else
            QTimer::singleShot(200, this, &MachineSession::probeDisplay);
    });
    connect(probe, &QProcess::errorOccurred, this, [this, probe](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            probe->deleteLater();
            emit failed(QStringLiteral("xdpyinfo is missing"));
        }
    });
    probe->start(findProgram(QStringLiteral("xdpyinfo")), {});
}

void MachineSession::startShadow()
{
    if (m_stopping)
        return;
    startClients(m_display);
    m_port = freeLoopbackPort();
    m_polls = 0;
    m_shadow = newProcess(QStringLiteral("shadow"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_workDir);
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(m_display));
    m_shadow->setProcessEnvironment(env);
    m_shadow->setStandardOutputFile(m_workDir + QStringLiteral("/shadow.log"));
    m_shadow->setStandardErrorFile(m_workDir + QStringLiteral("/shadow.log"), QIODevice::Append);
    QStringList args{QStringLiteral("/port:%1").arg(m_port), QStringLiteral("/bind-address:127.0.0.1")};
    const QString samFile = m_workDir + QStringLiteral("/machine.sam");
    if (!m_rdpUser.isEmpty() && writeSamFile(samFile, m_rdpUser, m_rdpPassword)) {
        // NLA checks the password the client's xfreerdp sends against the account.
        args << QStringLiteral("+auth") << QStringLiteral("/sec:nla") << QStringLiteral("/sam-file:") + samFile;
    } else {
        args << QStringLiteral("-auth");
    }
    m_shadow->start(findProgram(QStringLiteral("freerdp-shadow-cli")), args);
    m_pollTimer.start();
}

void MachineSession::pollRdpPort()
{
    if (++m_polls > 600) {
        m_pollTimer.stop();
        emit failed(QStringLiteral("freerdp-shadow-cli does not listen"));
        return;
    }
    if (m_shadow && listensOn(m_shadow->processId(), m_port)) {
        m_pollTimer.stop();
        m_ready = true;
        m_listening = true;
        emit ready(m_port);
    }
}

void MachineSession::startClients(int display)
{
    if (m_clientsStarted)
        return;
    m_clientsStarted = true;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
    for (const QStringList &c : qAsConst(m_machine.clients)) {
        MachineProcess *p = newProcess(c.first());
        p->setProcessEnvironment(env);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->setStandardErrorFile(m_workDir + QStringLiteral("/clients.log"), QIODevice::Append);
        p->start(findProgram(c.first()), c.mid(1));
    }
    if (QFile::exists(desktopNotesPath()))
        showDesktopNotes();
}

void MachineSession::playChime()
{
    if (m_stopping || m_chimesPlayed >= kChimes)
        return;
    if (++m_chimeAttempts > kChimeAttempts) {
        qCWarning(lcDemo) << "Machine" << m_machine.id << "gives up playing its chime: the session's sound"
                          << "channel never took it";
        return;
    }
    const QString chime = m_workDir + QStringLiteral("/chime.wav");
    if (!QFile::exists(chime)) {
        QFile f(chime);
        if (!f.open(QIODevice::WriteOnly) || f.write(chimeWav()) < 0) {
            qCWarning(lcDemo) << "Machine" << m_machine.id << "cannot write its chime:" << f.errorString();
            return;
        }
    }
    if (!m_player) {
        m_player = new MachineProcess(this);
        m_processes << m_player;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_workDir); // the player's own settings stay with the session
        env.remove(QStringLiteral("PULSE_SERVER"));
        m_player->setProcessEnvironment(env);
        m_player->setStandardOutputFile(QProcess::nullDevice());
        m_player->setStandardErrorFile(m_workDir + QStringLiteral("/sound.log"), QIODevice::Append);
        connect(m_player, &QProcess::finished, this, &MachineSession::chimeEnded);
        connect(m_player, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart)
                qCWarning(lcDemo) << "Machine" << m_machine.id << "cannot play sound: paplay is missing";
        });
    }
    if (m_player->state() != QProcess::NotRunning)
        return;
    // The player plays into the machine's proxy, which carries the sound to the client.
    m_player->start(findProgram(QStringLiteral("paplay")),
                    {QStringLiteral("--server=tcp:127.0.0.1:%1").arg(m_mediaPort),
                     QStringLiteral("--client-name=ZEL demo machine"), QStringLiteral("--stream-name=chime"), chime});
    // A player stuck on a channel that never answers is ended, and tried again.
    const int attempt = m_chimeAttempts;
    QTimer::singleShot(kChimeTimeoutMs, m_player, [this, attempt] {
        if (attempt == m_chimeAttempts && m_player->state() != QProcess::NotRunning)
            m_player->kill();
    });
}

void MachineSession::chimeEnded(int exitCode, QProcess::ExitStatus status)
{
    if (m_stopping)
        return;
    if (status == QProcess::NormalExit && exitCode == 0) {
        ++m_chimesPlayed;
        qCInfo(lcDemo) << "Machine" << m_machine.id << "played its chime" << m_chimesPlayed << "of" << kChimes
                       << "into the session's sound channel";
        addDesktopNote(QStringLiteral("Sound: the machine played its chime (%1 of %2) into the session's sound "
                                      "channel")
                           .arg(m_chimesPlayed)
                           .arg(kChimes)
                           .toUtf8());
        m_chimeTimer.start(kChimeIntervalMs);
    } else {
        // Most likely the client's sound server is not listening yet.
        m_chimeTimer.start(kChimeRetryMs);
    }
}

QString MachineSession::desktopNotesPath() const
{
    return m_workDir + QStringLiteral("/desktop.txt");
}

void MachineSession::addDesktopNote(const QByteArray &note)
{
    QFile f(desktopNotesPath());
    if (f.open(QIODevice::Append))
        f.write(note + '\n');
    showDesktopNotes();
}

void MachineSession::showDesktopNotes()
{
    if (m_notesShown || !m_clientsStarted || m_stopping || m_display < 0)
        return;
    m_notesShown = true;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(m_display));
    MachineProcess *p = newProcess(QStringLiteral("xterm"));
    p->setProcessEnvironment(env);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(m_workDir + QStringLiteral("/clients.log"), QIODevice::Append);
    p->start(findProgram(QStringLiteral("xterm")),
             {QStringLiteral("-T"), QStringLiteral("On the machine"), QStringLiteral("-geometry"),
              QStringLiteral("100x14+40+470"), QStringLiteral("-e"), findProgram(QStringLiteral("tail")),
              QStringLiteral("-n"), QStringLiteral("+1"), QStringLiteral("-F"), desktopNotesPath()});
}
