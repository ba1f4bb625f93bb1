/*
 * Runs broker commands that print to the terminal instead of showing a window: ping, the VM and
 * application lists, stopping a VM, user authentication and token creation. Each command builds a
 * CommandRun and connects a handler for its own answer, which prints the result and calls finish.
 * It then gives runCommand a callback that sends the request once the connection is established.
 * runCommand adds the shared error handlers and an idle timer, runs the loop until it is quit and
 * returns the exit status. The status is 0 on success, 1 for a failed request or connection error,
 * 2 for a socket error or silence and 3 for a refused certificate.
 */
#include "headlesscommands.h"

#include "clientlogging.h"
#include "zelapi.h"

#include "broker/zelclient.h"
#include "broker/zelnetworkreply.h"
#include "parameters/zelconnectionparameters.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTextStream>
#include <QTimer>

#include <functional>
#include <memory>

// Idle limit in milliseconds for runCommand's timer; the message prints it in whole seconds, so
// 60000 reads as 60.
int headlessIdleTimeoutMs = 60000;

namespace {

// One run of a command: its streams, client, loop and exit status.
struct CommandRun
{
    explicit CommandRun(ZELConnectionParameters *parameters)
        : out(stdout)
        , err(stderr)
        , client(std::make_unique<ZELClient>())
        , loop(std::make_unique<QEventLoop>())
    {
        client->setParameters(parameters);
    }

    // Queued, so the loop quits only after the current handler returns, and the quit is not lost
    // when it is requested before the loop runs.
    void quitLater() { QMetaObject::invokeMethod(loop.get(), &QEventLoop::quit, Qt::QueuedConnection); }

    // The command's outcome is known: later socket trouble no longer changes it.
    void finish()
    {
        // done makes the socket and idle handlers ignore anything that arrives after the outcome
        // is known.
        done = true;
        loop->quit();
    }

    // Status of the reply the client holds; -1 when there is none or it carries no status.
    int httpStatus() const
    {
        // Looks up a ZELNetworkReply child of the client, so the status belongs to whichever reply
        // is still alive under the client.
        const auto *reply = client->findChild<ZELNetworkReply *>();
        if (!reply)
            return -1;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return status.isValid() ? status.toInt() : -1;
    }

    void printJson(const QJsonDocument &document)
    {
        // QJsonObject keeps its keys sorted, so the compact form is also key-ordered.
        out << QString::fromUtf8(document.toJson(QJsonDocument::Compact)) << Qt::endl;
    }

    QTextStream out;
    QTextStream err;
    std::unique_ptr<ZELClient> client;
    std::unique_ptr<QEventLoop> loop;
    int status = 0;
    bool done = false;
};

// Connects the handlers every command shares, runs the loop and returns the exit status.
int runCommand(CommandRun &run, const char *name, const std::function<void()> &onEstablished)
{
    ZELClient *client = run.client.get();
    // Direct connection, because accept is passed by reference and the client reads it after
    // emitting. A refusal sets status 3, and the loop quits once the handler returns.
    QObject::connect(
        client, &ZELClient::sslErrors, client,
        [&run](const QList<QSslError> &errors, const QList<QSslCertificate> &chain, bool &accept) {
            ZELAPI::handleSslErrors(run.client.get(), run.loop.get(), &run.err, errors, chain, accept);
            if (accept)
                return;
            run.status = 3;
            run.quitLater();
        },
        Qt::DirectConnection);
    QObject::connect(client, &ZELClient::connectionError, client,
                     [&run](ZELClient::ConnectionError, const QString &text) {
                         run.err << "Error: " << text << Qt::endl;
                         run.status = 1;
                         run.quitLater();
                     });
    QObject::connect(client, &ZELClient::socketError, client, [&run, name](QAbstractSocket::SocketError) {
        QSslSocket *socket = run.client->getSocket();
        const QString text = socket ? socket->errorString() : QString();
        // A broker may end an answer by closing the connection: the close is reported
        // before the answer completes, so the decision waits until the close is handled.
        QMetaObject::invokeMethod(
            run.loop.get(),
            [&run, name, text] {
                // A refused certificate closes the socket on purpose, and a dropped connection
                // may report itself twice (TLS, then TCP): only the first cause is shown.
                if (run.done || run.status != 0)
                    return;
                qCDebug(lcClient).noquote()
                    << QStringLiteral("[%1] socketError handler called, error:").arg(QLatin1String(name)) << text;
                run.err << "Socket error: " << text << Qt::endl;
                run.status = 2;
                // Quitting directly is enough here, since this code already runs from the loop's
                // queue.
                run.loop->quit();
            },
            Qt::QueuedConnection);
    });
    // onEstablished sends the command's request; the answer arrives through the handlers the
    // caller connected.
    QObject::connect(client, &ZELClient::connectionEstablished, client, onEstablished);

    // A broker that accepts the connection and then falls silent would otherwise hold the command
    // forever; every byte it sends (interim answers included) restarts the wait.
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(headlessIdleTimeoutMs);
    QObject::connect(&idle, &QTimer::timeout, client, [&run] {
        if (run.done || run.status != 0)
            return;
        // Integer division: 60000 prints 60, and 1500 would print 1.
        run.err << "Socket error: No answer from the broker for " << headlessIdleTimeoutMs / 1000 << " seconds"
                << Qt::endl;
        run.status = 2;
        run.quitLater();
    });
    // A change of socket state or an established connection also counts as activity and restarts
    // the wait.
    QObject::connect(client, &ZELClient::socketStateChanged, &idle, [&idle] { idle.start(); });
    QObject::connect(client, &ZELClient::connectionEstablished, &idle, [&idle] { idle.start(); });
    idle.start();
    client->connectToZEL();
    // The socket is fetched after connectToZEL. When there is none, only state changes and the
    // established connection restart the timer.
    if (QSslSocket *socket = client->getSocket())
        QObject::connect(socket, &QIODevice::readyRead, &idle, [&idle] { idle.start(); });
    run.loop->exec();
    run.out.flush();
    run.err.flush();
    // Destroying the client removes the handlers that use it as context. Destroying the loop then
    // drops any quit or socket decision still queued for it, so nothing runs against a run that is
    // being returned.
    run.client.reset();
    run.loop.reset();
    return run.status;
}

// Fields shared by both list commands. QJsonObject orders its keys itself, so insertion order does
// not affect the output.
QJsonObject vmObject(const ZELClient::VMInfo &vm)
{
    QJsonObject object;
    object.insert(QStringLiteral("blocked"), vm.blocked);
    object.insert(QStringLiteral("id"), vm.id);
    object.insert(QStringLiteral("name"), vm.name);
    object.insert(QStringLiteral("protocol"), vm.protocol);
    return object;
}

} // namespace

int runPing(ZELConnectionParameters *parameters)
{
    CommandRun run(parameters);
    QString reply;
    bool answered = false;
    int httpStatus = -1;
    ZELClient *client = run.client.get();
    QObject::connect(client, &ZELClient::pingReplyReceived, client, [&](const QString &text) {
        qCDebug(lcClient) << "[runPing] pingReplyReceived, reply:" << text;
        reply = text.trimmed();
        // A reply that is empty after trimming counts as no answer.
        answered = !reply.isEmpty();
        // The HTTP status is read now, while the reply is still a child of the client; runCommand
        // destroys the client before the result is printed.
        httpStatus = run.httpStatus();
        run.finish();
    });
    runCommand(run, "runPing", [&] {
        qCDebug(lcClient) << "[runPing] connectionEstablished, client pointer:" << run.client.get();
        run.client->ping();
    });
    QTextStream out(stdout);
    QTextStream err(stderr);
    // runCommand's result equals run.status, which is read here directly. With status 0 but no
    // answer, the ping is reported as failed and the status becomes 1. Any other nonzero status
    // was already printed by the shared handlers.
    if (run.status == 0 && answered) {
        out << reply << Qt::endl;
    } else if (run.status == 0) {
        err << "Ping failed.";
        if (httpStatus != -1)
            err << " HTTP status code: " << httpStatus;
        err << Qt::endl;
        run.status = 1;
    }
    return run.status;
}

int runListVMs(ZELConnectionParameters *parameters)
{
    CommandRun run(parameters);
    ZELClient *client = run.client.get();
    QObject::connect(client, &ZELClient::vmListReceived, client, [&run](const QList<ZELClient::VMInfo> &list) {
        QJsonArray array;
        for (const ZELClient::VMInfo &vm : list) {
            QJsonObject object = vmObject(vm);
            object.insert(QStringLiteral("is_application"), 0);
            // States 2 and 1 get names; every other value prints as stopped.
            object.insert(QStringLiteral("state"),
                          vm.state == 2       ? QStringLiteral("running")
                              : vm.state == 1 ? QStringLiteral("starting")
                                              : QStringLiteral("stopped"));
            array.append(object);
        }
        run.printJson(QJsonDocument(array));
        run.finish();
    });
    return runCommand(run, "runListVMs", [&run] { run.client->requestVMList(); });
}

int runListApplications(ZELConnectionParameters *parameters)
{
    CommandRun run(parameters);
    ZELClient *client = run.client.get();
    QObject::connect(client, &ZELClient::vmListReceived, client, [&run](const QList<ZELClient::VMInfo> &list) {
        QJsonArray array;
        for (const ZELClient::VMInfo &vm : list) {
            QJsonObject object = vmObject(vm);
            // Unlike the VM list, the state is printed as its raw number and no is_application
            // field is added.
            object.insert(QStringLiteral("state"), vm.state);
            array.append(object);
        }
        run.printJson(QJsonDocument(array));
        run.finish();
    });
    return runCommand(run, "runListApplications", [&run] { run.client->listApplications(); });
}

int runStopVm(ZELConnectionParameters *parameters)
{
    CommandRun run(parameters);
    ZELClient *client = run.client.get();
    QObject::connect(client, &ZELClient::vmPoweredDown, client, [&run](int) {
        run.out << "VM stopped successfully." << Qt::endl;
        run.finish();
    });
    return runCommand(run, "runStopVm", [&run] {
        ZELConnectionParameters *p = run.client->parameters();
        // With no parameter set, -1 is sent as the VM id.
        run.client->stopVM(p ? p->vmId() : -1);
    });
}

int runAuthenticateUser(ZELConnectionParameters *parameters)
{
    CommandRun run(parameters);
    bool delivered = false;
    ZELClient *client = run.client.get();
    QObject::connect(client, &ZELClient::userAuthInfoReceived, client,
                     [&run, &delivered](const ZELClient::UserAuthInfo &info) {
                         // A refusal whose body happens to be a JSON object is still a refusal.
                         if (run.httpStatus() != 200)
                             return;
                         QJsonObject object;
                         object.insert(QStringLiteral("login"), info.login);
                         run.printJson(QJsonDocument(object));
                         delivered = true;
                         run.finish();
                     });
    QObject::connect(client, &ZELClient::finished, client, [&run, &delivered] {
        // A 200 whose answer could not be read is a failure as well; waiting on would never end.
        const int status = run.httpStatus();
        // finished may also follow a delivered answer; the result is then already printed and the
        // status stays as it is.
        if (delivered)
            return;
        // The status read above is -1 when no reply with a status is left under the client.
        run.err << "Authentication failed. HTTP code: " << status << Qt::endl;
        run.status = 1;
        run.finish();
    });
    return runCommand(run, "runAuthenticateUser", [&run] { run.client->authenticateUser(); });
}

int runCreateAuthToken(ZELConnectionParameters *parameters)
{
    CommandRun run(parameters);
    bool delivered = false;
    ZELClient *client = run.client.get();
    QObject::connect(client, &ZELClient::authTokenReceived, client,
                     [&run, &delivered](const ZELClient::AuthToken &token) {
                         // As with user authentication, only an HTTP 200 answer is printed; any
                         // other answer is left for the finished handler to report as a failure.
                         if (run.httpStatus() != 200)
                             return;
                         QJsonObject object;
                         object.insert(QStringLiteral("auth_token"), token.authToken);
                         object.insert(QStringLiteral("auth_params_id"), token.authParamsId);
                         run.printJson(QJsonDocument(object));
                         delivered = true;
                         run.finish();
                     });
    QObject::connect(client, &ZELClient::finished, client, [&run, &delivered] {
        // A 200 whose answer could not be read is a failure as well; waiting on would never end.
        const int status = run.httpStatus();
        if (delivered)
            return;
        run.err << "Authentication token request failed. HTTP code: " << status << Qt::endl;
        run.status = 1;
        run.finish();
    });
    return runCommand(run, "runCreateAuthToken", [&run] { run.client->createAuthToken(); });
}
