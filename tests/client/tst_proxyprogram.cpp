// The built program reaching the test broker through real proxies on loopback: Debian's tinyproxy
// (HTTP CONNECT) and dante's danted (SOCKS5), each run by the test with a configuration of its own.
// What counts is what the proxy logged, what the broker received, the program's exit status and
// output, and that the proxy's password never reached the program's log.
#include "certificatestore.h"
#include "programrun.h"
#include "proxyprocess.h"
#include "temphome.h"
#include "testbroker.h"
#include "testoutput.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QByteArray &kProxyUser = ProxyProcess::user;
const QByteArray &kProxyPassword = ProxyProcess::password;

} // namespace

class tst_ProxyProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void throughProxy_data();
    void throughProxy();
    void noProxyBypasses();
    void proxyFails_data();
    void proxyFails();

private:
    // Proxy settings reach the program through its environment, so a password stays out of every
    // argument list.
    std::unique_ptr<TempHome> m_home;
};

void tst_ProxyProgram::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
    QVERIFY(QFile::exists(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client")));
    TestOutput::registerSecret(QStringLiteral("password"), kProxyPassword);
    qRegisterMetaType<QProcess::ExitStatus>();
}

static QByteArray programLog(const TempHome &home)
{
    QFile file(home.logFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void tst_ProxyProgram::throughProxy_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("command");
    // What the proxy logs for the tunnel; %1 is the broker's port.
    QTest::addColumn<QString>("proxyLogLine");

    const QString credentials = QString::fromLatin1(kProxyUser + ':' + kProxyPassword + '@');
    QTest::newRow("HTTP CONNECT, parameter") << int(ProxyProcess::Kind::Http) << "ZEL_PROXY"
                                             << "http://" + credentials + "127.0.0.1:%1"
                                             << "--ping"
                                             << "CONNECT localhost:%1 HTTP/1.1";
    QTest::newRow("HTTP CONNECT, https_proxy") << int(ProxyProcess::Kind::Http) << "https_proxy"
                                               << "http://" + credentials + "127.0.0.1:%1"
                                               << "--list-vms"
                                               << "CONNECT localhost:%1 HTTP/1.1";
    QTest::newRow("HTTP CONNECT, HTTPS_PROXY without scheme")
        << int(ProxyProcess::Kind::Http) << "HTTPS_PROXY" << credentials + "127.0.0.1:%1"
        << "--ping"
        << "CONNECT localhost:%1 HTTP/1.1";
    // danted logs the address it connected to either way; which of name or address the client
    // sent shows on the wire in tst_brokerproxy.
    QTest::newRow("SOCKS5, name at the proxy") << int(ProxyProcess::Kind::Socks) << "ZEL_PROXY"
                                               << "socks5h://127.0.0.1:%1"
                                               << "--list-vms"
                                               << "127.0.0.1.%1";
    QTest::newRow("SOCKS5, address from here") << int(ProxyProcess::Kind::Socks) << "ZEL_PROXY"
                                               << "socks5://127.0.0.1:%1"
                                               << "--ping"
                                               << "127.0.0.1.%1";
}

void tst_ProxyProgram::throughProxy()
{
    QFETCH(int, kind);
    QFETCH(QString, variable);
    QFETCH(QString, url);
    QFETCH(QString, command);
    QFETCH(QString, proxyLogLine);

    ProxyProcess proxy;
    QVERIFY2(proxy.start(ProxyProcess::Kind(kind)), qPrintable(proxy.output()));
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("I am alive!"));
    broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::ok("[]"));
    // The certificate trusted is the broker's, for the broker's name and port: TLS runs end to end.
    saveAcceptedCertificate(QStringLiteral("localhost"), broker.port(), broker.certificate(), nullptr);
    QFile::remove(m_home->logFile());

    const ProgramRun result =
        ProgramRun::run({command, QStringLiteral("--host"), QStringLiteral("localhost"), QStringLiteral("--port"),
                         QString::number(broker.port()), QStringLiteral("--username"), QStringLiteral("bob"),
                         QStringLiteral("--password"), QStringLiteral("pw")},
                        {{variable, url.arg(proxy.port())}});
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.status, 0);
    QCOMPARE(broker.requests().size(), 1);
    QCOMPARE(TestBroker::requestPath(broker.lastRequest()),
             command == QLatin1String("--ping") ? QStringLiteral("/zel/ping") : QStringLiteral("/zel/list_of_vm"));
    const QByteArray proxyLog = proxy.log();
    QVERIFY2(proxyLog.contains(proxyLogLine.arg(broker.port()).toUtf8()), proxyLog.constData());

    const QByteArray log = programLog(*m_home);
    QVERIFY2(log.contains("through the proxy"), log.constData());
    QVERIFY(!log.contains(kProxyPassword));
    QVERIFY(!result.out.contains(kProxyPassword));
}

void tst_ProxyProgram::noProxyBypasses()
{
    ProxyProcess proxy;
    QVERIFY2(proxy.start(ProxyProcess::Kind::Http), qPrintable(proxy.output()));
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("I am alive!"));
    saveAcceptedCertificate(QStringLiteral("localhost"), broker.port(), broker.certificate(), nullptr);

    const QString url = QStringLiteral("http://%1@127.0.0.1:%2")
                            .arg(QString::fromLatin1(kProxyUser + ':' + kProxyPassword))
                            .arg(proxy.port());
    const ProgramRun result = ProgramRun::run(
        {QStringLiteral("--ping"), QStringLiteral("--host"), QStringLiteral("localhost"), QStringLiteral("--port"),
         QString::number(broker.port())},
        {{QStringLiteral("https_proxy"), url}, {QStringLiteral("no_proxy"), QStringLiteral("example.com,.localhost")}});
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.status, 0);
    QCOMPARE(broker.requests().size(), 1);
    QVERIFY2(!proxy.log().contains("CONNECT localhost"), proxy.log().constData());

    // "direct" wins over the environment as well.
    const ProgramRun direct = ProgramRun::run(
        {QStringLiteral("--ping"), QStringLiteral("--host"), QStringLiteral("localhost"), QStringLiteral("--port"),
         QString::number(broker.port()), QStringLiteral("--proxy"), QStringLiteral("direct")},
        {{QStringLiteral("https_proxy"), url}});
    QCOMPARE(direct.status, 0);
    QCOMPARE(broker.requests().size(), 2);
    QVERIFY2(!proxy.log().contains("CONNECT localhost"), proxy.log().constData());
}

void tst_ProxyProgram::proxyFails_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("err");

    const QString credentials = QString::fromLatin1(kProxyUser + ':' + kProxyPassword + '@');
    // CONNECT allowed to port 1 only: tinyproxy answers "403 Access violation".
    QTest::newRow("HTTP CONNECT refused")
        << int(ProxyProcess::Kind::Http) << QByteArray("ConnectPort 1\n") << "http://" + credentials + "127.0.0.1:%1"
        << QByteArray("Socket error: The proxy refused the connection: 403 Access violation\n");
    // tinyproxy answers wrong credentials with "401 Unauthorized".
    QTest::newRow("HTTP proxy password wrong")
        << int(ProxyProcess::Kind::Http) << QByteArray() << "http://alice:wrong-password@127.0.0.1:%1"
        << QByteArray("Socket error: The proxy refused the connection: 401 Unauthorized\n");
    // By address: with a name (socks5h) Qt reports any refusal as "Host not found".
    QTest::newRow("SOCKS5 refused") << int(ProxyProcess::Kind::Socks)
                                    << QByteArray("socks block {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n log: error\n}\n")
                                    << "socks5://127.0.0.1:%1"
                                    << QByteArray("Socket error: Connection not allowed by SOCKSv5 server\n");
    QTest::newRow("proxy not reachable") << -1 << QByteArray() << "http://" + credentials + "127.0.0.1:%1"
                                         << QByteArray("Socket error: Proxy connection refused\n");
}

void tst_ProxyProgram::proxyFails()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, config);
    QFETCH(QString, url);
    QFETCH(QByteArray, err);

    ProxyProcess proxy;
    quint16 port = ProxyProcess::freePort();
    if (kind >= 0) {
        QVERIFY2(proxy.start(ProxyProcess::Kind(kind), config), qPrintable(proxy.output()));
        port = proxy.port();
    }
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::ok("[]"));
    saveAcceptedCertificate(QStringLiteral("localhost"), broker.port(), broker.certificate(), nullptr);
    QFile::remove(m_home->logFile());

    const ProgramRun result =
        ProgramRun::run({QStringLiteral("--list-vms"), QStringLiteral("--host"), QStringLiteral("localhost"),
                         QStringLiteral("--port"), QString::number(broker.port()), QStringLiteral("--username"),
                         QStringLiteral("bob"), QStringLiteral("--password"), QStringLiteral("pw")},
                        {{QStringLiteral("ZEL_PROXY"), url.arg(port)}});
    QCOMPARE(result.err, err);
    QCOMPARE(result.status, 2);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(broker.requests().size(), 0);
    QVERIFY(!programLog(*m_home).contains(kProxyPassword));
}

QTEST_GUILESS_MAIN(tst_ProxyProgram)
#include "tst_proxyprogram.moc"
