#include "connecttovm.h"

#include "clientlogging.h"
#include "commandlineparser.h"
#include "displaypolicy.h"
#include "headlesscommands.h"
#include "zelapi.h"
#include "zelclienturiparser.h"

#include "backends/zelbackend.h"
#include "backends/zelnxbackend.h"
#include "backends/zelxfreerdpbackend.h"
#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"

#include <QEventLoop>
#include <QPointer>
#include <QSslSocket>
#include <QTextStream>
#include <QTimer>

#include <memory>

int runConnectToVM(ZELConnectionParameters *parameters)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    auto client = std::make_unique<ZELClient>();
    client->setParameters(parameters);
    auto loop = std::make_unique<QEventLoop>();
    int exitCode = 0;
    const auto quitLater = [&loop] { QMetaObject::invokeMethod(loop.get(), &QEventLoop::quit, Qt::QueuedConnection); };

    if (parameters)
        qCDebug(lcClient) << "runConnectToVM called with params:" << *parameters;
    else
        qCDebug(lcClient) << "runConnectToVM called with params: none";

    const QString protocol = parameters ? parameters->vmProtocol().toLower() : QStringLiteral("nx");
    QPointer<ZELBackend> backend;
    if (protocol == QLatin1String("rdp"))
        backend = new ZELXfreerdpBackend(client.get());
    else
        backend = new ZELNXBackend(client.get());
    // Borrowed: the caller's set outlives this run.
    backend->setParameters(parameters);
    client->setBackend(backend);

    ZELClient *c = client.get();
    QObject::connect(
        c, &ZELClient::sslErrors, c,
        [&](const QList<QSslError> &errors, const QList<QSslCertificate> &chain, bool &accept) {
            ZELAPI::handleSslErrors(c, loop.get(), &err, errors, chain, accept);
            if (accept)
                return;
            exitCode = 3;
            quitLater();
        },
        Qt::DirectConnection);
    // Only the first cause of the end is reported: a failing session often trips several handlers.
    QObject::connect(c, &ZELClient::connectionError, c, [&](ZELClient::ConnectionError, const QString &text) {
        if (exitCode != 0)
            return;
        err << "Error: " << text << Qt::endl;
        exitCode = 1;
        quitLater();
    });
    // Once the display program is attached to the tunnel, the tunnel's end (the machine ending the
    // session, or the network failing) reaches the program, whose end decides the status: a
    // socket error then only ends the run if the program does not end by itself.
    bool sessionRunning = false;
    QTimer sessionGrace;
    sessionGrace.setSingleShot(true);
    sessionGrace.setInterval(30000);
    QString sessionSocketError;
    QObject::connect(&sessionGrace, &QTimer::timeout, c, [&] {
        if (exitCode != 0)
            return;
        err << "Socket error: " << sessionSocketError << Qt::endl;
        exitCode = 2;
        quitLater();
    });
    QObject::connect(
        c, &ZELClient::socketError, c, [&](QAbstractSocket::SocketError) {
            if (exitCode != 0)
                return;
            QSslSocket *socket = c->getSocket();
            const QString text = socket ? socket->errorString() : QString();
            qCDebug(lcClient).noquote() << "[runConnectToVM] socketError handler called, error:" << text;
            if (sessionRunning) {
                qCInfo(lcClient).noquote()
                    << "[runConnectToVM] Tunnel ended during the session, waiting for the display program:" << text;
                if (!sessionGrace.isActive()) {
                    sessionSocketError = text;
                    sessionGrace.start();
                }
                return;
            }
            err << "Socket error: " << text << Qt::endl;
            exitCode = 2;
            if (backend)
                backend->deleteLater();
            qCDebug(lcClient) << "[runConnectToVM] Quitting event loop after socket error";
            quitLater();
        });
    QObject::connect(c, &ZELClient::connectionEstablished, c,
                     [c, parameters] { c->connectToVM(parameters ? parameters->vmId() : 0); });
    bool announced = false;
    QObject::connect(c, &ZELClient::vmConnected, c, [&](int) {
        if (announced)
            return;
        announced = true;
        out << "VM connection established." << Qt::endl;
    });
    // Queued, like the client's own signals: an error the backend reported just before it ended
    // is delivered first and decides the exit status.
    QObject::connect(backend, &ZELBackend::processExited, loop.get(), &QEventLoop::quit, Qt::QueuedConnection);

    // Until the display program is attached to the tunnel, a broker that falls silent would hold
    // the command forever; every byte it sends (its "102" answers included) restarts the wait.
    // Once the session runs, a quiet desktop is no reason to end it.
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(headlessIdleTimeoutMs);
    QObject::connect(&idle, &QTimer::timeout, c, [&] {
        if (exitCode != 0)
            return;
        err << "Socket error: No answer from the broker for " << headlessIdleTimeoutMs / 1000 << " seconds" << Qt::endl;
        exitCode = 2;
        quitLater();
    });
    QObject::connect(c, &ZELClient::socketStateChanged, &idle, [&idle] {
        if (idle.isActive())
            idle.start();
    });
    QObject::connect(backend, &ZELBackend::started, &idle, [&] {
        idle.stop();
        sessionRunning = true;
    });
    idle.start();

    client->connectToZEL();
    if (QSslSocket *socket = client->getSocket()) {
        QObject::connect(socket, &QIODevice::readyRead, &idle, [&idle] {
            if (idle.isActive())
                idle.start();
        });
    }
    loop->exec();

    qCDebug(lcClient) << "[runConnectToVM] loop->exec() returned, exitCode:" << exitCode;
    out.flush();
    err.flush();
    idle.stop();
    sessionGrace.stop();
    client.reset(); // the backend goes with it, ending its display program
    loop.reset();
    if (exitCode == 3)
        qCDebug(lcClient) << "[runConnectToVM] returning after SSL error, exitCode:" << exitCode;
    else
        qCDebug(lcClient) << "[runConnectToVM] returning, exitCode:" << exitCode;
    return exitCode;
}

int handleZelClientUriIfPresent(int argc, char *argv[], ZELConnectionParameters *parameters)
{
    if (argc != 2)
        return -1;
    const QString uri = QString::fromLocal8Bit(argv[1]);
    if (!uri.startsWith(QLatin1String("zelclient://"), Qt::CaseInsensitive))
        return -1;

    QTextStream err(stderr);
    ZelClientUriParser::parse(uri, parameters);
    qCDebug(lcClient) << "Params after parsing zelclient:// URI:" << *parameters;

    const QString username = parameters->username();
    const QString password = parameters->password();
    const QString token = parameters->token();
    const QString host = parameters->host();
    const int vmId = parameters->vmId();
    const QString protocol = parameters->vmProtocol();

    const bool credentials = (!username.isEmpty() && !password.isEmpty()) || !token.isEmpty();
    if (!credentials || host.isEmpty() || protocol.isEmpty() || vmId <= 0) {
        err << "zelclient:// URI requires host, (username+password or token), vm_id (>0), and vm_protocol." << Qt::endl;
        return 1;
    }
    const QString normalized = protocol.trimmed().toLower();
    if (normalized != QLatin1String("nx") && normalized != QLatin1String("rdp")) {
        err << "zelclient:// URI: vm_protocol must be either 'nx' or 'rdp'." << Qt::endl;
        return 1;
    }

    // The desktop needs the session's X display; say so before the broker starts a machine for nothing.
    int displayStatus = 0;
    const DisplayPolicy displayPolicy;
    if (displayPolicy.usesSessionDisplay()
        && displayPolicy.checkMacXQuartz(CommandLineParser::ConnectToVMCommand, &displayStatus))
        return displayStatus;

    const int exitCode = runConnectToVM(parameters);
    qCDebug(lcClient) << "handleZelClientUriIfPresent: runConnectToVM returned exitCode:" << exitCode;
    return exitCode;
}
