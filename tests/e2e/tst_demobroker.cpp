// The demo broker on its own, driven by a plain TLS client and the real display programs.
#include "demobrokerprocess.h"
#include "privatedisplay.h"
#include "temphome.h"
#include "waituntil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

// Machines end with their session here: no grace for a reconnect.
const QByteArray kConfig = R"({
  "users": [ { "login": "demo", "password": "demo", "tokens": ["demo-token"] },
             { "login": "alice", "password": "wonderland", "second_factor": "123456" } ],
  "machines": [
    { "id": 1, "name": "NX", "protocol": "nx", "colour": "#2a6fb0" },
    { "id": 2, "name": "RDP", "protocol": "rdp", "colour": "#b0502a" },
    { "id": 10, "name": "Blocked", "blocked": true },
    { "id": 11, "name": "Broken", "connect_status": 500 },
    { "id": 12, "name": "Moved", "connect_status": 302 }
  ],
  "processing_interval_ms": 200,
  "reconnect_grace_s": 0
})";

// A broker that keeps a dropped machine for this many seconds.
QByteArray graceConfig(int seconds)
{
    // The raw literal stops right after "reconnect_grace_s": so the number and the closing brace
    // are appended; graceConfig(60) ends in "reconnect_grace_s": 60 and a newline before the
    // brace. Unlike kConfig, a second user bob with his own token lets a test come back as someone
    // else.
    return R"({
  "users": [ { "login": "demo", "password": "demo", "tokens": ["demo-token"] },
             { "login": "bob", "password": "bob", "tokens": ["bob-token"] } ],
  "machines": [
    { "id": 1, "name": "NX", "protocol": "nx", "colour": "#2a6fb0" },
    { "id": 2, "name": "RDP", "protocol": "rdp", "colour": "#b0502a" }
  ],
  "processing_interval_ms": 200,
  "reconnect_grace_s": )"
        + QByteArray::number(seconds) + "\n}";
}

// One parsed HTTP answer; status stays -1 when no status line arrived before line() timed out.
struct Response
{
    int status = -1;
    // Each skipped 102 block adds one, and its headers are merged into the same map as the final
    // answer's.
    int interim = 0; // "102" answers before the final one
    // Keys keep the exact spelling the broker sent, so lookups such as "Content-Length" are
    // case-sensitive.
    QHash<QByteArray, QByteArray> headers; // names as sent
    QByteArray body;
};

// A minimal broker client: requests with LF line ends, as the product writes them.
class Client
{
public:
    // Peer verification is off, so any certificate the broker presents is accepted; false comes
    // back when the handshake does not finish within 30 s.
    bool open(quint16 port)
    {
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        return socket.waitForEncrypted(30000);
    }
    // Lines end in LF only; an empty authorization leaves the header out, and upgrade adds the
    // Connection and Upgrade headers that ask the broker to turn the connection into a tunnel. The
    // extra LF written with r ends the header block.
    void send(const QByteArray &target, const QByteArray &authorization, bool upgrade = false)
    {
        QByteArray r = "GET " + target + " HTTP/1.1\n";
        if (!authorization.isEmpty())
            r += "Authorization: " + authorization + "\n";
        r += "User-Agent: test\n";
        if (upgrade)
            r += "Connection: Upgrade\nUpgrade: ZEL/1.0\n";
        socket.write(r + "\n");
    }
    // Answers are split on CRLF although requests use LF. An empty result means either a timeout
    // or a blank line, and read() treats both the same. Bytes after the line stay in buffer for
    // the next call.
    QByteArray line(int timeoutMs = 60000)
    {
        while (!buffer.contains("\r\n")) {
            if (!socket.waitForReadyRead(timeoutMs))
                return QByteArray();
            buffer += socket.readAll();
        }
        const int end = buffer.indexOf("\r\n");
        const QByteArray l = buffer.left(end);
        buffer.remove(0, end + 2);
        return l;
    }
    // Status lines of 102 are skipped and counted until a final one comes. The code is the second
    // space-separated field: "HTTP/1.1 101 Switching Protocols" gives "101".
    Response read()
    {
        Response r;
        for (;;) {
            const QByteArray status = line();
            if (status.isEmpty())
                return r;
            r.status = status.split(' ').value(1).toInt();
            for (QByteArray h = line(); !h.isEmpty(); h = line()) {
                const int colon = h.indexOf(':');
                // The value is trimmed, so "Content-Length: 12" is stored as "12".
                r.headers.insert(h.left(colon), h.mid(colon + 1).trimmed());
            }
            if (r.status != 102)
                break;
            ++r.interim;
        }
        // A 101 has no body: whatever followed the headers is already tunnel data and is left in
        // buffer for pipe() to hand on.
        if (r.status == 101)
            return r;
        // Without Content-Length the length is 0 and the body is empty; waiting stops after 30 s
        // without new data, leaving a shorter body.
        const int length = r.headers.value("Content-Length").toInt();
        while (buffer.size() < length && socket.waitForReadyRead(30000))
            buffer += socket.readAll();
        // Only length bytes are taken, so a further answer on the same connection, as in
        // createdTokenIsAccepted, starts at the right place in buffer.
        r.body = buffer.left(length);
        buffer.remove(0, length);
        return r;
    }
    // The default credential is used by every get() that passes none; ping passes an empty one to
    // send no Authorization header.
    Response get(const QByteArray &target, const QByteArray &authorization = "Basic ZGVtbzpkZW1v")
    {
        send(target, authorization);
        return read();
    }

    // Both members are public because pipe() and DisplayProgram use the socket and drain the
    // buffer directly.
    QSslSocket socket;
    QByteArray buffer;
};

// The secret is taken as given, so a second factor is appended to the password, as in
// "wonderland123456".
QByteArray basic(const QByteArray &user, const QByteArray &secret)
{
    return "Basic " + (user + ':' + secret).toBase64();
}

// The port is read while the server listens and released when s is destroyed on return; 0 means
// listen failed.
quint16 freePort()
{
    QTcpServer s;
    return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
}

// Joins the broker tunnel (already upgraded) and one local connection, both ways.
void pipe(QSslSocket *tunnel, QTcpSocket *local, const QByteArray &pending)
{
    // Bytes that arrived with the 101 answer belong to the tunnel and go out first, before
    // anything newer.
    if (!pending.isEmpty())
        local->write(pending);
    // Each lambda uses the other socket as context object, so a forward stops once its receiving
    // socket is destroyed.
    QObject::connect(tunnel, &QSslSocket::readyRead, local, [tunnel, local] { local->write(tunnel->readAll()); });
    QObject::connect(local, &QTcpSocket::readyRead, tunnel, [tunnel, local] { tunnel->write(local->readAll()); });
    // A close on either side closes the other; this is how ending the tunnel ends the display
    // program's link and the reverse.
    QObject::connect(tunnel, &QSslSocket::disconnected, local, &QTcpSocket::close);
    QObject::connect(local, &QTcpSocket::disconnected, tunnel, &QSslSocket::close);
    // Data already in the socket's buffer before these connections exist raises no further
    // readyRead, so it is drained here.
    if (tunnel->bytesAvailable())
        local->write(tunnel->readAll());
}

// The client's end of one tunnel: the display program on a screen of the test's own, reaching
// the tunnel through a local listener, as the client program sets it up.
class DisplayProgram
{
public:
    DisplayProgram(Client *tunnel, const QString &protocol, const QString &display)
    {
        // nxproxy is given the port 4000 below it.
        for (int attempt = 0; attempt < 100 && !listener.isListening(); ++attempt) {
            if (listener.listen(QHostAddress::LocalHost, 0) && listener.serverPort() <= 4000)
                listener.close();
        }
        // The tunnel's leftover buffer goes only to the first connection and is then cleared, so a
        // later connection does not get those bytes again; a connection made after the tunnel
        // closed is aborted.
        QObject::connect(&listener, &QTcpServer::newConnection, &listener, [this, tunnel] {
            QTcpSocket *local = listener.nextPendingConnection();
            if (tunnel->socket.state() != QAbstractSocket::ConnectedState) {
                local->abort();
                return;
            }
            pipe(&tunnel->socket, local, tunnel->buffer);
            tunnel->buffer.clear();
        });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        process.setProcessEnvironment(env);
        // Standard error is collected so that tests can wait for nxproxy's messages in output.
        QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                         [this] { output += process.readAllStandardError(); });
        if (protocol == QLatin1String("nx")) {
            // With the listener on 45123, nxproxy gets "localhost:41123" and a separate free port
            // for slave connections.
            process.start(QStringLiteral("nxproxy"),
                          {QStringLiteral("-S"), QStringLiteral("slave=%1").arg(freePort()),
                           QStringLiteral("localhost:%1").arg(listener.serverPort() - 4000)});
        } else {
            // The single newline on stdin gives xfreerdp an empty password, the one a token login
            // carries; closing the write channel ends its input.
            process.setStandardOutputFile(QProcess::nullDevice());
            process.start(QStringLiteral("xfreerdp"),
                          {QStringLiteral("/cert:ignore"), QStringLiteral("/u:demo"),
                           QStringLiteral("/from-stdin:force"),
                           QStringLiteral("/v:127.0.0.1:%1").arg(listener.serverPort())});
            process.write("\n");
            process.closeWriteChannel();
        }
    }
    // The process is killed and waited for, for up to 30 s, before the listener and its piped
    // sockets are destroyed.
    ~DisplayProgram()
    {
        process.kill();
        process.waitForFinished(30000);
    }

    QTcpServer listener;
    QProcess process;
    QByteArray output;
};

} // namespace

// Most tests share one broker started with kConfig in initTestCase; brokerEndStopsMachines and
// droppedTunnel start their own, so stopping one or changing the grace does not touch the shared
// broker.
class tst_DemoBroker : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void ping();
    void authorization_data();
    void authorization();
    void createdTokenIsAccepted();
    void connectRefused_data();
    void connectRefused();
    void nxSession();
    void rdpSession_data();
    void rdpSession();
    void brokerEndStopsMachines();
    void droppedTunnel_data();
    void droppedTunnel();

private:
    TempHome m_home;
    // Created in initTestCase and deleted in cleanupTestCase.
    DemoBrokerProcess *m_broker = nullptr;
};

void tst_DemoBroker::initTestCase()
{
    QVERIFY(m_home.isValid());
    m_broker = new DemoBrokerProcess(kConfig);
    QVERIFY(m_broker->start());
    QVERIFY(m_broker->port() > 0);
    // 40 is the length of a SHA-1 digest written as hexadecimal.
    QCOMPARE(m_broker->certificateSha1().size(), 40);
}

void tst_DemoBroker::cleanupTestCase()
{
    delete m_broker;
}

void tst_DemoBroker::cleanup()
{
    // Only the last 4000 bytes of the shared broker's output are printed, and only after a failed
    // test.
    if (QTest::currentTestFailed())
        qWarning().noquote() << "demo broker said:" << QString::fromLocal8Bit(m_broker->output().right(4000));
}

void tst_DemoBroker::ping()
{
    Client c;
    QVERIFY(c.open(m_broker->port()));
    const Response r = c.get("/zel/ping", QByteArray());
    QCOMPARE(r.status, 200);
    // Trimming allows a trailing line end after the text.
    QCOMPARE(r.body.trimmed(), QByteArray("I am alive!"));
}

void tst_DemoBroker::authorization_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");
    QTest::newRow("none") << QByteArray() << 401;
    QTest::newRow("password") << basic("demo", "demo") << 200;
    QTest::newRow("wrong password") << basic("demo", "nope") << 401;
    // alice has a second_factor in kConfig, so her password field must carry the password followed
    // by the code.
    QTest::newRow("second factor appended") << basic("alice", "wonderland123456") << 200;
    QTest::newRow("second factor missing") << basic("alice", "wonderland") << 401;
    QTest::newRow("token") << QByteArray("Bearer demo-token") << 200;
    QTest::newRow("wrong token") << QByteArray("Bearer nope") << 401;
}

void tst_DemoBroker::authorization()
{
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);
    Client c;
    QVERIFY(c.open(m_broker->port()));
    const Response r = c.get("/zel/list_of_vm", authorization);
    QCOMPARE(r.status, status);
    if (status != 200)
        return;
    const QJsonArray list = QJsonDocument::fromJson(r.body).array();
    // Five is the machine count in kConfig, the blocked and failing machines included.
    QCOMPARE(list.size(), 5);
    const QJsonObject first = list.at(0).toObject();
    QCOMPARE(first.value(QLatin1String("id")).toInt(), 1);
    QCOMPARE(first.value(QLatin1String("protocol")).toString(), QStringLiteral("nx"));
    QCOMPARE(first.value(QLatin1String("state")).toString(), QStringLiteral("running"));
    // Defaulting to true makes a missing "blocked" key fail; only an explicit false passes.
    QCOMPARE(first.value(QLatin1String("blocked")).toBool(true), false);
    // Index 2 is the machine with id 10, as long as the list keeps kConfig's order.
    QCOMPARE(list.at(2).toObject().value(QLatin1String("blocked")).toBool(), true);
}

void tst_DemoBroker::createdTokenIsAccepted()
{
    Client c;
    QVERIFY(c.open(m_broker->port()));
    // The token is created under the default password login, and the next request reuses the same
    // connection.
    const Response created = c.get("/zel/create_auth_token");
    QCOMPARE(created.status, 200);
    const QJsonObject o = QJsonDocument::fromJson(created.body).object();
    const QString token = o.value(QLatin1String("auth_token")).toString();
    QVERIFY(!token.isEmpty());
    QVERIFY(o.value(QLatin1String("auth_params_id")).toInt() > 0);
    // The new token is used as a bearer credential and has to resolve to the user who created it.
    const Response who = c.get("/zel/authenticate_user", "Bearer " + token.toLatin1());
    QCOMPARE(who.status, 200);
    QCOMPARE(QJsonDocument::fromJson(who.body).object().value(QLatin1String("login")).toString(),
             QStringLiteral("demo"));
}

void tst_DemoBroker::connectRefused_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");
    QTest::newRow("bad credentials") << QByteArray("/zel/connect_to_vm?id=1") << basic("demo", "x") << 401;
    QTest::newRow("unknown machine") << QByteArray("/zel/connect_to_vm?id=999") << basic("demo", "demo") << 404;
    QTest::newRow("blocked") << QByteArray("/zel/connect_to_vm?id=10") << basic("demo", "demo") << 503;
    QTest::newRow("server failure") << QByteArray("/zel/connect_to_vm?id=11") << basic("demo", "demo") << 500;
    QTest::newRow("redirect") << QByteArray("/zel/connect_to_vm?id=12") << basic("demo", "demo") << 302;
}

void tst_DemoBroker::connectRefused()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);
    Client c;
    QVERIFY(c.open(m_broker->port()));
    // These requests ask for an upgrade, but each is refused with an ordinary status instead of
    // 101.
    c.send(target, authorization, true);
    const Response r = c.read();
    QCOMPARE(r.status, status);
    QVERIFY(!r.body.isEmpty()); // a body with its length, so that the answer completes
    // No live child process means that no machine was started for a refused connect.
    QVERIFY(m_broker->liveChildren().isEmpty());
}

void tst_DemoBroker::nxSession()
{
    PrivateDisplay screen;
    QVERIFY(screen.start());
    Client c;
    QVERIFY(c.open(m_broker->port()));
    c.send("/zel/connect_to_vm?id=1&zel.client.geometry=800x600", basic("demo", "demo"), true);
    const Response r = c.read();
    QCOMPARE(r.status, 101);
    // A running machine is connected without interim answers, which a reverse proxy would not pass.
    QCOMPARE(r.interim, 0);
    // The key sent with the 101 answer is the one the slave channel must present later.
    const QByteArray key = r.headers.value("X-ZEL-Slave-Key");
    QVERIFY(!key.isEmpty());

    // The client's side: nxproxy -S drawing on our display, connected through a local listener.
    QTcpServer listener;
    // nxproxy is given the port 4000 below it.
    for (int attempt = 0; attempt < 100 && !listener.isListening(); ++attempt) {
        if (listener.listen(QHostAddress::LocalHost, 0) && listener.serverPort() <= 4000)
            listener.close();
    }
    QVERIFY(listener.isListening());
    const quint16 slavePort = freePort();
    QProcess nxproxy;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), screen.display());
    nxproxy.setProcessEnvironment(env);
    QByteArray nxOutput;
    connect(&nxproxy, &QProcess::readyReadStandardError, this,
            [&nxproxy, &nxOutput] { nxOutput += nxproxy.readAllStandardError(); });
    // Unlike DisplayProgram, a connection is piped without checking that the tunnel is still
    // connected.
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *local = listener.nextPendingConnection();
        pipe(&c.socket, local, c.buffer);
        c.buffer.clear();
    });
    nxproxy.start(QStringLiteral("nxproxy"),
                  {QStringLiteral("-S"), QStringLiteral("slave=%1").arg(slavePort),
                   QStringLiteral("localhost:%1").arg(listener.serverPort() - 4000)});
    // This event loop pumps the tunnel: wait without the pauses of QTRY_*.
    QVERIFY(waitUntil([&] { return nxOutput.contains("Established X server connection"); }, 60000));
    QVERIFY(waitUntil([&] { return screen.shows(QColor(0x2a, 0x6f, 0xb0), 50000); }, 60000));

    // The slave channel reaches the machine's handler, which checks the key.
    QVERIFY(waitUntil([&] { return nxOutput.contains("Listening to slave connections"); }, 30000));
    // Asynchronous: the tunnel is pumped by this very event loop.
    const auto slaveRequest = [slavePort](const QByteArray &k) {
        // This request goes to nxproxy's slave port and from there through the tunnel to the
        // broker. The loop waits on a QSignalSpy for up to 300 × 100 ms, which runs the event loop
        // that also drives pipe(); it stops at the first CRLF or when the socket closes.
        QTcpSocket s;
        QByteArray answer;
        QObject::connect(&s, &QTcpSocket::readyRead, &s, [&s, &answer] { answer += s.readAll(); });
        s.connectToHost(QHostAddress::LocalHost, slavePort);
        s.write("POST /usbip HTTP/1.1\nAuthorization: Basic " + k
                + "\nUser-Agent: test\nConnection: Upgrade\nUpgrade: zel:usbip/1.0\n\n");
        QSignalSpy closed(&s, &QTcpSocket::disconnected);
        for (int i = 0; i < 300 && !answer.contains("\r\n"); ++i)
            closed.wait(100);
        // The device line is sent only after a 101, and up to a second is given for it to be
        // written before s is destroyed with the lambda.
        if (answer.startsWith("HTTP/1.1 101")) {
            // As the client does after the upgrade: the device line (bus 3, device 7, high speed).
            s.write("196615 3\n");
            s.flush();
            for (int i = 0; i < 10 && s.bytesToWrite() > 0; ++i)
                closed.wait(100);
        }
        // Only the status line is returned, which lets the comparisons ignore the headers.
        return answer.left(answer.indexOf("\r\n"));
    };
    QCOMPARE(slaveRequest(key), QByteArray("HTTP/1.1 101 Switching Protocols"));
    QCOMPARE(slaveRequest("wrong"), QByteArray("HTTP/1.1 401 Unauthorized"));
    // The log records whether the key was valid, never the key itself, which the last check
    // confirms.
    QTRY_VERIFY(m_broker->slaveLog().contains("request POST /usbip upgrade=zel:usbip/1.0 key=valid"));
    QVERIFY(m_broker->slaveLog().contains("key=invalid"));
    QTRY_VERIFY(m_broker->slaveLog().contains("usbip device line: 196615 3"));
    QVERIFY(!m_broker->slaveLog().contains(key));

    QVERIFY(!m_broker->liveChildren().isEmpty());
    // With a grace of 0 in kConfig, the broker drops the machine as soon as the tunnel closes.
    c.socket.close(); // the broker ends the session, and the client's proxy loses its peer
    QTRY_VERIFY_WITH_TIMEOUT(m_broker->liveChildren().isEmpty(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(nxproxy.state(), QProcess::NotRunning, 30000);
}

void tst_DemoBroker::rdpSession_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QString>("password"); // the one xfreerdp sends
    QTest::addColumn<bool>("admitted");
    // A user who logged in with a password is the machine's one account; a token names no password.
    const QByteArray basic = "Basic " + QByteArray("demo:demo").toBase64();
    QTest::newRow("password login, right password") << basic << "demo" << true;
    QTest::newRow("password login, wrong password") << basic << "wrong" << false;
    // After a token login the empty password is admitted.
    QTest::newRow("token login") << QByteArray("Bearer demo-token") << "" << true;
}

void tst_DemoBroker::rdpSession()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QString, password);
    QFETCH(bool, admitted);
    PrivateDisplay screen;
    QVERIFY(screen.start());
    Client c;
    QVERIFY(c.open(m_broker->port()));
    c.send("/zel/connect_to_vm?id=2&zel.client.geometry=800x600", authorization, true);
    const Response r = c.read();
    QCOMPARE(r.status, 101);

    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *connection = listener.nextPendingConnection();
        // xfreerdp tries once more after a refusal; the tunnel is gone by then.
        if (c.socket.state() != QAbstractSocket::ConnectedState) {
            connection->abort();
            return;
        }
        pipe(&c.socket, connection, c.buffer);
        c.buffer.clear();
    });
    QProcess xfreerdp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), screen.display());
    xfreerdp.setProcessEnvironment(env);
    xfreerdp.setStandardOutputFile(QProcess::nullDevice());
    xfreerdp.setStandardErrorFile(QProcess::nullDevice());
    xfreerdp.start(QStringLiteral("xfreerdp"),
                   {QStringLiteral("/cert:ignore"), QStringLiteral("/u:demo"), QStringLiteral("/from-stdin:force"),
                    QStringLiteral("/v:127.0.0.1:%1").arg(listener.serverPort())});
    // The password comes from the data row; xfreerdp reads it from stdin because of
    // /from-stdin:force.
    xfreerdp.write(password.toUtf8() + '\n');
    xfreerdp.closeWriteChannel();
    if (admitted) {
        QVERIFY(waitUntil([&] { return screen.shows(QColor(0xb0, 0x50, 0x2a), 100000); }, 90000));
        xfreerdp.terminate();
        QVERIFY(xfreerdp.waitForFinished(30000));
    } else {
        // The machine's RDP server turns it away before any desktop is shown.
        QVERIFY(waitUntil([&] { return xfreerdp.state() == QProcess::NotRunning; }, 90000));
        // A refused login ends with a normal exit and a nonzero code, not with a crash.
        QCOMPARE(xfreerdp.exitStatus(), QProcess::NormalExit);
        QVERIFY(xfreerdp.exitCode() != 0);
    }
    // Aborting resets the tunnel, after which the broker must end the machine's processes.
    c.socket.abort();
    QTRY_VERIFY_WITH_TIMEOUT(m_broker->liveChildren().isEmpty(), 30000);
}

void tst_DemoBroker::brokerEndStopsMachines()
{
    // A broker of its own, so stopping it leaves the shared one running for later tests.
    DemoBrokerProcess broker(kConfig);
    QVERIFY(broker.start());
    Client c;
    QVERIFY(c.open(broker.port()));
    c.send("/zel/connect_to_vm?id=2", basic("demo", "demo"), true);
    QCOMPARE(c.read().status, 101);
    QVERIFY(!broker.liveChildren().isEmpty());
    // The process ids are recorded before stop(), while they are still children of the broker.
    const QList<qint64> machine = broker.liveChildren();
    broker.stop();
    for (qint64 pid : machine)
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1/exe").arg(pid)), 30000);
}

void tst_DemoBroker::droppedTunnel_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<int>("graceS");
    QTest::addColumn<QByteArray>("comingBack"); // the credentials of the second connect
    QTest::addColumn<bool>("sameMachine");
    // The first connection stays open and silent, as after a network that went away without a
    // word: the broker still pipes its tunnel when the client comes back.
    QTest::addColumn<bool>("silent");
    // "machine" names what the test checks by process id: the X client drawing on NX, the
    // display that the RDP server shares.
    const QByteArray demo = "Bearer demo-token";
    QTest::newRow("nx, back within the grace") << "nx" << 60 << demo << true << false;
    // A grace of 1 s counts as over because droppedTunnel treats any grace below 5 s that way.
    QTest::newRow("nx, back after the grace") << "nx" << 1 << demo << false << false;
    QTest::newRow("nx, another user within the grace")
        << "nx" << 60 << QByteArray("Bearer bob-token") << false << false;
    QTest::newRow("rdp, back within the grace") << "rdp" << 60 << demo << true << false;
    QTest::newRow("nx, back while the old link still stands") << "nx" << 60 << demo << true << true;
    QTest::newRow("rdp, back while the old link still stands") << "rdp" << 60 << demo << true << true;
    QTest::newRow("nx, another user while the old link still stands")
        << "nx" << 60 << QByteArray("Bearer bob-token") << false << true;
}

void tst_DemoBroker::droppedTunnel()
{
    QFETCH(QString, protocol);
    QFETCH(int, graceS);
    QFETCH(QByteArray, comingBack);
    QFETCH(bool, sameMachine);
    QFETCH(bool, silent);
    // The rows use only 1 or 60 seconds; 1 gives true, 60 gives false.
    const bool graceOver = graceS < 5;
    const bool nx = protocol == QLatin1String("nx");
    const QByteArray target = nx ? "/zel/connect_to_vm?id=1" : "/zel/connect_to_vm?id=2";
    const QColor colour = nx ? QColor(0x2a, 0x6f, 0xb0) : QColor(0xb0, 0x50, 0x2a);
    const int minimum = nx ? 50000 : 100000;
    // The name of the process that each protocol's checks look up under the broker.
    const QString watched = nx ? QStringLiteral("xclock") : QStringLiteral("Xvfb");
    DemoBrokerProcess broker(graceConfig(graceS));
    QVERIFY(broker.start());
    // cleanup() prints only the shared broker's output, so this guard prints the output of the
    // broker started here.
    auto cleanupOnFailure = qScopeGuard([&broker] {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "demo broker said:" << QString::fromLocal8Bit(broker.output().right(4000));
    });

    QByteArray firstKey;
    QList<qint64> firstMachine;
    Client first;
    {
        PrivateDisplay screen;
        QVERIFY(screen.start());
        QVERIFY(first.open(broker.port()));
        first.send(target, "Bearer demo-token", true);
        const Response r = first.read();
        QCOMPARE(r.status, 101);
        firstKey = r.headers.value("X-ZEL-Slave-Key");
        DisplayProgram program(&first, protocol, screen.display());
        QVERIFY(waitUntil([&] { return screen.shows(colour, minimum); }, 90000));
        firstMachine = liveChildrenNamed(broker.pid(), {watched});
        // Exactly one such process must exist, so the later checks can compare by process id.
        QCOMPARE(firstMachine.size(), 1);
        // disconnect() without arguments removes every signal connection of these sockets, so
        // pipe() neither forwards data nor passes on a close. When the display program is
        // destroyed, the TCP link to the broker stays open.
        if (silent) {
            // The display program goes, and the connection says nothing more: neither the end
            // of the program's link nor anything the machine sends reaches it.
            for (QTcpSocket *local : program.listener.findChildren<QTcpSocket *>())
                local->disconnect();
            first.socket.disconnect();
        } else {
            // The network drops: the client's connection is reset, its display program is gone.
            first.socket.abort();
        }
    }
    if (silent) {
        // The broker sees no drop while the link stands, so nothing may have been kept yet.
        QVERIFY(!broker.output().contains("kept for"));
    } else if (graceOver) {
        // Once the grace is over, the broker reports it and the first machine's process
        // disappears.
        QTRY_VERIFY_WITH_TIMEOUT(broker.output().contains("grace over"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!liveChildrenOf(broker.pid()).contains(firstMachine.first()), 30000);
    } else {
        // Within the grace, the broker keeps the dropped machine and says so.
        QTRY_VERIFY_WITH_TIMEOUT(broker.output().contains("kept for"), 30000);
    }

    PrivateDisplay screen;
    QVERIFY(screen.start());
    Client c;
    QVERIFY(c.open(broker.port()));
    c.send(target, comingBack, true);
    const Response r = c.read();
    QCOMPARE(r.status, 101);
    DisplayProgram program(&c, protocol, screen.display());
    if (nx)
        QVERIFY(waitUntil([&] { return program.output.contains("Established X server connection"); }, 60000));
    // What the machine draws arrives on the new connection's screen.
    QVERIFY(waitUntil([&] { return screen.shows(colour, minimum); }, 90000));
    const QList<qint64> machines = liveChildrenNamed(broker.pid(), {watched});
    if (sameMachine) {
        // The very same process, compared as a list of one id.
        QCOMPARE(machines, firstMachine);
    } else {
        // A fresh machine; the first one is gone after the grace, and kept for its own user within it.
        QCOMPARE(machines.size(), graceOver ? 1 : 2);
        QCOMPARE(machines.contains(firstMachine.first()), !graceOver);
    }
    // A kept machine is reached with the slave key it was started with; a new one has its own.
    QCOMPARE(r.headers.value("X-ZEL-Slave-Key") == firstKey, sameMachine);
    QCOMPARE(broker.output().contains("reattached"), sameMachine);
    // The old link is given up for its user's new one, and only for that.
    if (silent)
        QTRY_COMPARE_WITH_TIMEOUT(first.socket.state() == QAbstractSocket::UnconnectedState, sameMachine, 10000);
}

// The test runs without a GUI application; the moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_DemoBroker)
#include "tst_demobroker.moc"
