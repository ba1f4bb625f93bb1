#include "broker/zelbrokerconnection.h"

#include "broker/brokerproxy.h"
#include "broker/zelhttp.h"
#include "broker/zelnetworkreply.h"
#include "parameters/zelconnectionparameters.h"
#include "zellogging.h"

#include <QProcessEnvironment>
#include <QSslSocket>
#include <QUrl>

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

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

    void recordError(QAbstractSocket::SocketError error, const QString &text)
    {
        setSocketError(error);
        setErrorString(text);
    }
};

bool isControlText(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

} // namespace

ZELBrokerConnection::ZELBrokerConnection(QObject *parent)
    : QObject(parent)
{
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, &ZELBrokerConnection::onConnectTimedOut);
}

ZELBrokerConnection::~ZELBrokerConnection() = default;

void ZELBrokerConnection::setParameters(ZELConnectionParameters *parameters)
{
    m_parameters = parameters;
}

ZELConnectionParameters *ZELBrokerConnection::parameters() const
{
    return m_parameters;
}

void ZELBrokerConnection::setConnectTimeout(int milliseconds)
{
    m_connectTimeoutMs = milliseconds;
}

int ZELBrokerConnection::connectTimeout() const
{
    return m_connectTimeoutMs;
}

void ZELBrokerConnection::setForwardEnvironment(bool forward)
{
    m_forwardEnvironment = forward;
}

bool ZELBrokerConnection::forwardsEnvironment() const
{
    return m_forwardEnvironment;
}

void ZELBrokerConnection::setForwardedNames(std::function<QStringList()> names)
{
    m_forwardedNames = std::move(names);
}

void ZELBrokerConnection::open()
{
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

    connect(m_socket, &QSslSocket::encrypted, this, [this] {
        qCDebug(lcBroker) << "Encrypted connection established";
        m_connectTimer.stop();
        emit encrypted();
    });
    connect(m_socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            &ZELBrokerConnection::onSslErrors);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &ZELBrokerConnection::onSocketError);
    connect(m_socket, &QAbstractSocket::hostFound, this, &ZELBrokerConnection::hostFound);
    QAbstractSocket *opened = m_socket;
    connect(m_socket, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state != QAbstractSocket::HostLookupState && state != QAbstractSocket::ConnectingState
            && state != QAbstractSocket::ConnectedState && !m_tunnelPending)
            m_connectTimer.stop();
        emit stateChanged(state);
    });
    // Not on the change to ConnectedState: the TLS socket reports it before it knows its descriptor.
    connect(m_socket, &QAbstractSocket::connected, this, [this, opened] { watchLiveness(*opened); });
    connect(m_socket, &QIODevice::readyRead, this, [this] {
        if (m_tunnelPending)
            onTunnelReply();
        emit activity();
    });

    // Qt's own proxy settings (application proxy, its reading of the environment) play no part:
    // the choice is made here, so that the log and the tests see exactly one.
    const BrokerProxy::Choice proxy = BrokerProxy::choose(m_parameters ? m_parameters->proxy() : QString(), host, port,
                                                          QProcessEnvironment::systemEnvironment());
    if (!proxy.error.isEmpty()) {
        failEarly(QAbstractSocket::ProxyProtocolError, proxy.error);
        return;
    }
    m_tunnelPending = false;
    if (proxy.proxy.type() == QNetworkProxy::HttpProxy) {
        // The tunnel is asked for here rather than by Qt: the credentials go with the first
        // request, and a refusal is reported with the proxy's own status line.
        m_tunnelRequest = BrokerProxy::connectRequest(host, port, proxy.proxy);
        if (m_tunnelRequest.isEmpty()) {
            failEarly(QAbstractSocket::HostNotFoundError, QStringLiteral("Invalid broker host: %1").arg(host));
            return;
        }
        qCInfo(lcBroker).noquote() << QStringLiteral("Connecting to %1:%2 through the proxy %3 (from %4)")
                                          .arg(host)
                                          .arg(port)
                                          .arg(proxy.maskedUrl, proxy.source);
        m_tunnelPending = true;
        m_tunnelHost = host;
        m_socket->setProxy(QNetworkProxy::NoProxy);
        connect(m_socket, &QAbstractSocket::connected, this, [this] {
            if (m_tunnelPending && m_socket)
                m_socket->write(m_tunnelRequest);
            m_tunnelRequest.fill('\0');
            m_tunnelRequest.clear();
        });
        m_connectTimer.start(m_connectTimeoutMs);
        m_socket->connectToHost(proxy.proxy.hostName(), proxy.proxy.port(), QIODevice::ReadWrite,
                                QAbstractSocket::AnyIPProtocol);
        return;
    }
    m_socket->setProxy(proxy.proxy);
    if (proxy.proxy.type() != QNetworkProxy::NoProxy)
        qCInfo(lcBroker).noquote() << QStringLiteral("Connecting to %1:%2 through the proxy %3 (from %4)")
                                          .arg(host)
                                          .arg(port)
                                          .arg(proxy.maskedUrl, proxy.source);
    else if (!proxy.source.isEmpty())
        qCInfo(lcBroker).noquote()
            << QStringLiteral("Connecting to %1:%2 without a proxy (%3)").arg(host).arg(port).arg(proxy.source);

    // The limit covers the name lookup, the TCP connection, a proxy's tunnel and the TLS
    // handshake: a server that takes the connection and never answers is given up like one that
    // cannot be reached. The user's certificate decision is asked outside the handshake.
    m_connectTimer.start(m_connectTimeoutMs);
    m_socket->connectToHostEncrypted(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void ZELBrokerConnection::failEarly(QAbstractSocket::SocketError error, const QString &text)
{
    qCWarning(lcBroker).noquote() << text;
    auto *socket = static_cast<BrokerSocket *>(m_socket.data());
    socket->recordError(error, text);
    // Reported once open() has returned, as every other failure of the connection is.
    QMetaObject::invokeMethod(
        this,
        [this, error, socket = QPointer<QSslSocket>(socket)] {
            if (socket && socket == m_socket)
                emit socketError(error);
        },
        Qt::QueuedConnection);
}

void ZELBrokerConnection::onSocketError(QAbstractSocket::SocketError error)
{
    m_connectTimer.stop();
    auto *socket = static_cast<BrokerSocket *>(m_socket.data());
    if (m_tunnelPending && socket) {
        // Until the tunnel stands, the peer is the proxy: say so.
        m_tunnelPending = false;
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            error = QAbstractSocket::ProxyConnectionRefusedError;
            socket->recordError(error, QStringLiteral("Proxy connection refused"));
            break;
        case QAbstractSocket::HostNotFoundError:
            error = QAbstractSocket::ProxyNotFoundError;
            socket->recordError(error, QStringLiteral("Proxy host not found"));
            break;
        case QAbstractSocket::RemoteHostClosedError:
            error = QAbstractSocket::ProxyConnectionClosedError;
            socket->recordError(error, QStringLiteral("Connection to proxy closed prematurely"));
            break;
        default:
            break;
        }
    }
    emit socketError(error);
}

void ZELBrokerConnection::onTunnelReply()
{
    auto *socket = static_cast<BrokerSocket *>(m_socket.data());
    if (!socket)
        return;
    // Only the proxy's answer is taken; what follows it is the broker's.
    const BrokerProxy::ConnectReply reply =
        BrokerProxy::parseConnectReply(socket->peek(BrokerProxy::maximumConnectReplySize));
    if (reply.status == BrokerProxy::ConnectReply::Incomplete)
        return;
    m_tunnelPending = false;
    if (reply.status == BrokerProxy::ConnectReply::Established) {
        // The handshake that follows may wait for the user's certificate decision.
        m_connectTimer.stop();
        socket->read(reply.length);
        qCInfo(lcBroker).noquote() << "Tunnel through the proxy established:" << reply.reason;
        // The certificate checked is the broker's, for the broker's name.
        socket->setPeerVerifyName(m_tunnelHost);
        socket->startClientEncryption();
        return;
    }
    m_connectTimer.stop();
    const QAbstractSocket::SocketError error = reply.status == BrokerProxy::ConnectReply::Invalid
        ? QAbstractSocket::ProxyProtocolError
        : reply.code == 407 ? QAbstractSocket::ProxyAuthenticationRequiredError
                            : QAbstractSocket::ProxyConnectionRefusedError;
    const QString text = reply.status == BrokerProxy::ConnectReply::Invalid
        ? QStringLiteral("Invalid answer from the proxy: %1").arg(reply.reason)
        : QStringLiteral("The proxy refused the connection: %1").arg(reply.reason);
    qCWarning(lcBroker).noquote() << text;
    socket->recordError(error, text);
    emit socketError(error);
    // The receivers read the socket's error text before the connection is cut.
    QMetaObject::invokeMethod(
        this,
        [socket = QPointer<QSslSocket>(socket)] {
            if (socket)
                socket->abort();
        },
        Qt::QueuedConnection);
}

bool ZELBrokerConnection::close()
{
    m_connectTimer.stop();
    if (!m_socket)
        return false;
    QSslSocket *socket = m_socket;
    m_socket = nullptr;
    socket->close();
    socket->deleteLater();
    return true;
}

bool ZELBrokerConnection::isOpen() const
{
    return m_socket && m_http;
}

QSslSocket *ZELBrokerConnection::socket() const
{
    return m_socket;
}

ZELHTTP *ZELBrokerConnection::http() const
{
    return m_http;
}

QSslSocket *ZELBrokerConnection::handOff()
{
    if (m_socket && m_http) {
        const auto replies = m_http->findChildren<ZELNetworkReply *>();
        for (ZELNetworkReply *reply : replies)
            QObject::disconnect(m_socket, nullptr, reply, nullptr);
    }
    return m_socket;
}

void ZELBrokerConnection::onConnectTimedOut()
{
    auto *socket = static_cast<BrokerSocket *>(m_socket.data());
    if (!socket || socket->isEncrypted() || socket->state() == QAbstractSocket::UnconnectedState
        || socket->state() == QAbstractSocket::ClosingState)
        return;
    m_tunnelPending = false;
    qCWarning(lcBroker) << "No connection to the broker within" << m_connectTimeoutMs << "ms";
    // A refused or unresolvable connection reports itself; running out of time is reported here.
    socket->abort();
    socket->recordTimeout();
    emit socketError(QAbstractSocket::SocketTimeoutError);
}

void ZELBrokerConnection::watchLiveness(QAbstractSocket &socket)
{
    // The kernel's defaults notice a dead peer after two hours of silence, or after about a
    // quarter of an hour of unanswered retransmissions. A broker link that stops answering is
    // given up within liveLimitMs: keepalive probes while it is quiet, a limit on unacknowledged
    // data while it is not. Qt's own keepalive option keeps the kernel's timing, hence the
    // descriptor.
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0)
        return;
    const int fd = int(descriptor);
    const int on = 1;
    const int idle = keepAliveIdleS;
    const int interval = keepAliveIntervalS;
    const int count = keepAliveCount;
    const unsigned int userTimeout = liveLimitMs;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0
        || setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0
        || setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0
        || setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0
        || setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0)
        qCWarning(lcBroker).noquote() << "Cannot watch the broker link:" << QString::fromLocal8Bit(strerror(errno));
}

void ZELBrokerConnection::onSslErrors(const QList<QSslError> &errors)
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
    emit certificateRefused();
}

void ZELBrokerConnection::failWithTimeout(const QString &text)
{
    auto *socket = static_cast<BrokerSocket *>(m_socket.data());
    if (!socket)
        return;
    // Whatever arrives from now on belongs to no request: the pending replies stop listening.
    if (m_http) {
        const auto replies = m_http->findChildren<ZELNetworkReply *>();
        for (ZELNetworkReply *reply : replies)
            QObject::disconnect(socket, nullptr, reply, nullptr);
    }
    socket->recordTimeout(text);
    emit socketError(QAbstractSocket::SocketTimeoutError);
    // The receivers read the socket's error text before the connection is cut.
    QMetaObject::invokeMethod(
        this,
        [socket = QPointer<QSslSocket>(socket)] {
            if (socket)
                socket->abort();
        },
        Qt::QueuedConnection);
}

QUrl ZELBrokerConnection::brokerUrl(const QString &path, const QUrlQuery &query)
{
    QUrl url(QStringLiteral("https://localhost/"));
    url.setPath(path, QUrl::DecodedMode);
    if (!query.isEmpty())
        url.setQuery(query);
    return url;
}

QNetworkRequest ZELBrokerConnection::createRequest(const QString &path, const QUrlQuery &query) const
{
    QNetworkRequest request(brokerUrl(path, query));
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

    if (m_forwardEnvironment && m_forwardedNames) {
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &name : m_forwardedNames())
            request.setRawHeader("Auth-" + name.toLatin1().toHex(), environment.value(name).toUtf8().toBase64());
    }
    return request;
}

QString ZELBrokerConnection::credentialsRefusal() const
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
