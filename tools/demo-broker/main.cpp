// zel-demo-broker: a broker to try the client against, with real NX and RDP machines on loopback.
#include "demobroker.h"
#include "democonfig.h"
#include "demologging.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Self-pipe between the signal handler and the event loop: onSignal writes to end 1 and the
// notifier in main reads end 0. main creates the pair before installing the handlers.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, so it only does a write(), which is async-signal-safe. Quitting happens
// later, in the event loop. The byte's value is never looked at.
void onSignal(int)
{
    const char c = 1;
    // The result is discarded because nothing more can safely be done inside a signal handler.
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// Prints one status line on standard output and flushes at once, so a reader on a pipe sees it
// without waiting for the buffer to fill or the process to end.
void out(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

bool generateCertificate(const QString &certPath, const QString &keyPath, QString *error)
{
    QProcess openssl;
    // Merged channels make readAll() below return standard error too, which is where openssl
    // reports its errors.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), keyPath,
                   QStringLiteral("-out"), certPath, QStringLiteral("-days"), QStringLiteral("365"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")});
    // Waits up to 120 seconds (120000 ms). A timeout, a crash or a non-zero exit code all count as
    // failure.
    if (!openssl.waitForFinished(120000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl failed: %1 %2")
                     .arg(openssl.errorString(), QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    // Narrows the key to owner read and write. The result is not checked, so a failure here still
    // returns true.
    QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::WriteOwner);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // The application object must exist before the parser processes arguments and before the
    // notifier and broker use the event loop.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zel-demo-broker"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Demo broker for ZEL Client: serves the broker API over TLS and connects sessions to NX and RDP "
                       "desktops started on this machine."));
    parser.addHelpOption();
    const QCommandLineOption portOpt({QStringLiteral("p"), QStringLiteral("port")},
                                     QStringLiteral("TCP port; 0 takes any free port (default)."),
                                     QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption listenOpt(QStringLiteral("listen"),
                                       QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                       QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption configOpt({QStringLiteral("c"), QStringLiteral("config")},
                                       QStringLiteral("JSON file with users and machines (see --print-config)."),
                                       QStringLiteral("file"));
    const QCommandLineOption certOpt(
        QStringLiteral("cert"), QStringLiteral("PEM certificate; generated when not given."), QStringLiteral("file"));
    const QCommandLineOption keyOpt(QStringLiteral("key"), QStringLiteral("PEM private key of --cert."),
                                    QStringLiteral("file"));
    const QCommandLineOption stateOpt(QStringLiteral("state-dir"),
                                      QStringLiteral("Directory for the certificate, logs and session files "
                                                     "(default: a temporary directory removed at exit)."),
                                      QStringLiteral("dir"));
    const QCommandLineOption requestLogOpt(QStringLiteral("request-log"),
                                           QStringLiteral("Append the raw bytes of every request to this file."),
                                           QStringLiteral("file"));
    const QCommandLineOption slaveLogOpt(
        QStringLiteral("slave-log"), QStringLiteral("Where the machines' slave handlers log the requests they get."),
        QStringLiteral("file"));
    const QCommandLineOption secretLogOpt(
        QStringLiteral("secret-log"),
        QStringLiteral("Append every slave key handed out to this file (for a test suite's leak scan)."),
        QStringLiteral("file"));
    const QCommandLineOption printConfigOpt(QStringLiteral("print-config"),
                                            QStringLiteral("Print the configuration in effect as JSON and exit."));
    parser.addOptions({portOpt, listenOpt, configOpt, certOpt, keyOpt, stateOpt, requestLogOpt, slaveLogOpt,
                       secretLogOpt, printConfigOpt});
    // process() handles --help itself and exits. It also exits with an error on unknown options.
    parser.process(app);

    // Starts from the built-in defaults, with a --config file loaded over them. A load error ends
    // with status 1 before anything else is created.
    DemoConfig config = DemoConfig::defaults();
    if (parser.isSet(configOpt)) {
        QString error;
        if (!config.load(parser.value(configOpt), &error)) {
            std::fprintf(stderr, "zel-demo-broker: %s\n", qPrintable(error));
            return 1;
        }
    }
    // Checked after --config is loaded, so it prints the merged configuration. It exits before any
    // port, directory or certificate work.
    if (parser.isSet(printConfigOpt)) {
        std::fputs(config.toJson().constData(), stdout);
        return 0;
    }

    // toUInt rejects non-numbers, and the range check then refuses values such as "70000". This
    // keeps the quint16 cast at listen() from truncating. "0" passes and lets the system pick a
    // port.
    bool portOk = false;
    const uint port = parser.value(portOpt).toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "zel-demo-broker: bad port %s\n", qPrintable(parser.value(portOpt)));
        return 1;
    }

    // QTemporaryDir removes its directory in its destructor at the end of main, after the broker's
    // block has closed. It is created even when --state-dir is given, and then goes unused.
    QTemporaryDir tempState(QDir::tempPath() + QStringLiteral("/zel-demo-broker-XXXXXX"));
    QString stateDir = parser.value(stateOpt);
    if (stateDir.isEmpty()) {
        if (!tempState.isValid()) {
            std::fprintf(stderr, "zel-demo-broker: cannot create a temporary directory\n");
            return 1;
        }
        stateDir = tempState.path();
    }
    // Creates a given --state-dir along with its parents. The result is unchecked, so a directory
    // that cannot be made shows up later, when files are written into it.
    QDir().mkpath(stateDir);
    // Made absolute so that every path built from it is independent of the current directory.
    stateDir = QDir(stateDir).absolutePath();

    QString certPath = parser.value(certOpt);
    QString keyPath = parser.value(keyOpt);
    // Exactly one of the two options given is an error. When both are empty, the files are
    // generated in the state directory.
    if (certPath.isEmpty() != keyPath.isEmpty()) {
        std::fprintf(stderr, "zel-demo-broker: --cert and --key go together\n");
        return 1;
    }
    if (certPath.isEmpty()) {
        certPath = stateDir + QStringLiteral("/cert.pem");
        keyPath = stateDir + QStringLiteral("/key.pem");
        // The certificate is regenerated only when either file is missing, so a kept state
        // directory reuses it and its fingerprint stays the same across runs.
        if (!QFile::exists(certPath) || !QFile::exists(keyPath)) {
            QString error;
            if (!generateCertificate(certPath, keyPath, &error)) {
                std::fprintf(stderr, "zel-demo-broker: %s\n", qPrintable(error));
                return 1;
            }
        }
    }
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "zel-demo-broker: cannot read the certificate or key\n");
        return 1;
    }
    const QSslCertificate certificate(&certFile, QSsl::Pem);
    // The key is read as RSA, matching the rsa:2048 key generated above. A key of another
    // algorithm parses as null and the start is refused.
    const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        std::fprintf(stderr, "zel-demo-broker: the certificate or key does not parse\n");
        return 1;
    }

    // SIGINT, SIGTERM and SIGHUP end the event loop, so every session's processes are stopped.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return 1;
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        // Each activation reads one byte, so that byte does not trigger the notifier again. quit()
        // then makes app.exec() return.
        char c;
        [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &c, 1);
        qCInfo(lcDemo) << "Signal received, stopping";
        QCoreApplication::quit();
    });
    // SA_RESTART restarts system calls the handler interrupts. The empty mask blocks no extra
    // signals while the handler runs.
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A write to a closed peer then returns an error instead of killing the broker.
    std::signal(SIGPIPE, SIG_IGN);

    // Keeps exec()'s result past the block, whose end destroys the broker before the final log
    // line.
    int status = 0;
    {
        DemoBroker broker(config, certificate, key, stateDir);
        // The optional logs are set before listen(), so they are in place before any connection
        // can be accepted.
        if (parser.isSet(requestLogOpt))
            broker.setRequestLog(parser.value(requestLogOpt));
        if (parser.isSet(slaveLogOpt))
            broker.setSlaveLog(parser.value(slaveLogOpt));
        if (parser.isSet(secretLogOpt))
            broker.setSecretLog(parser.value(secretLogOpt));
        if (!broker.listen(QHostAddress(parser.value(listenOpt)), static_cast<quint16>(port))) {
            std::fprintf(stderr, "zel-demo-broker: cannot listen: %s\n", qPrintable(broker.errorString()));
            // Returning inside the block still destroys the broker on the way out.
            return 1;
        }
        // Prints the certificate's SHA-1 fingerprint in hex, so the certificate in use can be
        // compared with what a client is shown.
        out(QStringLiteral("certificate %1 sha1 %2")
                .arg(certPath, QString::fromLatin1(certificate.digest(QCryptographicHash::Sha1).toHex())));
        // serverPort() gives the bound port, which differs from the option when 0 was given.
        out(QStringLiteral("listening on %1 port %2").arg(broker.serverAddress().toString()).arg(broker.serverPort()));
        status = app.exec();
    } // the broker and its sessions go here, stopping every machine process
    qCInfo(lcDemo) << "Demo broker stopped";
    return status;
}
