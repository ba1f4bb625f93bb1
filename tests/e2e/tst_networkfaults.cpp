// Whole desktop sessions over a network that fails for real: the test runs in a private network
// namespace of its own, where nftables rules cut the broker's port silently (no FIN, no RST) or
// answer it with resets, and the built program must notice, reconnect, or give up cleanly.
#include "clientrun.h"
#include "demobrokerprocess.h"
#include "networkfault.h"
#include "privatedisplay.h"
#include "temphome.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/prctl.h>

namespace {

// Machines are kept long enough for every outage below.
const QByteArray kConfig = R"({
  "users": [ { "login": "demo", "password": "demo-netfault-Pa55", "tokens": [] },
             { "login": "rdpuser", "password": "Rdp-Netfault-S3cret", "tokens": [] } ],
  "machines": [
    { "id": 1, "name": "NX", "protocol": "nx", "colour": "#2a6fb0" },
    { "id": 2, "name": "RDP", "protocol": "rdp", "colour": "#b0502a" }
  ],
  "processing_interval_ms": 300,
  "reconnect_grace_s": 300
})";

const QColor kNxColour(0x2a, 0x6f, 0xb0);
const QColor kRdpColour(0xb0, 0x50, 0x2a);

// A dead link is noticed within this time, whatever the link carried when it died.
constexpr int kNoticeMs = 20000;

QString why; // why the test cannot run here; set before the application exists

// The length of an outage or of a stop: time that has to pass, with the event loop running.
void pause(int milliseconds)
{
    if (milliseconds > 0)
        QTest::qWait(milliseconds);
}

} // namespace

class tst_NetworkFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void silentDrop_data();
    void silentDrop();
    void permanentDrop();
    void stoppedClient();
    void reset_data();
    void reset();

private:
    // One desktop of `protocol` through its own broker, up and drawing; false when it did not come.
    bool startDesktop(const QString &protocol, int window);
    // The machine's process that holds the session: the X client on NX, the shared display on RDP.
    QList<qint64> machineProcesses() const;
    QList<qint64> displayPrograms() const;
    bool logSays(const QByteArray &text) const;
    // The desktop is back from the same machine session, and the client still runs it.
    void expectSameDesktop();
    void endDesktop();
    void expectNoLeftovers();

    TempHome *m_home = nullptr;
    PrivateDisplay *m_screen = nullptr;
    DemoBrokerProcess *m_broker = nullptr;
    ClientRun *m_run = nullptr;
    QString m_protocol;
    QList<qint64> m_machine;
    QList<qint64> m_programs;
};

void tst_NetworkFaults::initTestCase()
{
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    const QString missing = NetworkFault::prepare();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    // A display program or dialog the client leaves behind becomes our child.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    m_home = new TempHome;
    QVERIFY(m_home->isValid());
}

void tst_NetworkFaults::cleanupTestCase()
{
    delete m_home;
}

void tst_NetworkFaults::cleanup()
{
    NetworkFault::restore();
    if (QTest::currentTestFailed() && m_broker)
        qWarning().noquote() << "demo broker said:" << QString::fromLocal8Bit(m_broker->output().right(3000));
    delete m_run;
    m_run = nullptr;
    delete m_broker;
    m_broker = nullptr;
    // Each desktop on a screen of its own: nothing one leaves behind is in the next one's picture.
    delete m_screen;
    m_screen = nullptr;
}

bool tst_NetworkFaults::startDesktop(const QString &protocol, int window)
{
    m_protocol = protocol;
    m_screen = new PrivateDisplay;
    if (!m_screen->start())
        return false;
    m_broker = new DemoBrokerProcess(kConfig);
    if (!m_broker->start())
        return false;
    const bool nx = protocol == QLatin1String("nx");
    const QStringList args{QStringLiteral("--connect-to-vm"),
                           QStringLiteral("--host"),
                           QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"),
                           QString::number(m_broker->port()),
                           QStringLiteral("--username"),
                           nx ? QStringLiteral("demo") : QStringLiteral("rdpuser"),
                           QStringLiteral("--password"),
                           nx ? QStringLiteral("demo-netfault-Pa55") : QStringLiteral("Rdp-Netfault-S3cret"),
                           QStringLiteral("--vm-id"),
                           nx ? QStringLiteral("1") : QStringLiteral("2"),
                           QStringLiteral("--vm-protocol"),
                           protocol,
                           QStringLiteral("--ssl-no-cert-check"),
                           QStringLiteral("--reconnect-window"),
                           QString::number(window)};
    QFile::remove(m_home->logFile());
    m_screen->forgetGrabs();
    m_run = new ClientRun;
    m_run->start(args, ClientRun::environment(*m_home, m_screen->display()));
    if (!QTest::qWaitFor([this] { return m_run->out.contains("VM connection established."); }, 90000)) {
        qWarning().noquote() << "No desktop:" << m_run->err;
        return false;
    }
    const QColor colour = nx ? kNxColour : kRdpColour;
    const int minimum = nx ? 50000 : 100000;
    if (!QTest::qWaitFor([&] { return m_screen->shows(colour, minimum); }, 120000)) {
        qWarning() << "The desktop's colour did not arrive";
        return false;
    }
    m_machine = machineProcesses();
    m_programs = displayPrograms();
    if (m_machine.size() != 1 || m_programs.size() != 1) {
        qWarning() << "Machine processes" << m_machine << "display programs" << m_programs;
        return false;
    }
    return true;
}

QList<qint64> tst_NetworkFaults::machineProcesses() const
{
    return liveChildrenNamed(m_broker->pid(),
                             {m_protocol == QLatin1String("nx") ? QStringLiteral("xclock") : QStringLiteral("Xvfb")});
}

QList<qint64> tst_NetworkFaults::displayPrograms() const
{
    QList<qint64> programs;
    for (qint64 client : liveChildrenNamed(QCoreApplication::applicationPid(), {QStringLiteral("ZEL_Client")}))
        programs += liveChildrenNamed(client, {QStringLiteral("nxproxy"), QStringLiteral("xfreerdp")});
    return programs;
}

bool tst_NetworkFaults::logSays(const QByteArray &text) const
{
    QFile log(m_home->logFile());
    return log.open(QIODevice::ReadOnly) && log.readAll().contains(text);
}

void tst_NetworkFaults::expectSameDesktop()
{
    const bool nx = m_protocol == QLatin1String("nx");
    m_screen->forgetGrabs();
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(nx ? kNxColour : kRdpColour, nx ? 50000 : 100000), 90000);
    QCOMPARE(machineProcesses(), m_machine);
    QCOMPARE(m_run->process.state(), QProcess::Running);
    QCOMPARE(m_run->out, QByteArray("VM connection established.\n"));
    if (!nx) // xfreerdp rides out a drop and is joined to the new tunnel
        QCOMPARE(displayPrograms(), m_programs);
}

void tst_NetworkFaults::endDesktop()
{
    const bool nx = m_protocol == QLatin1String("nx");
    QVERIFY(ClientRun::closeDesktop(nx ? QStringLiteral("nxproxy") : QStringLiteral("xfreerdp")));
    QVERIFY(m_run->finished());
    if (nx)
        QVERIFY2(m_run->process.exitCode() == 0, m_run->err.constData());
    expectNoLeftovers();
}

void tst_NetworkFaults::expectNoLeftovers()
{
    // Neither a display program nor an NX dialog (ZEL_Client --dialog) outlives the client.
    const qint64 self = QCoreApplication::applicationPid();
    QTRY_VERIFY_WITH_TIMEOUT(
        liveChildrenNamed(self, {QStringLiteral("nxproxy"), QStringLiteral("xfreerdp"), QStringLiteral("ZEL_Client")})
            .isEmpty(),
        30000);
}

void tst_NetworkFaults::silentDrop_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<int>("outageS");
    QTest::addColumn<int>("window");
    QTest::newRow("nx, 10 s") << "nx" << 10 << 120;
    QTest::newRow("rdp, 10 s") << "rdp" << 10 << 120;
    // Longer than nxproxy's own no-data limit of 120 s: this used to end the session.
    QTest::newRow("nx, 130 s in a 180 s window") << "nx" << 130 << 180;
}

// The broker's link goes silent and comes back within the reconnect window: the same remote
// session is on the screen again.
void tst_NetworkFaults::silentDrop()
{
    QFETCH(QString, protocol);
    QFETCH(int, outageS);
    QFETCH(int, window);
    QVERIFY(startDesktop(protocol, window));
    QElapsedTimer sinceDrop;
    sinceDrop.start();
    QVERIFY(NetworkFault::drop(m_broker->port()));
    if (outageS * 1000 > kNoticeMs) {
        // A drop this long is noticed while it lasts.
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->err.contains("Connection to the broker lost; reconnecting…\n"),
                                  m_run->err.constData(), kNoticeMs + 2000);
        qInfo() << "Noticed" << sinceDrop.elapsed() << "ms after the drop";
        QVERIFY(logSays("Connection to the broker lost; reconnecting…"));
    }
    pause(int(outageS * 1000 - sinceDrop.elapsed()));
    QCOMPARE(m_run->process.state(), QProcess::Running);
    QVERIFY(NetworkFault::restore());
    expectSameDesktop();
    endDesktop();
}

// The link never comes back: the client gives up after its window with status 2 and leaves
// nothing behind.
void tst_NetworkFaults::permanentDrop()
{
    const int window = 10;
    QVERIFY(startDesktop(QStringLiteral("nx"), window));
    QElapsedTimer sinceDrop;
    sinceDrop.start();
    QVERIFY(NetworkFault::drop(m_broker->port()));
    QTRY_VERIFY2_WITH_TIMEOUT(m_run->err.contains("Connection to the broker lost; reconnecting…\n"),
                              m_run->err.constData(), kNoticeMs + 2000);
    qInfo() << "Noticed" << sinceDrop.elapsed() << "ms after the drop";
    // Noticed within the limit, then the window, and a margin for a loaded machine.
    QVERIFY(m_run->finished(kNoticeMs + window * 1000 + 15000 - int(sinceDrop.elapsed())));
    QVERIFY2(m_run->process.exitCode() == 2, m_run->err.constData());
    QVERIFY2(m_run->err.contains("Socket error: Connection to the broker lost; gave up after 10 s\n"),
             m_run->err.constData());
    QVERIFY(logSays("Connection to the broker lost; gave up after 10 s"));
    expectNoLeftovers();
}

// The client itself stands still for a minute (a debugger, a frozen desktop) and goes on.
void tst_NetworkFaults::stoppedClient()
{
    QVERIFY(startDesktop(QStringLiteral("nx"), 120));
    const auto pid = pid_t(m_run->process.processId());
    QVERIFY(::kill(pid, SIGSTOP) == 0);
    pause(60000);
    QVERIFY(::kill(pid, SIGCONT) == 0);
    expectSameDesktop();
    // Still running a few seconds on: nothing takes the pause for a dead link.
    pause(5000);
    QCOMPARE(m_run->process.state(), QProcess::Running);
    endDesktop();
}

void tst_NetworkFaults::reset_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::newRow("nx") << "nx";
    QTest::newRow("rdp") << "rdp";
}

// The path answers with resets until the client has noticed; then it is whole again.
void tst_NetworkFaults::reset()
{
    QFETCH(QString, protocol);
    QVERIFY(startDesktop(protocol, 120));
    QElapsedTimer sinceReset;
    sinceReset.start();
    QVERIFY(NetworkFault::reset(m_broker->port()));
    QTRY_VERIFY2_WITH_TIMEOUT(m_run->err.contains("Connection to the broker lost; reconnecting…\n"),
                              m_run->err.constData(), kNoticeMs + 2000);
    qInfo() << "Noticed" << sinceReset.elapsed() << "ms after the first reset";
    QVERIFY(NetworkFault::restore());
    QTRY_VERIFY_WITH_TIMEOUT(logSays("Reconnected after"), 60000);
    QVERIFY(m_broker->output().contains("reattached"));
    expectSameDesktop();
    endDesktop();
}

int main(int argc, char *argv[])
{
    // Before the application object: a process with threads cannot change its namespaces.
    why = NetworkFault::enterPrivateNetwork();
    // Outages take minutes, and the test library's watchdog (300 s by default) does not always
    // start afresh with each function: it is given the time ctest gives the whole run.
    if (qEnvironmentVariableIsEmpty("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "900000");
    QCoreApplication app(argc, argv);
    tst_NetworkFaults test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_networkfaults.moc"
