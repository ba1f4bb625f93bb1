// The session's sound through the whole chain: the demo machine plays its chime into the
// session's media channel, the display program hands it to the client's sound port, and the
// private sound server passes it to the user's own. However the program ends, the private
// server and its directory go with it.
#include "clientrun.h"
#include "demobrokerprocess.h"
#include "endprocess.h"
#include "privatedisplay.h"
#include "temphome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace {

// Machines end with their session here: no grace for a reconnect.
const QByteArray kConfig = R"({
  "users": [ { "login": "demo", "password": "demo-e2e-Pa55", "tokens": [] } ],
  "machines": [ { "id": 1, "name": "NX", "protocol": "nx", "colour": "#2a6fb0" } ],
  "reconnect_grace_s": 0
})";

} // namespace

class tst_SessionSound : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void privateServerEndsWithTheProgram_data();
    void privateServerEndsWithTheProgram();

private:
    QStringList privateDirectories() const;

    TempHome *m_home = nullptr;
    DemoBrokerProcess *m_broker = nullptr;
    PrivateDisplay *m_screen = nullptr;
    TestChildProcess *m_userDaemon = nullptr;
    QString m_tmp;
};

void tst_SessionSound::initTestCase()
{
    for (const char *program : {"/usr/bin/pulseaudio", "/usr/bin/paplay"}) {
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program))));
    }
    // What the client leaves running when it ends becomes our child, so that the check sees it.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    m_home = new TempHome;
    QVERIFY(m_home->isValid());
    m_tmp = m_home->path() + QStringLiteral("/tmp");
    QVERIFY(QDir().mkpath(m_tmp));
    m_broker = new DemoBrokerProcess(kConfig);
    QVERIFY(m_broker->start());
    m_screen = new PrivateDisplay;
    QVERIFY(m_screen->start());
    QVERIFY(ClientRun::acceptCertificates(m_home->settingsFile(), {{m_broker->port(), m_broker->certificateSha1()}}));

    // The user's own sound server, with speakers that nobody hears.
    const QString script = m_home->path() + QStringLiteral("/user.pa");
    QFile f(script);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("load-module module-native-protocol-unix\n"
            "load-module module-null-sink sink_name=speakers\n"
            "set-default-sink speakers\n");
    f.close();
    m_userDaemon = new TestChildProcess;
    m_userDaemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_userDaemon->setEnvironment(m_home->environment());
    m_userDaemon->start(QStringLiteral("pulseaudio"),
                        {QStringLiteral("-n"), QStringLiteral("-F"), script, QStringLiteral("--exit-idle-time=-1"),
                         QStringLiteral("--daemonize=no"), QStringLiteral("--log-level=error")});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_home->runtimeDir() + QStringLiteral("/pulse/native")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_home->runtimeDir() + QStringLiteral("/pulse/pid")), 20000);
}

void tst_SessionSound::cleanupTestCase()
{
    if (m_userDaemon) {
        endProcess(*m_userDaemon);
        delete m_userDaemon;
    }
    delete m_broker;
    delete m_screen;
    delete m_home;
}

void tst_SessionSound::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "demo broker said:" << QString::fromLocal8Bit(m_broker->output().right(3000));
}

QStringList tst_SessionSound::privateDirectories() const
{
    return QDir(m_tmp).entryList({QStringLiteral("zel-audio-*")}, QDir::Dirs | QDir::Hidden | QDir::System);
}

void tst_SessionSound::privateServerEndsWithTheProgram_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("the desktop is closed") << 0 << 0;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 128 + SIGTERM;
    QTest::newRow("SIGINT") << int(SIGINT) << 128 + SIGINT;
}

void tst_SessionSound::privateServerEndsWithTheProgram()
{
    QFETCH(int, signalNumber);
    QFETCH(int, exitCode);
    QVERIFY(privateDirectories().isEmpty());
    const QByteArray chimesBefore = m_broker->output();
    const int chimesPlayed = chimesBefore.count("played its chime");

    ClientRun run;
    QStringList environment = ClientRun::environment(*m_home, m_screen->display());
    environment << QStringLiteral("TMPDIR=") + m_tmp;
    run.start({QStringLiteral("--connect-to-vm"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
               QStringLiteral("--port"), QString::number(m_broker->port()), QStringLiteral("--username"),
               QStringLiteral("demo"), QStringLiteral("--password"), QStringLiteral("demo-e2e-Pa55"),
               QStringLiteral("--vm-id"), QStringLiteral("1"), QStringLiteral("--vm-protocol"), QStringLiteral("nx"),
               QStringLiteral("--audio")},
              environment);
    QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
    // The machine's chime went through the display program and the client's sound port.
    QTRY_VERIFY_WITH_TIMEOUT(m_broker->output().count("played its chime") > chimesPlayed, 90000);
    const QStringList directories = privateDirectories();
    QCOMPARE(directories.size(), 1);
    const QString directory = m_tmp + QLatin1Char('/') + directories.first();
    QVERIFY(QFileInfo(directory + QStringLiteral("/sound")).exists());
    const qint64 client = run.process.processId();
    const QList<qint64> servers = liveChildrenNamed(client, {QStringLiteral("pulseaudio")});
    QCOMPARE(servers.size(), 1);
    const QList<qint64> proxies = liveChildrenNamed(client, {QStringLiteral("nxproxy")});
    QCOMPARE(proxies.size(), 1);
    // The display program's private X authority lives in the runtime directory.
    const QStringList xDirectories =
        QDir(m_home->runtimeDir()).entryList({QStringLiteral("zel-x-*")}, QDir::Dirs | QDir::Hidden | QDir::System);
    QCOMPARE(xDirectories.size(), 1);
    const QString xDirectory = m_home->runtimeDir() + QLatin1Char('/') + xDirectories.first();

    if (signalNumber == 0)
        QVERIFY(ClientRun::closeDesktop(QStringLiteral("nxproxy")));
    else
        ::kill(pid_t(client), signalNumber);
    QVERIFY(run.finished());
    QVERIFY2(!QFileInfo::exists(directory), qPrintable(directory));
    QVERIFY(privateDirectories().isEmpty());
    // It ended as it would on its own, and says why.
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(run.process.exitCode() == exitCode, run.err.constData());
    // The private server is gone, not left behind for us to inherit.
    QTRY_VERIFY_WITH_TIMEOUT(!liveChildrenOf(QCoreApplication::applicationPid()).contains(servers.first()), 10000);
    // So is the display program, and its private X authority.
    QTRY_VERIFY_WITH_TIMEOUT(!liveChildrenOf(QCoreApplication::applicationPid()).contains(proxies.first()), 10000);
    QVERIFY2(!QFileInfo::exists(xDirectory), qPrintable(xDirectory));
}

QTEST_GUILESS_MAIN(tst_SessionSound)
#include "tst_sessionsound.moc"
