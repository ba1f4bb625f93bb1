// The headless commands against a broker that misbehaves on purpose: what the user sees (exit
// status, standard error, standard output) for every kind of misbehaviour, each run under a time
// limit, and what reaches the broker when a value could smuggle a request of its own.
#include "certificatestore.h"
#include "commandlineparser.h"
#include "commands/commandregistry.h"
#include "headlesscapture.h"
#include "temphome.h"
#include "testbroker.h"

#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Short limits keep each row quick; the idle limit stays far above the total one, so that a
// broker that keeps talking is ended by the total limit. The total limit leaves the request time
// to reach the broker and the broker time to send several pieces of its answer.
constexpr int requestLimitMs = 200;
constexpr int trickleMs = 20;
constexpr int idleLimitMs = 30000;
// A row that takes longer than this has hung: the broker then drops the client and the row fails.
constexpr int rowLimitMs = 60000;
constexpr int faultRowRequestLimitMs = 50000;

struct CommandInfo
{
    int code;
    QString path;
};

CommandInfo command(const QString &name)
{
    const CommandDescription *description = CommandRegistry::find(name);
    const int code = description ? description->code() : -1;
    if (name == QLatin1String("ping"))
        return {code, QStringLiteral("/zel/ping")};
    if (name == QLatin1String("list-vms"))
        return {code, QStringLiteral("/zel/list_of_vm")};
    if (name == QLatin1String("list-applications"))
        return {code, QStringLiteral("/zel/list_of_applications")};
    if (name == QLatin1String("authenticate-user"))
        return {code, QStringLiteral("/zel/authenticate_user")};
    if (name == QLatin1String("create-auth-token"))
        return {code, QStringLiteral("/zel/create_auth_token")};
    return {code, QStringLiteral("/zel/stop_vm")};
}

// Runs the command as the program does, in an event loop, until it reports its exit status.
int runToEnd(int code, ZELConnectionParameters *parameters)
{
    const std::unique_ptr<CommandRun> run = CommandRegistry::create(code, parameters);
    if (!run)
        return -1;
    run->setIdleLimit(idleLimitMs);
    QEventLoop loop;
    QObject::connect(run.get(), &CommandRun::finished, &loop, [&loop](ExitStatus status) { loop.exit(int(status)); });
    run->start();
    return loop.exec();
}

} // namespace

Q_DECLARE_METATYPE(TestBroker::Answer)

class tst_HostileBroker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void misbehaviour_data();
    void misbehaviour();
    void credentialsRefusedBeforeConnecting_data();
    void credentialsRefusedBeforeConnecting();

private:
    std::unique_ptr<TempHome> m_home;
};

void tst_HostileBroker::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
    ZELClient::setDefaultRequestTimeout(requestLimitMs);
}

void tst_HostileBroker::cleanupTestCase()
{
    ZELClient::setDefaultRequestTimeout(ZELClient::requestTimeoutMs);
}

void tst_HostileBroker::misbehaviour_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<TestBroker::Answer>("answer");
    QTest::addColumn<QVariantMap>("parameters"); // replaces the user alice with password pw
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<int>("requests"); // how many requests reach the broker

    using A = TestBroker::Answer;
    const QVariantMap none;
    const QByteArray tooSlow = "Socket error: No complete answer from the broker within "
        + QByteArray::number(requestLimitMs / 1000.0, 'g', 6) + " seconds\n";
    const QByteArray tooLarge = "Error: Unusable answer from the broker: answer larger than 16777216 bytes.\n";
    const auto body = [](const QByteArray &headers, const QByteArray &content) {
        return A::raw("HTTP/1.1 200 OK\r\n" + headers + "\r\n" + content);
    };

    // Time: a broker that keeps talking without ever finishing.
    QTest::newRow("trickling body, list-vms")
        << "list-vms" << A::trickle(100000, trickleMs) << none << 2 << tooSlow << 1;
    QTest::newRow("trickling body, ping") << "ping" << A::trickle(100000, trickleMs) << none << 2 << tooSlow << 1;
    QTest::newRow("endless interim answers, stop-vm")
        << "stop-vm" << A::endlessInterim(trickleMs) << none << 2 << tooSlow << 1;
    QTest::newRow("endless interim answers, list-applications")
        << "list-applications" << A::endlessInterim(trickleMs) << none << 2 << tooSlow << 1;
    QTest::newRow("silent after the status line")
        << "list-vms" << A::raw("HTTP/1.1 200 OK\r\n") << none << 2 << tooSlow << 1;
    QTest::newRow("interim answers as fast as they can be read")
        << "ping" << A::endlessInterim(0) << none << 1
        << QByteArray("Error: Unusable answer from the broker: more than 1000 interim answers.\n") << 1;

    // Memory: answers larger than any list of machines.
    QTest::newRow("announced body too large")
        << "list-vms" << body("Content-Length: 999999999999\r\n", "[") << none << 1 << tooLarge << 1;
    QTest::newRow("endless body") << "list-applications" << A::endlessBody() << none << 1 << tooLarge << 1;
    QTest::newRow("endless body, authenticate-user")
        << "authenticate-user" << A::endlessBody() << none << 1 << tooLarge << 1;
    QTest::newRow("100000 headers") << "list-vms" << A::manyHeaders(100000) << none << 1
                                    << QByteArray("Error: Malformed HTTP header in the broker's answer.\n") << 1;

    // Chunked answers, as a proxy streams them: a chunk that never ends meets the total limit,
    // chunks that never stop meet the size limit, and bad framing fails at once.
    const auto chunked = [](const QByteArray &headers, const QByteArray &content) {
        return A::raw("HTTP/1.1 200 OK\r\n" + headers + "Transfer-Encoding: chunked\r\n\r\n" + content);
    };
    const QByteArray unusable = "Error: Unusable answer from the broker: ";
    QTest::newRow("chunk that never ends")
        << "list-vms" << A::trickleChunk(100000, trickleMs) << none << 2 << tooSlow << 1;
    QTest::newRow("endless chunks") << "list-applications" << A::endlessChunks() << none << 1 << tooLarge << 1;
    QTest::newRow("gzip-coded answer") << "list-vms" << body("Transfer-Encoding: gzip\r\n", "\x1f\x8b\x08") << none << 1
                                       << unusable + "unsupported Transfer-Encoding \"gzip\".\n"
                                       << 1;
    QTest::newRow("chunked, then gzip") << "ping"
                                        << body("Transfer-Encoding: chunked, gzip\r\n", "b\r\nI am alive!\r\n0\r\n\r\n")
                                        << none << 1 << unusable + "unsupported Transfer-Encoding \"chunked, gzip\".\n"
                                        << 1;
    QTest::newRow("chunked with Content-Length")
        << "ping" << chunked("Content-Length: 11\r\n", "b\r\nI am alive!\r\n0\r\n\r\n") << none << 1
        << unusable + "Transfer-Encoding together with Content-Length.\n"
        << 1;
    QTest::newRow("malformed chunk size") << "authenticate-user" << chunked({}, "x2\r\n{}\r\n0\r\n\r\n") << none << 1
                                          << unusable + "malformed chunk size line.\n"
                                          << 1;
    QTest::newRow("over-long chunk size line") << "create-auth-token" << chunked({}, "2;" + QByteArray(8000, 'x'))
                                               << none << 1 << unusable + "chunk size line longer than 4096 bytes.\n"
                                               << 1;
    QTest::newRow("chunk longer than announced") << "list-vms" << chunked({}, "1\r\n[]\r\n0\r\n\r\n") << none << 1
                                                 << unusable + "chunk not followed by a line end.\n"
                                                 << 1;
    QTest::newRow("chunked body cut short") << "list-vms" << chunked({}, "10\r\n[").thenClose() << none << 1
                                            << unusable + "connection closed before the last chunk.\n"
                                            << 1;

    // Framing that contradicts itself fails at once, not after the idle limit.
    QTest::newRow("Content-Length not a number")
        << "list-vms" << body("Content-Length: 2x\r\n", "[]") << none << 1
        << QByteArray("Error: Unusable answer from the broker: malformed Content-Length.\n") << 1;
    QTest::newRow("negative Content-Length")
        << "ping" << body("Content-Length: -1\r\n", "I am alive!") << none << 1
        << QByteArray("Error: Unusable answer from the broker: malformed Content-Length.\n") << 1;
    QTest::newRow("conflicting Content-Length")
        << "list-vms" << body("Content-Length: 2\r\nContent-Length: 3\r\n", "[] ") << none << 1
        << QByteArray("Error: Unusable answer from the broker: conflicting Content-Length headers.\n") << 1;
    QTest::newRow("upgrade nobody asked for")
        << "ping" << A::upgradeTo({}) << none << 1
        << QByteArray("Error: Unusable answer from the broker: protocol switch that was not asked for.\n") << 1;
    QTest::newRow("upgrade nobody asked for, list-vms")
        << "list-vms" << A::upgradeTo({}) << none << 1
        << QByteArray("Error: Unusable answer from the broker: protocol switch that was not asked for.\n") << 1;

    // Honest results: JSON of the wrong shape is an error, not an empty success.
    QTest::newRow("object where the list belongs")
        << "list-vms" << A::ok(R"({"id":1,"name":"a"})") << none << 1
        << QByteArray("Error: Failed to parse VM list: the answer is not a JSON array\n") << 1;
    QTest::newRow("number where a machine belongs")
        << "list-applications" << A::ok("[17]") << none << 1
        << QByteArray("Error: Failed to parse VM list: element 0 is not a JSON object\n") << 1;
    QTest::newRow("number where the login belongs")
        << "authenticate-user" << A::ok(R"({"login":42})") << none << 1
        << QByteArray("Error: Failed to parse the user information: \"login\" is not a string\n") << 1;
    QTest::newRow("number where the token belongs")
        << "create-auth-token" << A::ok(R"({"auth_token":42,"auth_params_id":1})") << none << 1
        << QByteArray("Error: Failed to parse the token: \"auth_token\" is not a string\n") << 1;
    QTest::newRow("stop refused") << "stop-vm" << A::status(500) << none << 1 << QByteArray("Error: Server failure.\n")
                                  << 1;

    // Injection: values that would end a header line are never sent.
    const QVariantMap smuggledToken{
        {QStringLiteral("username"), QString()},
        {QStringLiteral("password"), QString()},
        {QStringLiteral("token"), QStringLiteral("t\r\n\r\nGET /zel/stop_vm?id=7 HTTP/1.1")}};
    const QByteArray tokenRefused =
        "Error: The token contains a control character (such as a line break); it was not sent.\n";
    QTest::newRow("token with a line break") << "list-vms" << A::ok("[]") << smuggledToken << 1 << tokenRefused << 0;
    QTest::newRow("token with a line break, stop-vm")
        << "stop-vm" << A::status(200) << smuggledToken << 1 << tokenRefused << 0;
    const QVariantMap tabToken{{QStringLiteral("username"), QString()},
                               {QStringLiteral("token"), QStringLiteral("a\tb")}};
    QTest::newRow("token with a tab") << "ping" << A::ok("I am alive!") << tabToken << 1 << tokenRefused << 0;
    QTest::newRow("user name with a colon")
        << "ping" << A::ok("I am alive!") << QVariantMap{{QStringLiteral("username"), QStringLiteral("al:ice")}} << 1
        << QByteArray("Error: The user name must not contain \":\".\n") << 0;
}

void tst_HostileBroker::misbehaviour()
{
    QFETCH(QString, command);
    QFETCH(TestBroker::Answer, answer);
    QFETCH(QVariantMap, parameters);
    QFETCH(int, status);
    QFETCH(QByteArray, err);
    QFETCH(int, requests);

    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    const CommandInfo info = ::command(command);
    broker.setAnswer(info.path, answer);
    saveAcceptedCertificate(QStringLiteral("localhost"), broker.port(), broker.certificate(), nullptr);

    ZELConnectionParameters p;
    p.setHost(QStringLiteral("localhost"));
    p.setPort(broker.port());
    p.setUsername(QStringLiteral("alice"));
    p.setPassword(QStringLiteral("pw"));
    p.setVmId(10002);
    p.fromVariantMap(parameters);

    // Rows that end by a fault get a total limit they cannot reach even on a busy machine; only
    // the rows about time run against the short one.
    ZELClient::setDefaultRequestTimeout(status == 2 ? requestLimitMs : faultRowRequestLimitMs);

    // The time limit of the row: a hung command is cut loose by the broker closing on it.
    bool overtime = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, this, [&] {
        overtime = true;
        broker.dropConnections();
    });
    watchdog.start(rowLimitMs);
    const CapturedRun result = captureRun([&] { return runToEnd(info.code, &p); });
    watchdog.stop();
    QVERIFY2(!overtime, "the command did not end within the row's time limit");

    QCOMPARE(result.err, err);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.status, status);
    QCOMPARE(broker.requests().size(), requests);
    for (const QByteArray &request : broker.requests())
        QCOMPARE(TestBroker::requestPath(request), info.path);
}

void tst_HostileBroker::credentialsRefusedBeforeConnecting_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QVariantMap>("parameters");
    QTest::addColumn<QByteArray>("err");

    const QByteArray tokenRefused =
        "Error: The token contains a control character (such as a line break); it was not sent.\n";
    QTest::newRow("token with a line break")
        << "list-vms"
        << QVariantMap{{QStringLiteral("username"), QString()},
                       {QStringLiteral("password"), QString()},
                       {QStringLiteral("token"), QStringLiteral("t\r\n\r\nGET /zel/stop_vm?id=7 HTTP/1.1")}}
        << tokenRefused;
    QTest::newRow("user name with a colon")
        << "authenticate-user" << QVariantMap{{QStringLiteral("username"), QStringLiteral("al:ice")}}
        << QByteArray("Error: The user name must not contain \":\".\n");
}

// Credentials that cannot be sent are refused before the broker is even contacted: an
// untrusted certificate does not come first, and the broker sees no connection.
void tst_HostileBroker::credentialsRefusedBeforeConnecting()
{
    QFETCH(QString, command);
    QFETCH(QVariantMap, parameters);
    QFETCH(QByteArray, err);

    QSettings().clear();
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(::command(command).path, TestBroker::Answer::ok("[]"));

    ZELConnectionParameters p;
    p.setHost(QStringLiteral("localhost"));
    p.setPort(broker.port());
    p.setUsername(QStringLiteral("alice"));
    p.setPassword(QStringLiteral("pw"));
    p.fromVariantMap(parameters);

    const CapturedRun result = captureRun([&] { return runToEnd(::command(command).code, &p); });
    QCOMPARE(result.err, err);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.status, 1);
    QCoreApplication::processEvents();
    QCOMPARE(broker.connectionCount(), 0);
}

QTEST_GUILESS_MAIN(tst_HostileBroker)
#include "tst_hostilebroker.moc"
