// The client through a real nginx in front of the demo broker, as brokers are deployed: the
// headless commands, whole NX sessions and an answer that nginx streams in chunks.
#include "clientrun.h"
#include "demobrokerprocess.h"
#include "nginxproxy.h"
#include "privatedisplay.h"
#include "temphome.h"
#include "testbroker.h"

#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace {

// A broker behind nginx sends no interim "102" answers (interval 0): nginx does not pass them on.
// Machines end with their session here: no grace for a reconnect.
const QByteArray kConfig = R"({
  "users": [ { "login": "demo", "password": "demo", "tokens": ["demo-token"] } ],
  "machines": [
    { "id": 1, "name": "NX", "protocol": "nx", "colour": "#2a6fb0" },
    { "id": 19, "name": "Stopped", "protocol": "nx", "state": "stopped", "boot_ms": 700, "colour": "#30a050" }
  ],
  "processing_interval_ms": 0,
  "reconnect_grace_s": 0
})";

const QColor kNxColour(0x2a, 0x6f, 0xb0);
const QColor kStoppedColour(0x30, 0xa0, 0x50);

} // namespace

class tst_ReverseProxy : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void commands_data();
    void commands();
    void nxSession_data();
    void nxSession();
    void chunkedAnswer();
    void interimAnswerStopsAtNginx();

private:
    QStringList environment() const;
    QStringList args(const QStringList &command, quint16 port) const;
    // Sends SIGTERM to the display program the client started, as when the user closes the desktop.

    TempHome *m_home = nullptr;
    DemoBrokerProcess *m_broker = nullptr;
    NginxProxy *m_proxy = nullptr;
    PrivateDisplay *m_screen = nullptr;
};

void tst_ReverseProxy::initTestCase()
{
    QVERIFY2(NginxProxy::available(), "nginx is missing: scripts/deps installs nginx-light");
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    m_home = new TempHome;
    QVERIFY(m_home->isValid());
    m_broker = new DemoBrokerProcess(kConfig);
    QVERIFY(m_broker->start());
    m_proxy = new NginxProxy;
    QVERIFY2(m_proxy->start(m_broker->port()), qPrintable(m_proxy->errorString()));
    m_screen = new PrivateDisplay;
    QVERIFY(m_screen->start());
    // The client talks to nginx only: its certificate is the one accepted before.
    QVERIFY(ClientRun::acceptCertificates(m_home->settingsFile(), {{m_proxy->port(), m_proxy->certificateSha1()}}));
}

void tst_ReverseProxy::cleanupTestCase()
{
    delete m_proxy;
    delete m_broker;
    delete m_screen;
    delete m_home;
}

void tst_ReverseProxy::cleanup()
{
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "nginx said:" << QString::fromLocal8Bit(m_proxy->errorLog().right(3000));
        qWarning().noquote() << "demo broker said:" << QString::fromLocal8Bit(m_broker->output().right(3000));
    }
}

QStringList tst_ReverseProxy::environment() const
{
    return ClientRun::environment(*m_home, m_screen->display());
}

QStringList tst_ReverseProxy::args(const QStringList &command, quint16 port) const
{
    return command + QStringList{QStringLiteral("--host"),     QStringLiteral("127.0.0.1"),  QStringLiteral("--port"),
                                 QString::number(port),        QStringLiteral("--username"), QStringLiteral("demo"),
                                 QStringLiteral("--password"), QStringLiteral("demo")};
}

void tst_ReverseProxy::commands_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QByteArray>("requestLine"); // as nginx logged it
    QTest::addColumn<QByteArray>("out"); // {token}: any 32 hexadecimal digits

    QTest::newRow("ping") << QStringList{QStringLiteral("--ping")} << QByteArray("GET /zel/ping HTTP/1.1")
                          << QByteArray("I am alive!\n");
    QTest::newRow("list-vms") << QStringList{QStringLiteral("--list-vms")} << QByteArray("GET /zel/list_of_vm HTTP/1.1")
                              << QByteArray(R"([{"blocked":false,"id":1,"is_application":0,"name":"NX",)"
                                            R"("protocol":"nx","state":"running"},{"blocked":false,"id":19,)"
                                            R"("is_application":0,"name":"Stopped","protocol":"nx",)"
                                            R"("state":"stopped"}])"
                                            "\n");
    QTest::newRow("authenticate-user") << QStringList{QStringLiteral("--authenticate-user")}
                                       << QByteArray("GET /zel/authenticate_user HTTP/1.1")
                                       << QByteArray("{\"login\":\"demo\"}\n");
    QTest::newRow("create-auth-token") << QStringList{QStringLiteral("--create-auth-token")}
                                       << QByteArray("GET /zel/create_auth_token HTTP/1.1")
                                       << QByteArray("{\"auth_params_id\":1,\"auth_token\":\"{token}\"}\n");
    QTest::newRow("stop-vm") << QStringList{QStringLiteral("--stop-vm"), QStringLiteral("--vm-id"), QStringLiteral("1")}
                             << QByteArray("GET /zel/stop_vm?id=1 HTTP/1.1")
                             << QByteArray("VM stopped successfully.\n");
}

void tst_ReverseProxy::commands()
{
    QFETCH(QStringList, command);
    QFETCH(QByteArray, requestLine);
    QFETCH(QByteArray, out);

    const int before = m_broker->requests().size();
    ClientRun run;
    run.start(args(command, m_proxy->port()), environment());
    QVERIFY(run.finished());
    QVERIFY2(run.process.exitCode() == 0, run.err.constData());
    QCOMPARE(run.err, QByteArray());
    const int token = out.indexOf("{token}");
    if (token >= 0) {
        QCOMPARE(run.out.size(), out.size() - 7 + 32);
        QCOMPARE(run.out.left(token), out.left(token));
        QVERIFY(QByteArray::fromHex(run.out.mid(token, 32)).size() == 16);
        QCOMPARE(run.out.mid(token + 32), out.mid(token + 7));
    } else {
        QCOMPARE(run.out, out);
    }
    // The request went through nginx, which names the broker in the Host it sends on.
    const QByteArray request = m_broker->requests().mid(before);
    QVERIFY2(request.startsWith(requestLine + "\r\n"), request.constData());
    const QByteArray headers = request.left(request.indexOf("\r\n\r\n") + 2);
    QVERIFY2(headers.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(m_broker->port()) + "\r\n"),
             headers.constData());
    // nginx writes its log line when it finishes the request, which may be after the client has ended.
    QTRY_VERIFY2_WITH_TIMEOUT(m_proxy->accessLog().contains('"' + requestLine + "\" 200 "),
                              m_proxy->accessLog().constData(), 10000);
}

void tst_ReverseProxy::nxSession_data()
{
    QTest::addColumn<int>("vmId");
    QTest::addColumn<QString>("colour");
    QTest::newRow("running machine") << 1 << kNxColour.name();
    // The client waits for the "101" while the machine starts, with no interim answer to tell it.
    QTest::newRow("stopped machine") << 19 << kStoppedColour.name();
}

void tst_ReverseProxy::nxSession()
{
    QFETCH(int, vmId);
    QFETCH(QString, colour);

    QFile::remove(m_home->logFile());
    m_screen->forgetGrabs();
    ClientRun run;
    run.start(args({QStringLiteral("--connect-to-vm"), QStringLiteral("--vm-id"), QString::number(vmId),
                    QStringLiteral("--vm-protocol"), QStringLiteral("nx")},
                   m_proxy->port()),
              environment());
    QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("VM connection established."), 90000);
    // The machine's X clients draw through the tunnel that runs through nginx onto our display.
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(QColor(colour), 50000), 90000);
    QCOMPARE(run.process.state(), QProcess::Running);

    QVERIFY(ClientRun::closeDesktop(QStringLiteral("nxproxy")));
    QVERIFY(run.finished());
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(run.process.exitCode() == 0, run.err.constData());
    QCOMPARE(run.out, QByteArray("VM connection established.\n"));
    // nginx logs the upgraded request once the tunnel has closed.
    const QByteArray target = "\"GET /zel/connect_to_vm?id=" + QByteArray::number(vmId) + "&";
    QTRY_VERIFY_WITH_TIMEOUT(m_proxy->accessLog().contains(target), 30000);
    const QByteArray logged = m_proxy->accessLog().mid(m_proxy->accessLog().lastIndexOf(target));
    QVERIFY2(logged.contains(" HTTP/1.1\" 101 "), logged.constData());
    QFile log(m_home->logFile());
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll().count("Processing..."), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_broker->liveChildren().isEmpty(), 30000);
}

void tst_ReverseProxy::chunkedAnswer()
{
    // A broker that streams its list (no Content-Length, the end of the body is the end of the
    // connection): nginx passes it on to an HTTP/1.1 client in chunks.
    QJsonArray machines;
    for (int i = 0; i < 2000; ++i) {
        machines.append(QJsonObject{{QStringLiteral("id"), i + 1},
                                    {QStringLiteral("name"), QStringLiteral("machine %1").arg(i + 1)},
                                    {QStringLiteral("state"), QStringLiteral("running")},
                                    {QStringLiteral("blocked"), false},
                                    {QStringLiteral("protocol"), QStringLiteral("nx")}});
    }
    const QByteArray list = QJsonDocument(machines).toJson(QJsonDocument::Compact);
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/list_of_vm"),
                     TestBroker::Answer::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + list)
                         .splitInto(16 * 1024)
                         .thenClose());
    NginxProxy proxy;
    QVERIFY2(proxy.start(broker.port()), qPrintable(proxy.errorString()));
    QVERIFY(ClientRun::acceptCertificates(
        m_home->settingsFile(),
        {{m_proxy->port(), m_proxy->certificateSha1()}, {proxy.port(), proxy.certificateSha1()}}));

    // What nginx sends an HTTP/1.1 client for it, on the wire.
    QSslSocket probe;
    probe.setPeerVerifyMode(QSslSocket::VerifyNone);
    probe.connectToHostEncrypted(QStringLiteral("127.0.0.1"), proxy.port());
    QVERIFY(probe.waitForEncrypted(30000));
    probe.write("GET /zel/list_of_vm HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n\n");
    QByteArray answer;
    QVERIFY(QTest::qWaitFor(
        [&] {
            answer += probe.readAll();
            return answer.endsWith("\r\n0\r\n\r\n");
        },
        60000));
    const QByteArray head = answer.left(answer.indexOf("\r\n\r\n") + 2);
    QVERIFY2(head.startsWith("HTTP/1.1 200 OK\r\n"), head.constData());
    QVERIFY2(head.contains("\r\nTransfer-Encoding: chunked\r\n"), head.constData());
    QVERIFY2(!head.contains("Content-Length"), head.constData());

    // The client decodes it into the same list.
    ClientRun run;
    run.start(args({QStringLiteral("--list-vms")}, proxy.port()), environment());
    QVERIFY(run.finished());
    QVERIFY2(run.process.exitCode() == 0, run.err.constData());
    QCOMPARE(run.err, QByteArray());
    const QJsonArray printed = QJsonDocument::fromJson(run.out).array();
    QCOMPARE(printed.size(), machines.size());
    QCOMPARE(printed.first().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("machine 1"));
    QCOMPARE(printed.last().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("machine 2000"));
    QCOMPARE(broker.requests().size(), 2);
    QVERIFY(ClientRun::acceptCertificates(m_home->settingsFile(), {{m_proxy->port(), m_proxy->certificateSha1()}}));
}

void tst_ReverseProxy::interimAnswerStopsAtNginx()
{
    // nginx takes an upstream "102" for the final answer and waits for its body: the client hears
    // nothing until its time limit ends the request. Without the "102" the same answer arrives.
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.queueAnswer(QStringLiteral("/zel/stop_vm"), TestBroker::Answer::status(200).withInterim(1));
    broker.queueAnswer(QStringLiteral("/zel/stop_vm"), TestBroker::Answer::status(200));
    NginxProxy proxy;
    QVERIFY2(proxy.start(broker.port()), qPrintable(proxy.errorString()));

    ZELConnectionParameters parameters;
    parameters.setHost(QStringLiteral("127.0.0.1"));
    parameters.setPort(proxy.port());
    parameters.setUsername(QStringLiteral("demo"));
    parameters.setPassword(QStringLiteral("demo"));
    for (const bool interim : {true, false}) {
        ZELClient client;
        client.setParameters(&parameters);
        client.setRequestTimeout(3000);
        connect(
            &client, &ZELClient::sslErrors, &client,
            [](QList<QSslError>, QList<QSslCertificate>, bool &go) { go = true; }, Qt::DirectConnection);
        QSignalSpy established(&client, &ZELClient::connectionEstablished);
        QSignalSpy stopped(&client, &ZELClient::vmPoweredDown);
        QSignalSpy socketError(&client, &ZELClient::socketError);
        client.connectToZEL();
        QVERIFY(established.wait(30000));
        const int before = broker.requests().size();
        client.stopVM(7);
        if (interim) {
            QVERIFY(socketError.wait(30000));
            QCOMPARE(socketError.first().first().value<QAbstractSocket::SocketError>(),
                     QAbstractSocket::SocketTimeoutError);
            QCOMPARE(stopped.count(), 0);
        } else {
            QVERIFY(stopped.wait(30000));
            QCOMPARE(stopped.first().first().toInt(), 7);
            QCOMPARE(socketError.count(), 0);
        }
        // Either way the request reached the broker through nginx.
        QCOMPARE(broker.requests().size(), before + 1);
        QCOMPARE(TestBroker::requestTarget(broker.lastRequest()), QByteArray("/zel/stop_vm?id=7"));
    }
}

QTEST_GUILESS_MAIN(tst_ReverseProxy)
#include "tst_reverseproxy.moc"
