/*
 * Carries one broker request from sending to a single result. start() checks the connection and
 * the credentials, builds the GET through the connection, starts a single-shot timer and passes
 * the request to the connection's HTTP layer. Either the reply's finished signal or the timer ends
 * it in finish(), which uses m_finished so that result() is emitted at most once, stops the timer
 * and lets go of the reply. Kinds read the answer in readAnswer(), usually through checkStatus(),
 * which first rejects answers the HTTP layer could not use and then turns the status code into a
 * client error.
 */
#include "broker/zelbrokerrequest.h"

#include "broker/zelbrokerconnection.h"
#include "broker/zelhttp.h"
#include "broker/zelnetworkreply.h"
#include "zellogging.h"

#include <QSslSocket>

// The limit comes from the process-wide default at construction; a setTimeout() before start()
// replaces it, as ZELClient::send() does.
ZELBrokerRequest::ZELBrokerRequest(ZELBrokerConnection *connection, const QString &path, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
    , m_path(path)
    , m_timeoutMs(ZELClient::defaultRequestTimeout())
{
    // Single-shot, because the limit covers the whole request: interim answers or a slowly
    // arriving body do not restart it.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ZELBrokerRequest::onTimedOut);
}

ZELBrokerRequest::~ZELBrokerRequest()
{
    release();
}

QString ZELBrokerRequest::path() const
{
    return m_path;
}

void ZELBrokerRequest::setLogsUrl(bool logs)
{
    m_logsUrl = logs;
}

QUrlQuery ZELBrokerRequest::query() const
{
    return {};
}

void ZELBrokerRequest::addHeaders(QNetworkRequest &request) const
{
    request.setRawHeader("Accept", "application/json");
}

void ZELBrokerRequest::setTimeout(int milliseconds)
{
    m_timeoutMs = milliseconds;
}

int ZELBrokerRequest::timeout() const
{
    return m_timeoutMs;
}

QDeadlineTimer ZELBrokerRequest::deadline() const
{
    return m_deadline;
}

ZELClient::ConnectionError ZELBrokerRequest::error() const
{
    return m_error;
}

QString ZELBrokerRequest::errorText() const
{
    return m_errorText;
}

int ZELBrokerRequest::httpStatus() const
{
    return m_httpStatus;
}

bool ZELBrokerRequest::isFinished() const
{
    return m_finished;
}

void ZELBrokerRequest::setError(ZELClient::ConnectionError error, const QString &text)
{
    m_error = error;
    m_errorText = text;
}

void ZELBrokerRequest::start()
{
    // m_started is set before any check, so a second call does nothing even when the first one
    // failed at once.
    if (m_started)
        return;
    m_started = true;
    // With no open connection, result() is emitted before start() returns, with InternalError;
    // ZELClient::takeResult() reports nothing further for that error.
    if (!m_connection || !m_connection->isOpen()) {
        qCCritical(lcBroker) << "No connection to the broker; request not sent:" << m_path;
        setError(ZELClient::InternalError, QStringLiteral("No connection to the broker"));
        finish();
        return;
    }
    QNetworkRequest request = m_connection->createRequest(m_path, query());
    addHeaders(request);
    if (m_logsUrl)
        qCInfo(lcBroker).noquote() << "Making request, url " + request.url().toString();
    // A refusal of the credentials comes first; only when there is none is the request itself
    // checked by the reply layer, so exactly one refusal text is reported.
    QString refusal = m_connection->credentialsRefusal();
    if (refusal.isEmpty()) {
        const QString reason = ZELNetworkReply::refusalReason(request);
        if (!reason.isEmpty())
            refusal = QStringLiteral("Request not sent: ") + reason + QLatin1Char('.');
    }
    if (!refusal.isEmpty()) {
        qCCritical(lcBroker).noquote() << refusal;
        setError(ZELClient::ProtocolError, refusal);
        finish();
        return;
    }
    // Deadline and timer start from the same value, so deadline() shows what the timer has left:
    // with a 30000 ms limit and an answer after 12 s, about 18000 ms remain for later work.
    m_deadline = QDeadlineTimer(m_timeoutMs);
    m_timer.start(m_timeoutMs);
    m_reply = m_connection->http()->get(request);
    connect(m_reply, &ZELNetworkReply::processing, this, &ZELBrokerRequest::processing);
    connect(m_reply, &QNetworkReply::finished, this, &ZELBrokerRequest::onFinished);
}

void ZELBrokerRequest::onFinished()
{
    // A finished signal after the timer fired or after abandon() changes nothing.
    if (!m_reply || m_finished)
        return;
    m_timer.stop();
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // -1 when the answer carried no status, unlike statusOf(), which gives 0.
    m_httpStatus = status.isValid() ? status.toInt() : -1;
    readAnswer(*m_reply);
    finish();
}

void ZELBrokerRequest::onTimedOut()
{
    if (m_finished)
        return;
    // With 2500 ms the text reads "within 2.5 seconds".
    const QString seconds = QString::number(m_timeoutMs / 1000.0, 'g', 6);
    const QString text = QStringLiteral("No complete answer from the broker within %1 seconds").arg(seconds);
    qCWarning(lcBroker).noquote() << text;
    setError(ZELClient::Timeout, text);
    finish();
}

void ZELBrokerRequest::abandon()
{
    // Marks the request started and finished without emitting result(), so neither start() nor a
    // late reply can revive it.
    m_started = true;
    m_timer.stop();
    m_finished = true;
    release();
}

void ZELBrokerRequest::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_timer.stop();
    // The reply is let go before result() is emitted, so a receiver that deletes the request
    // leaves no reply attached to the socket.
    release();
    emit result(this);
}

void ZELBrokerRequest::release()
{
    if (!m_reply)
        return;
    // A handled reply still listening to the socket would swallow the next answer.
    m_reply->disconnect(this);
    if (m_connection && m_connection->socket())
        QObject::disconnect(m_connection->socket(), nullptr, m_reply, nullptr);
    m_reply->deleteLater();
    m_reply = nullptr;
}

int ZELBrokerRequest::statusOf(const ZELNetworkReply &reply)
{
    // An answer with no status gives an invalid value, which toInt() turns into 0.
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool ZELBrokerRequest::rejectUnusable(const ZELNetworkReply &reply)
{
    // Only these failures of the HTTP layer count as unusable; any other, or none, returns false
    // with the error untouched, so the status check goes on.
    switch (reply.failure()) {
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
    const QString text = QStringLiteral("Unusable answer from the broker: ") + reply.errorString() + QLatin1Char('.');
    qCWarning(lcBroker).noquote() << text;
    setError(ZELClient::ProtocolError, text);
    return true;
}

bool ZELBrokerRequest::checkStatus(const ZELNetworkReply &reply)
{
    if (rejectUnusable(reply))
        return false;
    const int status = statusOf(reply);
    const bool malformed = reply.error() == QNetworkReply::ProtocolFailure;
    // For example 401 gives AuthenticationError, 503 ServerBlocked, 502 ProtocolError with "Server
    // failure.", and an answer with no status (0) "Unexpected HTTP code 0".
    if ((status == 200 || status == 101) && !malformed)
        return true;
    ZELClient::ConnectionError error = ZELClient::ProtocolError;
    QString text;
    if (malformed && (status == 200 || status == 101)) {
        // A good status followed by a header that does not parse is no usable answer either.
        text = QStringLiteral("Malformed HTTP header in the broker's answer.");
    } else if (status == 401) {
        error = ZELClient::AuthenticationError;
        text = QStringLiteral("Incorrect username or password.");
    } else if (status == 404) {
        text = QStringLiteral("ZEL command unrecognized. Validate the parameters or if it is a ZEL server.");
    } else if (status == 503) {
        error = ZELClient::ServerBlocked;
        text = QStringLiteral("Server blocked");
    } else if (status >= 500 && status <= 599) {
        text = QStringLiteral("Server failure.");
    } else {
        text = QStringLiteral("Unexpected HTTP code ") + QString::number(status);
    }
    qCWarning(lcBroker).noquote() << "Broker refused the request:" << text;
    setError(error, text);
    return false;
}
