#include "broker/zelclient.h"

#include "audio/audiorelay.h"
#include "broker/zelhttp.h"
#include "broker/zelnetworkreply.h"
#include "parameters/zelconnectionparameters.h"
#include "slave/zelslaveclient.h"
#include "slave/zelslavecommand.h"
#include "zellogging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QSslSocket>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace {

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// The broker connection's socket. Running out of time is recorded on the socket itself, so that
// error() and errorString() tell receivers of socketError() the same as for any other failure.
class BrokerSocket : public QSslSocket
{
public:
    using QSslSocket::QSslSocket;

    void recordTimeout(const QString &text = QAbstractSocket::tr("Socket operation timed out"))
    {
        setSocketError(QAbstractSocket::SocketTimeoutError);
        setErrorString(text);
    }
};

int g_defaultRequestTimeoutMs = ZELClient::requestTimeoutMs;

QString seconds(int milliseconds)
{
    return QString::number(milliseconds / 1000.0, 'g', 6);
}

bool isControlText(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// A key that is absent or null counts as missing; the caller's default applies.
bool isMissing(const QJsonValue &value)
{
    return value.isUndefined() || value.isNull();
}

bool isInteger(const QJsonValue &value)
{
    return value.isDouble() && value.toDouble() == double(value.toInt());
}

} // namespace

ZELClient::ZELClient(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<ZELClient::AuthToken>("ZELClient::AuthToken");
    qRegisterMetaType<ZELClient::UserAuthInfo>("ZELClient::UserAuthInfo");
    qRegisterMetaType<ZELClient::VMInfo>("ZELClient::VMInfo");
    qRegisterMetaType<QList<ZELClient::VMInfo>>("QList<ZELClient::VMInfo>");
    qRegisterMetaType<ZELClient::ConnectionError>("ZELClient::ConnectionError");
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, &ZELClient::zel_connectTimedOut);
    m_requestTimeoutMs = g_defaultRequestTimeoutMs;
    m_requestTimer.setSingleShot(true);
    connect(&m_requestTimer, &QTimer::timeout, this, &ZELClient::zel_requestTimedOut);
    m_sessionTimer.setSingleShot(true);
    connect(&m_sessionTimer, &QTimer::timeout, this, &ZELClient::zel_sessionTimedOut);
}

ZELClient::~ZELClient()
{
    qDeleteAll(m_slaveClients);
}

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
    return m_socket;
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

void ZELClient::setConnectTimeout(int milliseconds)
{
    m_connectTimeoutMs = milliseconds;
}

int ZELClient::connectTimeout() const
{
    return m_connectTimeoutMs;
}

void ZELClient::setRequestTimeout(int milliseconds)
{
    m_requestTimeoutMs = milliseconds;
}

int ZELClient::requestTimeout() const
{
    return m_requestTimeoutMs;
}

void ZELClient::setSessionTimeout(int milliseconds)
{
    m_sessionTimeoutMs = milliseconds;
}

int ZELClient::sessionTimeout() const
{
    return m_sessionTimeoutMs;
}

void ZELClient::zel_sessionTimedOut()
{
    if (!m_backend)
        return;
    // A machine that never answers is most likely not one of the backend's protocol (an NX
    // proxy waits for an RDP server to speak first, and it never does).
    const QString seconds = QString::number(m_sessionTimeoutMs / 1000.0, 'g', 6);
    const QString protocol = m_backend->protocolName();
    const QString text = m_backend->statistics().totalIn > 0
        ? QStringLiteral("The display program did not establish the session within %1 seconds").arg(seconds)
        : QStringLiteral("The machine did not answer within %1 seconds%2")
              .arg(seconds,
                   protocol.isEmpty() ? QString() : QStringLiteral(": check that it is an %1 machine").arg(protocol));
    qCCritical(lcBroker).noquote() << text;
    m_backend->stop();
    disconnectFromZEL();
    deliver([this, text] { emit connectionError(BackendFailure, text); });
}

void ZELClient::setDefaultRequestTimeout(int milliseconds)
{
    g_defaultRequestTimeoutMs = milliseconds;
}

int ZELClient::defaultRequestTimeout()
{
    return g_defaultRequestTimeoutMs;
}

void ZELClient::startRequestDeadline(QNetworkReply *reply, bool untilSession)
{
    m_upgraded = false;
    m_requestTimer.start(m_requestTimeoutMs);
    // The connect request lasts until the backend reports the session; the others end with their answer.
    connect(reply, &QNetworkReply::finished, this, [this, untilSession] {
        if (untilSession && m_requestTimer.isActive())
            m_upgraded = true;
        else
            m_requestTimer.stop();
    });
}

void ZELClient::zel_requestTimedOut()
{
    auto *socket = static_cast<BrokerSocket *>(m_socket.data());
    if (!socket)
        return;
    const QString text = m_upgraded
        ? QStringLiteral("No session established through the broker within %1 seconds").arg(seconds(m_requestTimeoutMs))
        : QStringLiteral("No complete answer from the broker within %1 seconds").arg(seconds(m_requestTimeoutMs));
    qCWarning(lcBroker).noquote() << text;
    // Whatever arrives from now on belongs to no request: the pending replies stop listening.
    if (m_http) {
        const auto replies = m_http->findChildren<ZELNetworkReply *>();
        for (ZELNetworkReply *reply : replies) {
            QObject::disconnect(socket, nullptr, reply, nullptr);
            reply->disconnect(this);
        }
    }
    socket->recordTimeout(text);
    // The receivers read the socket's error text before the connection is cut.
    deliver([this] { emit socketError(QAbstractSocket::SocketTimeoutError); });
    deliver([socket = QPointer<QSslSocket>(socket)] {
        if (socket)
            socket->abort();
    });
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
    // Credentials that could never be sent end the attempt before the broker is contacted.
    const QString refusal = credentialsRefusal();
    if (!refusal.isEmpty()) {
        qCCritical(lcBroker).noquote() << refusal;
        deliver([this, refusal] { emit connectionError(ProtocolError, refusal); });
        return;
    }
    // A second connection replaces the first one without a teardown report.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->close();
        m_socket->deleteLater();
    }
    if (m_http)
        m_http->deleteLater();

    m_socket = new BrokerSocket(this);
    // Certificate problems are reported, not fatal: the front end decides through sslErrors().
    m_socket->setPeerVerifyMode(QSslSocket::QueryPeer);
    m_http = new ZELHTTP(*m_socket, this);

    const QString host = m_parameters ? m_parameters->host() : QString();
    const quint16 port = m_parameters ? m_parameters->port() : 0;

    connect(m_socket, &QSslSocket::encrypted, this, &ZELClient::zel_connectionEstablished);
    connect(m_socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this, &ZELClient::zel_sslErrors);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &ZELClient::zel_socketError);
    connect(m_socket, &QAbstractSocket::hostFound, this, &ZELClient::zel_hostFound);
    connect(m_socket, &QAbstractSocket::stateChanged, this, &ZELClient::zel_socketStateChanged);

    // The limit covers the name lookup and the TCP connection; the TLS handshake that follows
    // may wait for the user's certificate decision.
    m_connectTimer.start(m_connectTimeoutMs);
    m_socket->connectToHostEncrypted(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void ZELClient::zel_connectTimedOut()
{
    auto *socket = static_cast<BrokerSocket *>(m_socket.data());
    if (!socket
        || (socket->state() != QAbstractSocket::HostLookupState && socket->state() != QAbstractSocket::ConnectingState))
        return;
    qCWarning(lcBroker) << "No connection to the broker within" << m_connectTimeoutMs << "ms";
    // A refused or unresolvable connection reports itself; running out of time is reported here.
    socket->abort();
    socket->recordTimeout();
    deliver([this] { emit socketError(QAbstractSocket::SocketTimeoutError); });
}

void ZELClient::zel_connectionEstablished()
{
    qCDebug(lcBroker) << "Encrypted connection established";
    deliver([this] { emit connectionEstablished(); });
}

void ZELClient::zel_sslErrors(const QList<QSslError> &errors)
{
    for (const QSslError &error : errors)
        qCInfo(lcBroker).noquote() << "SSL error: " + error.errorString();
    QPointer<QSslSocket> socket = m_socket;
    bool accept = false;
    emit sslErrors(errors, socket ? socket->peerCertificateChain() : QList<QSslCertificate>(), accept);
    if (accept && socket) {
        qCInfo(lcBroker) << "Continuing, SSL errors accepted by user.";
        socket->ignoreSslErrors();
        return;
    }
    qCInfo(lcBroker) << "Aborting due to SSL errors";
    disconnectFromZEL();
}

void ZELClient::zel_socketError(QAbstractSocket::SocketError error)
{
    m_connectTimer.stop();
    deliver([this, error] { emit socketError(error); });
}

void ZELClient::zel_hostFound()
{
    deliver([this] { emit hostFound(); });
}

void ZELClient::zel_socketStateChanged(QAbstractSocket::SocketState state)
{
    if (state != QAbstractSocket::HostLookupState && state != QAbstractSocket::ConnectingState)
        m_connectTimer.stop();
    deliver([this, state] { emit socketStateChanged(state); });
}

QUrl ZELClient::brokerUrl(const QString &path)
{
    // Only path and query reach the wire; the host is a placeholder.
    QUrl url(QStringLiteral("https://localhost/"));
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

void ZELClient::setForwardEnvironment(bool forward)
{
    m_forwardEnvironment = forward;
}

bool ZELClient::forwardsEnvironment() const
{
    return m_forwardEnvironment;
}

QStringList ZELClient::forwardedEnvironmentNames() const
{
    QStringList names;
    if (m_parameters) {
        for (const QString &name : m_parameters->environmentVariables()) {
            if (!name.isEmpty())
                names << name;
        }
    }
    return names;
}

QNetworkRequest ZELClient::createRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    if (m_parameters) {
        const QString user = m_parameters->username();
        const QString password = m_parameters->password();
        const QString token = m_parameters->token();
        if (!user.isEmpty() && !password.isEmpty()) {
            const QByteArray credentials =
                (user + QLatin1Char(':') + password + m_parameters->secondFactor()).toLocal8Bit();
            request.setRawHeader("Authorization", "Basic " + credentials.toBase64());
        } else if (!token.isEmpty()) {
            request.setRawHeader("Authorization", "Bearer " + token.toLocal8Bit());
        }
    }
    request.setRawHeader("User-Agent", "ZELClient Qt/0.01 (Linux)");

    if (m_forwardEnvironment) {
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &name : forwardedEnvironmentNames())
            request.setRawHeader("Auth-" + name.toLatin1().toHex(), environment.value(name).toUtf8().toBase64());
    }
    return request;
}

QString ZELClient::credentialsRefusal() const
{
    if (!m_parameters)
        return {};
    const QString user = m_parameters->username();
    if (!user.isEmpty() && !m_parameters->password().isEmpty()) {
        // Basic credentials end the user name at the first colon.
        if (user.contains(QLatin1Char(':')))
            return QStringLiteral("The user name must not contain \":\".");
        return {};
    }
    if (isControlText(m_parameters->token()))
        return QStringLiteral("The token contains a control character (such as a line break); it was not sent.");
    return {};
}

QNetworkReply *ZELClient::sendGet(const QNetworkRequest &request)
{
    if (!m_socket || !m_http) {
        qCCritical(lcBroker) << "No connection to the broker; request not sent:" << request.url().path();
        return nullptr;
    }
    QString refusal = credentialsRefusal();
    if (refusal.isEmpty()) {
        const QString reason = ZELNetworkReply::refusalReason(request);
        if (!reason.isEmpty())
            refusal = QStringLiteral("Request not sent: ") + reason + QLatin1Char('.');
    }
    if (!refusal.isEmpty()) {
        qCCritical(lcBroker).noquote() << refusal;
        deliver([this, refusal] { emit connectionError(ProtocolError, refusal); });
        disconnectFromZEL();
        return nullptr;
    }
    QNetworkReply *reply = m_http->get(request);
    startRequestDeadline(reply, request.url().path() == QLatin1String("/zel/connect_to_vm"));
    return reply;
}

void ZELClient::requestVMList()
{
    QNetworkRequest request = createRequest(brokerUrl(QStringLiteral("/zel/list_of_vm")));
    request.setRawHeader("Accept", "application/json");
    if (QNetworkReply *reply = sendGet(request))
        connect(reply, &QNetworkReply::finished, this, &ZELClient::zel_vmListDownloaded);
}

void ZELClient::listApplications()
{
    QNetworkRequest request = createRequest(brokerUrl(QStringLiteral("/zel/list_of_applications")));
    request.setRawHeader("Accept", "application/json");
    if (QNetworkReply *reply = sendGet(request))
        connect(reply, &QNetworkReply::finished, this, &ZELClient::zel_vmListDownloaded);
}

void ZELClient::authenticateUser()
{
    QNetworkRequest request = createRequest(brokerUrl(QStringLiteral("/zel/authenticate_user")));
    request.setRawHeader("Accept", "application/json");
    if (QNetworkReply *reply = sendGet(request))
        connect(reply, &QNetworkReply::finished, this, &ZELClient::zel_userAuthInfoReceived);
}

void ZELClient::createAuthToken()
{
    QNetworkRequest request = createRequest(brokerUrl(QStringLiteral("/zel/create_auth_token")));
    request.setRawHeader("Accept", "application/json");
    if (QNetworkReply *reply = sendGet(request))
        connect(reply, &QNetworkReply::finished, this, &ZELClient::zel_authTokenReceived);
}

void ZELClient::ping()
{
    if (QNetworkReply *reply = sendGet(createRequest(brokerUrl(QStringLiteral("/zel/ping")))))
        connect(reply, &QNetworkReply::finished, this, &ZELClient::zel_pong);
}

void ZELClient::stopVM(int id)
{
    QUrl url = brokerUrl(QStringLiteral("/zel/stop_vm"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("id"), QString::number(id));
    url.setQuery(query);
    QNetworkRequest request = createRequest(url);
    request.setRawHeader("Connection", "Upgrade");
    request.setRawHeader("Upgrade", "ZEL/1.0");
    qCInfo(lcBroker).noquote() << "Making request, url " + url.toString();
    auto *reply = qobject_cast<ZELNetworkReply *>(sendGet(request));
    if (!reply)
        return;
    connect(reply, &ZELNetworkReply::processing, this, &ZELClient::zel_vmProcessing);
    connect(reply, &QNetworkReply::finished, this, [this, reply, id] { zel_vmPoweredDown(reply, id); });
}

void ZELClient::zel_vmProcessing()
{
    qCInfo(lcBroker) << "Processing...";
    deliver([this] { emit vmProcessing(); });
}

void ZELClient::zel_vmPoweredDown(QNetworkReply *reply, int id)
{
    qCInfo(lcBroker) << "Powerdown completed";
    reply->disconnect();
    // A refused stop is an error, not a stopped machine.
    if (checkReply(reply))
        deliver([this, id] { emit vmPoweredDown(id); });
    releaseReply(reply);
}

void ZELClient::releaseReply(QNetworkReply *reply)
{
    // A handled reply still listening to the socket would swallow the next answer. It is deleted
    // only after the signals of its answer were delivered: their receivers may still look at it
    // (its status code, for one).
    if (m_socket)
        QObject::disconnect(m_socket, nullptr, reply, nullptr);
    deliver([reply = QPointer<QNetworkReply>(reply)] {
        if (reply)
            reply->deleteLater();
    });
}

bool ZELClient::reportUnusableAnswer(QNetworkReply *reply)
{
    auto *ours = qobject_cast<ZELNetworkReply *>(reply);
    if (!ours)
        return false;
    switch (ours->failure()) {
    case ZELNetworkReply::BadContentLength:
    case ZELNetworkReply::BodyTooLarge:
    case ZELNetworkReply::UnexpectedUpgrade:
    case ZELNetworkReply::TooManyInterimAnswers:
    case ZELNetworkReply::RefusedRequest:
    case ZELNetworkReply::BadTransferEncoding:
    case ZELNetworkReply::MalformedChunk:
        break;
    default:
        return false;
    }
    const QString text = QStringLiteral("Unusable answer from the broker: ") + reply->errorString() + QLatin1Char('.');
    qCWarning(lcBroker).noquote() << text;
    deliver([this, text] { emit connectionError(ProtocolError, text); });
    disconnectFromZEL();
    return true;
}

void ZELClient::reportBadJson(const QString &prefix, const QString &problem)
{
    const QString text = prefix + problem;
    qCWarning(lcBroker).noquote() << text;
    deliver([this, text] { emit connectionError(ProtocolError, text); });
    disconnectFromZEL();
}

bool ZELClient::checkReply(QNetworkReply *reply)
{
    if (reportUnusableAnswer(reply))
        return false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool malformed = reply->error() == QNetworkReply::ProtocolFailure;
    if ((status == 200 || status == 101) && !malformed)
        return true;
    ConnectionError error = ProtocolError;
    QString text;
    if (malformed && (status == 200 || status == 101)) {
        // A good status followed by a header that does not parse is no usable answer either.
        text = QStringLiteral("Malformed HTTP header in the broker's answer.");
    } else if (status == 401) {
        error = AuthenticationError;
        text = QStringLiteral("Incorrect username or password.");
    } else if (status == 404) {
        text = QStringLiteral("ZEL command unrecognized. Validate the parameters or if it is a ZEL server.");
    } else if (status == 503) {
        error = ServerBlocked;
        text = QStringLiteral("Server blocked");
    } else if (status >= 500 && status <= 599) {
        text = QStringLiteral("Server failure.");
    } else {
        text = QStringLiteral("Unexpected HTTP code ") + QString::number(status);
    }
    qCWarning(lcBroker).noquote() << "Broker refused the request:" << text;
    deliver([this, error, text] { emit connectionError(error, text); });
    disconnectFromZEL();
    return false;
}

void ZELClient::zel_vmListDownloaded()
{
    auto *reply = qobject_cast<ZELNetworkReply *>(sender());
    if (!reply) {
        qCCritical(lcBroker) << "Not a QNetworkReply!";
        return;
    }
    if (!checkReply(reply))
        return;
    const QByteArray body = reply->readAll();
    qCInfo(lcBroker).noquote() << "JSON: " + ZELNetworkReply::loggable(body);
    const QString prefix = QStringLiteral("Failed to parse VM list: ");
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        reportBadJson(prefix, parseError.errorString());
        return;
    }
    // A list of another shape is no list of machines: showing it as empty would hide the fault.
    if (!document.isArray()) {
        reportBadJson(prefix, QStringLiteral("the answer is not a JSON array"));
        return;
    }
    // Only the first states are logged: a list may be very long.
    constexpr int loggedStates = 20;
    QList<VMInfo> list;
    const QJsonArray array = document.array();
    for (int i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        const auto wrong = [&](const QString &what) {
            reportBadJson(prefix, QStringLiteral("element %1 %2").arg(i).arg(what));
        };
        if (!element.isObject()) {
            wrong(QStringLiteral("is not a JSON object"));
            return;
        }
        const QJsonObject object = element.toObject();
        const QJsonValue state = object.value(QStringLiteral("state"));
        if (i < loggedStates)
            qCInfo(lcBroker).noquote() << "State: " + ZELNetworkReply::loggable(state.toString().toUtf8(), 256);
        else if (i == loggedStates)
            qCInfo(lcBroker) << "States of the remaining" << array.size() - i << "entries not logged";
        VMInfo info;
        const QJsonValue blocked = object.value(QStringLiteral("blocked"));
        const QJsonValue id = object.value(QStringLiteral("id"));
        const QJsonValue name = object.value(QStringLiteral("name"));
        const QJsonValue protocol = object.value(QStringLiteral("protocol"));
        // A field of the wrong type takes its default; brokers send "blocked" as 0 or 1 as well.
        if (!isMissing(blocked) && !blocked.isBool() && !blocked.isDouble())
            qCWarning(lcBroker) << "List element" << i << "has a \"blocked\" that is neither true, false nor a number";
        if (!isMissing(id) && !isInteger(id))
            qCWarning(lcBroker) << "List element" << i << "has an \"id\" that is not an integer; read as 0";
        info.blocked = blocked.isDouble() ? blocked.toDouble() != 0 : blocked.toBool();
        info.id = isInteger(id) ? id.toInt() : 0;
        info.name = name.toString();
        info.protocol = protocol.isString() ? protocol.toString() : QStringLiteral("nx");
        const QString stateText = state.toString();
        // Anything the broker calls neither starting nor running is shown as stopped.
        info.state = stateText == QLatin1String("starting") ? 1 : stateText == QLatin1String("running") ? 2 : 0;
        list.append(info);
    }
    deliver([this, list] { emit vmListReceived(list); });
    releaseReply(reply);
}

void ZELClient::zel_userAuthInfoReceived()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        deliver([this] { emit finished(); });
        return;
    }
    if (reportUnusableAnswer(reply))
        return;
    // A refusal is told by its status; only an accepted answer must have the right shape.
    const bool accepted = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    if (document.isObject()) {
        const QJsonValue login = document.object().value(QStringLiteral("login"));
        if (accepted && !login.isString()) {
            reportBadJson(QStringLiteral("Failed to parse the user information: "),
                          QStringLiteral("\"login\" is not a string"));
            return;
        }
        UserAuthInfo info;
        info.login = login.toString();
        deliver([this, info] { emit userAuthInfoReceived(info); });
    }
    deliver([this] { emit finished(); });
    releaseReply(reply);
}

void ZELClient::zel_authTokenReceived()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        deliver([this] { emit finished(); });
        return;
    }
    if (reportUnusableAnswer(reply))
        return;
    const bool accepted = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    if (document.isObject()) {
        const QJsonValue text = document.object().value(QStringLiteral("auth_token"));
        const QJsonValue id = document.object().value(QStringLiteral("auth_params_id"));
        const QString prefix = QStringLiteral("Failed to parse the token: ");
        if (accepted && !text.isString()) {
            reportBadJson(prefix, QStringLiteral("\"auth_token\" is not a string"));
            return;
        }
        if (accepted && !isMissing(id) && !isInteger(id)) {
            reportBadJson(prefix, QStringLiteral("\"auth_params_id\" is not an integer"));
            return;
        }
        AuthToken token;
        token.authToken = text.toString();
        token.authParamsId = id.toInt();
        deliver([this, token] { emit authTokenReceived(token); });
    }
    deliver([this] { emit finished(); });
    releaseReply(reply);
}

void ZELClient::zel_pong()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        deliver([this] { emit pingReplyReceived(QString()); });
        return;
    }
    if (reportUnusableAnswer(reply))
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString text = QString::fromUtf8(reply->readAll()).trimmed();
    const QString answer = status == 200 ? text : QString();
    deliver([this, answer] { emit pingReplyReceived(answer); });
    releaseReply(reply);
}

void ZELClient::disconnectFromZEL()
{
    qCDebug(lcBroker) << "Disconnecting from ZEL";
    m_connectTimer.stop();
    m_requestTimer.stop();
    m_sessionTimer.stop();
    if (m_socket) {
        QSslSocket *socket = m_socket;
        m_socket = nullptr;
        socket->close();
        socket->deleteLater();
    }
    for (QObject *slave : qAsConst(m_slaveClients)) {
        qCDebug(lcBroker).nospace() << "Stopping slave " << slave;
        slave->deleteLater();
    }
    m_slaveClients.clear();
    if (m_audioRelay)
        m_audioRelay->deleteLater();
    m_audioRelay = nullptr;
    qCInfo(lcBroker) << "Disconnected from ZEL";
    deliver([this] { emit connectionTerminated(); });
}

void ZELClient::setBackend(ZELBackend *backend)
{
    if (m_backend)
        m_backend->disconnect(this);
    m_backend = backend;
    if (!backend)
        return;
    connect(backend, &ZELBackend::listeningOnTcpPort, this,
            [this](ZELBackend::NXChannel channel, uint port) { backend_listeningOnTcp(channel, quint16(port)); });
    connect(backend, &ZELBackend::connectionEstablished, this, &ZELClient::backend_connectionEstablished);
    connect(backend, &ZELBackend::finished, this, &ZELClient::disconnectFromZEL);
    connect(backend, &ZELBackend::failed, this, &ZELClient::backend_failed);
}

void ZELClient::connectToVM(int id)
{
    ZELConnectionParameters *p = m_parameters;
    QUrlQuery query;
    // Empty values still go out as "key=", so every item has the same form on the wire.
    const auto addItem = [&query](const QString &key, const QString &value) {
        query.addQueryItem(key, value.isNull() ? QStringLiteral("") : value);
    };
    addItem(QStringLiteral("id"), QString::number(id));
    addItem(QStringLiteral("zel.client.type"), QStringLiteral("qt"));
    addItem(QStringLiteral("zel.client.keyboard"), p ? p->keyboard() : QString());
    addItem(QStringLiteral("zel.client.os"), QSysInfo::kernelType());
    addItem(QStringLiteral("zel.client.nxagent.extra_args"), p ? p->nxagent_extra_args() : QString());
    const QSize geometry = p ? p->geometry() : QSize(1024, 768);
    addItem(QStringLiteral("zel.client.geometry"),
            QStringLiteral("%1x%2").arg(geometry.width()).arg(geometry.height()));
    addItem(QStringLiteral("zel.client.fullscreen"), flag(p && p->fullscreen()));
    addItem(QStringLiteral("zel.client.printing.enabled"), flag(p && p->printing()));
    addItem(QStringLiteral("zel.client.usb.enabled"), flag(p && p->usb_forwarding()));
    addItem(QStringLiteral("zel.client.usb.implementation"), QStringLiteral("USBIP"));
    addItem(QStringLiteral("zel.client.link"), p ? speedToString(p->connectionSpeed()) : QString());
    addItem(QStringLiteral("zel.client.audio.sound.enable"), flag(p && p->audio()));
    addItem(QStringLiteral("zel.client.audio.microphone.enable"), flag(p && p->microphone()));
    addItem(QStringLiteral("zel.client.audio.compression.enable"), flag(p && p->audioCompression()));
    addItem(QStringLiteral("zel.client.timezone"), p ? p->timezone() : QString());

    QUrl url = brokerUrl(QStringLiteral("/zel/connect_to_vm"));
    url.setQuery(query);
    QNetworkRequest request = createRequest(url);
    request.setRawHeader("Connection", "Upgrade");
    request.setRawHeader("Upgrade", "ZEL/1.0");
    qCInfo(lcBroker).noquote() << "Making request, url " + url.toString();
    auto *reply = qobject_cast<ZELNetworkReply *>(sendGet(request));
    if (!reply)
        return;
    connect(reply, &ZELNetworkReply::processing, this, &ZELClient::zel_vmProcessing);
    connect(reply, &QNetworkReply::finished, this, &ZELClient::zel_vmConnected);
}

void ZELClient::zel_vmConnected()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        qCCritical(lcBroker) << "Not a QNetworkReply!";
        return;
    }
    qCInfo(lcBroker).nospace() << "VM connected! Status "
                               << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!checkReply(reply))
        return;
    // Header names are matched exactly here, unlike HTTP's usual case-insensitive lookup.
    if (reply->rawHeaderList().contains(QByteArrayLiteral("X-ZEL-Slave-Key"))) {
        m_slaveKey = QString::fromUtf8(reply->rawHeader("X-ZEL-Slave-Key"));
        qCInfo(lcBroker) << "Server provided a slave channel key: ********";
    }
    if (!m_backend) {
        qCCritical(lcBroker) << "No backend to take over the VM connection";
        return;
    }
    m_backend->setParameters(m_parameters);
    if (m_parameters && m_parameters->audio() && m_parameters->audioCompression()) {
        qCInfo(lcBroker) << "Setting up compressed audio";
        // The port must be ours before the display program is told it, and for the whole session.
        delete m_audioRelay;
        m_audioRelay = new AudioRelay(this);
        if (m_audioRelay->listen())
            m_backend->setAudioPort(m_audioRelay->port());
        else
            qCCritical(lcBroker).noquote() << "No port for the session's sound: " + m_audioRelay->errorString();
    }
    m_backend->start(m_socket);
    m_sessionTimer.start(m_sessionTimeoutMs);
}

void ZELClient::backend_connectionEstablished()
{
    qCInfo(lcBroker) << "Backend established the connection";
    m_requestTimer.stop();
    m_sessionTimer.stop();
    deliver([this] { emit vmConnected(0); });
}

void ZELClient::backend_listeningOnTcp(ZELBackend::NXChannel channel, quint16 port)
{
    if (channel != ZELBackend::Slave)
        return;
    m_slavePort = port;
    ZELConnectionParameters *p = m_parameters;
    if (!p)
        return;
    // Each resource gets a slave client of its own; a slave client runs exactly one command.
    const QStringList folders = p->sharedFolders();
    for (const QString &folder : folders) {
        qCInfo(lcBroker).noquote() << "Sharing folder " + folder + " with VM";
        createSlaveClient()->shareFolderWithVM(folder);
    }
    if (p->usb_forwarding()) {
        const QList<USBDevice> devices = p->sharedUsbDevices();
        for (const USBDevice &device : devices) {
            qCInfo(lcBroker) << "Sharing USB device " << device;
            createSlaveClient()->shareUsbWithVM(device);
        }
        const QStringList busIds = p->sharedUsbBusids();
        for (const QString &busId : busIds) {
            qCInfo(lcBroker).noquote() << "Sharing USB busid " + busId;
            createSlaveClient()->shareUsbBusIdWithVM(busId);
        }
    }
    if (p->audio() && p->audioCompression() && m_backend && m_audioRelay && m_audioRelay->isListening()) {
        qCInfo(lcBroker) << "Starting compressed audio";
        createSlaveClient()->connectCompressedAudio(m_audioRelay, p->microphone());
    }
}

ZELSlaveClient *ZELClient::createSlaveClient()
{
    auto *client = new ZELSlaveClient(m_slavePort, m_slaveKey);
    connect(client, &ZELSlaveClient::commandSuccessful, this, &ZELClient::slave_success);
    connect(client, &ZELSlaveClient::commandFailed, this, &ZELClient::slave_failure);
    connect(client, &ZELSlaveClient::finished, this, &ZELClient::slave_done);
    m_slaveClients.append(client);
    return client;
}

void ZELClient::slave_success(ZELSlaveCommand *command)
{
    qCInfo(lcBroker) << "Slave command" << command << "completed";
}

void ZELClient::slave_failure(ZELSlaveCommand *command)
{
    qCInfo(lcBroker) << "Slave command" << command << "failed";
}

void ZELClient::slave_done()
{
    auto *client = qobject_cast<ZELSlaveClient *>(sender());
    if (!client) {
        qCCritical(lcBroker) << "slave_done called not from a ZELSlaveClient!";
        return;
    }
    m_slaveClients.removeAll(client);
    client->deleteLater();
}

void ZELClient::backend_failed(ZELBackend::BackendError error, const QString &description)
{
    qCCritical(lcBroker).noquote().nospace() << "Backend failed with error: " << error << ", " << description;
    disconnectFromZEL();
    const ConnectionError reported = error == ZELBackend::XServerFailed ? XServerError : BackendFailure;
    deliver([this, reported, description] { emit connectionError(reported, description); });
}
