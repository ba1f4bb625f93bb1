// The shared TLS test broker, driven through the HTTP layer over a real TLS connection.
#include "broker/zelhttp.h"
#include "broker/zelnetworkreply.h"
#include "testbroker.h"

#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

// Checks the shared test broker end to end: its HTTP answers and request records, its two kinds of
// protocol upgrade, and its wrong-host certificate, all over real TLS sockets served from this
// thread.
class tst_TestBroker : public QObject
{
    Q_OBJECT

private slots:
    void answersAndRecords_data();
    void answersAndRecords();
    void upgradePipesToTarget();
    void upgradeHandsSocketToTest();
    void wrongHostCertificate();

private:
    // Returns a socket owned by parent, already encrypted unless the handshake failed or timed
    // out; callers check isEncrypted themselves.
    QSslSocket *connectTo(TestBroker &broker, QObject *parent, const QString &host = QStringLiteral("localhost"));
};

QSslSocket *tst_TestBroker::connectTo(TestBroker &broker, QObject *parent, const QString &host)
{
    auto *socket = new QSslSocket(parent);
    // QueryPeer asks the broker for its certificate without requiring it to verify, so
    // peerCertificate can be compared later.
    socket->setPeerVerifyMode(QSslSocket::QueryPeer);
    // Ignoring the errors inside the sslErrors handler lets the handshake go on despite the
    // broker's certificate; without it the connection would be dropped.
    connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
            [socket](const QList<QSslError> &) { socket->ignoreSslErrors(); });
    // The spy exists before the connection starts, so the encrypted signal cannot be missed.
    QSignalSpy encrypted(socket, &QSslSocket::encrypted);
    socket->connectToHostEncrypted(host, broker.port());
    // The broker runs in this thread: wait in the event loop, never in a blocking call.
    if (!encrypted.wait(30000))
        qWarning() << "no TLS connection:" << socket->errorString();
    // Handed back even after a failed handshake; the warning above is the only sign of that.
    return socket;
}

// chunk goes to splitInto and interim to withInterim; the rows cover 0 for both, one byte at a
// time with two interim answers, and pieces of 3 with one.
void tst_TestBroker::answersAndRecords_data()
{
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("interim");
    QTest::newRow("whole") << 0 << 0;
    QTest::newRow("byte by byte with interim answers") << 1 << 2;
    QTest::newRow("pieces of 3") << 3 << 1;
}

void tst_TestBroker::answersAndRecords()
{
    QFETCH(int, chunk);
    QFETCH(int, interim);
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    // The certificate digest must be exactly 40 characters long.
    QCOMPARE(broker.certificateDigest().size(), 40);
    broker.setAnswer(QStringLiteral("/zel/ping"),
                     TestBroker::Answer::ok("I am alive!").withInterim(interim).splitInto(chunk));

    QObject owner;
    QSslSocket *socket = connectTo(broker, &owner);
    QVERIFY(socket->isEncrypted());
    // The socket really talked to the broker's own certificate, not some other TLS endpoint.
    QCOMPARE(socket->peerCertificate(), broker.certificate());
    ZELHTTP http(*socket, nullptr);
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost/zel/ping?x=1")));
    request.setRawHeader("User-Agent", "t");
    ZELNetworkReply *reply = http.get(request);
    // The spies are made after get() but still see every signal, because nothing is answered until
    // the event loop runs inside wait().
    QSignalSpy processing(reply, &ZELNetworkReply::processing);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    // Each interim answer shows as exactly one processing signal, so the count equals the row's
    // interim value.
    QCOMPARE(processing.count(), interim);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(reply->readAll(), QByteArray("I am alive!"));

    const QByteArray host = "localhost:" + QByteArray::number(broker.port());
    // The broker records each request as its lines joined with "\n" and closed by an empty line;
    // ZELHTTP added a Host header with the broker's port ahead of the User-Agent set here.
    QCOMPARE(broker.requests(), QList<QByteArray>{"GET /zel/ping?x=1 HTTP/1.1\nHost: " + host + "\nUser-Agent: t\n\n"});
    // requestPath drops the query: "/zel/ping?x=1" gives "/zel/ping".
    QCOMPARE(TestBroker::requestPath(broker.lastRequest()), QStringLiteral("/zel/ping"));
    // Headers come back as name/value pairs in the order they were sent.
    QCOMPARE(TestBroker::requestHeaders(broker.lastRequest()),
             (TestBroker::Headers{qMakePair(QByteArray("Host"), host),
                                  qMakePair(QByteArray("User-Agent"), QByteArray("t"))}));

    // The connection stays open for a second request; unknown paths get 404.
    ZELNetworkReply *second = http.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/nothing"))));
    QSignalSpy secondFinished(second, &QNetworkReply::finished);
    // The first reply is released while the second is in flight; the deletion happens during the
    // wait below.
    reply->deleteLater();
    QVERIFY(secondFinished.wait(30000));
    QCOMPARE(second->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    QCOMPARE(broker.requests().size(), 2);
    // Both requests went over the one TLS connection opened by connectTo.
    QCOMPARE(broker.connectionCount(), 1);
}

void tst_TestBroker::upgradePipesToTarget()
{
    // Port 0 lets the system pick a free port; serverPort() passes it to the upgrade answer.
    QTcpServer target;
    QVERIFY(target.listen(QHostAddress::LocalHost, 0));
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    TestBroker::Answer upgrade = TestBroker::Answer::upgradeTo(
        {qMakePair(QByteArray("X-ZEL-Slave-Key"), QByteArray("k"))}, QStringLiteral("127.0.0.1"), target.serverPort());
    // One interim answer comes before the protocol switch, so the reply must get past it to reach
    // the upgrade.
    broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), upgrade.withInterim(1));

    QObject owner;
    QSslSocket *socket = connectTo(broker, &owner);
    ZELHTTP http(*socket, nullptr);
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost/zel/connect_to_vm")));
    request.setRawHeader("Upgrade", "ZEL/1.0"); // as the connect request does
    ZELNetworkReply *reply = http.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    // Switched means the reply ended on the protocol switch, which leaves the socket as a raw
    // tunnel.
    QCOMPARE(reply->state(), ZELNetworkReply::Switched);
    QCOMPARE(reply->rawHeader("X-ZEL-Slave-Key"), QByteArray("k"));

    // After the switch the broker itself connects to the target; QTRY keeps the event loop running
    // so that connection can complete.
    QTRY_VERIFY_WITH_TIMEOUT(target.hasPendingConnections(), 30000);
    QTcpSocket *machine = target.nextPendingConnection();
    socket->write("to machine");
    // 10 is the length of "to machine", so the whole write has crossed the tunnel.
    QTRY_COMPARE_WITH_TIMEOUT(machine->bytesAvailable(), qint64(10), 30000);
    QCOMPARE(machine->readAll(), QByteArray("to machine"));
    machine->write("to client");
    // 9 is the length of "to client", the same check in the other direction.
    QTRY_COMPARE_WITH_TIMEOUT(socket->bytesAvailable(), qint64(9), 30000);
    QCOMPARE(socket->readAll(), QByteArray("to client"));

    // The machine side ending ends the tunnel.
    machine->disconnectFromHost();
    // Closing the target side must close the client socket too.
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 30000);
}

void tst_TestBroker::upgradeHandsSocketToTest()
{
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    // Without a target address the broker keeps the upgraded socket and reports it through
    // tunnelOpened, and afterUpgrade bytes are written to the client right after the switch.
    TestBroker::Answer upgrade = TestBroker::Answer::upgradeTo({});
    upgrade.afterUpgrade = "FIRST";
    broker.setAnswer(QStringLiteral("/zel/connect_to_vm"), upgrade);
    QSslSocket *tunnel = nullptr;
    // The lambda captures tunnel by reference; the connection ends with the broker at the end of
    // this function.
    connect(&broker, &TestBroker::tunnelOpened, this, [&](QSslSocket *s) { tunnel = s; });

    QObject owner;
    QSslSocket *socket = connectTo(broker, &owner);
    ZELHTTP http(*socket, nullptr);
    ZELNetworkReply *reply = http.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/zel/connect_to_vm"))));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    QVERIFY(tunnel);
    // 5 is the length of "FIRST", the bytes sent right after the switch.
    QTRY_COMPARE_WITH_TIMEOUT(socket->bytesAvailable(), qint64(5), 30000);
    QCOMPARE(socket->readAll(), QByteArray("FIRST"));
    socket->write("raw");
    // 3 is the length of "raw": client bytes arrive unchanged on the broker's side of the tunnel.
    QTRY_COMPARE_WITH_TIMEOUT(tunnel->bytesAvailable(), qint64(3), 30000);
    QCOMPARE(tunnel->readAll(), QByteArray("raw"));
}

void tst_TestBroker::wrongHostCertificate()
{
    TestBroker broker;
    // WrongHost serves a certificate whose host does not match "localhost".
    QVERIFY2(broker.listen(TestBroker::CertificateKind::WrongHost), qPrintable(broker.errorString()));
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::QueryPeer);
    QList<QSslError> errors;
    // The errors are only recorded, never ignored, so the handshake is left to fail.
    connect(&socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            [&](const QList<QSslError> &e) { errors = e; });
    socket.connectToHostEncrypted(QStringLiteral("localhost"), broker.port());
    // QTRY runs the event loop until the handshake has reported its errors.
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 30000);
    bool mismatch = false;
    // Other errors may be in the list as well; the test only needs HostNameMismatch to be among
    // them.
    for (const QSslError &e : qAsConst(errors))
        mismatch = mismatch || e.error() == QSslError::HostNameMismatch;
    QVERIFY(mismatch);
}

QTEST_GUILESS_MAIN(tst_TestBroker)
#include "tst_testbroker.moc"
