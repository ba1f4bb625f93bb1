#include "zelsession.h"

#include "zellogging.h"

#include "backends/zelbackend.h"
#include "backends/zelnxbackend.h"
#include "backends/zelxfreerdpbackend.h"
#include "parameters/zelconnectionparameters.h"

#include <QMetaEnum>
#include <QSslSocket>

ZELSession::ZELSession(ZELClient *client, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_factory(&ZELSession::create)
{
    m_tunnelGrace.setSingleShot(true);
    m_tunnelGrace.setInterval(defaultTunnelGraceMs);
    connect(&m_tunnelGrace, &QTimer::timeout, this, [this] {
        qCWarning(lcBroker).noquote() << "The display program did not end after the tunnel broke:" << m_tunnelError;
        end(NetworkFailed, ZELClient::NoError, m_tunnelError);
    });
    m_settle.setSingleShot(true);
    m_settle.setInterval(settleMs);
    connect(&m_settle, &QTimer::timeout, this, [this] {
        if (m_state == Running)
            beginReconnect(m_tunnelError);
    });
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(defaultRetryIntervalMs);
    connect(&m_retryTimer, &QTimer::timeout, this, &ZELSession::attemptReconnect);
    m_reconnectDeadline.setSingleShot(true);
    connect(&m_reconnectDeadline, &QTimer::timeout, this, [this] {
        const QString text = QStringLiteral("Connection to the broker lost; gave up after %1 s")
                                 .arg(QString::number(m_reconnectDeadline.interval() / 1000.0, 'g', 6));
        qCWarning(lcBroker).noquote() << text << "(" + m_tunnelError + ")";
        end(NetworkFailed, ZELClient::NoError, text);
    });
    connect(&m_watchdog, &LinkWatchdog::silent, this, [this](int limitMs) {
        if (m_state != Running || !m_client)
            return;
        const QString text = QStringLiteral("Nothing came back from the broker for %1 s while the display program sent")
                                 .arg(QString::number(limitMs / 1000.0, 'g', 6));
        qCWarning(lcBroker).noquote() << text;
        // The same road as a socket that failed by itself.
        m_client->dropConnection(text);
    });
}

ZELSession::~ZELSession()
{
    for (const QMetaObject::Connection &connection : qAsConst(m_connections))
        disconnect(connection);
}

ZELBackend *ZELSession::create(const QString &protocol, QObject *parent)
{
    const QString name = protocol.toLower();
    if (name == QLatin1String("rdp"))
        return new ZELXfreerdpBackend(parent);
    if (!name.isEmpty() && name != QLatin1String("nx"))
        qCWarning(lcBroker).noquote() << "Unknown protocol" << protocol << "- using NX";
    return new ZELNXBackend(parent);
}

void ZELSession::setCertificatePolicy(CertificatePolicy policy)
{
    m_policy = std::move(policy);
}

void ZELSession::setBackendFactory(BackendFactory factory)
{
    m_factory = factory ? std::move(factory) : BackendFactory(&ZELSession::create);
}

void ZELSession::setMachine(int id, const QString &protocol)
{
    m_machineId = id;
    m_protocol = protocol;
}

void ZELSession::setRestartMachine(bool restart)
{
    m_restart = restart;
}

void ZELSession::setTunnelGrace(int milliseconds)
{
    m_tunnelGrace.setInterval(milliseconds);
}

void ZELSession::setReconnectWindow(int milliseconds)
{
    m_reconnectWindowMs = milliseconds;
}

int ZELSession::reconnectWindow() const
{
    if (m_reconnectWindowMs >= 0)
        return m_reconnectWindowMs;
    const ZELConnectionParameters *parameters = m_client ? m_client->parameters() : nullptr;
    return parameters ? parameters->reconnectWindow() * 1000 : 0;
}

void ZELSession::setRetryInterval(int milliseconds)
{
    m_retryIntervalMs = milliseconds;
    m_retryTimer.setInterval(milliseconds);
    m_settle.setInterval(qMin(milliseconds, int(settleMs)));
}

void ZELSession::setSilenceLimit(int milliseconds)
{
    m_watchdog.setLimit(milliseconds);
}

ZELSession::State ZELSession::state() const
{
    return m_state;
}

ZELSession::Outcome ZELSession::outcome() const
{
    return m_outcome;
}

ZELClient::ConnectionError ZELSession::error() const
{
    return m_error;
}

QString ZELSession::errorText() const
{
    return m_errorText;
}

bool ZELSession::reachedDesktop() const
{
    return m_reachedDesktop;
}

ZELClient *ZELSession::client() const
{
    return m_client;
}

ZELBackend *ZELSession::backend() const
{
    return m_backend;
}

QString ZELSession::machineName() const
{
    return m_machineName;
}

QString ZELSession::displayableName(const QString &name)
{
    // The name comes from the broker and ends up in window titles and a display program's argument.
    QString shown;
    for (const QChar c : name) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            continue;
        shown += c;
    }
    return shown.simplified().left(200);
}

QString ZELSession::stateName(State state)
{
    return QString::fromLatin1(QMetaEnum::fromType<State>().valueToKey(state));
}

void ZELSession::start()
{
    if (m_state != Idle || !m_client) {
        qCWarning(lcBroker) << "A session starts once; this one is" << stateName(m_state);
        return;
    }
    ZELClient *client = m_client;
    m_connections << connect(client, &ZELClient::sslErrors, this, &ZELSession::onSslErrors, Qt::DirectConnection)
                  << connect(client, &ZELClient::connectionEstablished, this, &ZELSession::onEstablished)
                  << connect(client, &ZELClient::vmListReceived, this, &ZELSession::onMachineList)
                  << connect(client, &ZELClient::vmProcessing, this,
                             [this] {
                                 if (m_state == StartingMachine)
                                     emit machineStarting();
                             })
                  << connect(client, &ZELClient::vmPoweredDown, this,
                             [this](int) {
                                 if (m_state == StartingMachine && m_client)
                                     m_client->connectToVM(m_machineId);
                             })
                  << connect(client, &ZELClient::vmConnected, this,
                             [this] {
                                 if (isOver())
                                     return;
                                 m_reachedDesktop = true;
                                 setState(Running);
                             })
                  << connect(client, &ZELClient::connectionError, this, &ZELSession::onConnectionError)
                  << connect(client, &ZELClient::socketError, this, &ZELSession::onSocketError)
                  << connect(client, &ZELClient::connectionTerminated, this, &ZELSession::onTerminated);
    setState(Connecting);
    client->connectToZEL();
}

void ZELSession::chooseMachine(int id, const QString &protocol)
{
    if (m_state != ChoosingMachine && m_state != Authenticating) {
        qCWarning(lcBroker) << "No machine is being chosen; the session is" << stateName(m_state);
        return;
    }
    if (id < 1) {
        cancel();
        return;
    }
    m_machineId = id;
    m_protocol = protocol;
    for (const ZELClient::VMInfo &machine : qAsConst(m_offered)) {
        if (machine.id == id)
            m_machineName = displayableName(machine.name);
    }
    connectMachine();
}

void ZELSession::answerCertificate(bool accept)
{
    if (m_state != AwaitingCertificate)
        return;
    const QSslCertificate server = m_questionChain.value(0);
    m_questionChain.clear();
    if (!accept || server.isNull()) {
        qCInfo(lcBroker) << "The broker's certificate was refused";
        end(CertificateRefused);
        return;
    }
    m_acceptedOnce << server;
    qCInfo(lcBroker) << "The broker's certificate was accepted; connecting again";
    setState(Connecting);
    m_client->connectToZEL();
}

void ZELSession::cancel()
{
    if (isOver())
        return;
    qCInfo(lcBroker) << "Session cancelled while" << stateName(m_state);
    end(Cancelled);
}

void ZELSession::setState(State state)
{
    if (m_state == state || m_state == Ended)
        return;
    qCInfo(lcBroker).noquote() << "Session:" << stateName(m_state) << "->" << stateName(state);
    m_state = state;
    if (state == Running && m_backend) {
        m_watchdog.start(
            [backend = m_backend] {
                return backend ? LinkWatchdog::Counters{backend->statistics().totalIn, backend->statistics().totalOut}
                               : LinkWatchdog::Counters{};
            },
            [client = m_client] { return client && client->brokerAcknowledgedAll(); });
    } else {
        m_watchdog.stop();
    }
    emit stateChanged(state);
}

void ZELSession::onEstablished()
{
    if (m_state == Reconnecting) {
        qCInfo(lcBroker) << "Broker reached again; asking for the machine's tunnel";
        m_client->connectToVM(m_machineId);
        return;
    }
    if (m_state != Connecting)
        return;
    setState(Authenticating);
    if (m_machineId > 0)
        connectMachine();
    else
        m_client->requestVMList();
}

void ZELSession::onMachineList(const QList<ZELClient::VMInfo> &machines)
{
    if (m_state != Authenticating)
        return;
    m_offered = machines;
    if (machines.size() == 1) {
        const ZELClient::VMInfo &only = machines.first();
        qCDebug(lcBroker).nospace() << "Only one VM available, auto-connecting to VM id " << only.id << ", using "
                                    << only.protocol << " protocol";
        chooseMachine(only.id, only.protocol);
        return;
    }
    setState(ChoosingMachine);
    emit machinesOffered(machines);
}

void ZELSession::onSslErrors(const QList<QSslError> &errors, const QList<QSslCertificate> &chain, bool &accept)
{
    if (isOver())
        return;
    const QSslCertificate server = chain.value(0);
    if (!server.isNull() && m_acceptedOnce.contains(server)) {
        qCInfo(lcBroker) << "The broker's certificate was accepted earlier in this session";
        accept = true;
        return;
    }
    if (!m_policy) {
        // Another receiver decided; a refusal ends the session when the client has torn down.
        m_certificateRefused = !accept;
        return;
    }
    switch (m_policy(errors, chain)) {
    case CertificateAnswer::Accept:
        accept = true;
        break;
    case CertificateAnswer::Refuse:
        accept = false;
        m_certificateRefused = true;
        break;
    case CertificateAnswer::Ask:
        accept = false;
        if (m_state == Reconnecting) {
            // A question in the middle of a running desktop: the certificate is not the one the
            // session was built on.
            qCWarning(lcBroker) << "The broker presents another certificate while reconnecting; giving up";
            m_certificateRefused = true;
            QMetaObject::invokeMethod(
                this, [this] { end(CertificateRefused); }, Qt::QueuedConnection);
            break;
        }
        m_awaitingTeardown = true;
        m_questionChain = chain;
        setState(AwaitingCertificate);
        // Asked once the handshake has been abandoned; the answer connects again.
        QMetaObject::invokeMethod(
            this,
            [this, errors, chain] {
                if (m_state == AwaitingCertificate)
                    emit certificateQuestion(errors, chain);
            },
            Qt::QueuedConnection);
        break;
    }
}

void ZELSession::onSocketError()
{
    QSslSocket *socket = m_client ? m_client->getSocket() : nullptr;
    const QString text = socket ? socket->errorString() : QString();
    const QPointer<QSslSocket> reported = socket;
    // A broker may end an answer by closing the connection: the close is reported before the
    // answer completes, so the decision waits until what is already queued has been handled.
    QMetaObject::invokeMethod(
        this,
        [this, text, reported] {
            if (isOver() || m_state == AwaitingCertificate || newerConnection(reported))
                return;
            if (m_state == Reconnecting) {
                retryLater(text);
                return;
            }
            if (m_settle.isActive())
                return;
            if (m_state == Running && mayReconnect()) {
                // A display program that is about to end (the machine closed the session) is given
                // a moment to do so before the connection is taken for lost.
                m_tunnelError = text;
                m_settle.start();
                return;
            }
            if (m_reachedDesktop || m_state == StartingDisplay) {
                // The display program notices the lost tunnel itself; its end decides.
                if (!m_tunnelGrace.isActive()) {
                    qCInfo(lcBroker).noquote()
                        << "Tunnel ended during the session, waiting for the display program:" << text;
                    m_tunnelError = text;
                    m_connectionLost = m_state == Running && m_backend && m_backend->statistics().totalIn > 0;
                    m_tunnelGrace.start();
                }
                return;
            }
            if (m_certificateRefused) {
                end(CertificateRefused);
                return;
            }
            end(NetworkFailed, ZELClient::NoError, text);
        },
        Qt::QueuedConnection);
}

void ZELSession::onConnectionError(ZELClient::ConnectionError error, const QString &text)
{
    if (isOver())
        return;
    if (m_state == Reconnecting && error != ZELClient::AuthenticationError && error != ZELClient::BackendFailure
        && error != ZELClient::XServerError) {
        retryLater(text);
        return;
    }
    // The display program failed because its tunnel went: the connection is being rebuilt. A local
    // X server that does not answer is no matter of the network; waiting out the window for it
    // would only hide the cause.
    if (error == ZELClient::BackendFailure && (m_settle.isActive() || m_state == Reconnecting)) {
        qCInfo(lcBroker).noquote() << "The display program ended with the lost tunnel:" << text;
        m_programFailedWithTunnel = true;
        return;
    }
    if (error == ZELClient::BackendFailure && m_state == Running && mayReconnect() && m_tunnelDeadAtFailure) {
        // The program noticed the lost tunnel before the socket's own report arrived.
        qCInfo(lcBroker).noquote() << "The display program ended with the lost tunnel:" << text;
        QSslSocket *socket = m_client ? m_client->getSocket() : nullptr;
        m_tunnelError = socket && !socket->errorString().isEmpty() ? socket->errorString() : text;
        m_programFailedWithTunnel = true;
        m_settle.start();
        return;
    }
    if (error == ZELClient::BackendFailure && m_backend && m_backend->programLostPeer()) {
        // The display program gave up on a machine that fell silent: the network failed.
        qCInfo(lcBroker).noquote() << "The display program lost the machine:" << text;
        end(NetworkFailed, ZELClient::NoError, text);
        return;
    }
    if (error == ZELClient::BackendFailure && m_connectionLost) {
        qCInfo(lcBroker).noquote() << "The display program failed after the tunnel broke:" << text;
        end(NetworkFailed, ZELClient::NoError, m_tunnelError);
        return;
    }
    end(Failed, error, text);
}

void ZELSession::onTerminated()
{
    // The teardown of a connection given up for the certificate question may be reported after
    // the session has connected again.
    const bool givenUp = m_awaitingTeardown;
    m_awaitingTeardown = false;
    if (givenUp && (m_state == AwaitingCertificate || newerConnection(nullptr)))
        return;
    // A failure is reported right after the teardown it caused: decide once that has arrived.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (isOver() || m_state == AwaitingCertificate || m_state == Reconnecting || m_tunnelGrace.isActive()
                || m_settle.isActive())
                return;
            if (m_certificateRefused)
                end(CertificateRefused);
            else if (m_reachedDesktop)
                end(Finished);
            else
                end(Cancelled);
        },
        Qt::QueuedConnection);
}

void ZELSession::connectMachine()
{
    if (!m_backend) {
        m_backend = m_factory(m_protocol, this);
        if (auto *rdp = qobject_cast<ZELXfreerdpBackend *>(m_backend.data()))
            rdp->setWindowTitle(m_machineName);
        qCInfo(lcBroker).noquote() << "Selected"
                                   << (m_backend->protocolName().isEmpty() ? m_protocol : m_backend->protocolName())
                                   << "as display backend";
        connect(m_backend, &ZELBackend::started, this, [this] {
            if (isOver())
                return;
            if (m_state == Reconnecting) {
                qCInfo(lcBroker).noquote()
                    << "Reconnected after" << m_lostSince.elapsed() << "ms, attempt" << m_attempts;
                m_reconnectDeadline.stop();
                m_retryTimer.stop();
                m_client->setConnectTimeout(m_savedConnectTimeout);
                setState(Running);
                return;
            }
            m_reachedDesktop = true;
            if (m_state != Running)
                setState(StartingDisplay);
        });
        // Heard before the client tears the connection down: whether the program failed with a
        // tunnel that had already gone.
        connect(m_backend, &ZELBackend::failed, this, [this] {
            if (!m_failureSeen)
                m_tunnelDeadAtFailure =
                    m_backend->programLostPeer() || (!tunnelAlive() && !m_backend->programLeftTunnel());
            m_failureSeen = true;
        });
        // Queued: a failure the backend reports on its way out is decided first.
        connect(
            m_backend, &ZELBackend::processExited, this,
            [this] {
                // A program that failed with its lost tunnel is started again for the new one; one
                // that ended by itself ends the session.
                if (isOver() || m_state == Reconnecting || (m_settle.isActive() && m_programFailedWithTunnel))
                    return;
                end(Finished);
            },
            Qt::QueuedConnection);
        emit backendCreated(m_backend);
        m_client->setBackend(m_backend);
    }
    setState(StartingMachine);
    if (m_restart) {
        m_restart = false;
        m_client->stopVM(m_machineId);
    } else {
        m_client->connectToVM(m_machineId);
    }
}

void ZELSession::beginReconnect(const QString &reason)
{
    m_programFailedWithTunnel = false;
    m_failureSeen = false;
    m_tunnelDeadAtFailure = false;
    qCWarning(lcBroker).noquote() << "Connection to the broker lost; reconnecting…"
                                  << "(" + reason + ")";
    m_tunnelError = reason;
    m_lostSince.start();
    m_attempts = 0;
    m_savedConnectTimeout = m_client->connectTimeout();
    setState(Reconnecting);
    m_backend->detachTunnel();
    // The old connection's teardown stops its shares; they are set up again over the new one.
    m_client->disconnectFromZEL();
    m_client->setConnectTimeout(qMin(m_savedConnectTimeout, reconnectConnectTimeoutMs));
    m_reconnectDeadline.start(reconnectWindow());
    attemptReconnect();
}

void ZELSession::attemptReconnect()
{
    if (m_state != Reconnecting)
        return;
    ++m_attempts;
    m_attemptAt = m_lostSince.elapsed();
    qCInfo(lcBroker) << "Reconnect attempt" << m_attempts << "after" << m_lostSince.elapsed() << "ms";
    emit reconnecting(m_attempts, m_tunnelError);
    // The backend waits for its new tunnel; the client hands it over when the broker switches.
    m_client->setBackend(m_backend);
    m_client->connectToZEL();
}

void ZELSession::retryLater(const QString &reason)
{
    if (m_state != Reconnecting || m_retryTimer.isActive())
        return;
    qCInfo(lcBroker).noquote() << "Reconnect attempt" << m_attempts << "failed:" << reason;
    // The failed attempt's connection goes; its teardown report is ignored while reconnecting.
    if (m_client->getSocket())
        m_client->disconnectFromZEL();
    m_retryTimer.start(int(qMax<qint64>(0, m_retryIntervalMs - (m_lostSince.elapsed() - m_attemptAt))));
}

void ZELSession::end(Outcome outcome, ZELClient::ConnectionError error, const QString &text)
{
    if (isOver())
        return;
    m_outcome = outcome;
    m_error = error;
    m_errorText = text;
    setState(Ending);
    m_tunnelGrace.stop();
    m_settle.stop();
    m_retryTimer.stop();
    m_reconnectDeadline.stop();
    if (m_savedConnectTimeout > 0 && m_client)
        m_client->setConnectTimeout(m_savedConnectTimeout);
    for (const QMetaObject::Connection &connection : qAsConst(m_connections))
        disconnect(connection);
    m_connections.clear();
    if (m_backend) {
        m_backend->disconnect(this);
        m_backend->stop();
    }
    if (m_client && m_client->getSocket())
        m_client->disconnectFromZEL();
    qCInfo(lcBroker).noquote() << "Session ended:" << QMetaEnum::fromType<Outcome>().valueToKey(outcome)
                               << (text.isEmpty() ? QString() : text);
    setState(Ended);
    QMetaObject::invokeMethod(
        this, [this] { emit ended(this); }, Qt::QueuedConnection);
}

bool ZELSession::newerConnection(const QSslSocket *reported) const
{
    // Reports arrive queued: one about a connection given up for the certificate question may come
    // after the session has connected again.
    const QSslSocket *current = m_client ? m_client->getSocket() : nullptr;
    return current && current != reported && current->state() != QAbstractSocket::UnconnectedState;
}

bool ZELSession::mayReconnect() const
{
    // Only a desktop that worked is rebuilt: one whose machine never answered (another protocol,
    // a refused negotiation) fails as it would without reconnecting, and a display program that
    // hung up on its tunnel is ending, not cut off, unless it hung up because the machine fell
    // silent.
    return reconnectWindow() > 0 && m_backend && m_backend->statistics().totalIn > 0
        && (!m_backend->programLeftTunnel() || m_backend->programLostPeer());
}

bool ZELSession::tunnelAlive() const
{
    const QSslSocket *socket = m_client ? m_client->getSocket() : nullptr;
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

bool ZELSession::isOver() const
{
    return m_state == Ending || m_state == Ended;
}
