// The way to the broker chosen from the proxy parameter and the environment, and the no_proxy
// list read as curl reads it.
#include "broker/brokerproxy.h"
#include "parameters/zelconnectionparameters.h"

#include <QTest>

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

QTEST_GUILESS_MAIN(tst_BrokerProxy)
#include "tst_brokerproxy.moc"
