/*
 * Exercises XServerLauncher's two profiles against real X servers. The macOS profile writes four
 * settings through the defaults fixture, runs the launch script copied under a temporary root and
 * polls the display's TCP port until it answers. The Linux session profile takes its display from
 * DISPLAY and waits for it to accept connections within waitLimitMs. Spies watch the launcher's
 * running, failed and stopped signals. The fixture programs write what they were given to record
 * files named by ZEL_FIXTURE_RECORD under m_records, and the cases read those back. DISPLAY and
 * the ZEL_FIXTURE_ variables are process-wide, so each case sets what it needs before start().
 */
#include "backendfixture.h"
#include "backends/xserverlauncher.h"
#include "temphome.h"
#include "xvfbdisplay.h"

#include <QDir>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// True when a TCP connection to the local port completes within 5 s. The socket goes out of scope
// on return, so each probe is a fresh connection. NoProxy keeps the unreachable application proxy
// that xquartzSequence installs from taking over the probe.
bool portAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(5000);
}

} // namespace

/*
 * Both launcher profiles against real X servers: the XQuartz sequence runs against stand-in
 * scripts under a temporary root whose launch script starts Xvfb listening on TCP, the session
 * profile against Xvfb displays of its own.
 */
class TestXServerLauncher : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void xquartzSequence();
    void xquartzStopWhilePolling_data();
    void xquartzStopWhilePolling();
    void xquartzNotInstalled();
    void sessionDisplay_data();
    void sessionDisplay();
    void sessionWithoutDisplay();
    void sessionDisplayNeverAnswers_data();
    void sessionDisplayNeverAnswers();

private:
    // Builds the layout the macOS profile looks for under root: an empty bin/Xquartz file and
    // libexec/launchd_startx copied from the fixture. It then returns the macOS profile pointed at
    // that root, at the fixture defaults program and at the given display number.
    XServerProfile makeRoot(QTemporaryDir &root, int display) const;

    // Created once in initTestCase, so every case of the run shares one temporary home.
    std::unique_ptr<TempHome> m_home;
    // Holds the record files of all cases. Each case picks its own base name, and the polling rows
    // add their data tag, so records never overwrite one another.
    QTemporaryDir m_records;
};

void TestXServerLauncher::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
}

XServerProfile TestXServerLauncher::makeRoot(QTemporaryDir &root, int display) const
{
    QDir().mkpath(root.filePath(QStringLiteral("bin")));
    QDir().mkpath(root.filePath(QStringLiteral("libexec")));
    QFile marker(root.filePath(QStringLiteral("bin/Xquartz")));
    marker.open(QIODevice::WriteOnly);
    QFile::copy(fixtureProgram(QStringLiteral("launchd_startx")),
                root.filePath(QStringLiteral("libexec/launchd_startx")));
    XServerProfile profile = XServerProfile::macOS();
    profile.root = root.path();
    profile.defaultsProgram = fixtureProgram(QStringLiteral("defaults"));
    profile.display = display;
    return profile;
}

void TestXServerLauncher::xquartzSequence()
{
    const QString record = m_records.filePath(QStringLiteral("sequence"));
    qputenv("ZEL_FIXTURE_RECORD", record.toUtf8());
    // The case needs a positive display number, since the server's TCP port is derived from it.
    const int display = freeDisplayNumber();
    QVERIFY(display > 0);
    QTemporaryDir root;
    const XServerProfile profile = makeRoot(root, display);

    // A proxy setting of the application must not reach the probe.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), 1));
    {
        XServerLauncher launcher(profile);
        QCOMPARE(launcher.display(), display);
        QCOMPARE(launcher.displayName(), QStringLiteral("127.0.0.1:%1").arg(display));
        QSignalSpy running(&launcher, &XServerLauncher::running);
        QSignalSpy failed(&launcher, &XServerLauncher::failed);
        launcher.start();
        // running comes only once the poll finds the port answering, which can take as long as the
        // launch script needs to bring a server up; hence the long limit.
        QVERIFY(running.wait(60000));
        QCOMPARE(failed.size(), 0);

        // One record line per call of the defaults program, in call order; the order is part of
        // what is compared.
        QCOMPARE(readLines(record + QStringLiteral(".defaults")),
                 QStringList({"write org.xquartz.X11 nolisten_tcp -bool false",
                              "write org.xquartz.X11 focus_on_new_window -bool true",
                              "write org.xquartz.X11 sync_keymap -bool true",
                              "write org.xquartz.X11 no_quit_alert -bool true"}));
        // The launch script gets startx, "--", the server binary under the root, the display and
        // the server options, including TCP listening.
        QCOMPARE(readLines(record + QStringLiteral(".launch")),
                 QStringList({root.filePath(QStringLiteral("bin/startx")), "--",
                              root.filePath(QStringLiteral("bin/Xquartz")), QStringLiteral(":%1").arg(display), "-iglx",
                              "+bs", "-listen", "tcp", "-ac"}));
        // X over TCP listens on 6000 plus the display number, e.g. display 7 on port 6007.
        QVERIFY(portAnswers(quint16(6000 + display)));

        // stop() ends the poll but leaves the server running.
        QSignalSpy stopped(&launcher, &XServerLauncher::stopped);
        // stopped is emitted inside stop() itself, so the spy counts it without waiting.
        launcher.stop();
        QCOMPARE(stopped.size(), 1);
        QVERIFY(portAnswers(quint16(6000 + display)));
    }
    // Reset so later cases do not inherit the proxy pointing at port 1.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    // Destruction ends the launch process, which here is the server itself.
    QTRY_VERIFY_WITH_TIMEOUT(!portAnswers(quint16(6000 + display)), 30000);
}

void TestXServerLauncher::xquartzStopWhilePolling_data()
{
    QTest::addColumn<bool>("stopAtOnce");
    QTest::newRow("once the launch script runs") << false;
    // Before the launch process was seen to start.
    QTest::newRow("right after start") << true;
}

void TestXServerLauncher::xquartzStopWhilePolling()
{
    QFETCH(bool, stopAtOnce);
    const QString record = m_records.filePath(QStringLiteral("polling-%1").arg(QTest::currentDataTag()));
    qputenv("ZEL_FIXTURE_RECORD", record.toUtf8());
    // With this set, the port stays free after the launch script runs, as the later listen on it
    // shows, so the launcher stays in its poll.
    qputenv("ZEL_FIXTURE_NO_X", "1");
    const int display = freeDisplayNumber();
    QVERIFY(display > 0);
    QTemporaryDir root;
    XServerLauncher launcher(makeRoot(root, display));
    QSignalSpy running(&launcher, &XServerLauncher::running);
    QSignalSpy stopped(&launcher, &XServerLauncher::stopped);
    launcher.start();
    // Unset at once so later cases do not inherit it.
    qunsetenv("ZEL_FIXTURE_NO_X");
    if (stopAtOnce)
        launcher.stop();
    // The .launch record shows the launch script has run, so in the row that stops late, stop()
    // lands in the poll phase.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record + QStringLiteral(".launch")), 30000);
    if (!stopAtOnce)
        launcher.stop();
    // Exactly one stopped in both rows, whether stop() came before or after the launch process was
    // seen.
    QCOMPARE(stopped.size(), 1);

    // Something now answers on the port; a poll still running would report it within 100 ms.
    QTcpServer lateServer;
    // The listen succeeds only because nothing held the port. Once it succeeds the port answers,
    // so a poll still alive would emit running.
    QVERIFY(lateServer.listen(QHostAddress::LocalHost, quint16(6000 + display)));
    // One second spans ten of the 100 ms poll intervals, so silence here means stop() ended the
    // poll.
    QVERIFY(!running.wait(1000));
}

void TestXServerLauncher::xquartzNotInstalled()
{
    // An empty root has no bin/Xquartz, so start() fails at once, before the defaults program is
    // run.
    QTemporaryDir emptyRoot;
    XServerProfile profile = XServerProfile::macOS();
    profile.root = emptyRoot.path();
    profile.defaultsProgram = fixtureProgram(QStringLiteral("defaults"));
    const QString record = m_records.filePath(QStringLiteral("missing"));
    qputenv("ZEL_FIXTURE_RECORD", record.toUtf8());
    XServerLauncher launcher(profile);
    QSignalSpy failed(&launcher, &XServerLauncher::failed);
    // Must come before start(), because ignoreMessage matches only messages printed after it. The
    // case also fails if the message never comes.
    QTest::ignoreMessage(QtCriticalMsg, "XQuartz not found!");
    launcher.start();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("XQuartz not installed"));
    QVERIFY(!QFile::exists(record + QStringLiteral(".defaults"))); // nothing configured
}

void TestXServerLauncher::sessionDisplay_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("unix socket :N") << false;
    QTest::newRow("tcp 127.0.0.1:N") << true;
}

void TestXServerLauncher::sessionDisplay()
{
    QFETCH(bool, tcp);
    // The row decides whether the display is also reached over TCP, and which of its names DISPLAY
    // gets.
    XvfbDisplay xvfb(tcp);
    QVERIFY(xvfb.start());
    const QString name = tcp ? xvfb.tcpName() : xvfb.name();
    qputenv("DISPLAY", name.toUtf8());

    XServerLauncher launcher(XServerProfile::linuxSession());
    QSignalSpy running(&launcher, &XServerLauncher::running);
    launcher.start();
    QVERIFY(running.wait(30000));
    QCOMPARE(launcher.display(), xvfb.number());
    QCOMPARE(launcher.displayName(), name);
}

void TestXServerLauncher::sessionWithoutDisplay()
{
    // Without DISPLAY the session profile has nothing to wait for, so failed is emitted
    // synchronously inside start().
    qunsetenv("DISPLAY");
    XServerLauncher launcher(XServerProfile::linuxSession());
    QSignalSpy failed(&launcher, &XServerLauncher::failed);
    QTest::ignoreMessage(QtCriticalMsg, "No X display: DISPLAY is not set");
    launcher.start();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("No X display: DISPLAY is not set"));
}

void TestXServerLauncher::sessionDisplayNeverAnswers_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("unix socket :N missing") << false;
    QTest::newRow("tcp 127.0.0.1:N closed") << true;
}

void TestXServerLauncher::sessionDisplayNeverAnswers()
{
    QFETCH(bool, tcp);
    const int number = freeDisplayNumber();
    QVERIFY(number > 0);
    // The unix socket row needs this socket file to be absent, so that connecting to ":N" fails
    // for the whole wait.
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)));
    const QString name = (tcp ? QStringLiteral("127.0.0.1:%1") : QStringLiteral(":%1")).arg(number);
    qputenv("DISPLAY", name.toUtf8());

    XServerProfile profile = XServerProfile::linuxSession();
    // 10000 ms is the profile's default; 300 ms keeps the case short.
    QCOMPARE(profile.waitLimitMs, 10000); // the default a user's session waits
    profile.waitLimitMs = 300;
    XServerLauncher launcher(profile);
    QSignalSpy running(&launcher, &XServerLauncher::running);
    QSignalSpy failed(&launcher, &XServerLauncher::failed);
    // The text carries the name as given and the limit, e.g. ":42" with 300 gives "The X display
    // ':42' did not accept connections within 300 ms".
    const QString expected = QStringLiteral("The X display '%1' did not accept connections within 300 ms").arg(name);
    QTest::ignoreMessage(QtCriticalMsg, expected.toUtf8().constData());
    launcher.start();
    // Unlike the synchronous failures above, this one comes from the event loop once the wait
    // limit has passed.
    QVERIFY(failed.wait(30000));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), expected);
    QCOMPARE(running.size(), 0);

    if (tcp) {
        // The poll has ended: a display that answers only now is no longer looked at.
        QTcpServer late;
        QVERIFY(late.listen(QHostAddress::LocalHost, quint16(6000 + number)));
        QVERIFY(!running.wait(1000));
    }
    // Still one failure after the extra second: a timed-out wait reports only once, and nothing is
    // retried.
    QCOMPARE(failed.size(), 1);
}

QTEST_GUILESS_MAIN(TestXServerLauncher)
#include "tst_xserverlauncher.moc"
