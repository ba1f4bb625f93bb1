// The built program, one run per headless command, against the TLS test broker: arguments in,
// standard output, standard error and exit status out. The test broker runs in this process,
// so the program is awaited through the event loop.
#include "certificatestore.h"
#include "programrun.h"
#include "temphome.h"
#include "testbroker.h"
#include "testoutput.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTest>

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// Each test starts its own TestBroker inside this process and runs the built client binary against
// it; all tests share one temporary home, so certificates saved in the [SSL] settings group by one
// test are still there for the next unless a test removes them.
class tst_HeadlessProgram : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before all tests: the temporary home and its settings file and log stay in place
    // for every test in the class, which is why later tests clear the SSL group themselves.
    void initTestCase();
    // Each row gives a command-line option, the broker path that answers it, the raw reply bytes,
    // and the exit status, standard output and standard error expected from the program.
    void command_data();
    void command();
    void refusedCertificateThenSaved();
    void savedCertificateBoundToServer_data();
    void savedCertificateBoundToServer();
    void changedCertificateRefused();
    void nothingListening();
    void passwordAskedOnTerminal();
    void passwordPromptInterrupted();
    void noTerminalNoPrompt();

private:
    // The program on a new pseudo-terminal (standard input, output and error): what it wrote there,
    // and how it ended. `onOutput` sees the terminal output so far and may type (write to the
    // terminal's master side) or end the wait; it returns true once it is done typing.
    struct TerminalRun
    {
        // A run that the deadline ended with SIGKILL keeps -1 here, because the status is only
        // filled in when the child ended by itself.
        int status = -1; // exit status, or -signal when a signal ended the program
        // Every byte read from the master side, including the terminal's own echo and its line-end
        // translation, so "\r\n" appears where the program wrote "\n".
        QByteArray screen;
        bool echoAfter = false; // the terminal echoes again after the run
    };
    // Returns a default TerminalRun (status -1, empty screen) if forkpty fails; otherwise it
    // blocks, turning the event loop, until the child is reaped or two minutes pass.
    TerminalRun runOnTerminal(const QStringList &arguments,
                              const std::function<void(int master, const QByteArray &screen)> &onOutput);

    // Read later for settingsFile(), which appears in the program's error text, and logFile(),
    // which tests search for expected or forbidden lines.
    std::unique_ptr<TempHome> m_home;
};

void tst_HeadlessProgram::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
    // Checks once that the binary exists at the build-time path, so a missing build fails here
    // rather than as a confusing error in every run.
    QVERIFY(QFile::exists(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client")));
}

void tst_HeadlessProgram::command_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");

    // One VM, reused by two rows: the expected list-vms output has its keys in sorted order with
    // is_application 0 added, while list-applications drops is_application and shows state
    // "running" as 2.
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
    // The reply is built as status 200 withInterim(1), and the expected output is a fixed success
    // line rather than any body.
    QTest::newRow("stop-vm") << "--stop-vm"
                             << "/zel/stop_vm" << TestBroker::Answer::status(200).withInterim(1).bytes << 0
                             << QByteArray("VM stopped successfully.\n") << QByteArray();
    // A 401 reply gives exit status 1, nothing on standard output and the credential message on
    // standard error.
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
    // Each row's broker answers only the path under test, with the row's bytes passed through
    // unchanged.
    broker.setAnswer(path, TestBroker::Answer::raw(answer));
    // Saving the broker's certificate as accepted for localhost and this port beforehand lets the
    // TLS check pass without --ssl-save-cert, so only the command itself is tested.
    saveAcceptedCertificate(QStringLiteral("localhost"), broker.port(), broker.certificate(), nullptr);

    // Every row passes the same host, credentials and --vm-id, whether or not the command uses
    // them.
    const ProgramRun result = ProgramRun::run(
        {option, QStringLiteral("--host"), QStringLiteral("localhost"), QStringLiteral("--port"),
         QString::number(broker.port()), QStringLiteral("--username"), QStringLiteral("alice"),
         QStringLiteral("--password"), QStringLiteral("pw"), QStringLiteral("--vm-id"), QStringLiteral("10002")});
    // Standard error is compared first, so a failing run reports the program's own error text
    // before any other mismatch.
    QCOMPARE(result.err, err);
    QCOMPARE(result.out, out);
    QCOMPARE(result.status, status);
    // Each command must make exactly one HTTP request, with no retries or extra calls.
    QCOMPARE(broker.requests().size(), 1);
    const QByteArray request = broker.lastRequest();
    QCOMPARE(TestBroker::requestPath(request), path);
    // The credentials alice:pw must arrive as a Basic Authorization header that starts on its own
    // line.
    QVERIFY(request.contains("\nAuthorization: Basic " + QByteArray("alice:pw").toBase64() + '\n'));
    // Only stop-vm carries the VM id, as a query parameter built from --vm-id 10002.
    if (option == QLatin1String("--stop-vm"))
        QCOMPARE(TestBroker::requestTarget(request), QByteArray("/zel/stop_vm?id=10002"));
}

void tst_HeadlessProgram::refusedCertificateThenSaved()
{
    // Removes certificates saved by earlier tests (the command rows saved one for localhost), and
    // sync writes the change to disk before the child process reads the settings.
    QSettings().remove(QStringLiteral("SSL"));
    QSettings().sync();
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("I am alive!"));
    const QStringList base{QStringLiteral("--ping"), QStringLiteral("--host"), QStringLiteral("localhost"),
                           QStringLiteral("--port"), QString::number(broker.port())};

    // First run with nothing saved: the self-signed certificate is refused with exit status 3 and
    // nothing on standard output.
    ProgramRun refused = ProgramRun::run(base);
    QCOMPARE(refused.status, 3);
    QCOMPARE(refused.out, QByteArray());
    // The fingerprints as openssl computes them from the broker's certificate.
    QTemporaryFile pem;
    QVERIFY(pem.open());
    pem.write(broker.certificate().toPem());
    pem.flush();
    QByteArray fingerprints;
    // SHA-256 first and SHA-1 second, the order in which the expected error text lists them.
    for (const char *digest : {"sha256", "sha1"}) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                       QStringLiteral("-") + QLatin1String(digest), QStringLiteral("-in"), pem.fileName()});
        QVERIFY(openssl.waitForFinished(60000));
        const QByteArray line = openssl.readAllStandardOutput().trimmed(); // "sha256 Fingerprint=AB:..."
        QVERIFY2(line.contains("Fingerprint="), line.constData());
        // For "sha256", qstrcmp with "sha1" is non-zero, so the label is "SHA-256"; the part after
        // '=' in openssl's line is the colon-separated hex fingerprint.
        fingerprints += QByteArray("Server certificate ") + (qstrcmp(digest, "sha1") ? "SHA-256" : "SHA-1")
            + " fingerprint: " + line.mid(line.indexOf('=') + 1) + '\n';
    }
    // The error text ends by naming this test's settings file, the one --ssl-save-cert would write
    // to.
    QCOMPARE(refused.err,
             QByteArray("SSL certificate verification failed:\n"
                        "  The certificate is self-signed, and untrusted\n")
                 + fingerprints
                 + "Connection aborted due to SSL errors. To ignore SSL errors, use --ssl-no-cert-check or "
                   "--ssl-save-cert.\n--ssl-save-cert would save this certificate as accepted in "
                 + m_home->settingsFile().toLocal8Bit() + ".\n");

    // The second run accepts and saves the certificate while still completing the ping.
    ProgramRun saved = ProgramRun::run(base + QStringList{QStringLiteral("--ssl-save-cert")});
    QCOMPARE(saved.status, 0);
    QCOMPARE(saved.out, QByteArray("I am alive!\n"));
    // Only the last line is checked, since other lines may come before the save notice.
    QVERIFY(saved.err.endsWith("Saved server certificate to .ini file under [SSL] AcceptedCertificates.\n"));

    // The third run, without the option, is trusted from the settings alone: standard error stays
    // empty and the decision is recorded only in the log.
    ProgramRun trusted = ProgramRun::run(base);
    QCOMPARE(trusted.status, 0);
    QCOMPARE(trusted.out, QByteArray("I am alive!\n"));
    QCOMPARE(trusted.err, QByteArray());
    QFile log(m_home->logFile());
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("SSL certificate is trusted (previously accepted). Continuing connection."));
}

void tst_HeadlessProgram::savedCertificateBoundToServer_data()
{
    QTest::addColumn<QString>("host"); // where the second run goes; the certificate was saved for 127.0.0.1
    // True makes the second broker listen on a port chosen by the system instead of the saved one.
    QTest::addColumn<bool>("otherPort");
    // Exit status expected from the second run: 0 when trusted, 3 when the certificate is refused.
    QTest::addColumn<int>("status");
    QTest::newRow("same server") << QStringLiteral("127.0.0.1") << false << 0;
    QTest::newRow("other host, same port") << QStringLiteral("127.0.0.2") << false << 3;
    QTest::newRow("same host, other port") << QStringLiteral("127.0.0.1") << true << 3;
}

// --ssl-save-cert trusts the certificate for the host and port connected to, and nowhere else.
void tst_HeadlessProgram::savedCertificateBoundToServer()
{
    QFETCH(QString, host);
    QFETCH(bool, otherPort);
    QFETCH(int, status);
    QSettings().remove(QStringLiteral("SSL"));
    QSettings().sync();

    TestBroker saved;
    QVERIFY2(saved.listen(), qPrintable(saved.errorString()));
    saved.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("I am alive!"));
    const ProgramRun first =
        ProgramRun::run({QStringLiteral("--ping"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("--port"), QString::number(saved.port()), QStringLiteral("--ssl-save-cert")});
    QCOMPARE(first.status, 0);

    // The same certificate, served where it was not accepted (or again where it was).
    TestBroker elsewhere;
    // The second run goes back to the saved broker only in the "same server" row; the other rows
    // redirect it to the new broker.
    TestBroker *second = &saved;
    if (host != QLatin1String("127.0.0.1") || otherPort) {
        // Port 0 lets the system pick a free port; otherwise the new broker reuses the saved port
        // on the other address, and the equality check confirms the certificate itself is
        // unchanged.
        QVERIFY2(elsewhere.listen(TestBroker::CertificateKind::Valid, QHostAddress(host), otherPort ? 0 : saved.port()),
                 qPrintable(elsewhere.errorString()));
        QCOMPARE(elsewhere.certificate(), saved.certificate());
        elsewhere.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("I am alive!"));
        second = &elsewhere;
    }
    // Clears the first run's ping, so in the "same server" row the count below covers only the
    // second run.
    saved.clearRequests();
    const ProgramRun result =
        ProgramRun::run({QStringLiteral("--ping"), QStringLiteral("--host"), host, QStringLiteral("--port"),
                         QString::number(second->port()), QStringLiteral("--username"), QStringLiteral("alice"),
                         QStringLiteral("--password"), QStringLiteral("pw")});
    QCOMPARE(result.status, status);
    if (status == 0) {
        QCOMPARE(result.out, QByteArray("I am alive!\n"));
        QCOMPARE(result.err, QByteArray());
        QCOMPARE(second->requests().size(), 1);
    } else {
        QCOMPARE(result.out, QByteArray());
        QVERIFY2(result.err.startsWith("SSL certificate verification failed:\n"), result.err.constData());
        // Nothing reached the server, the credentials least of all.
        QCOMPARE(second->requests().size(), 0);
    }
}

// A server known with another certificate: a loud warning, a refusal, and nothing sent.
void tst_HeadlessProgram::changedCertificateRefused()
{
    QSettings().remove(QStringLiteral("SSL"));
    QSettings().sync();
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/ping"), TestBroker::Answer::ok("I am alive!"));
    // Used only for its WrongHost certificate, which differs from the one the first broker
    // presents.
    TestBroker before; // the certificate this server had when it was accepted
    QVERIFY2(before.listen(TestBroker::CertificateKind::WrongHost), qPrintable(before.errorString()));
    // Records the other certificate as the accepted one for the exact host and port the run
    // connects to, so the program meets a known server with a different certificate.
    saveAcceptedCertificate(QStringLiteral("127.0.0.1"), broker.port(), before.certificate(), nullptr);

    const ProgramRun result =
        ProgramRun::run({QStringLiteral("--ping"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("--port"), QString::number(broker.port()), QStringLiteral("--username"),
                         QStringLiteral("alice"), QStringLiteral("--password"), QStringLiteral("pw")});
    QCOMPARE(result.status, 3);
    QCOMPARE(result.out, QByteArray());
    // Formats the fingerprints the way the warning prints them: SHA-256 in upper-case hex pairs
    // separated by colons.
    auto fingerprint = [](const QSslCertificate &certificate) {
        return certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper();
    };
    const QByteArray port = QByteArray::number(broker.port());
    QCOMPARE(result.err,
             "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
             "@    WARNING: THE SERVER CERTIFICATE HAS CHANGED!        @\n"
             "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
             "The certificate presented by 127.0.0.1 port "
                 + port
                 + " is not the one accepted before for this server.\n"
                   "Someone could be intercepting the connection right now (a man-in-the-middle attack),\n"
                   "or the server's certificate was replaced.\n"
                   "Accepted certificate SHA-256 fingerprint: "
                 + fingerprint(before.certificate())
                 + "\nPresented certificate SHA-256 fingerprint: " + fingerprint(broker.certificate())
                 + "\nConnection aborted. Only if the server's administrator confirms the new fingerprint, run again "
                   "with --ssl-save-cert to accept it for 127.0.0.1 port "
                 + port + ".\n");
    // The warning must come before any request reaches the server.
    QCOMPARE(broker.requests().size(), 0);
}

void tst_HeadlessProgram::nothingListening()
{
    // The probe takes a port from the system and releases it when its scope closes, so nothing is
    // bound to that port when the program connects.
    quint16 freePort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    const ProgramRun result =
        ProgramRun::run({QStringLiteral("--list-vms"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("--port"), QString::number(freePort), QStringLiteral("--username"),
                         QStringLiteral("a"), QStringLiteral("--password"), QStringLiteral("b")});
    // A connection failure ends with status 2, unlike the 1 for a refused login and the 3 for a
    // refused certificate.
    QCOMPARE(result.status, 2);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err, QByteArray("Socket error: Connection refused\n"));
}

tst_HeadlessProgram::TerminalRun
tst_HeadlessProgram::runOnTerminal(const QStringList &arguments,
                                   const std::function<void(int master, const QByteArray &screen)> &onOutput)
{
    // Everything the child needs is prepared before the fork: after it, only exec.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removes DISPLAY and every variable whose name starts with ZEL_, so the child inherits none
    // of them from the test's environment.
    environment.remove(QStringLiteral("DISPLAY"));
    // keys() returns its own list, so removing entries inside the loop does not disturb the
    // iteration.
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("ZEL_")))
            environment.remove(name);
    }
    // argv[0] is the full path because execve does not search PATH.
    QList<QByteArray> argBytes{QByteArray(ZEL_BIN_DIR "/ZEL_Client")};
    for (const QString &argument : arguments)
        argBytes << argument.toLocal8Bit();
    QList<QByteArray> envBytes;
    for (const QString &entry : environment.toStringList())
        envBytes << entry.toLocal8Bit();
    // The pointers refer to the byte arrays above, which stay alive until execve; both arrays need
    // the terminating null pointer that execve expects.
    std::vector<char *> argv;
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (QByteArray &e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    TerminalRun run;
    int master = -1;
    // The child's standard input, output and error become the new terminal; the parent keeps the
    // master side, with default modes and window size.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return run;
    if (pid == 0) {
        // If execve fails, the child leaves at once with status 127; _exit skips the parent's exit
        // handlers and stdio buffers that the forked child inherited.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Non-blocking, so drain stops with EAGAIN when no data is waiting instead of hanging.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    bool closed = false;
    auto drain = [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                run.screen.append(buffer, int(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // After the child and its descendants close the terminal, reads on the master return
            // EIO on Linux, which marks the terminal as closed.
            closed = n == 0 || errno == EIO; // the terminal's last user is gone (else EAGAIN: nothing now)
            break;
        }
    };
    // Fires only while the event loop turns inside qWait; it is switched off once closed, since
    // the master side stays readable and would otherwise fire again and again.
    QSocketNotifier notifier(master, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [&] {
        drain();
        if (closed)
            notifier.setEnabled(false);
        // The callback always receives the whole screen so far, so callbacks test its end and keep
        // their own flag against acting twice.
        onOutput(master, run.screen);
    });
    int waitStatus = 0;
    bool ended = false;
    QDeadlineTimer deadline(120000);
    // qWait keeps serving the in-process broker's sockets while waitpid with WNOHANG checks
    // without blocking whether the child has ended.
    while (!ended && !deadline.hasExpired()) {
        QTest::qWait(20); // event loop turns for the in-process broker and the terminal
        ended = waitpid(pid, &waitStatus, WNOHANG) == pid;
    }
    // On timeout the child is killed and reaped, leaving no zombie; the status stays -1.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &waitStatus, 0);
    }
    // Picks up output written after the last notifier event, before the master side is closed.
    drain();
    struct termios modes = {};
    // On Linux the master side reports the terminal's modes as the program left them.
    if (tcgetattr(master, &modes) == 0)
        run.echoAfter = modes.c_lflag & ECHO;
    // Closed only after tcgetattr, which needs the master still open.
    close(master);
    TestOutput::keepCapture(run.screen, QByteArray());
    if (ended)
        run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -WTERMSIG(waitStatus);
    return run;
}

void tst_HeadlessProgram::passwordAskedOnTerminal()
{
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/authenticate_user"), TestBroker::Answer::ok(R"({"login":"alice"})"));
    saveAcceptedCertificate(QStringLiteral("localhost"), broker.port(), broker.certificate(), nullptr);

    const QByteArray typed = "Tr0ub4dor&3 typed";
    // Starts true, so the check below also fails if the prompt never appeared and the modes were
    // never read.
    bool echoWhileAsked = true;
    bool sent = false;
    const TerminalRun run =
        runOnTerminal({QStringLiteral("--authenticate-user"), QStringLiteral("--host"), QStringLiteral("localhost"),
                       QStringLiteral("--port"), QString::number(broker.port()), QStringLiteral("--username"),
                       QStringLiteral("alice")},
                      [&](int master, const QByteArray &screen) {
                          // Acts only once the screen ends with the prompt, and only once, even if
                          // more output arrives later.
                          if (sent || !screen.endsWith("Password: "))
                              return;
                          // The modes are read while the program is waiting at the prompt, when
                          // echo must be off.
                          struct termios modes = {};
                          tcgetattr(master, &modes);
                          echoWhileAsked = modes.c_lflag & ECHO;
                          // "\r" is what the Enter key sends; sent is true only if both writes
                          // were complete.
                          sent = write(master, typed.constData(), size_t(typed.size())) == typed.size()
                              && write(master, "\r", 1) == 1;
                      });
    QVERIFY2(sent, run.screen.constData());
    QCOMPARE(run.status, 0);
    QVERIFY(!echoWhileAsked);
    QVERIFY(run.echoAfter);
    // What the person sees: the question, a line end instead of the password, then the answer.
    QCOMPARE(run.screen, QByteArray("Password: \r\n{\"login\":\"alice\"}\r\n"));
    QCOMPARE(broker.requests().size(), 1);
    // The password reaches the broker only in the Basic Authorization header, base64-encoded
    // together with the user name.
    QVERIFY(broker.lastRequest().contains("\nAuthorization: Basic " + QByteArray("alice:" + typed).toBase64() + '\n'));
    QFile log(m_home->logFile());
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The typed password must not appear anywhere in the log.
    QVERIFY(!log.readAll().contains(typed));
}

void tst_HeadlessProgram::passwordPromptInterrupted()
{
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    bool interrupted = false;
    const TerminalRun run = runOnTerminal(
        {QStringLiteral("--list-vms"), QStringLiteral("--host"), QStringLiteral("localhost"), QStringLiteral("--port"),
         QString::number(broker.port()), QStringLiteral("--username"), QStringLiteral("alice")},
        [&](int master, const QByteArray &screen) {
            if (!interrupted && screen.endsWith("Password: "))
                interrupted = write(master, "sec\x03", 4) == 4; // Ctrl+C halfway through the password
        });
    QVERIFY2(interrupted, run.screen.constData());
    // The program must end from the signal itself, not exit with a status of its own.
    QCOMPARE(run.status, -SIGINT);
    // Echo must be back on even though the prompt was interrupted.
    QVERIFY(run.echoAfter);
    // Neither echo nor any message may reveal the partly typed password.
    QVERIFY(!run.screen.contains("sec"));
    QCOMPARE(broker.requests().size(), 0);
}

void tst_HeadlessProgram::noTerminalNoPrompt()
{
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    // Run through ProgramRun rather than on a pseudo-terminal, with --username but neither
    // --password nor --token.
    const ProgramRun result = ProgramRun::run(
        {QStringLiteral("--list-vms"), QStringLiteral("--host"), QStringLiteral("localhost"), QStringLiteral("--port"),
         QString::number(broker.port()), QStringLiteral("--username"), QStringLiteral("alice")});
    QCOMPARE(result.status, 1);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err,
             QByteArray("Error: This command requires either --username and --password, or --token. If "
                        "all three are present, username and password take precedence.\n"));
    // The check happens before any connection is opened, not even the TLS handshake.
    QCOMPARE(broker.connectionCount(), 0);
}

// Creates a QCoreApplication without a GUI, which provides the event loop that qWait and the
// in-process broker rely on.
QTEST_GUILESS_MAIN(tst_HeadlessProgram)
#include "tst_headlessprogram.moc"
