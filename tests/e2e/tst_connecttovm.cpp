// Whole desktop sessions: the built program against the demo broker, drawing on a private Xvfb.
#include "clientrun.h"
#include "demobrokerprocess.h"
#include "privatedisplay.h"
#include "proxyprocess.h"
#include "temphome.h"
#include "testoutput.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include <csignal>
#include <sys/prctl.h>

namespace {

// Machines end with their session here: no grace for a reconnect.
const QByteArray kConfig = R"({
  "users": [ { "login": "demo", "password": "demo-e2e-Pa55", "tokens": ["demo-token"] },
             { "login": "rdpuser", "password": "Rdp-S3cret", "tokens": [] } ],
  "machines": [
    { "id": 1, "name": "NX", "protocol": "nx", "colour": "#2a6fb0" },
    { "id": 2, "name": "RDP", "protocol": "rdp", "colour": "#b0502a" },
    { "id": 10, "name": "Blocked", "blocked": true },
    { "id": 11, "name": "Broken", "connect_status": 500 },
    { "id": 12, "name": "Moved", "connect_status": 302 },
    { "id": 14, "name": "Closes at once", "close_after_upgrade": true },
    { "id": 16, "name": "Never upgrades", "connect_status": 200 },
    { "id": 17, "name": "Other key case", "slave_key_header": "x-zel-slave-key" },
    { "id": 19, "name": "Stopped", "protocol": "nx", "state": "stopped", "boot_ms": 700 },
    { "id": 20, "name": "Refuses NX", "protocol": "nx", "nx_cookie": "0123456789abcdef0123456789abcdef" },
    { "id": 21, "name": "Stopped RDP", "protocol": "rdp", "state": "stopped", "boot_ms": 3000, "colour": "#b0502a" },
    { "id": 22, "name": "RDP fails to start", "protocol": "rdp", "state": "stopped", "boot_ms": 2000,
      "connect_status": 500 },
    { "id": 23, "name": "Stopped NX", "protocol": "nx", "state": "stopped", "boot_ms": 3000 },
    { "id": 24, "name": "NX fails to start", "protocol": "nx", "state": "stopped", "boot_ms": 2000,
      "connect_status": 500 }
  ],
  "processing_interval_ms": 300,
  "reconnect_grace_s": 0
})";

const QColor kNxColour(0x2a, 0x6f, 0xb0);
const QColor kRdpColour(0xb0, 0x50, 0x2a);

// Stands between the client and the broker like a network path that the test can cut: every
// connection through it is reset at once on both sides, and new ones go through again unless the
// path is down.
class CuttablePath : public QObject
{
public:
    bool open(quint16 target)
    {
        m_target = target;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *near = m_server.nextPendingConnection()) {
                auto *far = new QTcpSocket(this);
                near->setParent(this);
                m_pairs << qMakePair(QPointer<QTcpSocket>(near), QPointer<QTcpSocket>(far));
                const auto pipe = [](QTcpSocket *from, QTcpSocket *to) {
                    connect(from, &QIODevice::readyRead, to, [from, to] { to->write(from->readAll()); });
                    connect(from, &QAbstractSocket::disconnected, to, [to] { to->disconnectFromHost(); });
                };
                pipe(near, far);
                pipe(far, near);
                connect(far, &QAbstractSocket::connected, near, [near, far] { far->write(near->readAll()); });
                far->connectToHost(QHostAddress::LocalHost, m_target);
            }
        });
        return m_server.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return m_server.serverPort(); }
    void cut()
    {
        for (const auto &pair : qAsConst(m_pairs)) {
            if (pair.first)
                pair.first->abort();
            if (pair.second)
                pair.second->abort();
        }
        m_pairs.clear();
    }
    // Nothing gets through any more: connections are refused.
    void down()
    {
        m_server.close();
        cut();
    }

private:
    QTcpServer m_server;
    quint16 m_target = 0;
    QList<QPair<QPointer<QTcpSocket>, QPointer<QTcpSocket>>> m_pairs;
};

} // namespace

class tst_ConnectToVm : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void nxSession();
    void rdpSession();
    void nxSessionThroughProxy();
    void stoppedMachineStartsFirst();
    void displayProgramWaitsForTheMachine_data();
    void displayProgramWaitsForTheMachine();
    void connectRequestOnTheWire_data();
    void connectRequestOnTheWire();
    void slaveKeyHeaderName_data();
    void slaveKeyHeaderName();
    void failures_data();
    void failures();
    void brokerKilledMidSession();
    void reconnectsAfterDrop_data();
    void reconnectsAfterDrop();
    void uriWithToken();
    void uriRefusedBeforeConnecting_data();
    void uriRefusedBeforeConnecting();
    void twoArgumentsAreNoUri();

private:
    QStringList environment() const;
    QStringList connectArgs(int vmId, const QString &protocol = QStringLiteral("nx")) const;
    // Arguments that name a loopback port where nothing listens.
    QStringList closedPortArgs() const;
    // Sends SIGTERM to the display program the client started, as when the user closes the desktop.
    void expectNoDisplayPrograms();

    TempHome *m_home = nullptr;
    DemoBrokerProcess *m_broker = nullptr;
    PrivateDisplay *m_screen = nullptr;
    // Bound but never listening: holds a port that refuses connections for the whole run.
    QTcpSocket m_closedPort;
};

void tst_ConnectToVm::initTestCase()
{
    // Programs orphaned by the client (a display program it failed to end) become our children,
    // so that the leftover check sees them.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    m_home = new TempHome;
    QVERIFY(m_home->isValid());
    m_broker = new DemoBrokerProcess(kConfig);
    QVERIFY(m_broker->start());
    m_screen = new PrivateDisplay;
    QVERIFY(m_screen->start());
    QVERIFY(m_closedPort.bind(QHostAddress::LocalHost, 0));

    // The demo broker's self-signed certificate was accepted before.
    QVERIFY(ClientRun::acceptCertificates(m_home->settingsFile(), {{m_broker->port(), m_broker->certificateSha1()}}));
}

void tst_ConnectToVm::cleanupTestCase()
{
    delete m_broker;
    delete m_screen;
    delete m_home;
}

void tst_ConnectToVm::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "demo broker said:" << QString::fromLocal8Bit(m_broker->output().right(3000));
}

QStringList tst_ConnectToVm::environment() const
{
    return ClientRun::environment(*m_home, m_screen->display());
}

QStringList tst_ConnectToVm::connectArgs(int vmId, const QString &protocol) const
{
    return {QStringLiteral("--connect-to-vm"),
            QStringLiteral("--host"),
            QStringLiteral("127.0.0.1"),
            QStringLiteral("--port"),
            QString::number(m_broker->port()),
            QStringLiteral("--username"),
            QStringLiteral("demo"),
            QStringLiteral("--password"),
            QStringLiteral("demo-e2e-Pa55"),
            QStringLiteral("--vm-id"),
            QString::number(vmId),
            QStringLiteral("--vm-protocol"),
            protocol};
}

QStringList tst_ConnectToVm::closedPortArgs() const
{
    QStringList args = connectArgs(1);
    args[args.indexOf(QStringLiteral("--port")) + 1] = QString::number(m_closedPort.localPort());
    return args;
}

void tst_ConnectToVm::expectNoDisplayPrograms()
{
    const qint64 self = QCoreApplication::applicationPid();
    QTRY_VERIFY_WITH_TIMEOUT(liveChildrenNamed(self, {QStringLiteral("nxproxy"), QStringLiteral("xfreerdp")}).isEmpty(),
                             30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_broker->liveChildren().isEmpty(), 30000);
}

void tst_ConnectToVm::nxSession()
{
    m_screen->forgetGrabs();
    ClientRun run;
    run.start(connectArgs(1), environment());
    QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
    // The machine's X clients draw through the tunnel onto our display.
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(kNxColour, 50000), 90000);
    QCOMPARE(run.process.state(), QProcess::Running); // the desktop is held until the program ends

    QVERIFY(ClientRun::closeDesktop(QStringLiteral("nxproxy")));
    QVERIFY(run.finished());
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(run.process.exitCode() == 0, run.err.constData());
    QCOMPARE(run.out, QByteArray("VM connection established.\n"));
    expectNoDisplayPrograms();
}

void tst_ConnectToVm::rdpSession()
{
    m_screen->forgetGrabs();
    // The machine's RDP server lets in only this user with this password.
    QStringList args = connectArgs(2, QStringLiteral("rdp"));
    args[args.indexOf(QStringLiteral("--username")) + 1] = QStringLiteral("rdpuser");
    args[args.indexOf(QStringLiteral("--password")) + 1] = QStringLiteral("Rdp-S3cret");
    ClientRun run;
    run.start(args, environment());
    QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
    // xfreerdp got the password, but not among its arguments, which every local user can read.
    QList<qint64> programs;
    for (qint64 client : liveChildrenNamed(QCoreApplication::applicationPid(), {QStringLiteral("ZEL_Client")}))
        programs += liveChildrenNamed(client, {QStringLiteral("xfreerdp")});
    QCOMPARE(programs.size(), 1);
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(programs.first()));
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    const QByteArray arguments = cmdline.readAll();
    QVERIFY2(arguments.contains("/from-stdin:force"), arguments.constData());
    QVERIFY2(!arguments.contains("Rdp-S3cret") && !arguments.contains("/p:"), arguments.constData());
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(kRdpColour, 100000), 120000);

    // xfreerdp has no handler for SIGTERM: its death is a crash, reported as a backend failure.
    QVERIFY(ClientRun::closeDesktop(QStringLiteral("xfreerdp")));
    QVERIFY(run.finished());
    QVERIFY2(run.err.contains("Error: Proxy process crashed"), run.err.constData());
    QCOMPARE(run.process.exitCode(), 1);
    QCOMPARE(run.out.count("VM connection established."), 1);
    expectNoDisplayPrograms();
}

// Behind an HTTP proxy the whole session runs through its tunnel: the broker's answers, the
// upgrade and the display program's bytes.
void tst_ConnectToVm::nxSessionThroughProxy()
{
    ProxyProcess proxy;
    QVERIFY2(proxy.start(ProxyProcess::Kind::Http), qPrintable(proxy.output()));
    m_screen->forgetGrabs();
    QStringList env = environment();
    env << QStringLiteral("https_proxy=http://%1:%2@127.0.0.1:%3")
               .arg(QString::fromLatin1(ProxyProcess::user), QString::fromLatin1(ProxyProcess::password))
               .arg(proxy.port());
    ClientRun run;
    run.start(connectArgs(1), env);
    QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(kNxColour, 50000), 90000);
    QVERIFY2(proxy.log().contains("CONNECT 127.0.0.1:" + QByteArray::number(m_broker->port()) + " HTTP/1.1"),
             proxy.log().constData());

    QVERIFY(ClientRun::closeDesktop(QStringLiteral("nxproxy")));
    QVERIFY(run.finished());
    QVERIFY2(run.process.exitCode() == 0, run.err.constData());
    expectNoDisplayPrograms();
}

void tst_ConnectToVm::stoppedMachineStartsFirst()
{
    QFile::remove(m_home->logFile());
    ClientRun run;
    run.start(connectArgs(19), environment());
    QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
    QVERIFY(ClientRun::closeDesktop(QStringLiteral("nxproxy")));
    QVERIFY(run.finished());
    QCOMPARE(run.process.exitCode(), 0);
    // The broker answered "102" while the machine booted.
    QFile log(m_home->logFile());
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().count("Processing...") >= 2);
    expectNoDisplayPrograms();
}

void tst_ConnectToVm::displayProgramWaitsForTheMachine_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<int>("vmId");
    QTest::addColumn<bool>("bootFails"); // the broker answers "500" after the boot
    QTest::newRow("nx") << "nx" << 23 << false;
    QTest::newRow("rdp") << "rdp" << 21 << false;
    QTest::newRow("nx, machine fails to start") << "nx" << 24 << true;
    QTest::newRow("rdp, machine fails to start") << "rdp" << 22 << true;
}

// The display program starts while the machine boots, and its connection waits for the tunnel;
// when the machine never comes, the program is ended and the run fails as it always did.
void tst_ConnectToVm::displayProgramWaitsForTheMachine()
{
    QFETCH(QString, protocol);
    QFETCH(int, vmId);
    QFETCH(bool, bootFails);
    const bool nx = protocol == QLatin1String("nx");
    QStringList args = connectArgs(vmId, protocol);
    if (!nx) {
        args[args.indexOf(QStringLiteral("--username")) + 1] = QStringLiteral("rdpuser");
        args[args.indexOf(QStringLiteral("--password")) + 1] = QStringLiteral("Rdp-S3cret");
    }
    QFile::remove(m_home->logFile());
    m_screen->forgetGrabs();
    ClientRun run;
    run.start(args, environment());
    if (bootFails) {
        QVERIFY(run.finished());
        QVERIFY2(run.process.exitCode() == 1, run.err.constData());
        QCOMPARE(run.err, QByteArray("Error: Server failure.\n"));
        QVERIFY(!run.out.contains("VM connection established."));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
        QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(nx ? kNxColour : kRdpColour, nx ? 50000 : 100000), 120000);
        QVERIFY(ClientRun::closeDesktop(nx ? QStringLiteral("nxproxy") : QStringLiteral("xfreerdp")));
        QVERIFY(run.finished());
        // xfreerdp has no handler for SIGTERM (see rdpSession).
        QVERIFY2(run.process.exitCode() == (nx ? 0 : 1), run.err.constData());
    }

    QFile log(m_home->logFile());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    const QByteArray title = nx ? "NXproxy" : "Xfreerdp";
    const int started = text.indexOf(title + " started");
    const int held = text.indexOf(title + " connected before the tunnel exists; held until it does");
    const int interim = text.indexOf("Processing...");
    const int answered = text.indexOf(bootFails ? "VM connected! Status 500" : "VM connected! Status 101");
    QVERIFY2(started >= 0 && held > started && interim >= 0 && answered > held, text.right(6000).constData());
    expectNoDisplayPrograms();
}

void tst_ConnectToVm::connectRequestOnTheWire_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("values"); // "key=value" items expected in the query
    QTest::newRow("defaults") << QStringList()
                              << QStringList{QStringLiteral("zel.client.fullscreen=0"),
                                             QStringLiteral("zel.client.printing.enabled=0"),
                                             QStringLiteral("zel.client.usb.enabled=0"),
                                             QStringLiteral("zel.client.audio.sound.enable=0"),
                                             QStringLiteral("zel.client.audio.microphone.enable=0"),
                                             QStringLiteral("zel.client.audio.compression.enable=1")}; // on by default
    QTest::newRow("options set") << QStringList{QStringLiteral("--geometry"),
                                                QStringLiteral("1280x720"),
                                                QStringLiteral("--fullscreen"),
                                                QStringLiteral("--printing"),
                                                QStringLiteral("--connection-speed"),
                                                QStringLiteral("wan"),
                                                QStringLiteral("--keyboard"),
                                                QStringLiteral("de/nodeadkeys"),
                                                QStringLiteral("--timezone"),
                                                QStringLiteral("Europe/Berlin"),
                                                QStringLiteral("--audio"),
                                                QStringLiteral("--audio-compression")}
                                 << QStringList{QStringLiteral("zel.client.geometry=1280x720"),
                                                QStringLiteral("zel.client.fullscreen=1"),
                                                QStringLiteral("zel.client.printing.enabled=1"),
                                                QStringLiteral("zel.client.link=wan"),
                                                QStringLiteral("zel.client.keyboard=de/nodeadkeys"),
                                                QStringLiteral("zel.client.timezone=Europe/Berlin"),
                                                QStringLiteral("zel.client.audio.sound.enable=1"),
                                                QStringLiteral("zel.client.audio.compression.enable=1")};
}

void tst_ConnectToVm::connectRequestOnTheWire()
{
    // Refused at once (blocked machine), so only the request matters here.
    QFETCH(QStringList, options);
    QFETCH(QStringList, values);
    const int before = m_broker->requests().size();
    ClientRun run;
    run.start(connectArgs(10) + options, environment());
    QVERIFY(run.finished());
    const QByteArray request = m_broker->requests().mid(before);
    QVERIFY2(request.startsWith("GET /zel/connect_to_vm?"), request.constData());
    QVERIFY(!request.contains('\r')); // every line ends with a single line feed
    QVERIFY(request.endsWith("\n\n"));

    const QList<QByteArray> lines = request.split('\n');
    const QByteArray target = lines.at(0).mid(4, lines.at(0).lastIndexOf(' ') - 4);
    QCOMPARE(lines.at(0).mid(lines.at(0).lastIndexOf(' ')), QByteArray(" HTTP/1.1"));
    QUrlQuery query(QString::fromUtf8(target.mid(target.indexOf('?') + 1)));
    QStringList keys;
    const auto items = query.queryItems();
    for (const auto &item : items)
        keys << item.first;
    const QStringList expected{QStringLiteral("id"),
                               QStringLiteral("zel.client.type"),
                               QStringLiteral("zel.client.keyboard"),
                               QStringLiteral("zel.client.os"),
                               QStringLiteral("zel.client.nxagent.extra_args"),
                               QStringLiteral("zel.client.geometry"),
                               QStringLiteral("zel.client.fullscreen"),
                               QStringLiteral("zel.client.printing.enabled"),
                               QStringLiteral("zel.client.usb.enabled"),
                               QStringLiteral("zel.client.usb.implementation"),
                               QStringLiteral("zel.client.link"),
                               QStringLiteral("zel.client.audio.sound.enable"),
                               QStringLiteral("zel.client.audio.microphone.enable"),
                               QStringLiteral("zel.client.audio.compression.enable"),
                               QStringLiteral("zel.client.timezone")};
    QCOMPARE(keys, expected);
    QCOMPARE(query.queryItemValue(QStringLiteral("id")), QStringLiteral("10"));
    QCOMPARE(query.queryItemValue(QStringLiteral("zel.client.type")), QStringLiteral("qt"));
    QCOMPARE(query.queryItemValue(QStringLiteral("zel.client.os")), QStringLiteral("linux"));
    QCOMPARE(query.queryItemValue(QStringLiteral("zel.client.usb.implementation")), QStringLiteral("USBIP"));
    for (const QString &item : qAsConst(values)) {
        const QString key = item.section(QLatin1Char('='), 0, 0);
        QCOMPARE(key + QLatin1Char('=') + query.queryItemValue(key, QUrl::FullyDecoded), item);
    }

    QCOMPARE(lines.at(1), "Host: 127.0.0.1:" + QByteArray::number(m_broker->port()));
    // Compared without printing: a failure report must not put the credentials in the run's output.
    QVERIFY2(lines.at(2) == QByteArray("Authorization: Basic ") + QByteArray("demo:demo-e2e-Pa55").toBase64(),
             "the Authorization header is not the user's Basic credentials");
    QCOMPARE(lines.at(3), QByteArray("User-Agent: ZELClient Qt/0.01 (Linux)"));
    QVERIFY(request.contains("\nConnection: Upgrade\nUpgrade: ZEL/1.0\n\n"));
    QCOMPARE(run.process.exitCode(), 1);
}

void tst_ConnectToVm::slaveKeyHeaderName_data()
{
    QTest::addColumn<int>("vmId");
    QTest::addColumn<bool>("taken");
    QTest::newRow("X-ZEL-Slave-Key") << 1 << true;
    QTest::newRow("x-zel-slave-key") << 17 << false;
}

void tst_ConnectToVm::slaveKeyHeaderName()
{
    QFETCH(int, vmId);
    QFETCH(bool, taken);
    QFile::remove(m_home->logFile());
    ClientRun run;
    run.start(connectArgs(vmId), environment());
    QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
    QVERIFY(ClientRun::closeDesktop(QStringLiteral("nxproxy")));
    QVERIFY(run.finished());
    QFile log(m_home->logFile());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QCOMPARE(text.contains("Server provided a slave channel key"), taken);
    expectNoDisplayPrograms();
}

void tst_ConnectToVm::failures_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");
    // The machine's display server that goes away once its desktop has arrived (none: the
    // session fails before that).
    QTest::addColumn<QString>("machineEnds");
    QStringList wrongPassword = connectArgs(1);
    wrongPassword[wrongPassword.indexOf(QStringLiteral("--password")) + 1] = QStringLiteral("wrong");
    QTest::newRow("401") << wrongPassword << 1 << QByteArray("Error: Incorrect username or password.") << QString();
    QTest::newRow("404") << connectArgs(999) << 1
                         << QByteArray("Error: ZEL command unrecognized. Validate the parameters or if it is a ZEL "
                                       "server.")
                         << QString();
    QTest::newRow("503") << connectArgs(10) << 1 << QByteArray("Error: Server blocked") << QString();
    QTest::newRow("500") << connectArgs(11) << 1 << QByteArray("Error: Server failure.") << QString();
    QTest::newRow("302") << connectArgs(12) << 1 << QByteArray("Error: Unexpected HTTP code 302") << QString();
    // The display program starts while the broker answers: when it is already joined to the tunnel
    // that closes (these two rows), it meets the close as a machine that hung up without a word, and
    // its own reason is the answer (as in "NX negotiation refused"); when the tunnel is gone before
    // it connects, the broker's close is (see failures()).
    QTest::newRow("tunnel closed at once") << connectArgs(14) << 2 << QByteArray("Socket error: ") << QString();
    QTest::newRow("no upgrade") << connectArgs(16) << 2 << QByteArray("Socket error: ") << QString();
    // The machine side going away reaches the display program, whose own end decides: nxproxy
    // ends normally when its peer (the machine's nxagent) goes.
    QTest::newRow("NX machine ends the session") << connectArgs(1) << 0 << QByteArray() << QStringLiteral("nxagent");
    // xfreerdp reports the lost server with a failure code: the connection broke under a running
    // desktop.
    QTest::newRow("RDP machine ends the session")
        << connectArgs(2, QStringLiteral("rdp")) << 2 << QByteArray("Socket error: ") << QStringLiteral("Xvfb");
    // nxproxy ends with status 0 when the machine refuses to negotiate: a failure all the same,
    // with nxproxy's own reason.
    QTest::newRow("NX negotiation refused")
        << connectArgs(20) << 1
        << QByteArray("Error: NX session failed: The remote NX proxy closed the connection. Failure negotiating the "
                      "session in stage '7'. Wrong version or invalid session authentication cookie.\n")
        << QString();
    // The machine closes on xfreerdp's first request without a word.
    QTest::newRow("RDP to an NX machine")
        << connectArgs(1, QStringLiteral("rdp")) << 1
        << QByteArray("The machine sent nothing back: check that it is an RDP machine.\n") << QString();
    // nxproxy greets an RDP server, which waits for a greeting of its own: nobody ever speaks. The
    // display program's deadline (60 s) ends it.
    QTest::newRow("NX to an RDP machine")
        << connectArgs(2) << 1
        << QByteArray("Error: The machine did not answer within 60 seconds: check that it is an NX machine\n")
        << QString();
    QTest::newRow("no broker") << closedPortArgs() << 2 << QByteArray("Socket error: ") << QString();
}

void tst_ConnectToVm::failures()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, message);
    QFETCH(QString, machineEnds);
    // To the client a machine that goes away mid-session looks like a lost connection, which it
    // would build again (reconnectsAfterDrop): these rows show the end without reconnecting.
    if (!machineEnds.isEmpty())
        args << QStringLiteral("--reconnect-window") << QStringLiteral("0");
    m_screen->forgetGrabs();
    QFile::remove(m_home->logFile());
    ClientRun run;
    run.start(args, environment());
    if (!machineEnds.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
        const QColor colour = machineEnds == QLatin1String("Xvfb") ? kRdpColour : kNxColour;
        QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(colour, 50000), 120000);
        const QList<qint64> servers = liveChildrenNamed(m_broker->pid(), {machineEnds});
        QCOMPARE(servers.size(), 1);
        ::kill(static_cast<pid_t>(servers.first()), SIGTERM);
    }
    QVERIFY(run.finished());
    QFile log(m_home->logFile());
    const QByteArray tag(QTest::currentDataTag());
    if ((tag == "tunnel closed at once" || tag == "no upgrade") && log.open(QIODevice::ReadOnly)
        && log.readAll().contains("Tunnel ready; joining NXproxy to it")) {
        status = 1;
        message = "Error: NX session failed: The remote NX proxy closed the connection.";
    }
    QVERIFY2(run.err.contains(message),
             (run.err + "; status " + QByteArray::number(run.process.exitCode())).constData());
    QVERIFY2(run.process.exitCode() == status, run.err.constData());
    expectNoDisplayPrograms();
}

void tst_ConnectToVm::brokerKilledMidSession()
{
    // A broker of its own, so that the others' stays up.
    DemoBrokerProcess broker(kConfig);
    QVERIFY(broker.start());
    QStringList args = connectArgs(1);
    args[args.indexOf(QStringLiteral("--port")) + 1] = QString::number(broker.port());
    args << QStringLiteral("--ssl-no-cert-check");
    m_screen->forgetGrabs();
    // Reconnecting to a broker that is gone is tried for a short window, then given up.
    args << QStringLiteral("--reconnect-window") << QStringLiteral("3");
    ClientRun run;
    run.start(args, environment());
    QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(kNxColour, 50000), 90000);
    ::kill(static_cast<pid_t>(broker.pid()), SIGKILL);
    QVERIFY(run.finished());
    QVERIFY2(run.process.exitCode() == 2, run.err.constData());
    QVERIFY2(run.err.contains("Socket error: "), run.err.constData());
    QVERIFY2(run.err.contains("Connection to the broker lost; reconnecting…\n"), run.err.constData());
    QVERIFY2(run.err.contains("Socket error: Connection to the broker lost; gave up after 3 s\n"), run.err.constData());
    QVERIFY2(!run.err.contains("Error: NX session failed"), run.err.constData());
    expectNoDisplayPrograms();
}

void tst_ConnectToVm::reconnectsAfterDrop_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<int>("window"); // the reconnect window in seconds
    QTest::addColumn<bool>("pathBack"); // the network path comes back within it
    QTest::newRow("back within the window") << "nx" << 60 << true;
    QTest::newRow("reconnecting off") << "nx" << 0 << true;
    QTest::newRow("not back within the window") << "nx" << 4 << false;
    QTest::newRow("rdp, back within the window") << "rdp" << 60 << true;
}

// The network path to the broker is reset under a running desktop: the client builds the
// connection again and the same remote session comes back on the local display.
void tst_ConnectToVm::reconnectsAfterDrop()
{
    QFETCH(QString, protocol);
    QFETCH(int, window);
    QFETCH(bool, pathBack);
    QByteArray config = kConfig;
    config.replace("\"reconnect_grace_s\": 0", "\"reconnect_grace_s\": 60");
    DemoBrokerProcess broker(config);
    QVERIFY(broker.start());
    CuttablePath path;
    QVERIFY(path.open(broker.port()));
    const bool nx = protocol == QLatin1String("nx");
    QStringList args = connectArgs(nx ? 1 : 2, protocol);
    if (!nx) {
        args[args.indexOf(QStringLiteral("--username")) + 1] = QStringLiteral("rdpuser");
        args[args.indexOf(QStringLiteral("--password")) + 1] = QStringLiteral("Rdp-S3cret");
    }
    args[args.indexOf(QStringLiteral("--port")) + 1] = QString::number(path.port());
    args << QStringLiteral("--ssl-no-cert-check") << QStringLiteral("--reconnect-window") << QString::number(window);
    const QColor colour = nx ? kNxColour : kRdpColour;
    const int minimum = nx ? 50000 : 100000;
    // What the machine runs for the session: the X client drawing on NX, the display the RDP server shares.
    const QString machineProcess = nx ? QStringLiteral("xclock") : QStringLiteral("Xvfb");
    m_screen->forgetGrabs();
    ClientRun run;
    run.start(args, environment());
    QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(colour, minimum), 120000);
    const QList<qint64> clock = liveChildrenNamed(broker.pid(), {machineProcess});
    QCOMPARE(clock.size(), 1);
    QList<qint64> viewers;
    for (qint64 client : liveChildrenNamed(QCoreApplication::applicationPid(), {QStringLiteral("ZEL_Client")}))
        viewers += liveChildrenNamed(client, {QStringLiteral("xfreerdp")});

    if (pathBack)
        path.cut();
    else
        path.down();
    if (window == 0) {
        QVERIFY(run.finished());
        QVERIFY2(run.process.exitCode() == 2, run.err.constData());
        QVERIFY2(!run.err.contains("reconnecting"), run.err.constData());
        expectNoDisplayPrograms();
        return;
    }
    QTRY_VERIFY2_WITH_TIMEOUT(run.err.contains("Connection to the broker lost; reconnecting…\n"), run.err.constData(),
                              30000);
    if (!pathBack) {
        QVERIFY(run.finished());
        QVERIFY2(run.process.exitCode() == 2, run.err.constData());
        QVERIFY2(run.err.contains("Socket error: Connection to the broker lost; gave up after 4 s\n"),
                 run.err.constData());
        expectNoDisplayPrograms();
        return;
    }
    // The desktop of the same machine session comes back: the machine's X client is the same
    // process, and it draws on the local display again.
    QTRY_VERIFY_WITH_TIMEOUT(broker.output().contains("reattached"), 30000);
    const auto logSays = [this](const QByteArray &text) {
        QFile log(m_home->logFile());
        return log.open(QIODevice::ReadOnly) && log.readAll().contains(text);
    };
    QTRY_VERIFY_WITH_TIMEOUT(logSays("Reconnected after"), 60000);
    m_screen->forgetGrabs();
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(colour, minimum), 90000);
    QCOMPARE(liveChildrenNamed(broker.pid(), {machineProcess}), clock);
    QCOMPARE(run.process.state(), QProcess::Running);
    QCOMPARE(run.out, QByteArray("VM connection established.\n"));

    if (!nx) {
        // xfreerdp itself rode out the drop and was joined to the new tunnel.
        QList<qint64> now;
        for (qint64 client : liveChildrenNamed(QCoreApplication::applicationPid(), {QStringLiteral("ZEL_Client")}))
            now += liveChildrenNamed(client, {QStringLiteral("xfreerdp")});
        QCOMPARE(now, viewers);
        QVERIFY(ClientRun::closeDesktop(QStringLiteral("xfreerdp")));
        QVERIFY(run.finished());
        expectNoDisplayPrograms();
        return;
    }
    QVERIFY(ClientRun::closeDesktop(QStringLiteral("nxproxy")));
    QVERIFY(run.finished());
    QVERIFY2(run.process.exitCode() == 0, run.err.constData());
    expectNoDisplayPrograms();
}

void tst_ConnectToVm::uriWithToken()
{
    const int before = m_broker->requests().size();
    ClientRun run;
    run.start(
        {QStringLiteral("zelclient://127.0.0.1:%1/?token=demo-token&vm_id=1&vm_protocol=nx").arg(m_broker->port())},
        environment());
    QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
    QVERIFY(m_broker->requests().mid(before).contains("\nAuthorization: Bearer demo-token\n"));
    QVERIFY(ClientRun::closeDesktop(QStringLiteral("nxproxy")));
    QVERIFY(run.finished());
    QCOMPARE(run.process.exitCode(), 0);
    expectNoDisplayPrograms();
}

void tst_ConnectToVm::uriRefusedBeforeConnecting_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("vm_id=0") << QStringLiteral("zelclient://127.0.0.1:%1/?token=demo-token&vm_id=0&vm_protocol=nx")
                             << QByteArray("zelclient:// URI requires host, (username+password or token), vm_id (>0), "
                                           "and vm_protocol.\n");
    QTest::newRow("no credentials") << QStringLiteral("zelclient://127.0.0.1:%1/?vm_id=1&vm_protocol=nx")
                                    << QByteArray("zelclient:// URI requires host, (username+password or token), "
                                                  "vm_id (>0), and vm_protocol.\n");
    QTest::newRow("vnc") << QStringLiteral("ZELCLIENT://demo:demo@127.0.0.1:%1/?vm_id=1&vm_protocol=vnc")
                         << QByteArray("zelclient:// URI: vm_protocol must be either 'nx' or 'rdp'.\n");
}

void tst_ConnectToVm::uriRefusedBeforeConnecting()
{
    QFETCH(QString, uri);
    QFETCH(QByteArray, message);
    const int before = m_broker->requests().size();
    ClientRun run;
    run.start({uri.arg(m_broker->port())}, environment());
    QVERIFY(run.finished());
    QCOMPARE(run.process.exitCode(), 1);
    QCOMPARE(run.err, message);
    QCOMPARE(m_broker->requests().size(), before); // the broker never heard of it
}

void tst_ConnectToVm::twoArgumentsAreNoUri()
{
    const int before = m_broker->requests().size();
    ClientRun run;
    run.start(
        {QStringLiteral("zelclient://127.0.0.1:%1/?token=demo-token&vm_id=1&vm_protocol=nx").arg(m_broker->port()),
         QStringLiteral("--version")},
        environment());
    QVERIFY(run.finished());
    QCOMPARE(m_broker->requests().size(), before);
    QVERIFY(!run.out.contains("VM connection established."));
    QVERIFY(!run.err.contains("zelclient:// URI"));
}

QTEST_GUILESS_MAIN(tst_ConnectToVm)
#include "tst_connecttovm.moc"
