// The way to the broker chosen from the proxy parameter and the environment, and the no_proxy
// list read as curl reads it.
#include "broker/brokerproxy.h"
#include "broker/zelbrokerconnection.h"
#include "parameters/zelconnectionparameters.h"

#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// A proxy's listening side on loopback that records what the client sends and answers only what
// the test tells it to: the wire as the proxy sees it.
class ProxyEnd : public QObject
{
public:
    ProxyEnd()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_peer = m_server.nextPendingConnection();
            connect(m_peer, &QIODevice::readyRead, this, [this] { m_received += m_peer->readAll(); });
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    QByteArray received() const { return m_received; }
    void answer(const QByteArray &bytes) { m_peer->write(bytes); }
    void forget(int count) { m_received.remove(0, count); }

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_peer;
    QByteArray m_received;
};

} // namespace

class tst_BrokerProxy : public QObject
{
    Q_OBJECT

private slots:
    void bypasses_data();
    void bypasses();
    void choose_data();
    void choose();
    void maskedUrl_data();
    void maskedUrl();
    void parseConnectReply_data();
    void parseConnectReply();
    void connectRequestRefusesOddHosts();
    void httpTunnelOnTheWire();
    void httpTunnelRefused();
    void socksRequestOnTheWire_data();
    void socksRequestOnTheWire();
    void deadlineCoversTheProxy_data();
    void deadlineCoversTheProxy();
    void livenessOnTheSocket_data();
    void livenessOnTheSocket();

private:
    std::unique_ptr<ZELBrokerConnection> connection(ZELConnectionParameters &parameters, const QString &proxy);
};

void tst_BrokerProxy::bypasses_data()
{
    QTest::addColumn<QString>("noProxy");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("bypassed");

    QTest::newRow("empty list") << ""
                                << "broker.example.com" << 8443 << false;
    QTest::newRow("star") << "*"
                          << "broker.example.com" << 8443 << true;
    QTest::newRow("star among others is not a wildcard pattern") << "*.example.com"
                                                                 << "broker.example.com" << 8443 << false;
    QTest::newRow("same name") << "broker.example.com"
                               << "broker.example.com" << 8443 << true;
    QTest::newRow("domain suffix") << "example.com"
                                   << "broker.example.com" << 8443 << true;
    QTest::newRow("leading dot") << ".example.com"
                                 << "broker.example.com" << 8443 << true;
    QTest::newRow("leading dot, the domain itself") << ".example.com"
                                                    << "example.com" << 8443 << true;
    QTest::newRow("suffix only at a dot") << "ample.com"
                                          << "broker.example.com" << 8443 << false;
    QTest::newRow("letter case") << "EXAMPLE.com"
                                 << "Broker.Example.COM" << 8443 << true;
    QTest::newRow("trailing dot of the host") << "example.com"
                                              << "broker.example.com." << 8443 << true;
    QTest::newRow("list with spaces") << "intranet, localhost  example.com"
                                      << "broker.example.com" << 8443 << true;
    QTest::newRow("list, no match") << "intranet,localhost"
                                    << "broker.example.com" << 8443 << false;
    QTest::newRow("same port") << "example.com:8443"
                               << "broker.example.com" << 8443 << true;
    QTest::newRow("other port") << "example.com:443"
                                << "broker.example.com" << 8443 << false;
    QTest::newRow("IPv4 literal") << "127.0.0.1"
                                  << "127.0.0.1" << 8443 << true;
    QTest::newRow("IPv4 literal, other address") << "127.0.0.1"
                                                 << "127.0.0.2" << 8443 << false;
    QTest::newRow("IPv4 literal and port") << "127.0.0.1:8443"
                                           << "127.0.0.1" << 8443 << true;
    QTest::newRow("IPv4 literal, other port") << "127.0.0.1:443"
                                              << "127.0.0.1" << 8443 << false;
    QTest::newRow("IPv4 is no name suffix") << "0.0.1"
                                            << "127.0.0.1" << 8443 << false;
    QTest::newRow("CIDR") << "10.0.0.0/8"
                          << "10.1.2.3" << 8443 << true;
    QTest::newRow("CIDR, outside") << "10.0.0.0/8"
                                   << "11.1.2.3" << 8443 << false;
    QTest::newRow("CIDR, a name") << "10.0.0.0/8"
                                  << "ten.example.com" << 8443 << false;
    QTest::newRow("IPv6 literal") << "::1"
                                  << "::1" << 8443 << true;
    QTest::newRow("IPv6 literal in brackets") << "[::1]"
                                              << "[::1]" << 8443 << true;
    QTest::newRow("IPv6 literal and port") << "[::1]:8443"
                                           << "::1" << 8443 << true;
    QTest::newRow("IPv6 literal, other port") << "[::1]:443"
                                              << "::1" << 8443 << false;
    QTest::newRow("IPv6 CIDR") << "fd00::/8"
                               << "fd12::5" << 8443 << true;
    QTest::newRow("a name does not match an address") << "localhost"
                                                      << "127.0.0.1" << 8443 << false;
}

void tst_BrokerProxy::bypasses()
{
    QFETCH(QString, noProxy);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, bypassed);
    QCOMPARE(BrokerProxy::bypasses(noProxy, host, quint16(port)), bypassed);
}

void tst_BrokerProxy::choose_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("proxyHost");
    QTest::addColumn<int>("proxyPort");
    QTest::addColumn<bool>("remoteLookup");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("error");

    const int none = QNetworkProxy::NoProxy;
    const int http = QNetworkProxy::HttpProxy;
    const int socks = QNetworkProxy::Socks5Proxy;

    QTest::newRow("nothing anywhere") << "" << QStringList() << none << "" << 0 << false << ""
                                      << ""
                                      << ""
                                      << "";
    QTest::newRow("https_proxy") << "" << QStringList{"https_proxy=http://proxy.corp:3128"} << http << "proxy.corp"
                                 << 3128 << true << ""
                                 << ""
                                 << "https_proxy"
                                 << "";
    QTest::newRow("HTTPS_PROXY") << "" << QStringList{"HTTPS_PROXY=http://proxy.corp:3128"} << http << "proxy.corp"
                                 << 3128 << true << ""
                                 << ""
                                 << "HTTPS_PROXY"
                                 << "";
    QTest::newRow("lower case wins") << "" << QStringList{"HTTPS_PROXY=http://upper:1", "https_proxy=http://lower:2"}
                                     << http << "lower" << 2 << true << ""
                                     << ""
                                     << "https_proxy"
                                     << "";
    QTest::newRow("http_proxy is not for TLS")
        << "" << QStringList{"http_proxy=http://plain:3128"} << none << "" << 0 << false << ""
        << ""
        << ""
        << "";
    QTest::newRow("no scheme, no port") << "" << QStringList{"https_proxy=proxy.corp"} << http << "proxy.corp" << 1080
                                        << true << ""
                                        << ""
                                        << "https_proxy"
                                        << "";
    QTest::newRow("credentials, percent-encoded")
        << "" << QStringList{"https_proxy=http://bob:p%40ss%3Aword@proxy.corp:3128"} << http << "proxy.corp" << 3128
        << true << "bob"
        << "p@ss:word"
        << "https_proxy"
        << "";
    QTest::newRow("no_proxy bypass") << "" << QStringList{"https_proxy=http://proxy.corp:3128", "no_proxy=.example.com"}
                                     << none << "" << 0 << false << ""
                                     << ""
                                     << "no_proxy"
                                     << "";
    QTest::newRow("NO_PROXY bypass") << "" << QStringList{"https_proxy=http://proxy.corp:3128", "NO_PROXY=*"} << none
                                     << "" << 0 << false << ""
                                     << ""
                                     << "NO_PROXY"
                                     << "";
    QTest::newRow("lower-case no_proxy wins")
        << "" << QStringList{"https_proxy=http://proxy.corp:3128", "no_proxy=intranet", "NO_PROXY=*"} << http
        << "proxy.corp" << 3128 << true << ""
        << ""
        << "https_proxy"
        << "";
    QTest::newRow("parameter wins over the environment")
        << "socks5://socks.corp:1081" << QStringList{"https_proxy=http://proxy.corp:3128"} << socks << "socks.corp"
        << 1081 << false << ""
        << ""
        << "proxy"
        << "";
    QTest::newRow("parameter ignores no_proxy")
        << "http://proxy.corp:8080" << QStringList{"no_proxy=*"} << http << "proxy.corp" << 8080 << true << ""
        << ""
        << "proxy"
        << "";
    QTest::newRow("socks5h resolves at the proxy")
        << "socks5h://socks.corp" << QStringList() << socks << "socks.corp" << 1080 << true << ""
        << ""
        << "proxy"
        << "";
    QTest::newRow("direct") << "direct" << QStringList{"https_proxy=http://proxy.corp:3128"} << none << "" << 0 << false
                            << ""
                            << ""
                            << "proxy"
                            << "";
    QTest::newRow("Direct") << "Direct" << QStringList{"https_proxy=http://proxy.corp:3128"} << none << "" << 0 << false
                            << ""
                            << ""
                            << "proxy"
                            << "";
    QTest::newRow("unsupported scheme")
        << "https://bob:hidden-pw@proxy.corp:3128" << QStringList() << none << "" << 0 << false << ""
        << ""
        << "proxy"
        << "Unsupported proxy scheme \"https\" (use http, socks5 or socks5h): https://bob:********@proxy.corp:3128";
    QTest::newRow("control character") << "http://bob:pw\r\nX: y@proxy.corp" << QStringList() << none << "" << 0
                                       << false << ""
                                       << ""
                                       << "proxy"
                                       << "The proxy contains a control character; it was not used.";
    QTest::newRow("no host") << "http://:3128" << QStringList() << none << "" << 0 << false << ""
                             << ""
                             << "proxy"
                             << "Invalid proxy URL: http://:3128";
}

void tst_BrokerProxy::choose()
{
    QFETCH(QString, setting);
    QFETCH(QStringList, environment);
    QFETCH(int, type);
    QFETCH(QString, proxyHost);
    QFETCH(int, proxyPort);
    QFETCH(bool, remoteLookup);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, source);
    QFETCH(QString, error);

    QProcessEnvironment env;
    for (const QString &entry : qAsConst(environment))
        env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    const BrokerProxy::Choice choice = BrokerProxy::choose(setting, QStringLiteral("broker.example.com"), 8443, env);
    QCOMPARE(choice.error, error);
    QCOMPARE(choice.source, source);
    QCOMPARE(int(choice.proxy.type()), type);
    if (type == QNetworkProxy::NoProxy)
        return;
    QCOMPARE(choice.proxy.hostName(), proxyHost);
    QCOMPARE(int(choice.proxy.port()), proxyPort);
    QVERIFY(choice.proxy.capabilities() & QNetworkProxy::TunnelingCapability);
    QCOMPARE(bool(choice.proxy.capabilities() & QNetworkProxy::HostNameLookupCapability), remoteLookup);
    QCOMPARE(choice.proxy.user(), user);
    QCOMPARE(choice.proxy.password(), password);
}

void tst_BrokerProxy::maskedUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("masked");

    QTest::newRow("no credentials") << "http://proxy.corp:3128"
                                    << "http://proxy.corp:3128";
    QTest::newRow("user only") << "http://bob@proxy.corp:3128"
                               << "http://bob@proxy.corp:3128";
    QTest::newRow("user and password") << "http://bob:pw@proxy.corp:3128"
                                       << "http://bob:********@proxy.corp:3128";
    QTest::newRow("raw @ in the password") << "socks5h://bob:p@w@proxy.corp"
                                           << "socks5h://bob:********@proxy.corp";
    QTest::newRow("no scheme") << "bob:pw@proxy.corp:3128"
                               << "bob:********@proxy.corp:3128";
    QTest::newRow("direct") << "direct"
                            << "direct";
}

void tst_BrokerProxy::maskedUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, masked);
    QCOMPARE(maskedProxyUrl(url), masked);

    // The parameter print shows the proxy masked as well.
    ZELConnectionParameters parameters;
    parameters.setProxy(url);
    QString printed;
    QDebug(&printed) << parameters;
    QVERIFY2(printed.contains(masked), qPrintable(printed));
}

void tst_BrokerProxy::parseConnectReply_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("length");

    using R = BrokerProxy::ConnectReply;
    QTest::newRow("established") << QByteArray("HTTP/1.1 200 Connection established\r\n\r\n\x16\x03")
                                 << int(R::Established) << 200 << "200 Connection established" << 39;
    QTest::newRow("established, headers")
        << QByteArray("HTTP/1.0 200 OK\r\nVia: x\r\n\r\n") << int(R::Established) << 200 << "200 OK" << 27;
    QTest::newRow("split") << QByteArray("HTTP/1.1 200 OK\r\n") << int(R::Incomplete) << 0 << "" << 0;
    QTest::newRow("refused") << QByteArray("HTTP/1.1 403 Access violation\r\nContent-Length: 0\r\n\r\n")
                             << int(R::Refused) << 403 << "403 Access violation" << 52;
    QTest::newRow("control characters replaced")
        << QByteArray("HTTP/1.1 502 Bad\x1b[2Jgateway\r\n\r\n") << int(R::Refused) << 502 << "502 Bad?[2Jgateway" << 31;
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << int(R::Invalid) << 0 << "not an HTTP answer"
                              << 19;
    QTest::newRow("endless header") << QByteArray(BrokerProxy::maximumConnectReplySize, 'a') << int(R::Invalid) << 0
                                    << "answer too long" << 0;
}

void tst_BrokerProxy::parseConnectReply()
{
    QFETCH(QByteArray, bytes);
    const BrokerProxy::ConnectReply reply = BrokerProxy::parseConnectReply(bytes);
    QTEST(int(reply.status), "status");
    QTEST(reply.code, "code");
    QTEST(reply.reason, "reason");
    QTEST(reply.length, "length");
}

void tst_BrokerProxy::connectRequestRefusesOddHosts()
{
    const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy"), 3128);
    QCOMPARE(BrokerProxy::connectRequest(QStringLiteral("broker\r\nX-Evil: 1"), 8443, proxy), QByteArray());
    QCOMPARE(BrokerProxy::connectRequest(QStringLiteral("bro ker"), 8443, proxy), QByteArray());
    QCOMPARE(BrokerProxy::connectRequest(QString(), 8443, proxy), QByteArray());
    QVERIFY(
        BrokerProxy::connectRequest(QStringLiteral("::1"), 8443, proxy).startsWith("CONNECT [::1]:8443 HTTP/1.1\r\n"));
}

std::unique_ptr<ZELBrokerConnection> tst_BrokerProxy::connection(ZELConnectionParameters &parameters,
                                                                 const QString &proxy)
{
    parameters.setHost(QStringLiteral("localhost"));
    parameters.setPort(4433);
    parameters.setProxy(proxy);
    auto result = std::make_unique<ZELBrokerConnection>();
    result->setParameters(&parameters);
    return result;
}

void tst_BrokerProxy::httpTunnelOnTheWire()
{
    ProxyEnd proxy;
    ZELConnectionParameters parameters;
    auto broker = connection(parameters, QStringLiteral("http://bob:p%40ss@127.0.0.1:%1").arg(proxy.port()));
    QSignalSpy errors(broker.get(), &ZELBrokerConnection::socketError);
    broker->open();

    // The credentials go with the first request; the target is the broker's name and port.
    const QByteArray request = "CONNECT localhost:4433 HTTP/1.1\r\nHost: localhost:4433\r\n"
                               "Proxy-Authorization: Basic "
        + QByteArray("bob:p@ss").toBase64() + "\r\nUser-Agent: ZELClient Qt/0.01 (Linux)\r\n\r\n";
    QTRY_COMPARE(proxy.received(), request);
    proxy.forget(request.size());
    proxy.answer("HTTP/1.1 200 Connection established\r\n\r\n");
    // Then TLS starts inside the tunnel, for the broker's name: a ClientHello naming "localhost".
    QTRY_VERIFY(proxy.received().size() > 5);
    QCOMPARE(proxy.received().at(0), '\x16');
    QTRY_VERIFY(proxy.received().contains("localhost"));
    QCOMPARE(errors.count(), 0);
}

void tst_BrokerProxy::httpTunnelRefused()
{
    ProxyEnd proxy;
    ZELConnectionParameters parameters;
    auto broker = connection(parameters, QStringLiteral("127.0.0.1:%1").arg(proxy.port()));
    QSignalSpy errors(broker.get(), &ZELBrokerConnection::socketError);
    broker->open();
    QTRY_VERIFY(proxy.received().endsWith("\r\n\r\n"));
    QVERIFY(!proxy.received().contains("Proxy-Authorization"));
    proxy.answer("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n");
    QVERIFY(errors.wait());
    QCOMPARE(errors.first().first().value<QAbstractSocket::SocketError>(),
             QAbstractSocket::ProxyAuthenticationRequiredError);
    QCOMPARE(broker->socket()->errorString(),
             QStringLiteral("The proxy refused the connection: 407 Proxy Authentication Required"));
}

void tst_BrokerProxy::socksRequestOnTheWire_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("nameSent");
    QTest::newRow("socks5h: the proxy resolves") << "socks5h" << true;
    QTest::newRow("socks5: resolved here") << "socks5" << false;
}

void tst_BrokerProxy::socksRequestOnTheWire()
{
    QFETCH(QString, scheme);
    QFETCH(bool, nameSent);
    ProxyEnd proxy;
    ZELConnectionParameters parameters;
    auto broker = connection(parameters, QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(proxy.port()));
    broker->open();
    QTRY_COMPARE(proxy.received(), QByteArray("\x05\x01\x00", 3)); // version 5, no authentication
    proxy.forget(3);
    proxy.answer(QByteArray("\x05\x00", 2));
    QTRY_VERIFY(proxy.received().size() >= 10);
    const QByteArray request = proxy.received();
    if (nameSent) {
        QCOMPARE(request, QByteArray("\x05\x01\x00\x03\x09localhost\x11\x51", 16));
    } else {
        QCOMPARE(request.left(3), QByteArray("\x05\x01\x00", 3));
        QVERIFY(request.at(3) == '\x01' || request.at(3) == '\x04'); // an address
        QVERIFY(!request.contains("localhost"));
        QCOMPARE(request.right(2), QByteArray("\x11\x51", 2));
    }
}

void tst_BrokerProxy::deadlineCoversTheProxy_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("HTTP proxy that never answers") << "http://127.0.0.1:%1";
    QTest::newRow("SOCKS5 proxy that never answers") << "socks5h://127.0.0.1:%1";
}

void tst_BrokerProxy::deadlineCoversTheProxy()
{
    QFETCH(QString, url);
    ProxyEnd proxy; // accepts, reads, stays silent
    ZELConnectionParameters parameters;
    auto broker = connection(parameters, url.arg(proxy.port()));
    broker->setConnectTimeout(200);
    QSignalSpy errors(broker.get(), &ZELBrokerConnection::socketError);
    broker->open();
    QVERIFY(errors.wait());
    QCOMPARE(errors.first().first().value<QAbstractSocket::SocketError>(), QAbstractSocket::SocketTimeoutError);
    QVERIFY(!proxy.received().isEmpty());
}

void tst_BrokerProxy::livenessOnTheSocket_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("straight to the broker") << "direct";
    QTest::newRow("through an HTTP proxy") << "http://127.0.0.1:%1";
}

void tst_BrokerProxy::livenessOnTheSocket()
{
    // A link that goes silent is noticed through the kernel's options on the socket itself: the
    // one that connected, to the broker or to the proxy.
    QFETCH(QString, url);
    ProxyEnd peer; // the broker, or the proxy
    ZELConnectionParameters parameters;
    const bool direct = url == BrokerProxy::directValue();
    auto broker = connection(parameters, direct ? url : url.arg(peer.port()));
    if (direct) {
        parameters.setHost(QStringLiteral("127.0.0.1"));
        parameters.setPort(peer.port());
    }
    broker->open();
    QTRY_VERIFY(!peer.received().isEmpty());
    const int fd = int(broker->socket()->socketDescriptor());
    QVERIFY(fd >= 0);
    const auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        return getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
    };
    QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), ZELBrokerConnection::keepAliveIdleS);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), ZELBrokerConnection::keepAliveIntervalS);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), ZELBrokerConnection::keepAliveCount);
    QCOMPARE(option(IPPROTO_TCP, TCP_USER_TIMEOUT), ZELBrokerConnection::liveLimitMs);
}

QTEST_GUILESS_MAIN(tst_BrokerProxy)
#include "tst_brokerproxy.moc"
