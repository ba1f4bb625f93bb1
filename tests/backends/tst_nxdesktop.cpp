#include "backendfixture.h"
#include "backends/portallocator.h"
#include "backends/zelnxbackend.h"
#include "parameters/zelconnectionparameters.h"
#include "privatedisplay.h"
#include "waituntil.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

// What a program printed and how it ended.
struct Run
{
    bool finished = false;
    int exitCode = -1;
    QByteArray output;
};

// Runs a program to its end while the event loop keeps serving the tunnel and the relay that its
// X connection may go through.
Run runWithEventLoop(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardErrorFile(QProcess::nullDevice());
    Run run;
    QByteArray output;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&] { output += process.readAllStandardOutput(); });
    process.start(program, arguments);
    run.finished = waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
    output += process.readAllStandardOutput();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = output;
    return run;
}

QString userName()
{
    return QString::fromLocal8Bit(qgetenv("USER").isEmpty() ? QByteArray("root") : qgetenv("USER"));
}

} // namespace

/*
 * A whole NX desktop with real programs: the machine side is "nxproxy -C" with an X client drawing
 * a red window through it; the backend's own nxproxy reaches it through the backend's listener
 * and a TCP tunnel, and the red window must appear on the local Xvfb. The machine is outside
 * input: an X client on its side must not capture or type into the user's own windows.
 */
class TestNXDesktop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void remoteWindowAppearsLocally();
    void machineCannotReachLocalWindows_data();
    void machineCannotReachLocalWindows();

private:
    // Starts the machine's nxproxy on a free display and port, and another pair when the first
    // was taken in the meantime; false when it never comes up.
    bool startMachineProxy();

    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<PrivateDisplay> m_local;
    quint16 m_machinePort = 0;
    int m_machineDisplay = -1;
    QProcess m_machineProxy;
    QProcess m_xclient;
};

void TestNXDesktop::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    m_local = std::make_unique<PrivateDisplay>();
    QVERIFY(m_local->start(QSize(640, 480)));
}

void TestNXDesktop::cleanupTestCase()
{
    endProcesses({&m_xclient, &m_machineProxy});
    m_local.reset();
}

bool TestNXDesktop::startMachineProxy()
{
    m_machineProxy.setProcessChannelMode(QProcess::MergedChannels);
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_machinePort = PortAllocator::findAvailablePort();
        m_machineDisplay = freeDisplayNumber();
        if (m_machinePort == 0 || m_machineDisplay <= 0)
            return false;
        m_machineProxy.start(QStringLiteral("nxproxy"),
                             {QStringLiteral("-C"), QStringLiteral("listen=%1").arg(m_machinePort),
                              QStringLiteral(":%1").arg(m_machineDisplay)});
        QByteArray log;
        const auto settled = [&] {
            log += m_machineProxy.readAll();
            return log.contains("Waiting for connection") || m_machineProxy.state() == QProcess::NotRunning;
        };
        if (!QTest::qWaitFor(settled, 60000))
            return false;
        if (m_machineProxy.state() == QProcess::Running)
            return true;
        qWarning().noquote() << "machine nxproxy did not start, trying another port:" << log;
    }
    return false;
}

void TestNXDesktop::remoteWindowAppearsLocally()
{
    // The machine side: nxproxy waiting for its peer, offering X display :D to X clients.
    QVERIFY(startMachineProxy());
    const quint16 machinePort = m_machinePort;
    const int machineDisplay = m_machineDisplay;

    // The tunnel: what the broker would hand over after the upgrade.
    QTcpSocket tunnel;
    tunnel.connectToHost(QHostAddress::LocalHost, machinePort);
    QVERIFY(tunnel.waitForConnected(30000));

    qputenv("DISPLAY", m_local->display().toUtf8());
    ZELNXBackend backend;
    backend.launcher()->setProfile(XServerProfile::linuxSession());
    ZELConnectionParameters params;
    backend.setParameters(&params);
    QSignalSpy started(&backend, &ZELBackend::started);
    QSignalSpy listening(&backend, &ZELBackend::listeningOnTcpPort);
    QSignalSpy established(&backend, &ZELBackend::connectionEstablished);
    QSignalSpy failed(&backend, &ZELBackend::failed);
    backend.start(&tunnel);

    QVERIFY(waitUntil([&] { return started.size() == 1; }, 60000));
    // nxproxy reports its slave listener on the port it was given.
    QVERIFY(waitUntil([&] { return !listening.isEmpty(); }, 60000));
    QCOMPARE(listening.at(0).at(0).value<ZELBackend::NXChannel>(), ZELBackend::Slave);
    QCOMPARE(listening.at(0).at(1).toUInt(), uint(backend.slavePort()));

    // An X client on the machine draws a red window.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(machineDisplay));
    m_xclient.setProcessEnvironment(environment);
    m_xclient.start(
        QStringLiteral("xterm"),
        {QStringLiteral("-bg"), QStringLiteral("red"), QStringLiteral("-geometry"), QStringLiteral("80x24+0+0")});
    QVERIFY(m_xclient.waitForStarted(30000));
    QVERIFY(waitUntil([&] { return !established.isEmpty(); }, 60000));

    // Grabbed in the background, while the event loop keeps pumping the tunnel at full speed.
    QVERIFY(waitUntil([&] { return m_local->shows(Qt::red, 10001, 0); }, 90000));
    QVERIFY(failed.isEmpty());

    // Traffic went both ways through the forwarder.
    QVERIFY(backend.statistics().totalIn > 0);
    QVERIFY(backend.statistics().totalOut > 0);
    QCOMPARE(backend.statistics().totalOut, backend.bytesRead());
    QCOMPARE(backend.statistics().totalIn, backend.bytesWritten());

    m_xclient.terminate();
    m_xclient.waitForFinished(10000);
    QSignalSpy exited(&backend, &ZELBackend::processExited);
    backend.stop();
    QVERIFY(exited.wait(30000));
    QCOMPARE(tunnel.state(), QAbstractSocket::UnconnectedState);
}

void TestNXDesktop::machineCannotReachLocalWindows_data()
{
    QTest::addColumn<bool>("authorized");
    QTest::addColumn<bool>("userAllowedByHost");

    // Access control off: every client is let in as trusted.
    QTest::newRow("open display") << false << false;
    // As desktops set it up: a cookie, and the user's own processes let in by their uid.
    QTest::newRow("cookie and local user") << true << true;
    // Only the cookie lets a client in.
    QTest::newRow("cookie only") << true << false;
}

void TestNXDesktop::machineCannotReachLocalWindows()
{
    QFETCH(bool, authorized);
    QFETCH(bool, userAllowedByHost);

    PrivateDisplay local;
    QVERIFY(local.start(QSize(640, 480), authorized));
    qputenv("DISPLAY", local.display().toUtf8());
    if (authorized)
        qputenv("XAUTHORITY", local.authorityFile().toUtf8());
    else
        qunsetenv("XAUTHORITY");
    const QProcessEnvironment user = QProcessEnvironment::systemEnvironment();
    if (userAllowedByHost) {
        QProcess xhost;
        xhost.start(QStringLiteral("xhost"), {QStringLiteral("+si:localuser:") + userName()});
        QVERIFY(xhost.waitForFinished(30000));
        QCOMPARE(xhost.exitCode(), 0);
    }

    // The user's own terminal, opened with the user's trusted access: whatever reaches it lands in
    // a file. It takes synthetic key events, so typing from a client with the right access works.
    QTemporaryDir scratch;
    const QString received = scratch.filePath(QStringLiteral("received"));
    QProcess terminal;
    terminal.setProcessEnvironment(user);
    terminal.start(QStringLiteral("xterm"),
                   {QStringLiteral("-title"), QStringLiteral("local-terminal"), QStringLiteral("-bg"),
                    QStringLiteral("blue"), QStringLiteral("-geometry"), QStringLiteral("40x10+390+340"),
                    QStringLiteral("-xrm"), QStringLiteral("*allowSendEvents: true"), QStringLiteral("-e"),
                    QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("cat > '%1'").arg(received)});
    QVERIFY(terminal.waitForStarted(30000));
    const auto endTerminal = qScopeGuard([&] { endProcesses({&terminal}); });
    QByteArray windowId;
    QVERIFY(waitUntil(
        [&] {
            const Run search =
                runWithEventLoop(QStringLiteral("xdotool"),
                                 {QStringLiteral("search"), QStringLiteral("--name"), "local-terminal"}, user);
            windowId = search.output.trimmed();
            return search.exitCode == 0 && !windowId.isEmpty();
        },
        60000));
    const QString window = QString::fromLatin1(windowId.split('\n').first());
    // Typing with the user's access reaches it.
    const auto type = [&](const QString &text, const QProcessEnvironment &environment) {
        // "type" takes all remaining arguments as text: the Return key is a command of its own.
        const Run typed = runWithEventLoop(
            QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--window"), window, text}, environment);
        const Run entered = runWithEventLoop(
            QStringLiteral("xdotool"),
            {QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("Return")}, environment);
        return typed.finished && entered.finished;
    };
    // The terminal shows its window before it takes keys: typed again until it has taken them.
    const auto arrived = [&](const QString &line) { return readLines(received).contains(line); };
    QVERIFY(waitUntil(
        [&] {
            return arrived(QStringLiteral("hello"))
                || (type(QStringLiteral("hello"), user)
                    && waitUntil([&] { return arrived(QStringLiteral("hello")); }, 2000));
        },
        60000));

    // The machine with a red window of its own, reached through the tunnel.
    QVERIFY(startMachineProxy());
    QTcpSocket tunnel;
    tunnel.connectToHost(QHostAddress::LocalHost, m_machinePort);
    QVERIFY(tunnel.waitForConnected(30000));
    ZELNXBackend backend;
    backend.launcher()->setProfile(XServerProfile::linuxSession());
    ZELConnectionParameters params;
    backend.setParameters(&params);
    QSignalSpy established(&backend, &ZELBackend::connectionEstablished);
    QSignalSpy failed(&backend, &ZELBackend::failed);
    backend.start(&tunnel);

    // The machine's clients know no cookie of the user's display.
    QProcessEnvironment machine = QProcessEnvironment::systemEnvironment();
    machine.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(m_machineDisplay));
    machine.insert(QStringLiteral("XAUTHORITY"), QStringLiteral("/dev/null"));
    m_xclient.setProcessEnvironment(machine);
    m_xclient.start(
        QStringLiteral("xterm"),
        {QStringLiteral("-bg"), QStringLiteral("red"), QStringLiteral("-geometry"), QStringLiteral("80x24+0+0")});
    QVERIFY(m_xclient.waitForStarted(30000));
    const auto endMachine = qScopeGuard([&] { endProcesses({&m_xclient, &m_machineProxy}); });
    QVERIFY(waitUntil([&] { return !established.isEmpty(); }, 60000));
    // The remote desktop works.
    QVERIFY2(waitUntil([&] { return local.shows(Qt::red, 10001, 0); }, 90000), "the machine's window never arrived");
    QVERIFY(failed.isEmpty());
    // A machine-side client captures the user's terminal: it gets none of its pixels.
    const Run capture =
        runWithEventLoop(QStringLiteral("xwd"), {QStringLiteral("-silent"), QStringLiteral("-id"), window}, machine);
    QVERIFY(capture.finished);
    const ScreenImage image = XvfbDisplay::decodeXwd(capture.output);
    QVERIFY2(image.isNull() || image.count(ScreenImage::rgb(0, 0, 255), 24) == 0,
             "the machine captured the user's terminal");

    // A machine-side client types into it: nothing arrives, while the user's own typing that
    // follows does.
    QVERIFY(type(QStringLiteral("owned"), machine));
    QVERIFY(type(QStringLiteral("marker"), user));
    QVERIFY(waitUntil([&] { return arrived(QStringLiteral("marker")); }, 60000));
    QVERIFY2(!arrived(QStringLiteral("owned")), "the machine typed into the user's terminal");

    // The untrusted cookie lives in a directory of the user's alone.
    const QFileInfo authority(backend.untrustedAuthority().file());
    QVERIFY(authority.exists());
    const QFile::Permissions others =
        QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(QFileInfo(authority.path()).permissions() & others, QFile::Permissions());

    QSignalSpy exited(&backend, &ZELBackend::processExited);
    backend.stop();
    QVERIFY(exited.wait(30000));
    // The private authorization is gone with the session.
    QVERIFY(!QFileInfo::exists(authority.path()));
}

QTEST_GUILESS_MAIN(TestNXDesktop)
#include "tst_nxdesktop.moc"
