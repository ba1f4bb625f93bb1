/*
 * Drives a broker session for its user. It owns one ZELBrokerConnection and a SessionShares, sends
 * each broker command as a ZELBrokerRequest through send(), and turns each request's result into a
 * public signal through takeResult() and the zel_ handlers. Every outward signal except sslErrors
 * and activity goes through deliver(), so it reaches receivers after the current call has returned
 * and in emission order. Connecting to a machine starts the backend's display program early and
 * hands it the connection's socket once the broker answers, with two single-shot timers bounding
 * the wait for the switch and for the session. Failures, time limits and the backend's end all
 * lead to disconnectFromZEL(), and endSession() lets only the first end of a session act.
 */
#include "broker/zelclient.h"

#include "broker/zelauthenticateuserrequest.h"
#include "broker/zelbrokerconnection.h"
#include "broker/zelconnectvmrequest.h"
#include "broker/zelcreateauthtokenrequest.h"
#include "broker/zelpingrequest.h"
#include "broker/zelstopvmrequest.h"
#include "broker/zelvmlistrequest.h"
#include "parameters/zelconnectionparameters.h"
#include "slave/sessionshares.h"
#include "zellogging.h"

#include <QSslSocket>

namespace {

// Read by each new ZELClient and by each new ZELBrokerRequest; changing it affects only objects
// created afterwards.
int g_defaultRequestTimeoutMs = ZELClient::requestTimeoutMs;

// Six significant digits without trailing zeros: 20000 gives "20", 1500 gives "1.5".
QString seconds(int milliseconds)
{
    return QString::number(milliseconds / 1000.0, 'g', 6);
}

} // namespace

// The connection is a child of the client, so it goes when the client goes.
ZELClient::ZELClient(QObject *parent)
    : QObject(parent)
    , m_connection(new ZELBrokerConnection(this))
    , m_shares(new SessionShares(this))
    , m_requestTimeoutMs(g_defaultRequestTimeoutMs)
{
    connect(m_shares, &SessionShares::resourceFailed, this, &ZELClient::resourceFailed);
    // Registered so that values of these types can travel through queued connections.
    qRegisterMetaType<ZELClient::AuthToken>("ZELClient::AuthToken");
    qRegisterMetaType<ZELClient::UserAuthInfo>("ZELClient::UserAuthInfo");
    qRegisterMetaType<ZELClient::VMInfo>("ZELClient::VMInfo");
    qRegisterMetaType<QList<ZELClient::VMInfo>>("QList<ZELClient::VMInfo>");
    qRegisterMetaType<ZELClient::ConnectionError>("ZELClient::ConnectionError");
    // The names are read from the parameter set each time a request is built, so a changed list of
    // variables applies from the next request on.
    m_connection->setForwardedNames([this] { return forwardedEnvironmentNames(); });
    m_upgradeTimer.setSingleShot(true);
    connect(&m_upgradeTimer, &QTimer::timeout, this, &ZELClient::zel_upgradeTimedOut);
    m_sessionTimer.setSingleShot(true);
    connect(&m_sessionTimer, &QTimer::timeout, this, &ZELClient::zel_sessionTimedOut);

    ZELBrokerConnection *connection = m_connection;
    connect(connection, &ZELBrokerConnection::encrypted, this, [this] {
        qCDebug(lcBroker) << "In connectionEstablished()";
        deliver([this] { emit connectionEstablished(); });
    });
    // The answer is read back from the flag: this must stay direct.
    connect(connection, &ZELBrokerConnection::sslErrors, this, &ZELClient::sslErrors, Qt::DirectConnection);
    connect(connection, &ZELBrokerConnection::certificateRefused, this, &ZELClient::zel_sslErrorsRefused);
    connect(connection, &ZELBrokerConnection::socketError, this,
            [this](QAbstractSocket::SocketError error) { deliver([this, error] { emit socketError(error); }); });
    connect(connection, &ZELBrokerConnection::hostFound, this, [this] { deliver([this] { emit hostFound(); }); });
    connect(connection, &ZELBrokerConnection::stateChanged, this,
            [this](QAbstractSocket::SocketState state) { deliver([this, state] { emit socketStateChanged(state); }); });
    // Direct and not deferred, so a receiver that limits silence learns of incoming bytes as they
    // arrive.
    connect(connection, &ZELBrokerConnection::activity, this, &ZELClient::activity, Qt::DirectConnection);
}

ZELClient::~ZELClient() = default;

// The first set is adopted as it is; later ones only copy their values into it, so the connection,
// the backend and requests already holding the first set see the new values. A null set, or the
// one already held, changes nothing.
void ZELClient::setParameters(ZELConnectionParameters *p)
{
    if (!m_parameters) {
        m_parameters = p;
        return;
    }
    if (p && p != m_parameters)
        m_parameters->fromVariantMap(p->toVariantMap());
}

ZELConnectionParameters *ZELClient::parameters() const
{
    return m_parameters;
}

QSslSocket *ZELClient::getSocket() const
{
    return m_connection->socket();
}

ZELBackend *ZELClient::getBackend() const
{
    return m_backend;
}

QString ZELClient::slaveKey() const
{
    return m_slaveKey;
}

quint16 ZELClient::slavePort() const
{
    return m_slavePort;
}

int ZELClient::lastHttpStatus() const
{
    return m_lastHttpStatus;
}

void ZELClient::setConnectTimeout(int milliseconds)
{
    m_connection->setConnectTimeout(milliseconds);
}

int ZELClient::connectTimeout() const
{
    return m_connection->connectTimeout();
}

void ZELClient::setRequestTimeout(int milliseconds)
{
    m_requestTimeoutMs = milliseconds;
}

int ZELClient::requestTimeout() const
{
    return m_requestTimeoutMs;
}

void ZELClient::setDefaultRequestTimeout(int milliseconds)
{
    g_defaultRequestTimeoutMs = milliseconds;
}

int ZELClient::defaultRequestTimeout()
{
    return g_defaultRequestTimeoutMs;
}

void ZELClient::setSessionTimeout(int milliseconds)
{
    m_sessionTimeoutMs = milliseconds;
}

int ZELClient::sessionTimeout() const
{
    return m_sessionTimeoutMs;
}

void ZELClient::setForwardEnvironment(bool forward)
{
    m_connection->setForwardEnvironment(forward);
}

bool ZELClient::forwardsEnvironment() const
{
    return m_connection->forwardsEnvironment();
}

QStringList ZELClient::forwardedEnvironmentNames() const
{
    QStringList names;
    if (m_parameters) {
        for (const QString &name : m_parameters->environmentVariables()) {
            // Empty names are skipped; without a parameter set the list is empty.
            if (!name.isEmpty())
                names << name;
        }
    }
    return names;
}

void ZELClient::deliver(std::function<void()> emission)
{
    // Posted events to one receiver arrive in posting order, so the signals keep theirs; events
    // still pending when the client is deleted are dropped with it.
    QMetaObject::invokeMethod(this, std::move(emission), Qt::QueuedConnection);
}

void ZELClient::connectToZEL()
{
    qCInfo(lcBroker) << "Connecting!";
    // The connection is given the set first because credentialsRefusal() reads it from there.
    m_connection->setParameters(m_parameters);
    // Credentials that could never be sent end the attempt before the broker is contacted.
    const QString refusal = m_connection->credentialsRefusal();
    if (!refusal.isEmpty()) {
        qCCritical(lcBroker).noquote() << refusal;
        // Deferred like the other signals, so connectionError() arrives after connectToZEL() has
        // returned.
        deliver([this, refusal] { emit connectionError(ProtocolError, refusal); });
        return;
    }
    // Answers to requests on an earlier connection will never come.
    abandonRequests();
    // -1 until a request on the new connection reports a status.
    m_lastHttpStatus = -1;
    m_connection->open();
}

void ZELClient::zel_sslErrorsRefused()
{
    disconnectFromZEL();
}

// The client's own time limit replaces the one the request took at construction. The handler is
// connected before start() because start() can emit result() at once, and m_requests lets
// abandonRequests() reach the request later.
void ZELClient::send(ZELBrokerRequest *request, void (ZELClient::*handler)(ZELBrokerRequest *))
{
    m_connection->setParameters(m_parameters);
    request->setTimeout(m_requestTimeoutMs);
    m_requests.append(request);
    connect(request, &ZELBrokerRequest::result, this, handler);
    request->start();
}

// Each result passes through here exactly once: the request leaves the list and is deleted later,
// so the calling handler can still read it. For example, a 401 answer gives AuthenticationError,
// which is reported as connectionError(AuthenticationError, "Incorrect username or password.")
// followed by the teardown, while Timeout ends the connection through timedOut().
bool ZELClient::takeResult(ZELBrokerRequest *request)
{
    m_requests.removeAll(request);
    request->deleteLater();
    m_lastHttpStatus = request->httpStatus();
    const ConnectionError error = request->error();
    const QString text = request->errorText();
    switch (error) {
    case NoError:
        return true;
    case InternalError:
        // Never sent: there was no connection to send it on, which the log tells.
        return false;
    case Timeout:
        timedOut(text);
        return false;
    default:
        deliver([this, error, text] { emit connectionError(error, text); });
        disconnectFromZEL();
        return false;
    }
}

void ZELClient::abandonRequests()
{
    // Requests already deleted are skipped; each live one is abandoned, so it emits no result, and
    // deleted later.
    for (const QPointer<ZELBrokerRequest> &request : qAsConst(m_requests)) {
        if (request) {
            request->abandon();
            request->deleteLater();
        }
    }
    m_requests.clear();
}

void ZELClient::dropConnection(const QString &reason)
{
    // Only with a socket, which then reports the reason as its error through socketError().
    if (m_connection->socket())
        timedOut(reason);
}

bool ZELClient::brokerAcknowledgedAll() const
{
    return m_connection->peerAcknowledgedAll();
}

void ZELClient::timedOut(const QString &text)
{
    // The wait for the switch ends with this failure, so its own time limit cannot report a second
    // one.
    m_upgradeTimer.stop();
    // Whatever arrives from now on belongs to no request.
    abandonRequests();
    m_connection->failWithTimeout(text);
}

void ZELClient::requestVMList()
{
    send(new ZELVmListRequest(m_connection, ZELVmListRequest::Machines, this), &ZELClient::zel_vmListDownloaded);
}

void ZELClient::listApplications()
{
    send(new ZELVmListRequest(m_connection, ZELVmListRequest::Applications, this), &ZELClient::zel_vmListDownloaded);
}

void ZELClient::authenticateUser()
{
    send(new ZELAuthenticateUserRequest(m_connection, this), &ZELClient::zel_userAuthInfoReceived);
}

void ZELClient::createAuthToken()
{
    send(new ZELCreateAuthTokenRequest(m_connection, this), &ZELClient::zel_authTokenReceived);
}

void ZELClient::ping()
{
    send(new ZELPingRequest(m_connection, this), &ZELClient::zel_pong);
}

void ZELClient::stopVM(int id)
{
    auto *request = new ZELStopVmRequest(m_connection, id, this);
    // Interim answers for the stop are reported as vmProcessing().
    connect(request, &ZELBrokerRequest::processing, this, &ZELClient::zel_vmProcessing);
    send(request, &ZELClient::zel_vmPoweredDown);
}

void ZELClient::zel_vmProcessing()
{
    qCInfo(lcBroker) << "Processing...";
    deliver([this] { emit vmProcessing(); });
}

void ZELClient::zel_vmListDownloaded(ZELBrokerRequest *request)
{
    if (!takeResult(request))
        return;
    const QList<VMInfo> list = static_cast<ZELVmListRequest *>(request)->vmList();
    deliver([this, list] { emit vmListReceived(list); });
}

void ZELClient::zel_userAuthInfoReceived(ZELBrokerRequest *request)
{
    if (!takeResult(request))
        return;
    auto *auth = static_cast<ZELAuthenticateUserRequest *>(request);
    if (auth->hasUserAuthInfo()) {
        const UserAuthInfo info = auth->userAuthInfo();
        deliver([this, info] { emit userAuthInfoReceived(info); });
    }
    // finished() comes whether or not the answer carried the information.
    deliver([this] { emit finished(); });
}

void ZELClient::zel_authTokenReceived(ZELBrokerRequest *request)
{
    if (!takeResult(request))
        return;
    auto *tokenRequest = static_cast<ZELCreateAuthTokenRequest *>(request);
    if (tokenRequest->hasToken()) {
        const AuthToken token = tokenRequest->token();
        deliver([this, token] { emit authTokenReceived(token); });
    }
    // finished() comes whether or not a token was received.
    deliver([this] { emit finished(); });
}

void ZELClient::zel_pong(ZELBrokerRequest *request)
{
    if (!takeResult(request))
        return;
    const QString answer = static_cast<ZELPingRequest *>(request)->answer();
    deliver([this, answer] { emit pingReplyReceived(answer); });
}

void ZELClient::zel_vmPoweredDown(ZELBrokerRequest *request)
{
    // A refused stop is an error, not a stopped machine.
    if (!takeResult(request))
        return;
    const int id = static_cast<ZELStopVmRequest *>(request)->id();
    deliver([this, id] { emit vmPoweredDown(id); });
}

void ZELClient::disconnectFromZEL()
{
    qCDebug(lcBroker) << "Disconnecting from ZEL";
    // Both timers stop first, so neither fires into the teardown.
    m_upgradeTimer.stop();
    m_sessionTimer.stop();
    // A backend that ends after the teardown has nothing more to report.
    m_sessionRunning = false;
    m_pendingSlavePort = 0;
    abandonRequests();
    // A display program started for an answer that will not come now is stopped with it.
    if (m_backend && m_backend->awaitsTunnel())
        m_backend->stop();
    m_connection->close();
    m_shares->stop();
    qCInfo(lcBroker) << "Disconnected from ZEL";
    // Reported even when there was no connection to close.
    deliver([this] { emit connectionTerminated(); });
}

void ZELClient::setBackend(ZELBackend *backend)
{
    // The previous backend no longer reaches this client.
    if (m_backend)
        m_backend->disconnect(this);
    m_backend = backend;
    // A backend given for a session can end it, even one that never got the tunnel.
    m_sessionRunning = backend != nullptr;
    if (!backend)
        return;
    connect(backend, &ZELBackend::listeningOnTcpPort, this,
            [this](ZELBackend::NXChannel channel, uint port) { backend_listeningOnTcp(channel, quint16(port)); });
    connect(backend, &ZELBackend::connectionEstablished, this, &ZELClient::backend_connectionEstablished);
    connect(backend, &ZELBackend::finished, this, &ZELClient::backend_finished);
    connect(backend, &ZELBackend::failed, this, &ZELClient::backend_failed);
}

void ZELClient::connectToVM(int id)
{
    // The request carries the parameter set, read from the same set the client holds.
    auto *request = new ZELConnectVmRequest(m_connection, id, m_parameters, this);
    connect(request, &ZELBrokerRequest::processing, this, &ZELClient::zel_vmProcessing);
    send(request, &ZELClient::zel_vmConnected);
    // The display program needs nothing from the broker's answer: it starts while the broker
    // answers (a machine may take long to start, and so does the program), and its connection
    // is held until the tunnel exists. A backend that waits for a new tunnel keeps its program.
    if (m_backend && (m_backend->state() == ZELBackend::Idle || m_backend->state() == ZELBackend::Ended)) {
        prepareBackend();
        m_backend->startBeforeTunnel();
    }
}

void ZELClient::prepareBackend()
{
    m_backend->setParameters(m_parameters);
    if (m_parameters && m_parameters->audio() && m_parameters->audioCompression()) {
        qCInfo(lcBroker) << "Setting up compressed audio";
        if (const quint16 port = m_shares->openAudioPort())
            m_backend->setAudioPort(port);
    }
}

void ZELClient::zel_vmConnected(ZELBrokerRequest *request)
{
    if (!takeResult(request))
        return;
    auto *connectRequest = static_cast<ZELConnectVmRequest *>(request);
    if (connectRequest->hasSlaveKey())
        m_slaveKey = connectRequest->slaveKey();
    // The request's time limit goes on until the backend reports the session.
    m_upgradeTimeoutMs = request->timeout();
    m_upgradeTimer.start(int(qMax<qint64>(0, request->deadline().remainingTime())));
    // The timer is already running, so without a backend the attempt ends through
    // zel_upgradeTimedOut().
    if (!m_backend) {
        qCCritical(lcBroker) << "No backend to take over the VM connection";
        return;
    }
    m_sessionRunning = true;
    if (m_backend->state() == ZELBackend::Detached) {
        // A session that lost its tunnel goes on over the new one; it was established before.
        prepareBackend();
        m_upgradeTimer.stop();
        m_backend->attachTunnel(m_connection->handOff());
        return;
    }
    // A program started before the answer only needs the socket; otherwise the backend is prepared
    // and started with it now.
    if (m_backend->awaitsTunnel()) {
        m_backend->attachTunnel(m_connection->handOff());
    } else {
        prepareBackend();
        m_backend->start(m_connection->handOff());
    }
    // Runs from the hand-off until the backend reports the session in
    // backend_connectionEstablished().
    m_sessionTimer.start(m_sessionTimeoutMs);
    if (m_pendingSlavePort != 0 && m_parameters) {
        // The program reported its slave listener before the broker's key had come.
        m_shares->start(m_pendingSlavePort, m_slaveKey, *m_parameters);
    }
    // Cleared on both paths, so a port is used with at most one key.
    m_pendingSlavePort = 0;
}

void ZELClient::zel_upgradeTimedOut()
{
    // Names the request's full limit, kept in zel_vmConnected().
    const QString text =
        QStringLiteral("No session established through the broker within %1 seconds").arg(seconds(m_upgradeTimeoutMs));
    qCWarning(lcBroker).noquote() << text;
    timedOut(text);
}

void ZELClient::zel_sessionTimedOut()
{
    // Nothing is reported when the session has already ended through a failure, a finish or a
    // teardown.
    if (!m_backend || !endSession())
        return;
    // A machine that never answers is most likely not one of the backend's protocol (an NX
    // proxy waits for an RDP server to speak first, and it never does).
    const QString seconds = QString::number(m_sessionTimeoutMs / 1000.0, 'g', 6);
    const QString protocol = m_backend->protocolName();
    // Bytes that came in mean the machine spoke and the program stalled; none means the machine
    // stayed silent. An empty protocol name leaves out the suffix.
    const QString text = m_backend->statistics().totalIn > 0
        ? QStringLiteral("The display program did not establish the session within %1 seconds").arg(seconds)
        : QStringLiteral("The machine did not answer within %1 seconds%2")
              .arg(seconds,
                   protocol.isEmpty() ? QString() : QStringLiteral(": check that it is an %1 machine").arg(protocol));
    qCCritical(lcBroker).noquote() << text;
    m_backend->stop();
    // The teardown comes first, so connectionTerminated() is delivered before connectionError().
    disconnectFromZEL();
    deliver([this, text] { emit connectionError(BackendFailure, text); });
}

void ZELClient::backend_connectionEstablished()
{
    qCInfo(lcBroker) << "Backend established the connection";
    // Both waits are over: the switch happened and the session stands.
    m_upgradeTimer.stop();
    m_sessionTimer.stop();
    deliver([this] { emit vmConnected(0); });
}

void ZELClient::backend_listeningOnTcp(ZELBackend::NXChannel channel, quint16 port)
{
    // Only the slave channel is shared; other channels are ignored.
    if (channel != ZELBackend::Slave)
        return;
    // Recorded for slavePort() in either case.
    m_slavePort = port;
    if (m_backend && m_backend->awaitsTunnel()) {
        // The slave key comes with the broker's answer.
        m_pendingSlavePort = port;
        return;
    }
    // Without a parameter set the shares are not started.
    if (m_parameters)
        m_shares->start(port, m_slaveKey, *m_parameters);
}

// True exactly once per session, for the first caller; later callers are told the session is
// already over.
bool ZELClient::endSession()
{
    if (!m_sessionRunning)
        return false;
    m_sessionRunning = false;
    return true;
}

void ZELClient::backend_failed(ZELBackend::BackendError error, const QString &description)
{
    // The finish that follows a failure belongs to the same end, and so does a repeated failure.
    if (!endSession()) {
        qCDebug(lcBroker).noquote().nospace()
            << "Backend failed after the session ended: " << error << ", " << description;
        return;
    }
    qCCritical(lcBroker).noquote().nospace() << "Backend failed with error: " << error << ", " << description;
    // The teardown comes before the report, as in zel_sessionTimedOut().
    disconnectFromZEL();
    // Only XServerFailed gets its own error; every other backend error is reported as
    // BackendFailure.
    const ConnectionError reported = error == ZELBackend::XServerFailed ? XServerError : BackendFailure;
    deliver([this, reported, description] { emit connectionError(reported, description); });
}

void ZELClient::backend_finished()
{
    // A finish after the session ended through another path tears down nothing a second time.
    if (!endSession())
        return;
    disconnectFromZEL();
}
