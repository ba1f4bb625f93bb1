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

class tst_ZELHTTP : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void requestBytes_data();
    void requestBytes();
    void response_data();
    void response();
    void upgradeLeavesBytesInSocket();
    void unusableAnswer_data();
    void unusableAnswer();
    void refusedRequestWritesNothing_data();
    void refusedRequestWritesNothing();
    void tunnelReadBufferBounded();
    void loggable_data();
    void loggable();
    void bodyWithoutContentLengthEndsWithConnection();
    void idleReplyDropsLaterData();
    void readAllAfterSplitBody();
    void finishedIsRepeatedByMaker();
    void serverTypeExists();

private:
    // Writes `bytes` to the client in pieces of `chunk` bytes (0: all at once), each received before the next.
    void feed(const QByteArray &bytes, int chunk);
    QByteArray serverRead(const QByteArray &until);

    std::unique_ptr<QTcpServer> m_server;
    std::unique_ptr<QTcpSocket> m_client;
    QTcpSocket *m_peer = nullptr;
    int m_clientReads = 0;
};

void tst_ZELHTTP::init()
{
    m_server = std::make_unique<QTcpServer>();
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    m_client = std::make_unique<QTcpSocket>();
    m_client->connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    QVERIFY(m_client->waitForConnected(30000));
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

void tst_ZELHTTP::feed(const QByteArray &bytes, int chunk)
{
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

void tst_ZELHTTP::requestBytes_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("get ping") << int(QNetworkAccessManager::GetOperation) << "https://localhost:8443/zel/ping"
                              << QByteArray("GET /zel/ping HTTP/1.1\nX-One: 1\nUser-Agent: test agent\n\n");
    QTest::newRow("get with query") << int(QNetworkAccessManager::GetOperation)
                                    << "https://localhost/zel/stop_vm?id=10002&kb=empty/empty"
                                    << QByteArray("GET /zel/stop_vm?id=10002&kb=empty/empty HTTP/1.1\nX-One: "
                                                  "1\nUser-Agent: test agent\n\n");
    QTest::newRow("put") << int(QNetworkAccessManager::PutOperation) << "http://localhost/shares//home/a"
                         << QByteArray("PUT /shares//home/a HTTP/1.1\nX-One: 1\nUser-Agent: test agent\n\n");
    QTest::newRow("post") << int(QNetworkAccessManager::PostOperation) << "http://localhost/usbip"
                          << QByteArray("POST /usbip HTTP/1.1\nX-One: 1\nUser-Agent: test agent\n\n");
    QTest::newRow("head") << int(QNetworkAccessManager::HeadOperation) << "http://h/x"
                          << QByteArray("HEAD /x HTTP/1.1\nX-One: 1\nUser-Agent: test agent\n\n");
    QTest::newRow("blank in path") << int(QNetworkAccessManager::GetOperation) << "http://h/a b?x=c d"
                                   << QByteArray("GET /a%20b?x=c%20d HTTP/1.1\nX-One: 1\nUser-Agent: test agent\n\n");
    QTest::newRow("line end in path") << int(QNetworkAccessManager::PutOperation) << "http://h/shares/a%0D%0Ab%09c"
                                      << QByteArray(
                                             "PUT /shares/a%0D%0Ab%09c HTTP/1.1\nX-One: 1\nUser-Agent: test agent\n\n");
}

void tst_ZELHTTP::requestBytes()
{
    QFETCH(int, operation);
    QFETCH(QString, url);
    QFETCH(QByteArray, expected);

    ZELHTTP http(*m_client, nullptr);
    http.setUserAgent(QStringLiteral("never sent"));
    QCOMPARE(http.getUserAgent(), QStringLiteral("never sent"));
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("X-One", "1");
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
    QCOMPARE(reply->parent(), &http);
    QCOMPARE(reply->state(), ZELNetworkReply::AwaitingStatus);
    QCOMPARE(serverRead("\n\n"), expected);
}

void tst_ZELHTTP::response_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("status"); // -1: no status attribute
    QTest::addColumn<int>("processing");
    QTest::addColumn<int>("finished");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("body");

    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
    for (int chunk : {0, 1, 7}) {
        const QByteArray tag = "chunk " + QByteArray::number(chunk);
        QTest::newRow("200 with body, " + tag)
            << ok << chunk << 200 << 0 << 1 << int(ZELNetworkReply::Idle) << QByteArray("hello world");
        QTest::newRow("102 twice then 200, " + tag)
            << "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + ok << chunk << 200 << 2 << 1
            << int(ZELNetworkReply::Idle) << QByteArray("hello world");
        QTest::newRow("102 then 101, " + tag)
            << QByteArray("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n") << chunk << 101
            << 1 << 1 << int(ZELNetworkReply::Switched) << QByteArray();
        QTest::newRow("HTTP/1.0, " + tag) << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n") << chunk << -1
                                          << 0 << 1 << int(ZELNetworkReply::Error) << QByteArray();
    }
    QTest::newRow("empty body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << 0 << 200 << 0 << 1
                                << int(ZELNetworkReply::Idle) << QByteArray();
    QTest::newRow("204") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 0 << 204 << 0 << 1
                         << int(ZELNetworkReply::Idle) << QByteArray();
    QTest::newRow("304") << QByteArray("HTTP/1.1 304 Not Modified\r\n\r\n") << 0 << 304 << 0 << 1
                         << int(ZELNetworkReply::Idle) << QByteArray();
    QTest::newRow("bytes beyond length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA") << 0
                                         << 200 << 0 << 1 << int(ZELNetworkReply::Idle) << QByteArray("ok");
    QTest::newRow("status line too short") << QByteArray("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n") << 0 << -1 << 0
                                           << 1 << int(ZELNetworkReply::Error) << QByteArray();
    QTest::newRow("garbage") << QByteArray("\x16\x03\x01 garbage\n\n") << 0 << -1 << 0 << 1
                             << int(ZELNetworkReply::Error) << QByteArray();
    QTest::newRow("header without colon") << QByteArray("HTTP/1.1 200 OK\r\nBroken header\r\n\r\n") << 0 << 200 << 0
                                          << 1 << int(ZELNetworkReply::Error) << QByteArray();
    QTest::newRow("header with empty name") << QByteArray("HTTP/1.1 200 OK\r\n: x\r\n\r\n") << 1 << 200 << 0 << 1
                                            << int(ZELNetworkReply::Error) << QByteArray();
    QTest::newRow("endless status line") << QByteArray(200000, 'H') << 0 << -1 << 0 << 1 << int(ZELNetworkReply::Error)
                                         << QByteArray();
    QTest::newRow("endless header line") << "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(200000, 'a') << 0 << 200 << 0 << 1
                                         << int(ZELNetworkReply::Error) << QByteArray();
    QByteArray manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 20000; ++i)
        manyHeaders += "X-H" + QByteArray::number(i) + ": " + QByteArray(100, 'v') + "\r\n";
    QTest::newRow("endless headers") << manyHeaders << 0 << 200 << 0 << 1 << int(ZELNetworkReply::Error)
                                     << QByteArray();
    QTest::newRow("lone status line, nothing after it")
        << QByteArray("HTTP/1.0 200 OK\r\n") << 0 << -1 << 0 << 1 << int(ZELNetworkReply::Error) << QByteArray();
}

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
    connect(reply, &QNetworkReply::finished, this, [&] { processingAtFinish = processingSpy.count(); });
    serverRead("\n\n");

    feed(bytes, chunk);
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy.count(), finished, 30000);
    QCOMPARE(processingSpy.count(), processing);
    QCOMPARE(processingAtFinish, processing); // every 102 is reported before the end
    QCOMPARE(int(reply->state()), state);
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    QCOMPARE(code.isValid() ? code.toInt() : -1, status);
    if (state == ZELNetworkReply::Idle) {
        QVERIFY(reply->isOpen());
        QCOMPARE(reply->readAll(), body);
        QCOMPARE(reply->readAll(), QByteArray());
    }
    if (state == ZELNetworkReply::Error)
        QVERIFY(!reply->isOpen());
    // A later byte never produces a second finished().
    feed("x", 0);
    QCOMPARE(finishedSpy.count(), finished);
}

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
    QCOMPARE(reply->rawHeader("X-ZEL-Slave-Key"), QByteArray("abc"));
    QCOMPARE(m_client->readAll(), QByteArray("TUNNEL"));

    // The reply no longer listens: later tunnel bytes stay for the new owner too.
    feed("MORE", 0);
    QCOMPARE(m_client->readAll(), QByteArray("MORE"));
    QCOMPARE(finishedSpy.count(), 1);
}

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
    QTest::newRow("body without length over the limit") << QByteArray("HTTP/1.1 200 OK\r\n\r\n01234567890") << false
                                                        << qint64(10) << int(ZELNetworkReply::BodyTooLarge);
    QByteArray interims;
    for (int i = 0; i <= ZELNetworkReply::maximumInterimAnswers; ++i)
        interims += "HTTP/1.1 102 Processing\r\n\r\n";
    QTest::newRow("interim answers without end")
        << interims << true << normal << int(ZELNetworkReply::TooManyInterimAnswers);
    QByteArray headers = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i <= ZELNetworkReply::maximumHeaderCount; ++i)
        headers += "X-" + QByteArray::number(i) + ": v\r\n";
    QTest::newRow("too many headers") << headers << false << normal << int(ZELNetworkReply::MalformedHeader);
}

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
    QCOMPARE(reply->readAll(), QByteArray());
    feed("x", 0);
    QCOMPARE(finishedSpy.count(), 1);
}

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
}

void tst_ZELHTTP::refusedRequestWritesNothing()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    ZELHTTP http(*m_client, nullptr);
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost/zel/ping")));
    request.setRawHeader(name, value);
    ZELNetworkReply *reply = http.get(request);
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    QVERIFY(finishedSpy.wait(30000));
    QCOMPARE(reply->failure(), ZELNetworkReply::RefusedRequest);
    QCOMPARE(reply->error(), QNetworkReply::ProtocolFailure);
    // A request that follows on the same socket is the first thing the peer sees.
    http.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/zel/list_of_vm"))));
    QCOMPARE(serverRead("\n\n"), QByteArray("GET /zel/list_of_vm HTTP/1.1\n\n"));
}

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
    QTRY_VERIFY_WITH_TIMEOUT(m_client->bytesAvailable() >= 1024 * 1024, 30000);
    QVERIFY2(m_client->bytesAvailable() <= 1024 * 1024, qPrintable(QString::number(m_client->bytesAvailable())));
    QVERIFY(m_peer->bytesToWrite() > 32 * 1024 * 1024);
    // Once read, the bytes flow again.
    qint64 received = 0;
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
    QCOMPARE(reply->rawHeader("X-Test"), QByteArray("a b"));
}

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

void tst_ZELHTTP::readAllAfterSplitBody()
{
    ZELHTTP http(*m_client, nullptr);
    ZELNetworkReply *reply = http.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/zel/list_of_vm"))));
    QSignalSpy finishedSpy(reply, &QNetworkReply::finished);
    serverRead("\n\n");
    feed("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello", 0);
    QCOMPARE(finishedSpy.count(), 0);
    QCOMPARE(reply->state(), ZELNetworkReply::Body);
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

void tst_ZELHTTP::finishedIsRepeatedByMaker()
{
    qRegisterMetaType<QNetworkReply *>();
    ZELHTTP http(*m_client, nullptr);
    QSignalSpy makerSpy(&http, &ZELHTTP::finished);
    ZELNetworkReply *reply = http.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/zel/ping"))));
    serverRead("\n\n");
    feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0);
    QTRY_COMPARE(makerSpy.count(), 1);
    QCOMPARE(makerSpy.at(0).at(0).value<QNetworkReply *>(), static_cast<QNetworkReply *>(reply));
}

void tst_ZELHTTP::serverTypeExists()
{
    ZELHTTPServer server(this);
    QCOMPARE(server.parent(), this);
}

QTEST_GUILESS_MAIN(tst_ZELHTTP)
#include "tst_zelhttp.moc"
