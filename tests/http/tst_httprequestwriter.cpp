// The bytes of a request as they go on the wire, and the requests that are refused instead.
#include "http/httprequestwriter.h"

#include "temphome.h"

#include <QBuffer>
#include <QNetworkRequest>
#include <QTest>
#include <QUrl>

class tst_HttpRequestWriter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void requestBytes_data();
    void requestBytes();
    void refusal_data();
    void refusal();
    void hostOfAPlainDevice();

private:
    TempHome m_home;
};

void tst_HttpRequestWriter::initTestCase()
{
    QVERIFY(m_home.isValid());
}

void tst_HttpRequestWriter::requestBytes_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArrayList>("headers"); // name, value, name, value ...
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("expected");

    const QByteArrayList two{"X-One", "1", "User-Agent", "agent"};
    QTest::newRow("get, no host") << int(QNetworkAccessManager::GetOperation) << "https://localhost:8443/zel/ping"
                                  << two << QByteArray()
                                  << QByteArray("GET /zel/ping HTTP/1.1\nX-One: 1\nUser-Agent: agent\n\n");
    QTest::newRow("get with query and host")
        << int(QNetworkAccessManager::GetOperation) << "https://broker/zel/stop_vm?id=10002&kb=empty/empty" << two
        << QByteArray("broker:8443")
        << QByteArray("GET /zel/stop_vm?id=10002&kb=empty/empty HTTP/1.1\nHost: broker:8443\nX-One: 1\n"
                      "User-Agent: agent\n\n");
    QTest::newRow("head") << int(QNetworkAccessManager::HeadOperation) << "http://h/x" << QByteArrayList()
                          << QByteArray("h") << QByteArray("HEAD /x HTTP/1.1\nHost: h\n\n");
    QTest::newRow("put") << int(QNetworkAccessManager::PutOperation) << "http://h/shares//home/a" << QByteArrayList()
                         << QByteArray() << QByteArray("PUT /shares//home/a HTTP/1.1\n\n");
    QTest::newRow("post") << int(QNetworkAccessManager::PostOperation) << "http://h/usbip" << QByteArrayList()
                          << QByteArray() << QByteArray("POST /usbip HTTP/1.1\n\n");
    QTest::newRow("delete") << int(QNetworkAccessManager::DeleteOperation) << "http://h/x" << QByteArrayList()
                            << QByteArray() << QByteArray("DELETE /x HTTP/1.1\n\n");
    QTest::newRow("blanks and line ends in the target")
        << int(QNetworkAccessManager::PutOperation) << "http://h/shares/a%0D%0Ab c?x=c d" << QByteArrayList()
        << QByteArray() << QByteArray("PUT /shares/a%0D%0Ab%20c?x=c%20d HTTP/1.1\n\n");
    // The request's own Host gives way to the one given, which comes first and once.
    QTest::newRow("Host replaced") << int(QNetworkAccessManager::GetOperation) << "https://other/zel/ping"
                                   << QByteArrayList{"X-One", "1", "host", "old"} << QByteArray("[::1]:8443")
                                   << QByteArray("GET /zel/ping HTTP/1.1\nHost: [::1]:8443\nX-One: 1\n\n");
}

void tst_HttpRequestWriter::requestBytes()
{
    QFETCH(int, operation);
    QFETCH(QString, url);
    QFETCH(QByteArrayList, headers);
    QFETCH(QByteArray, host);
    QNetworkRequest request{QUrl(url)};
    for (int i = 0; i + 1 < headers.size(); i += 2)
        request.setRawHeader(headers.at(i), headers.at(i + 1));
    QVERIFY(HttpRequestWriter::refusalReason(request, host).isEmpty());
    QTEST(HttpRequestWriter::requestBytes(request, QNetworkAccessManager::Operation(operation), host), "expected");
}

void tst_HttpRequestWriter::refusal_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QString>("reason");
    QTest::newRow("line feed in a value")
        << QByteArray("Authorization") << QByteArray("Bearer t\nGET /zel/stop_vm") << QByteArray("h")
        << "the value of the header Authorization holds a control character";
    QTest::newRow("NUL in a value") << QByteArray("X-A") << QByteArray("a\0b", 3) << QByteArray("h")
                                    << "the value of the header X-A holds a control character";
    QTest::newRow("line feed in a name") << QByteArray("X-A\nGET /x") << QByteArray("v") << QByteArray("h")
                                         << "the header name X-A\\nGET /x is not a valid token";
    QTest::newRow("colon in a name") << QByteArray("X-A: b") << QByteArray("v") << QByteArray("h")
                                     << "the header name X-A: b is not a valid token";
    QTest::newRow("line feed in the host")
        << QByteArray("X-A") << QByteArray("v") << QByteArray("a\nGET /x") << "the host name a\\nGET /x cannot be sent";
    QTest::newRow("blank in the host") << QByteArray("X-A") << QByteArray("v") << QByteArray("a b")
                                       << "the host name a b cannot be sent";
}

void tst_HttpRequestWriter::refusal()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, host);
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost/zel/ping")));
    request.setRawHeader(name, value);
    QTEST(HttpRequestWriter::refusalReason(request, host), "reason");
}

void tst_HttpRequestWriter::hostOfAPlainDevice()
{
    // A device that is no socket has no name to send; the request's own Host still goes out.
    QBuffer device;
    QNetworkRequest request(QUrl(QStringLiteral("http://elsewhere/x")));
    QCOMPARE(HttpRequestWriter::hostFor(request, device), QByteArray());
    request.setRawHeader("Host", "slave");
    QCOMPARE(HttpRequestWriter::hostFor(request, device), QByteArray("slave"));
}

QTEST_GUILESS_MAIN(tst_HttpRequestWriter)
#include "tst_httprequestwriter.moc"
