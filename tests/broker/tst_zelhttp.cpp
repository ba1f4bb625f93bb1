// The hand-made HTTP layer over a real local socket pair: request bytes on the wire and the
// response parser on whole, split and byte-by-byte input.
#include "broker/zelhttp.h"
#include "broker/zelhttpserver.h"
#include "broker/zelnetworkreply.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

// Every test function gets a fresh loopback pair from init(): m_client is the socket ZELHTTP
// writes to and parses from, and m_peer plays the server.
class tst_ZELHTTP : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test function, so no bytes or connections carry over between them.
    void init();
    // Drops the client first, then the server; the server's accepted socket is its child and goes
    // with it.
    void cleanup();
    void requestBytes_data();
    void requestBytes();
    void hostHeader_data();
    void hostHeader();
    void hostOfConnection_data();
    void hostOfConnection();
    void response_data();
    void response();
    void upgradeLeavesBytesInSocket();
    void upgradeInOneReadLeavesTunnel_data();
    void upgradeInOneReadLeavesTunnel();
    void unusableAnswer_data();
    void unusableAnswer();
    void refusedRequestWritesNothing_data();
    void refusedRequestWritesNothing();
    void tunnelReadBufferBounded();
    void loggable_data();
    void loggable();
    void bodyWithoutContentLengthEndsWithConnection();
    void chunkedBodyCutByClose();
    void idleReplyDropsLaterData();
    void readAllAfterSplitBody();
    void finishedIsRepeatedByMaker();
    void serverTypeExists();

private:
    // Writes `bytes` to the client in pieces of `chunk` bytes (0: all at once), each received before the next.
    void feed(const QByteArray &bytes, int chunk);
    // Collects what the peer has received until until appears. After 30 s it logs a warning and
    // returns the partial data, so the following compare shows what did arrive.
    QByteArray serverRead(const QByteArray &until);

    // Owns the peer socket: nextPendingConnection returns a child of the server.
    std::unique_ptr<QTcpServer> m_server;
    std::unique_ptr<QTcpSocket> m_client;
    // Not owned here; set to null in cleanup once the server that owns it is gone.
    QTcpSocket *m_peer = nullptr;
    // Counts readyRead on the client; feed waits for it to grow before sending the next piece.
    int m_clientReads = 0;
};

void tst_ZELHTTP::init()
{
    m_server = std::make_unique<QTcpServer>();
    // Port 0 lets the system choose a free port, read back through serverPort().
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    m_client = std::make_unique<QTcpSocket>();
    m_client->connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    QVERIFY(m_client->waitForConnected(30000));
    // The client may report connected before the server has queued the connection, so this waits
    // as well.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->hasPendingConnections(), 30000);
    m_peer = m_server->nextPendingConnection();
    m_clientReads = 0;
    // Connected before any reply exists, so it runs first; counting is all it does.
    connect(m_client.get(), &QTcpSocket::readyRead, this, [this] { ++m_clientReads; });
}

void tst_ZELHTTP::cleanup()
{
    m_client.reset();
    m_server.reset();
    m_peer = nullptr;
}

// Waiting for a client read after every piece keeps the pieces in separate reads. For example, 20
// bytes with chunk 7 are written as bytes 0–6, 7–13 and 14–19, one read each.
void tst_ZELHTTP::feed(const QByteArray &bytes, int chunk)
{
    // 0 or less sends everything in one write.
    if (chunk <= 0)
        chunk = bytes.size();
    for (int i = 0; i < bytes.size(); i += chunk) {
        const int before = m_clientReads;
        m_peer->write(bytes.mid(i, chunk));
        m_peer->flush();
        QTRY_VERIFY_WITH_TIMEOUT(m_clientReads > before, 30000);
    }
}

QByteArray tst_ZELHTTP::serverRead(const QByteArray &until)
{
    QByteArray data;
    // qWaitFor keeps processing events between attempts, so the peer's socket takes in new data.
    const bool complete = QTest::qWaitFor(
        [&] {
            data += m_peer->readAll();
            return data.contains(until);
        },
        30000);
    if (!complete)
        qWarning("incomplete request: %s", data.constData());
    return data;
}

// The {host} placeholder is replaced with the address and port the client socket is connected to.
// Line ends are bare line feeds. Headers follow Host in the order the request set them, and only
// the request's User-Agent appears.
void tst_ZELHTTP::requestBytes_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("callerHost"); // a Host header set by the caller, if any
    QTest::addColumn<QByteArray>("expected"); // {host}: the address and port the socket is connected to

    const QByteArray none;
    QTest::newRow("get ping") << int(QNetworkAccessManager::GetOperation) << "https://localhost:8443/zel/ping" << none
                              << QByteArray(
                                     "GET /zel/ping HTTP/1.1\nHost: {host}\nX-One: 1\nUser-Agent: test agent\n\n");
    QTest::newRow("get with query") << int(QNetworkAccessManager::GetOperation)
                                    << "https://localhost/zel/stop_vm?id=10002&kb=empty/empty" << none
                                    << QByteArray(
                                           "GET /zel/stop_vm?id=10002&kb=empty/empty HTTP/1.1\nHost: {host}\nX-One: "
                                           "1\nUser-Agent: test agent\n\n");
    QTest::newRow("put") << int(QNetworkAccessManager::PutOperation) << "http://localhost/shares//home/a" << none
                         << QByteArray(
                                "PUT /shares//home/a HTTP/1.1\nHost: {host}\nX-One: 1\nUser-Agent: test agent\n\n");
    QTest::newRow("post") << int(QNetworkAccessManager::PostOperation) << "http://localhost/usbip" << none
                          << QByteArray("POST /usbip HTTP/1.1\nHost: {host}\nX-One: 1\nUser-Agent: test agent\n\n");
    QTest::newRow("head") << int(QNetworkAccessManager::HeadOperation) << "http://h/x" << none
                          << QByteArray("HEAD /x HTTP/1.1\nHost: {host}\nX-One: 1\nUser-Agent: test agent\n\n");
    // Blanks in path and query go out as %20.
    QTest::newRow("blank in path") << int(QNetworkAccessManager::GetOperation) << "http://h/a b?x=c d" << none
                                   << QByteArray(
                                          "GET /a%20b?x=c%20d HTTP/1.1\nHost: {host}\nX-One: 1\nUser-Agent: test "
                                          "agent\n\n");
    // Already-encoded CR, LF and tab stay encoded, so no line break reaches the request line.
    QTest::newRow("line end in path") << int(QNetworkAccessManager::PutOperation) << "http://h/shares/a%0D%0Ab%09c"
                                      << none
                                      << QByteArray("PUT /shares/a%0D%0Ab%09c HTTP/1.1\nHost: {host}\nX-One: "
                                                    "1\nUser-Agent: test agent\n\n");
    // The URL's host never reaches the wire; a Host the caller set replaces the socket's, first and once.
    QTest::newRow("caller's Host") << int(QNetworkAccessManager::GetOperation) << "https://other.example/zel/ping"
                                   << QByteArray("broker.example:9443")
                                   << QByteArray("GET /zel/ping HTTP/1.1\nHost: broker.example:9443\nX-One: "
                                                 "1\nUser-Agent: test agent\n\n");
}

// The default case covers HeadOperation. put and post are given a null body here and send only the
// head.
void tst_ZELHTTP::requestBytes()
{
    QFETCH(int, operation);
    QFETCH(QString, url);
    QFETCH(QByteArray, callerHost);
    QFETCH(QByteArray, expected);

    ZELHTTP http(*m_client, nullptr);
    // Set and read back only; the expected bytes show it is not written by these requests.
    http.setUserAgent(QStringLiteral("never sent"));
    QCOMPARE(http.getUserAgent(), QStringLiteral("never sent"));
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("X-One", "1");
    if (!callerHost.isEmpty())
        request.setRawHeader("Host", callerHost);
    request.setRawHeader("User-Agent", "test agent");
    ZELNetworkReply *reply = nullptr;
    switch (operation) {
    case QNetworkAccessManager::GetOperation:
        reply = http.get(request);
        break;
    case QNetworkAccessManager::PutOperation:
        reply = http.put(request, nullptr);
        break;
    case QNetworkAccessManager::PostOperation:
        reply = http.post(request, nullptr);
        break;
    default:
        reply = http.head(request);
        break;
    }
    QVERIFY(reply);
    // The reply is a child of the ZELHTTP and is deleted with it.
    QCOMPARE(reply->parent(), &http);
    // Right after sending, the reply waits for a status line.
    QCOMPARE(reply->state(), ZELNetworkReply::AwaitingStatus);
    expected.replace("{host}", "127.0.0.1:" + QByteArray::number(m_server->serverPort()));
    QCOMPARE(serverRead("\n\n"), expected);
}

// The port is left out only when it equals the default for the scheme. IPv6 literals are bracketed
// and written in compressed form, a zone's % becomes %25, and an international name becomes its
// ASCII-compatible form.
void tst_ZELHTTP::hostHeader_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("defaultPort");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("name and port") << "localhost" << 8443 << 443 << QByteArray("localhost:8443");
    QTest::newRow("TLS default port left out")
        << "broker.example.com" << 443 << 443 << QByteArray("broker.example.com");
    QTest::newRow("443 in the clear is no default") << "localhost" << 443 << 80 << QByteArray("localhost:443");
    QTest::newRow("80 in the clear left out") << "localhost" << 80 << 80 << QByteArray("localhost");
    QTest::newRow("IPv4 literal") << "127.0.0.1" << 8443 << 443 << QByteArray("127.0.0.1:8443");
    QTest::newRow("IPv6 literal") << "::1" << 8443 << 443 << QByteArray("[::1]:8443");
    QTest::newRow("IPv6 literal, default port") << "::1" << 443 << 443 << QByteArray("[::1]");
    QTest::newRow("IPv6 literal, long form") << "0:0:0:0:0:0:0:1" << 8443 << 443 << QByteArray("[::1]:8443");
    QTest::newRow("IPv6 literal in brackets") << "[::1]" << 8443 << 443 << QByteArray("[::1]:8443");
    QTest::newRow("IPv6 with zone") << "fe80::1%lo" << 8443 << 443 << QByteArray("[fe80::1%25lo]:8443");
    QTest::newRow("international name") << QStringLiteral("b\u00fccher.example") << 443 << 443
                                        << QByteArray("xn--bcher-kva.example");
}

// A static helper; no socket is needed.
void tst_ZELHTTP::hostHeader()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(int, defaultPort);
    QFETCH(QByteArray, expected);
    QCOMPARE(ZELNetworkReply::hostHeader(host, quint16(port), quint16(defaultPort)), expected);
}

// The Host line comes from what the socket was connected with: a name stays a name, and an IPv6
// address is bracketed. The URL's host is ignored.
void tst_ZELHTTP::hostOfConnection_data()
{
    QTest::addColumn<QString>("connectTo");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QByteArray>("expectedHost"); // before ":" and the port

    QTest::newRow("name") << "localhost" << false << QByteArray("localhost");
    QTest::newRow("IPv4 address") << "127.0.0.1" << false << QByteArray("127.0.0.1");
    QTest::newRow("IPv6 address") << "::1" << true << QByteArray("[::1]");
}

// A request without headers produces only the request line and Host.
void tst_ZELHTTP::hostOfConnection()
{
    QFETCH(QString, connectTo);
    QFETCH(bool, ipv6);
    QFETCH(QByteArray, expectedHost);

    QTcpServer server;
    // Skips on systems without a loopback listener for that address family.
    if (!server.listen(ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, 0))
        QSKIP("no loopback listener of this kind here");
    QTcpSocket client;
    client.connectToHost(connectTo, server.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::ConnectedState, 30000);
    QTcpSocket *peer = server.nextPendingConnection();
    ZELHTTP http(client, nullptr);
    http.get(QNetworkRequest(QUrl(QStringLiteral("https://elsewhere/zel/ping"))));
    QByteArray data;
    QVERIFY(QTest::qWaitFor(
        [&] {
            data += peer->readAll();
            return data.contains("\n\n");
        },
        30000));
    QCOMPARE(data,
             "GET /zel/ping HTTP/1.1\nHost: " + expectedHost + ':' + QByteArray::number(server.serverPort()) + "\n\n");
}

// processing is the number of 102 answers reported, finished the number of finished() signals, and
// state the reply's state at the end. Parse errors that happen after the status line keep its
// status attribute.
void tst_ZELHTTP::response_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("status"); // -1: no status attribute
    QTest::addColumn<int>("processing");
    QTest::addColumn<int>("finished");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("body");

    // Content-Length 11 covers "hello world" exactly.
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
    // Each of these answers is parsed whole, byte by byte and in 7-byte pieces, so no parse step
    // may depend on where a read ends.
    for (int chunk : {0, 1, 7}) {
        const QByteArray tag = "chunk " + QByteArray::number(chunk);
        QTest::newRow("200 with body, " + tag)
            << ok << chunk << 200 << 0 << 1 << int(ZELNetworkReply::Idle) << QByteArray("hello world");
        QTest::newRow("102 twice then 200, " + tag)
            << "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + ok << chunk << 200 << 2 << 1
            << int(ZELNetworkReply::Idle) << QByteArray("hello world");
        // A 101 is accepted because response() asks for an upgrade; it ends in Switched with no
        // body.
        QTest::newRow("102 then 101, " + tag)
            << QByteArray("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n") << chunk << 101
            << 1 << 1 << int(ZELNetworkReply::Switched) << QByteArray();
        // A proxy that streams an answer sends it in chunks; extensions are ignored, trailers dropped.
        QTest::newRow("chunked, " + tag) << QByteArray(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=\"a b\"\r\n "
            "world\r\n0\r\nX-Trailer: t\r\n\r\n")
                                         << chunk << 200 << 0 << 1 << int(ZELNetworkReply::Idle)
                                         << QByteArray("hello world");
        // B is hexadecimal for 11, the length of "hello world".
        QTest::newRow("102 then chunked, " + tag)
            << QByteArray("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "B\r\nhello world\r\n0\r\n\r\n")
            << chunk << 200 << 1 << 1 << int(ZELNetworkReply::Idle) << QByteArray("hello world");
        // Only HTTP/1.1 is accepted: an HTTP/1.0 answer ends in Error with no status attribute.
        QTest::newRow("HTTP/1.0, " + tag) << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n") << chunk << -1
                                          << 0 << 1 << int(ZELNetworkReply::Error) << QByteArray();
    }
    QTest::newRow("empty body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << 0 << 200 << 0 << 1
                                << int(ZELNetworkReply::Idle) << QByteArray();
    // 204 and 304 carry no body, so they finish at the blank line without any length.
    QTest::newRow("204") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 0 << 204 << 0 << 1
                         << int(ZELNetworkReply::Idle) << QByteArray();
    QTest::newRow("304") << QByteArray("HTTP/1.1 304 Not Modified\r\n\r\n") << 0 << 304 << 0 << 1
                         << int(ZELNetworkReply::Idle) << QByteArray();
    QTest::newRow("chunked, empty") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n") << 0
                                    << 200 << 0 << 1 << int(ZELNetworkReply::Idle) << QByteArray();
    // A coding name in capitals, padded with blanks, is still chunked. Leading zeros and a
    // trailing blank in a size line do not change the size.
    QTest::newRow("chunked, coding in capitals, sizes with leading zeros and blanks") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked \r\n\r\n0005 \r\nhello\r\n0000000000000000006\r\n "
        "world\r\n00\r\n\r\n") << 0 << 200 << 0 << 1 << int(ZELNetworkReply::Idle) << QByteArray("hello world");
    // Bare line feeds are accepted in the chunk framing as well; fed one byte at a time.
    QTest::newRow("chunked, bare line feeds")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\nhello\n0\nX-T: 1\n\n")
        << 1 << 200 << 0 << 1 << int(ZELNetworkReply::Idle) << QByteArray("hello");
    // An error status still has its chunked body read, here in 7-byte pieces.
    QTest::newRow("chunked to a 404") << QByteArray("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                    "4\r\ngone\r\n0\r\n\r\n")
                                      << 7 << 404 << 0 << 1 << int(ZELNetworkReply::Idle) << QByteArray("gone");
    // Bytes past Content-Length are not part of the body.
    QTest::newRow("bytes beyond length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA") << 0
                                         << 200 << 0 << 1 << int(ZELNetworkReply::Idle) << QByteArray("ok");
    // A status line without a reason phrase is rejected, so there is no status attribute.
    QTest::newRow("status line too short") << QByteArray("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n") << 0 << -1 << 0
                                           << 1 << int(ZELNetworkReply::Error) << QByteArray();
    // Bytes that are not an HTTP answer at all end in Error.
    QTest::newRow("garbage") << QByteArray("\x16\x03\x01 garbage\n\n") << 0 << -1 << 0 << 1
                             << int(ZELNetworkReply::Error) << QByteArray();
    QTest::newRow("header without colon") << QByteArray("HTTP/1.1 200 OK\r\nBroken header\r\n\r\n") << 0 << 200 << 0
                                          << 1 << int(ZELNetworkReply::Error) << QByteArray();
    QTest::newRow("header with empty name") << QByteArray("HTTP/1.1 200 OK\r\n: x\r\n\r\n") << 1 << 200 << 0 << 1
                                            << int(ZELNetworkReply::Error) << QByteArray();
    // 200000 bytes with no line end must fail on length alone, without waiting for a line end that
    // never comes.
    QTest::newRow("endless status line") << QByteArray(200000, 'H') << 0 << -1 << 0 << 1 << int(ZELNetworkReply::Error)
                                         << QByteArray();
    QTest::newRow("endless header line") << "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(200000, 'a') << 0 << 200 << 0 << 1
                                         << int(ZELNetworkReply::Error) << QByteArray();
    // 20000 lines of roughly 110 bytes each, about 2.2 MB of headers, must fail before the blank
    // line that never comes.
    QByteArray manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 20000; ++i)
        manyHeaders += "X-H" + QByteArray::number(i) + ": " + QByteArray(100, 'v') + "\r\n";
    QTest::newRow("endless headers") << manyHeaders << 0 << 200 << 0 << 1 << int(ZELNetworkReply::Error)
                                     << QByteArray();
    // A status line alone, with no headers after it and no further bytes, still ends in Error.
    QTest::newRow("lone status line, nothing after it")
        << QByteArray("HTTP/1.0 200 OK\r\n") << 0 << -1 << 0 << 1 << int(ZELNetworkReply::Error) << QByteArray();
}

// Sends a request that asks for an upgrade, feeds one answer in the row's pieces and checks
// signals, state, status and body.
void tst_ZELHTTP::response()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, chunk);
    QFETCH(int, status);
    QFETCH(int, processing);
    QFETCH(int, finished);
    QFETCH(int, state);
    QFETCH(QByteArray, body);

    ZELHTTP http(*m_client, nullptr);
    // Asks for an upgrade, as the connect request does, so that "101" is an answer it may get.
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost/zel/ping")));
    request.setRawHeader("Connection", "Upgrade");
    request.setRawHeader("Upgrade", "ZEL/1.0");
    ZELNetworkReply *reply = http.get(request);
    QSignalSpy processingSpy(reply, &ZELNetworkReply::processing);
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    int processingAtFinish = -1;
    // Records how many 102 answers were reported when finished() fired, proving they all came
    // first.
    connect(reply, &QNetworkReply::finished, this, [&] { processingAtFinish = processingSpy.count(); });
    // Reads the request off the wire before answering, so the answer follows it.
    serverRead("\n\n");

    feed(bytes, chunk);
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy.count(), finished, 30000);
    QCOMPARE(processingSpy.count(), processing);
    QCOMPARE(processingAtFinish, processing); // every 102 is reported before the end
    QCOMPARE(int(reply->state()), state);
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // -1 stands for an absent status attribute, matching the data column.
    QCOMPARE(code.isValid() ? code.toInt() : -1, status);
    // The body is readable only in Idle, and reading it empties it: a second readAll is empty.
    if (state == ZELNetworkReply::Idle) {
        QVERIFY(reply->isOpen());
        QCOMPARE(reply->readAll(), body);
        QCOMPARE(reply->readAll(), QByteArray());
    }
    // A failed reply closes itself as a device.
    if (state == ZELNetworkReply::Error)
        QVERIFY(!reply->isOpen());
    // A later byte never produces a second finished().
    feed("x", 0);
    QCOMPARE(finishedSpy.count(), finished);
}

// After a 101 answer the reply stops reading the socket: bytes that follow the answer, and any
// that come later, stay in the socket for whoever takes the tunnel over.
void tst_ZELHTTP::upgradeLeavesBytesInSocket()
{
    ZELHTTP http(*m_client, nullptr);
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost/zel/connect_to_vm?id=1")));
    request.setRawHeader("Connection", "Upgrade");
    request.setRawHeader("Upgrade", "ZEL/1.0");
    ZELNetworkReply *reply = http.get(request);
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    serverRead("\n\n");

    feed("HTTP/1.1 101 Switching Protocols\r\nX-ZEL-Slave-Key: abc\r\n\r\nTUNNEL", 0);
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy.count(), 1, 30000);
    QCOMPARE(reply->state(), ZELNetworkReply::Switched);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 101);
    // The 101 answer's headers stay readable from the reply.
    QCOMPARE(reply->rawHeader("X-ZEL-Slave-Key"), QByteArray("abc"));
    QCOMPARE(m_client->readAll(), QByteArray("TUNNEL"));

    // The reply no longer listens: later tunnel bytes stay for the new owner too.
    feed("MORE", 0);
    QCOMPARE(m_client->readAll(), QByteArray("MORE"));
    QCOMPARE(finishedSpy.count(), 1);
}

// The interim answers and the upgrade reach the client in one read, followed by tunnel bytes that
// look like a complete 200 answer.
void tst_ZELHTTP::upgradeInOneReadLeavesTunnel_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("processing");
    const QByteArray upgrade = "HTTP/1.1 101 Switching Protocols\r\nX-ZEL-Slave-Key: abc\r\n\r\n";
    QTest::newRow("upgrade") << upgrade << 0;
    QTest::newRow("interim answers, then the upgrade")
        << "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\nX-Step: 1\r\n\r\n" + upgrade << 2;
}

// The request sets only Upgrade, without Connection, and the 101 is still accepted.
void tst_ZELHTTP::upgradeInOneReadLeavesTunnel()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, processing);
    ZELHTTP http(*m_client, nullptr);
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost/zel/connect_to_vm?id=1")));
    request.setRawHeader("Upgrade", "ZEL/1.0");
    ZELNetworkReply *reply = http.get(request);
    QSignalSpy processingSpy(reply, &ZELNetworkReply::processing);
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    serverRead("\n\n");

    // The tunnel's first bytes look like an answer of their own; they are the new owner's all the same.
    const QByteArray tunnel = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n\x16\x03\x01";
    // Everything is written at once, so the parser must stop exactly at the end of the 101 answer
    // and leave the rest unread.
    feed(answer + tunnel, 0);
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy.count(), 1, 30000);
    QCOMPARE(processingSpy.count(), processing);
    QCOMPARE(reply->state(), ZELNetworkReply::Switched);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 101);
    QCOMPARE(reply->rawHeader("X-ZEL-Slave-Key"), QByteArray("abc"));
    QCOMPARE(m_client->readAll(), tunnel);
}

// Each row is an answer the reply must refuse, with the failure it must report. bodyLimit replaces
// the default maximum body size for that row.
void tst_ZELHTTP::unusableAnswer_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("askUpgrade");
    QTest::addColumn<qint64>("bodyLimit");
    QTest::addColumn<int>("failure");

    const qint64 normal = ZELNetworkReply::defaultMaximumBodySize;
    QTest::newRow("101 without asking") << QByteArray("HTTP/1.1 101 Switching Protocols\r\n\r\nTUNNEL") << false
                                        << normal << int(ZELNetworkReply::UnexpectedUpgrade);
    QTest::newRow("Content-Length with letters") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1a\r\n\r\nx")
                                                 << false << normal << int(ZELNetworkReply::BadContentLength);
    QTest::newRow("Content-Length with sign") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx") << false
                                              << normal << int(ZELNetworkReply::BadContentLength);
    QTest::newRow("Content-Length empty") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n") << false
                                          << normal << int(ZELNetworkReply::BadContentLength);
    QTest::newRow("Content-Length overflowing")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nx") << false << normal
        << int(ZELNetworkReply::BadContentLength);
    QTest::newRow("two Content-Lengths that disagree")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nxx") << false << normal
        << int(ZELNetworkReply::BadContentLength);
    QTest::newRow("announced body over the limit") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n")
                                                   << false << qint64(10) << int(ZELNetworkReply::BodyTooLarge);
    // 11 body bytes with no length exceed the limit of 10.
    QTest::newRow("body without length over the limit") << QByteArray("HTTP/1.1 200 OK\r\n\r\n01234567890") << false
                                                        << qint64(10) << int(ZELNetworkReply::BodyTooLarge);
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const int badCoding = int(ZELNetworkReply::BadTransferEncoding);
    const int badChunk = int(ZELNetworkReply::MalformedChunk);
    QTest::newRow("gzip") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx") << false << normal
                          << badCoding;
    QTest::newRow("gzip, then chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                                                      "2\r\nxx\r\n0\r\n\r\n")
                                        << false << normal << badCoding;
    QTest::newRow("chunked not last") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nxx")
                                      << false << normal << badCoding;
    QTest::newRow("gzip and chunked in two fields")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "2\r\nxx\r\n0\r\n\r\n")
        << false << normal << badCoding;
    QTest::newRow("chunked twice") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                                 "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                   << false << normal << badCoding;
    QTest::newRow("Transfer-Encoding with Content-Length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\nhello\r\n0\r\n\r\n")
        << false << normal << badCoding;
    QTest::newRow("Transfer-Encoding with Content-Length 0")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n") << false
        << normal << badCoding;
    // Chunk size lines must be plain hexadecimal: no letters outside it, no sign, and not empty.
    QTest::newRow("chunk size not hexadecimal") << chunked + "zz\r\nxx\r\n" << false << normal << badChunk;
    QTest::newRow("negative chunk size") << chunked + "-5\r\nhello\r\n" << false << normal << badChunk;
    QTest::newRow("chunk size with a sign") << chunked + "+5\r\nhello\r\n" << false << normal << badChunk;
    QTest::newRow("empty chunk size line") << chunked + "\r\nhello\r\n" << false << normal << badChunk;
    // 17 hexadecimal digits, 16^16 = 2^64, do not fit in 64 bits and are rejected as malformed.
    QTest::newRow("chunk size overflowing") << chunked + "10000000000000000\r\n" << false << normal << badChunk;
    // A size line past its length limit fails with or without a line end.
    QTest::newRow("over-long chunk size line, no line end")
        << chunked + "5;" + QByteArray(5000, 'e') << false << normal << badChunk;
    QTest::newRow("over-long chunk size line") << chunked + "5;" + QByteArray(5000, 'e') + "\r\nhello\r\n0\r\n\r\n"
                                               << false << normal << badChunk;
    // The chunk says 3 bytes but 5 come before its line end.
    QTest::newRow("chunk longer than announced") << chunked + "3\r\nhello\r\n0\r\n\r\n" << false << normal << badChunk;
    QTest::newRow("endless trailer line")
        << chunked + "0\r\nX-T: " + QByteArray(200000, 't') << false << normal << badChunk;
    // b is 11, over the limit of 10. The size line alone must trigger the failure.
    QTest::newRow("one chunk over the limit") << chunked + "b\r\n"
                                              << false << qint64(10) << int(ZELNetworkReply::BodyTooLarge);
    // 15 hexadecimal digits fit in 64 bits, so this is too large rather than malformed.
    QTest::newRow("huge chunk announced") << chunked + "fffffffffffffff\r\n"
                                          << false << normal << int(ZELNetworkReply::BodyTooLarge);
    // 6 + 6 = 12 bytes, over the limit of 10, even though each chunk alone fits.
    QTest::newRow("chunks adding up over the limit") << chunked + "6\r\nhello \r\n6\r\nworld!\r\n"
                                                     << false << qint64(10) << int(ZELNetworkReply::BodyTooLarge);
    // The <= bound sends one more 102 answer than maximumInterimAnswers allows.
    QByteArray interims;
    for (int i = 0; i <= ZELNetworkReply::maximumInterimAnswers; ++i)
        interims += "HTTP/1.1 102 Processing\r\n\r\n";
    QTest::newRow("interim answers without end")
        << interims << true << normal << int(ZELNetworkReply::TooManyInterimAnswers);
    QByteArray headers = "HTTP/1.1 200 OK\r\n";
    // The <= bound again gives one header more than maximumHeaderCount.
    for (int i = 0; i <= ZELNetworkReply::maximumHeaderCount; ++i)
        headers += "X-" + QByteArray::number(i) + ": v\r\n";
    QTest::newRow("too many headers") << headers << false << normal << int(ZELNetworkReply::MalformedHeader);
}

// Feeds one unusable answer at once and checks that the reply fails with the row's failure and a
// ProtocolFailure error, and that it fails only once.
void tst_ZELHTTP::unusableAnswer()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, askUpgrade);
    QFETCH(qint64, bodyLimit);
    QFETCH(int, failure);

    ZELHTTP http(*m_client, nullptr);
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost/zel/ping")));
    if (askUpgrade)
        request.setRawHeader("Upgrade", "ZEL/1.0");
    ZELNetworkReply *reply = http.get(request);
    // Set right after get(), before any answer byte can arrive.
    reply->setMaximumBodySize(bodyLimit);
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    serverRead("\n\n");
    // Fails as soon as the fault is read: no idle limit or closed connection is needed.
    feed(bytes, 0);
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy.count(), 1, 30000);
    QCOMPARE(reply->state(), ZELNetworkReply::Error);
    QCOMPARE(int(reply->failure()), failure);
    QCOMPARE(reply->error(), QNetworkReply::ProtocolFailure);
    QVERIFY(!reply->errorString().isEmpty());
    // A failed reply gives no body, even when part of one arrived.
    QCOMPARE(reply->readAll(), QByteArray());
    feed("x", 0);
    QCOMPARE(finishedSpy.count(), 1);
}

// Each row puts a line break, another control byte or a colon where it would change the request's
// structure on the wire.
void tst_ZELHTTP::refusedRequestWritesNothing_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("line feed in a value") << QByteArray("Authorization") << QByteArray("Bearer t\nGET /zel/stop_vm");
    QTest::newRow("carriage return in a value") << QByteArray("Authorization") << QByteArray("Bearer t\r");
    QTest::newRow("NUL in a value") << QByteArray("X-A") << QByteArray("a\0b", 3);
    QTest::newRow("escape in a value") << QByteArray("X-A") << QByteArray("a\x1b[2J");
    QTest::newRow("line feed in a name") << QByteArray("X-A\nGET /x") << QByteArray("v");
    QTest::newRow("colon in a name") << QByteArray("X-A: b") << QByteArray("v");
    QTest::newRow("line feed in the Host") << QByteArray("Host") << QByteArray("a\nGET /x");
}

// Such a header makes the reply fail as RefusedRequest without writing anything.
void tst_ZELHTTP::refusedRequestWritesNothing()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    ZELHTTP http(*m_client, nullptr);
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost/zel/ping")));
    request.setRawHeader(name, value);
    ZELNetworkReply *reply = http.get(request);
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    // finished() comes after get() has returned, so a spy attached afterwards still sees it.
    QVERIFY(finishedSpy.wait(30000));
    QCOMPARE(reply->failure(), ZELNetworkReply::RefusedRequest);
    QCOMPARE(reply->error(), QNetworkReply::ProtocolFailure);
    // A request that follows on the same socket is the first thing the peer sees.
    http.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/zel/list_of_vm"))));
    QCOMPARE(serverRead("\n\n"),
             "GET /zel/list_of_vm HTTP/1.1\nHost: 127.0.0.1:" + QByteArray::number(m_server->serverPort()) + "\n\n");
}

// After an upgrade, the client socket buffers at most 64 KiB of unread tunnel data.
void tst_ZELHTTP::tunnelReadBufferBounded()
{
    ZELHTTP http(*m_client, nullptr);
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost/zel/connect_to_vm?id=1")));
    request.setRawHeader("Upgrade", "ZEL/1.0");
    ZELNetworkReply *reply = http.get(request);
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    serverRead("\n\n");
    feed("HTTP/1.1 101 Switching Protocols\r\n\r\n", 0);
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy.count(), 1, 30000);
    // Nobody reads the tunnel yet: what the peer sends piles up in the kernel, not in this process.
    const QByteArray flood(64 * 1024 * 1024, 't');
    m_peer->write(flood);
    QTRY_VERIFY_WITH_TIMEOUT(m_client->bytesAvailable() >= 64 * 1024, 30000);
    QVERIFY2(m_client->bytesAvailable() <= 64 * 1024, qPrintable(QString::number(m_client->bytesAvailable())));
    // With at most 64 KiB taken in by the client, more than half the flood must still wait in the
    // peer's own write buffer.
    QVERIFY(m_peer->bytesToWrite() > 32 * 1024 * 1024);
    // Once read, the bytes flow again.
    qint64 received = 0;
    // Drains the tunnel. Each readAll frees the buffer for more, so all 64 MiB arrive with none
    // lost.
    while (received < flood.size()) {
        received += m_client->readAll().size();
        if (received < flood.size())
            QVERIFY(QTest::qWaitFor([&] { return m_client->bytesAvailable() > 0; }, 30000));
    }
    QCOMPARE(received, qint64(flood.size()));
}

void tst_ZELHTTP::loggable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QByteArray("I am alive!") << 100 << QStringLiteral("I am alive!");
    QTest::newRow("forged log line") << QByteArray("x\r\nCRIT   [forged:1] y") << 100
                                     << QStringLiteral("x\\r\\nCRIT   [forged:1] y");
    // The explicit size 6 covers a, ESC, DEL, tab, b and a backslash.
    QTest::newRow("other controls") << QByteArray("a\x1b\x7f\tb\\", 6) << 100 << QStringLiteral("a\\x1b\\x7f\\tb\\\\");
    QTest::newRow("unicode line separator") << QByteArray("a\xe2\x80\xa8"
                                                          "b")
                                            << 100 << QStringLiteral("a\\u2028b");
    QTest::newRow("cut") << QByteArray(10000, 'a') << 4 << QStringLiteral("aaaa [9996 more bytes not shown]");
}

void tst_ZELHTTP::loggable()
{
    QFETCH(QByteArray, text);
    QFETCH(int, limit);
    QFETCH(QString, shown);
    QCOMPARE(ZELNetworkReply::loggable(text, limit), shown);
}

// Without Content-Length, the body runs until the peer closes the connection. Both pieces are kept
// and join into one body.
void tst_ZELHTTP::bodyWithoutContentLengthEndsWithConnection()
{
    ZELHTTP http(*m_client, nullptr);
    ZELNetworkReply *reply = http.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/zel/ping"))));
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    serverRead("\n\n");
    feed("HTTP/1.1 200 OK\r\nX-Test:  a b \r\n\r\nI am ", 0);
    feed("alive!", 0);
    QCOMPARE(finishedSpy.count(), 0);
    m_peer->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy.count(), 1, 30000);
    QCOMPARE(reply->readAll(), QByteArray("I am alive!"));
    // Blanks around a header value are trimmed: "  a b " becomes "a b".
    QCOMPARE(reply->rawHeader("X-Test"), QByteArray("a b"));
}

// A chunked body cut mid-chunk by a close fails with MalformedChunk, and the partial "hel" is
// dropped.
void tst_ZELHTTP::chunkedBodyCutByClose()
{
    ZELHTTP http(*m_client, nullptr);
    ZELNetworkReply *reply = http.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/zel/list_of_vm"))));
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    serverRead("\n\n");
    feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 0);
    QCOMPARE(finishedSpy.count(), 0);
    QCOMPARE(reply->state(), ZELNetworkReply::Body);
    // Unlike a body without length, a chunked one is complete only with its last chunk.
    m_peer->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy.count(), 1, 30000);
    QCOMPARE(reply->state(), ZELNetworkReply::Error);
    QCOMPARE(reply->failure(), ZELNetworkReply::MalformedChunk);
    QCOMPARE(reply->errorString(), QStringLiteral("connection closed before the last chunk"));
    QCOMPARE(reply->readAll(), QByteArray());
}

// After an answer has finished, stray bytes are read off the socket and thrown away with a
// critical log, without a second finished().
void tst_ZELHTTP::idleReplyDropsLaterData()
{
    ZELHTTP http(*m_client, nullptr);
    ZELNetworkReply *reply = http.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/zel/ping"))));
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    serverRead("\n\n");
    feed("HTTP/1.1 204 No Content\r\n\r\n", 0);
    QTRY_COMPARE(finishedSpy.count(), 1);
    QTest::ignoreMessage(QtCriticalMsg, "Received data stray from socket when not expecting any!");
    feed("stray", 0);
    QCOMPARE(m_client->bytesAvailable(), qint64(0));
    QCOMPARE(finishedSpy.count(), 1);

    // abort() and close() only stop the parser; the socket stays connected.
    reply->abort();
    reply->close();
    QCOMPARE(reply->state(), ZELNetworkReply::Idle);
    QCOMPARE(m_client->state(), QAbstractSocket::ConnectedState);
}

// Body bytes become readable as they arrive, before finished(). The reply is a sequential device
// that yields its body once, in any split of reads.
void tst_ZELHTTP::readAllAfterSplitBody()
{
    ZELHTTP http(*m_client, nullptr);
    ZELNetworkReply *reply = http.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/zel/list_of_vm"))));
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    serverRead("\n\n");
    feed("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello", 0);
    QCOMPARE(finishedSpy.count(), 0);
    QCOMPARE(reply->state(), ZELNetworkReply::Body);
    // Only "hello" has arrived out of the 11 announced bytes.
    QCOMPARE(reply->bytesAvailable(), qint64(5));
    feed(" world", 0);
    QTRY_COMPARE(finishedSpy.count(), 1);
    QVERIFY(reply->isSequential());
    char first[4];
    QCOMPARE(reply->read(first, 4), qint64(4));
    QCOMPARE(QByteArray(first, 4), QByteArray("hell"));
    QCOMPARE(reply->readAll(), QByteArray("o world"));
    QCOMPARE(reply->bytesAvailable(), qint64(0));
}

// ZELHTTP's own finished signal carries the reply that ended.
void tst_ZELHTTP::finishedIsRepeatedByMaker()
{
    // Registers QNetworkReply* so the spy can record the signal's argument.
    qRegisterMetaType<QNetworkReply *>();
    ZELHTTP http(*m_client, nullptr);
    QSignalSpy makerSpy(&http, &ZELHTTP::finished);
    ZELNetworkReply *reply = http.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/zel/ping"))));
    serverRead("\n\n");
    feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0);
    QTRY_COMPARE(makerSpy.count(), 1);
    QCOMPARE(makerSpy.at(0).at(0).value<QNetworkReply *>(), static_cast<QNetworkReply *>(reply));
}

// Constructs a ZELHTTPServer and checks that it takes the parent it was given.
void tst_ZELHTTP::serverTypeExists()
{
    ZELHTTPServer server(this);
    QCOMPARE(server.parent(), this);
}

// Runs the case under a QCoreApplication; the moc include is needed for the Q_OBJECT class
// declared in this file.
QTEST_GUILESS_MAIN(tst_ZELHTTP)
#include "tst_zelhttp.moc"
