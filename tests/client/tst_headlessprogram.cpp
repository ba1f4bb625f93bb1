// The built program, one run per headless command, against the TLS test broker: arguments in,
// standard output, standard error and exit status out. The test broker runs in this process,
// so the program is awaited through the event loop.
#include "certificatestore.h"
#include "temphome.h"
#include "testbroker.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

class tst_HeadlessProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void command_data();
    void command();
    void refusedCertificateThenSaved();
    void nothingListening();

private:
    struct Result
    {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    Result runProgram(const QStringList &arguments);

    std::unique_ptr<TempHome> m_home;
};

void tst_HeadlessProgram::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
    QVERIFY(QFile::exists(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client")));
}

tst_HeadlessProgram::Result tst_HeadlessProgram::runProgram(const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    // Nothing from the caller's environment may steer the run.
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("ZEL_")))
            environment.remove(name);
    }
    process.setProcessEnvironment(environment);
    QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process.start(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"), arguments);
    Result result;
    if (!finished.wait(120000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

void tst_HeadlessProgram::command_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");

    const QByteArray vms = R"([{"id":10000,"name":"lxc_linux","state":"running","blocked":false,"protocol":"nx"}])";
    QTest::newRow("ping") << "--ping"
                          << "/zel/ping" << TestBroker::Answer::ok("I am alive!").bytes << 0
                          << QByteArray("I am alive!\n") << QByteArray();
    QTest::newRow("list-vms") << "--list-vms"
                              << "/zel/list_of_vm" << TestBroker::Answer::ok(vms).bytes << 0
                              << QByteArray(R"([{"blocked":false,"id":10000,"is_application":0,"name":"lxc_linux",)"
                                            R"("protocol":"nx","state":"running"}])"
                                            "\n")
                              << QByteArray();
    QTest::newRow("list-applications") << "--list-applications"
                                       << "/zel/list_of_applications" << TestBroker::Answer::ok(vms).bytes << 0
                                       << QByteArray(R"([{"blocked":false,"id":10000,"name":"lxc_linux",)"
                                                     R"("protocol":"nx","state":2}])"
                                                     "\n")
                                       << QByteArray();
    QTest::newRow("authenticate-user") << "--authenticate-user"
                                       << "/zel/authenticate_user"
                                       << TestBroker::Answer::ok(R"({"login":"alice"})").bytes << 0
                                       << QByteArray("{\"login\":\"alice\"}\n") << QByteArray();
    QTest::newRow("create-auth-token") << "--create-auth-token"
                                       << "/zel/create_auth_token"
                                       << TestBroker::Answer::ok(R"({"auth_token":"f4c1","auth_params_id":3})").bytes
                                       << 0 << QByteArray("{\"auth_params_id\":3,\"auth_token\":\"f4c1\"}\n")
                                       << QByteArray();
    QTest::newRow("stop-vm") << "--stop-vm"
                             << "/zel/stop_vm" << TestBroker::Answer::status(200).withInterim(1).bytes << 0
                             << QByteArray("VM stopped successfully.\n") << QByteArray();
    QTest::newRow("list-vms refused") << "--list-vms"
                                      << "/zel/list_of_vm" << TestBroker::Answer::status(401).bytes << 1 << QByteArray()
                                      << QByteArray("Error: Incorrect username or password.\n");
}

void tst_HeadlessProgram::command()
{
    QFETCH(QString, option);
    QFETCH(QString, path);
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(path, TestBroker::Answer::raw(answer));
    saveAcceptedCertificate(broker.certificate(), nullptr);

    const Result result = runProgram(
        {option, QStringLiteral("--host"), QStringLiteral("localhost"), QStringLiteral("--port"),
         QString::number(broker.port()), QStringLiteral("--username"), QStringLiteral("alice"),
         QStringLiteral("--password"), QStringLiteral("pw"), QStringLiteral("--vm-id"), QStringLiteral("10002")});
    QCOMPARE(result.err, err);
    QCOMPARE(result.out, out);
    QCOMPARE(result.status, status);
    QCOMPARE(broker.requests().size(), 1);
    const QByteArray request = broker.lastRequest();
    QCOMPARE(TestBroker::requestPath(request), path);
    QVERIFY(request.contains("\nAuthorization: Basic " + QByteArray("alice:pw").toBase64() + '\n'));
    if (option == QLatin1String("--stop-vm"))
        QCOMPARE(TestBroker::requestTarget(request), QByteArray("/zel/stop_vm?id=10002"));
}

void tst_HeadlessProgram::refusedCertificateThenSaved()
{
    QSettings().remove(QStringLiteral("SSL"));
    QSettings().sync();
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("I am alive!"));
    const QStringList base{QStringLiteral("--ping"), QStringLiteral("--host"), QStringLiteral("localhost"),
                           QStringLiteral("--port"), QString::number(broker.port())};

    Result refused = runProgram(base);
    QCOMPARE(refused.status, 3);
    QCOMPARE(refused.out, QByteArray());
    QCOMPARE(refused.err,
             QByteArray("SSL certificate verification failed:\n"
                        "  The certificate is self-signed, and untrusted\n"
                        "Connection aborted due to SSL errors. To ignore SSL errors, use "
                        "--ssl-no-cert-check or --ssl-save-cert.\n"));

    Result saved = runProgram(base + QStringList{QStringLiteral("--ssl-save-cert")});
    QCOMPARE(saved.status, 0);
    QCOMPARE(saved.out, QByteArray("I am alive!\n"));
    QVERIFY(saved.err.endsWith("Saved server certificate to .ini file under [SSL] AcceptedCertificates.\n"));

    Result trusted = runProgram(base);
    QCOMPARE(trusted.status, 0);
    QCOMPARE(trusted.out, QByteArray("I am alive!\n"));
    QCOMPARE(trusted.err, QByteArray());
    QFile log(m_home->logFile());
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("SSL certificate is trusted (previously accepted). Continuing connection."));
}

void tst_HeadlessProgram::nothingListening()
{
    quint16 freePort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    const Result result =
        runProgram({QStringLiteral("--list-vms"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                    QStringLiteral("--port"), QString::number(freePort), QStringLiteral("--username"),
                    QStringLiteral("a"), QStringLiteral("--password"), QStringLiteral("b")});
    QCOMPARE(result.status, 2);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err, QByteArray("Socket error: Connection refused\n"));
}

QTEST_GUILESS_MAIN(tst_HeadlessProgram)
#include "tst_headlessprogram.moc"
