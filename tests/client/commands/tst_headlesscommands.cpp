// The headless commands in-process against the TLS test broker: what they print on standard
// output and standard error, byte for byte, and their exit statuses.
#include "certificatestore.h"
#include "commandlineparser.h"
#include "commands/commandregistry.h"
#include "headlesscapture.h"
#include "temphome.h"
#include "testbroker.h"

#include "parameters/zelconnectionparameters.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSettings>
#include <QTcpServer>
#include <QTest>

#include <memory>

namespace {

// Four machine records shared by the list rows. The last two lack "blocked" and "protocol", and
// the fourth has the state "sleeping", so the expected outputs also show the defaults and state
// mapping the commands apply.
const QByteArray kVms = R"([{"id":10000,"name":"lxc_linux","state":"running","blocked":false,"protocol":"nx"},
    {"id":10001,"name":"win","state":"starting","blocked":true,"protocol":"rdp"},
    {"id":10002,"name":"old","state":"stopped"},{"id":3,"name":"odd","state":"sleeping"}])";

// Shared by refusalEnd, so a change to the advice text must match the program's refusal message in
// every certificate test.
const QByteArray kAbortAdvice =
    "Connection aborted due to SSL errors. To ignore SSL errors, use --ssl-no-cert-check or "
    "--ssl-save-cert.\n";

// The end of a refusal: the certificate's fingerprints, the advice and where --ssl-save-cert writes.
QByteArray refusalEnd(const QSslCertificate &certificate, const QString &settingsFile)
{
    // Fingerprints are upper-case hex byte pairs joined by ':', such as "AB:01:…". The settings
    // path goes through toLocal8Bit so it compares byte for byte with captured standard error.
    return "Server certificate SHA-256 fingerprint: "
        + certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper()
        + "\nServer certificate SHA-1 fingerprint: " + certificate.digest(QCryptographicHash::Sha1).toHex(':').toUpper()
        + "\n" + kAbortAdvice + "--ssl-save-cert would save this certificate as accepted in "
        + settingsFile.toLocal8Bit() + ".\n";
}

// Returns -1 for a name the registry does not know. runToEnd hands that code to
// CommandRegistry::create, and a null run there makes runToEnd return -1.
int codeOf(const QString &command)
{
    const CommandDescription *description = CommandRegistry::find(command);
    return description ? description->code() : -1;
}

// Runs the command as the program does, in an event loop, until it reports its exit status.
int runToEnd(const QString &command, ZELConnectionParameters *parameters, int idleLimitMs = 0)
{
    // The run is owned here and lives until loop.exec() returns, so the sender of finished stays
    // alive while the loop waits for it.
    const std::unique_ptr<CommandRun> run = CommandRegistry::create(codeOf(command), parameters);
    if (!run)
        return -1;
    // Zero keeps the command's own idle limit; only silentBroker passes a positive value.
    if (idleLimitMs > 0)
        run->setIdleLimit(idleLimitMs);
    QEventLoop loop;
    // The value given to loop.exit becomes the return value of loop.exec, which is how the
    // ExitStatus reaches the caller as an int.
    QObject::connect(run.get(), &CommandRun::finished, &loop, [&loop](ExitStatus status) { loop.exit(int(status)); });
    run->start();
    return loop.exec();
}

// Maps a command name to the broker path the rows register their answer on and check the request
// against. Any name not matched, stop-vm included, falls through to "/zel/stop_vm".
QString pathOf(const QString &command)
{
    if (command == QLatin1String("ping"))
        return QStringLiteral("/zel/ping");
    if (command == QLatin1String("list-vms"))
        return QStringLiteral("/zel/list_of_vm");
    if (command == QLatin1String("list-applications"))
        return QStringLiteral("/zel/list_of_applications");
    if (command == QLatin1String("authenticate-user"))
        return QStringLiteral("/zel/authenticate_user");
    if (command == QLatin1String("create-auth-token"))
        return QStringLiteral("/zel/create_auth_token");
    return QStringLiteral("/zel/stop_vm");
}

// Removing the whole SSL group leaves no accepted certificate behind. sync writes the removal out
// before the next command reads the settings.
void clearCertificateStore()
{
    QSettings settings;
    settings.remove(QStringLiteral("SSL"));
    settings.sync();
}

} // namespace

// Each test starts its own TestBroker and, where the test is not about certificates, records the
// broker's certificate as accepted. It then runs one command in-process and compares exit status,
// standard output, standard error and the requests the broker received.
class tst_HeadlessCommands : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void commands_data();
    void commands();
    void stopSendsVmId();
    void nothingListening();
    void unknownCertificateIsRefused();
    void savedCertificateIsTrustedNextTime();
    void noCertCheckStoresNothing();
    void silentBroker_data();
    void silentBroker();
    void badCertificate_data();
    void badCertificate();

private:
    // Runs a command against the broker with default credentials and VM id; extra is applied last,
    // so its keys override or add to those defaults.
    CapturedRun run(const QString &command, TestBroker &broker, const QVariantMap &extra = {});

    // Created once for the whole test case; its settings file path is what the expected
    // certificate refusal and save messages name.
    std::unique_ptr<TempHome> m_home;
};

void tst_HeadlessCommands::initTestCase()
{
    // The temporary home must be valid before useProgramSettings, since every later QSettings
    // access and the certificate store depend on it.
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
}

void tst_HeadlessCommands::init()
{
    // init runs before every test function and every data row, so a certificate saved by one row
    // never makes the next row's broker trusted.
    clearCertificateStore();
}

CapturedRun tst_HeadlessCommands::run(const QString &command, TestBroker &broker, const QVariantMap &extra)
{
    ZELConnectionParameters parameters;
    parameters.setHost(QStringLiteral("localhost"));
    parameters.setPort(broker.port());
    parameters.setUsername(QStringLiteral("alice"));
    parameters.setPassword(QStringLiteral("pw"));
    parameters.setVmId(10002);
    // fromVariantMap runs after the setters, so a key such as "ssl_save_cert" or
    // "ssl_no_cert_check" adds to or replaces the defaults above.
    parameters.fromVariantMap(extra);
    // The lambda captures parameters by reference; captureRun calls it before returning, so the
    // object is still alive while the command runs.
    return captureRun([&] { return runToEnd(command, &parameters); });
}

void tst_HeadlessCommands::commands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err"); // ends with "*": only the beginning is compared

    // Both helpers reduce a well-formed answer to raw bytes, so commands() wraps every row,
    // well-formed or broken, the same way with Answer::raw.
    const auto ok = [](const QByteArray &body) { return TestBroker::Answer::ok(body).bytes; };
    const auto code = [](int c) { return TestBroker::Answer::status(c).bytes; };

    QTest::newRow("ping") << "ping" << ok("I am alive!") << false << 0 << QByteArray("I am alive!\n") << QByteArray();
    // A 500 carrying the alive text and a 200 with an empty body both exit 1 and name the status
    // code. An HTTP/1.0 status line yields a message with no code at all.
    QTest::newRow("ping 500") << "ping" << TestBroker::Answer::response(500, "Internal", {}, "I am alive!").bytes
                              << false << 1 << QByteArray() << QByteArray("Ping failed. HTTP status code: 500\n");
    QTest::newRow("ping empty 200") << "ping" << ok("") << false << 1 << QByteArray()
                                    << QByteArray("Ping failed. HTTP status code: 200\n");
    QTest::newRow("ping not HTTP/1.1") << "ping" << QByteArray("HTTP/1.0 200 OK\r\n\r\n") << false << 1 << QByteArray()
                                       << QByteArray("Ping failed.\n");

    // Keys come out sorted, "is_application":0 is added, missing "blocked" and "protocol" become
    // false and "nx", and the unknown state "sleeping" is printed as "stopped".
    QTest::newRow("list-vms")
        << "list-vms" << ok(kVms) << false << 0
        << QByteArray(
               R"([{"blocked":false,"id":10000,"is_application":0,"name":"lxc_linux","protocol":"nx","state":"running"},)"
               R"({"blocked":true,"id":10001,"is_application":0,"name":"win","protocol":"rdp","state":"starting"},)"
               R"({"blocked":false,"id":10002,"is_application":0,"name":"old","protocol":"nx","state":"stopped"},)"
               R"({"blocked":false,"id":3,"is_application":0,"name":"odd","protocol":"nx","state":"stopped"}])"
               "\n")
        << QByteArray();
    QTest::newRow("list-vms empty") << "list-vms" << ok("[]") << false << 0 << QByteArray("[]\n") << QByteArray();
    // The same input printed as applications: state becomes a number (running 2, starting 1,
    // stopped 0, and sleeping also 0), with no "is_application" key.
    QTest::newRow("list-applications")
        << "list-applications" << ok(kVms) << false << 0
        << QByteArray(R"([{"blocked":false,"id":10000,"name":"lxc_linux","protocol":"nx","state":2},)"
                      R"({"blocked":true,"id":10001,"name":"win","protocol":"rdp","state":1},)"
                      R"({"blocked":false,"id":10002,"name":"old","protocol":"nx","state":0},)"
                      R"({"blocked":false,"id":3,"name":"odd","protocol":"nx","state":0}])"
                      "\n")
        << QByteArray();
    // The next rows fix the message for each status: 401 credentials, 404 unrecognized command,
    // 503 blocked, 500 failure, and any other code such as 302 printed as unexpected.
    QTest::newRow("list-vms 401") << "list-vms" << code(401) << false << 1 << QByteArray()
                                  << QByteArray("Error: Incorrect username or password.\n");
    QTest::newRow("list-vms 404")
        << "list-vms" << code(404) << false << 1 << QByteArray()
        << QByteArray("Error: ZEL command unrecognized. Validate the parameters or if it is a ZEL server.\n");
    QTest::newRow("list-applications 503")
        << "list-applications" << code(503) << false << 1 << QByteArray() << QByteArray("Error: Server blocked\n");
    QTest::newRow("list-vms 500") << "list-vms" << code(500) << false << 1 << QByteArray()
                                  << QByteArray("Error: Server failure.\n");
    QTest::newRow("list-vms 302") << "list-vms" << code(302) << false << 1 << QByteArray()
                                  << QByteArray("Error: Unexpected HTTP code 302\n");
    QTest::newRow("list-vms not JSON") << "list-vms" << ok("<html>") << false << 1 << QByteArray()
                                       << QByteArray("Error: Failed to parse VM list: *");
    // With no readable status line, list-vms reports code 0, while authenticate-user given similar
    // input reports -1.
    QTest::newRow("list-vms garbage") << "list-vms" << QByteArray("garbage\r\n\r\n") << false << 1 << QByteArray()
                                      << QByteArray("Error: Unexpected HTTP code 0\n");
    QTest::newRow("list-vms header without colon")
        << "list-vms" << QByteArray("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n[]") << false << 1 << QByteArray()
        << QByteArray("Error: Malformed HTTP header in the broker's answer.\n");
    // Content-Length promises 50 bytes but the broker closes after 7. That is a socket error with
    // status 2, and the error text after "Socket error: " is not fixed, hence the trailing '*'.
    QTest::newRow("list-vms dropped mid-answer")
        << "list-vms" << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[{\"id\":") << true << 2
        << QByteArray() << QByteArray("Socket error: *");
    // Without Content-Length, the body ends when the connection closes and is accepted as
    // complete, so these two rows exit 0.
    QTest::newRow("list-vms body ends with the connection")
        << "list-vms" << QByteArray("HTTP/1.1 200 OK\r\n\r\n[]") << true << 0 << QByteArray("[]\n") << QByteArray();
    QTest::newRow("ping body ends with the connection") << "ping" << QByteArray("HTTP/1.1 200 OK\r\n\r\nI am alive!")
                                                        << true << 0 << QByteArray("I am alive!\n") << QByteArray();
    // 300000 bytes with no line end; the status line is never completed, so no status code is read
    // and it is reported as 0.
    QTest::newRow("list-vms endless status line") << "list-vms" << QByteArray(300000, 'H') << false << 1 << QByteArray()
                                                  << QByteArray("Error: Unexpected HTTP code 0\n");
    QTest::newRow("list-vms endless header line")
        << "list-vms"
        << "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(300000, 'a') << false << 1 << QByteArray()
        << QByteArray("Error: Malformed HTTP header in the broker's answer.\n");
    // 20000 header lines of about 110 bytes each, roughly 2.2 MB of headers, all well formed.
    QByteArray manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 20000; ++i)
        manyHeaders += "X-H" + QByteArray::number(i) + ": " + QByteArray(100, 'v') + "\r\n";
    QTest::newRow("list-vms endless headers") << "list-vms" << manyHeaders << false << 1 << QByteArray()
                                              << QByteArray("Error: Malformed HTTP header in the broker's answer.\n");
    // The broker closes without sending a byte, which is a socket error (status 2), not an HTTP
    // code.
    QTest::newRow("list-vms closed without answer")
        << "list-vms" << QByteArray() << true << 2 << QByteArray() << QByteArray("Socket error: *");

    // Only "login" is kept in the output; the extra field is dropped.
    QTest::newRow("authenticate-user") << "authenticate-user" << ok(R"({"login":"alice","extra":1})") << false << 0
                                       << QByteArray("{\"login\":\"alice\"}\n") << QByteArray();
    QTest::newRow("authenticate-user 401")
        << "authenticate-user" << TestBroker::Answer::response(401, "Unauthorized", {}, "denied").bytes << false << 1
        << QByteArray() << QByteArray("Authentication failed. HTTP code: 401\n");
    // A 401 is a failure even when its body is a well-formed user object.
    QTest::newRow("authenticate-user 401 with JSON object")
        << "authenticate-user" << TestBroker::Answer::response(401, "Unauthorized", {}, R"({"login":""})").bytes
        << false << 1 << QByteArray() << QByteArray("Authentication failed. HTTP code: 401\n");
    QTest::newRow("authenticate-user garbage") << "authenticate-user" << QByteArray("nonsense\r\n\r\n") << false << 1
                                               << QByteArray() << QByteArray("Authentication failed. HTTP code: -1\n");
    // Unlike list-vms, which reports a malformed header, authenticate-user reports the status code
    // it read, 200.
    QTest::newRow("authenticate-user bad header")
        << "authenticate-user" << QByteArray("HTTP/1.1 200 OK\r\nbad\r\n\r\n") << false << 1 << QByteArray()
        << QByteArray("Authentication failed. HTTP code: 200\n");
    // The output object has its keys sorted, so "auth_params_id" comes before "auth_token".
    QTest::newRow("create-auth-token") << "create-auth-token" << ok(R"({"auth_token":"f4c1","auth_params_id":3})")
                                       << false << 0 << QByteArray("{\"auth_params_id\":3,\"auth_token\":\"f4c1\"}\n")
                                       << QByteArray();
    QTest::newRow("create-auth-token 403") << "create-auth-token" << code(403) << false << 1 << QByteArray()
                                           << QByteArray("Authentication token request failed. HTTP code: 403\n");

    // The final 200 follows what withInterim(2) adds before it, and the command must still end
    // with status 0.
    QTest::newRow("stop-vm") << "stop-vm" << TestBroker::Answer::status(200).withInterim(2).bytes << false << 0
                             << QByteArray("VM stopped successfully.\n") << QByteArray();
    QTest::newRow("stop-vm 404")
        << "stop-vm" << code(404) << false << 1 << QByteArray()
        << QByteArray("Error: ZEL command unrecognized. Validate the parameters or if it is a ZEL server.\n");
}

void tst_HeadlessCommands::commands()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, answer);
    QFETCH(bool, closeAfter);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    // closeAfter is copied onto the raw answer. Saving the broker's certificate first keeps TLS
    // out of the way, so each row exercises only the HTTP answer.
    TestBroker::Answer a = TestBroker::Answer::raw(answer);
    a.closeAfter = closeAfter;
    broker.setAnswer(pathOf(command), a);
    saveAcceptedCertificate(QStringLiteral("localhost"), broker.port(), broker.certificate(), nullptr);

    const CapturedRun result = run(command, broker);
    QCOMPARE(result.out, out);
    // chopped(1) drops the '*'. The rest must be a prefix, and the whole message must still end in
    // a line end, so "Socket error: *" accepts "Socket error: anything\n".
    if (err.endsWith('*'))
        QVERIFY2(result.err.startsWith(err.chopped(1)) && result.err.endsWith('\n'), result.err.constData());
    else
        QCOMPARE(result.err, err);
    QCOMPARE(result.status, status);
    // Failing rows too must have sent exactly one request, to the command's own path.
    QCOMPARE(broker.requests().size(), 1);
    QCOMPARE(TestBroker::requestPath(broker.lastRequest()), pathOf(command));
}

void tst_HeadlessCommands::stopSendsVmId()
{
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/stop_vm"), TestBroker::Answer::status(200));
    saveAcceptedCertificate(QStringLiteral("localhost"), broker.port(), broker.certificate(), nullptr);
    const CapturedRun result = run(QStringLiteral("stop-vm"), broker);
    QCOMPARE(result.status, 0);
    // requestTarget keeps the query string, and 10002 is the VM id that run() sets.
    QCOMPARE(TestBroker::requestTarget(broker.lastRequest()), QByteArray("/zel/stop_vm?id=10002"));
}

void tst_HeadlessCommands::nothingListening()
{
    // A server bound to port 0 gets a free port and releases it when the scope ends. The command
    // then finds nothing listening and gets "Connection refused", status 2.
    quint16 freePort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    ZELConnectionParameters parameters;
    parameters.setHost(QStringLiteral("127.0.0.1"));
    parameters.setPort(freePort);
    const CapturedRun result = captureRun([&] { return runToEnd(QStringLiteral("list-vms"), &parameters); });
    QCOMPARE(result.status, 2);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err, QByteArray("Socket error: Connection refused\n"));
}

void tst_HeadlessCommands::unknownCertificateIsRefused()
{
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("I am alive!"));
    const CapturedRun result = run(QStringLiteral("ping"), broker);
    // Status 3 marks a refused certificate. The connection ends before any HTTP request is sent,
    // so the broker records none.
    QCOMPARE(result.status, 3);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err,
             "SSL certificate verification failed:\n  The certificate is self-signed, and untrusted\n"
                 + refusalEnd(broker.certificate(), m_home->settingsFile()));
    QVERIFY(broker.requests().isEmpty());
}

void tst_HeadlessCommands::savedCertificateIsTrustedNextTime()
{
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("I am alive!"));

    // The first run accepts the self-signed certificate and saves it. The second run, with no SSL
    // option, then succeeds with empty standard error, which proves the saved entry is consulted.
    CapturedRun first = run(QStringLiteral("ping"), broker, {{QStringLiteral("ssl_save_cert"), true}});
    QCOMPARE(first.status, 0);
    QCOMPARE(first.out, QByteArray("I am alive!\n"));
    QCOMPARE(first.err,
             QByteArray("SSL errors occurred, auto-accepting due to --ssl-no-cert-check or --ssl-save-cert:\n"
                        "  The certificate is self-signed, and untrusted\n"
                        "Saved server certificate to .ini file under [SSL] AcceptedCertificates.\n"));
    QVERIFY(isCertificateTrusted(QStringLiteral("localhost"), broker.port(), broker.certificate()));

    CapturedRun second = run(QStringLiteral("ping"), broker);
    QCOMPARE(second.status, 0);
    QCOMPARE(second.out, QByteArray("I am alive!\n"));
    QCOMPARE(second.err, QByteArray());
}

void tst_HeadlessCommands::noCertCheckStoresNothing()
{
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::ok("[]"));
    // The certificate is accepted for this run only: afterwards it is not trusted, and the "size"
    // entry of the accepted-certificate array is absent.
    const CapturedRun result = run(QStringLiteral("list-vms"), broker, {{QStringLiteral("ssl_no_cert_check"), true}});
    QCOMPARE(result.status, 0);
    QCOMPARE(result.out, QByteArray("[]\n"));
    QCOMPARE(result.err,
             QByteArray("SSL errors occurred, auto-accepting due to --ssl-no-cert-check or --ssl-save-cert:\n"
                        "  The certificate is self-signed, and untrusted\n"));
    QVERIFY(!isCertificateTrusted(QStringLiteral("localhost"), broker.port(), broker.certificate()));
    QCOMPARE(QSettings().value(QStringLiteral("SSL/AcceptedCertificates/size")), QVariant());
}

void tst_HeadlessCommands::badCertificate_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("error");
    // The kind is stored as an int in the data column and cast back to CertificateKind in
    // badCertificate().
    QTest::newRow("wrong host") << int(TestBroker::CertificateKind::WrongHost)
                                << QByteArray(
                                       "  The host name did not match any of the valid hosts for this certificate\n");
    QTest::newRow("expired") << int(TestBroker::CertificateKind::Expired)
                             << QByteArray("  The certificate has expired\n");
}

void tst_HeadlessCommands::badCertificate()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, error);
    TestBroker broker;
    QVERIFY2(broker.listen(TestBroker::CertificateKind(kind)), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("I am alive!"));
    const CapturedRun result = run(QStringLiteral("ping"), broker);
    QCOMPARE(result.status, 3);
    QCOMPARE(result.out, QByteArray());
    // Only the start, the row's error line and the end are checked, so extra error lines in the
    // middle do not fail the row.
    QVERIFY2(result.err.startsWith("SSL certificate verification failed:\n"), result.err.constData());
    QVERIFY2(result.err.contains(error), result.err.constData());
    QVERIFY2(result.err.endsWith(refusalEnd(broker.certificate(), m_home->settingsFile())), result.err.constData());
    QVERIFY(broker.requests().isEmpty());
}

void tst_HeadlessCommands::silentBroker_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("idleLimitMs");
    QTest::addColumn<QByteArray>("err");
    // The limit must outlast the handshake when the broker is to see the request.
    QTest::newRow("no answer to the request")
        << true << 300 << QByteArray("Socket error: No answer from the broker for 0.3 seconds\n");
    // The mute server accepts TCP but never answers the TLS handshake, so the 30 ms limit ends the
    // command before any request is made. The message gives the limit in seconds, 0.03.
    QTest::newRow("no TLS handshake") << false << 30
                                      << QByteArray("Socket error: No answer from the broker for 0.03 seconds\n");
}

void tst_HeadlessCommands::silentBroker()
{
    QFETCH(bool, tls);
    QFETCH(int, idleLimitMs);
    QFETCH(QByteArray, err);
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    // An empty raw answer: the broker receives the request and never replies, so only the idle
    // limit can end the tls row.
    broker.setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::raw({}));
    saveAcceptedCertificate(QStringLiteral("localhost"), broker.port(), broker.certificate(), nullptr);
    QTcpServer mute; // accepts connections and never says a word
    QVERIFY(mute.listen(QHostAddress::LocalHost, 0));

    ZELConnectionParameters parameters;
    parameters.setHost(QStringLiteral("localhost"));
    parameters.setPort(tls ? broker.port() : mute.serverPort());
    const CapturedRun result =
        captureRun([&] { return runToEnd(QStringLiteral("list-vms"), &parameters, idleLimitMs); });
    QCOMPARE(result.status, 2);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err, err);
    // Only the TLS row reaches the broker; the mute server sees a connection but records no
    // requests.
    QCOMPARE(broker.requests().size(), tls ? 1 : 0);
}

// The GUI-less main creates the QCoreApplication that QSettings and the event loops need. The moc
// include is required because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_HeadlessCommands)
#include "tst_headlesscommands.moc"
