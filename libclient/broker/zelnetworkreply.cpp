#include "broker/zelnetworkreply.h"

#include "http/httplogtext.h"
#include "http/httprequestwriter.h"
#include "zellogging.h"

#include <QPointer>
#include <QTcpSocket>

#include <cstring>

namespace {

// From the upgrade on, the socket buffers no more than this for its new owner, so that a peer
// that sends faster than the tunnel is read is held back by TCP instead of filling memory. The
// relay that takes the socket over keeps no more either; a larger buffer only holds what a machine
// sends before its display program is attached, and TLS keeps a copy of it as it comes in.
constexpr qint64 tunnelReadBufferSize = 64 * 1024;
constexpr int loggedBodyReads = 16;
// One read of a line takes no more than the parser accepts in a line with its line end, and sizes
// its buffer by what is there, since most lines are short.
constexpr qint64 lineReadLimit = HttpResponseParser::maximumLineLength + 2;

} // namespace

ZELNetworkReply::ZELNetworkReply(QObject *parent, const QNetworkRequest &request,
                                 QNetworkAccessManager::Operation operation, QIODevice *outgoingData,
                                 QTcpSocket &socket)
    : ZELNetworkReply(parent, request, operation, outgoingData, static_cast<QIODevice &>(socket))
{ }

ZELNetworkReply::ZELNetworkReply(QObject *parent, const QNetworkRequest &request,
                                 QNetworkAccessManager::Operation operation, QIODevice *outgoingData, QIODevice &device)
    : QNetworkReply(parent)
    , m_socket(&device)
{
    Q_UNUSED(outgoingData)
    setOperation(operation);
    m_parser.setUpgradeRequested(request.hasRawHeader("Upgrade"));
    m_parser.setHeadRequest(operation == QNetworkAccessManager::HeadOperation);
    const QByteArray host = HttpRequestWriter::hostFor(request, device);
    const QString refusal = HttpRequestWriter::refusalReason(request, host);
    if (!refusal.isEmpty()) {
        // Nothing is written; the caller hears finished() once it had the chance to connect to it.
        qCCritical(lcBroker).noquote() << "Request not sent: " + refusal;
        fail(RefusedRequest, refusal);
        QMetaObject::invokeMethod(this, &ZELNetworkReply::reportFailure, Qt::QueuedConnection);
        return;
    }
    connect(m_socket, &QIODevice::readyRead, this, &ZELNetworkReply::readyRead);
    // A body without Content-Length ends with the connection.
    connect(m_socket, &QIODevice::readChannelFinished, this, &ZELNetworkReply::socketClosed);
    if (auto *socket = qobject_cast<QAbstractSocket *>(m_socket)) {
        connect(socket, &QAbstractSocket::disconnected, this, &ZELNetworkReply::socketClosed);
        // Over TLS the peer's close arrives first as this error, well before the socket disconnects.
        connect(socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError)
                socketClosed();
        });
    }

    const QByteArray bytes = HttpRequestWriter::requestBytes(request, operation, host);
    m_state = AwaitingStatus;
    qCInfo(lcBroker).noquote() << "REQUEST: " + QString::fromUtf8(HttpLogText::maskedRequest(bytes));
    m_socket->write(bytes);
}

ZELNetworkReply::~ZELNetworkReply() = default;

QString ZELNetworkReply::refusalReason(const QNetworkRequest &request)
{
    return HttpRequestWriter::refusalReason(request);
}

QString ZELNetworkReply::loggable(const QByteArray &text, int limit)
{
    return HttpLogText::loggable(text, limit);
}

QByteArray ZELNetworkReply::hostHeader(const QString &host, quint16 port, quint16 defaultPort)
{
    return HttpRequestWriter::hostHeader(host, port, defaultPort);
}

QByteArray ZELNetworkReply::hostHeaderFor(const QIODevice &device)
{
    return HttpRequestWriter::hostHeaderFor(device);
}

QByteArray ZELNetworkReply::requestBytes(const QNetworkRequest &request, QNetworkAccessManager::Operation operation,
                                         const QByteArray &host)
{
    return HttpRequestWriter::requestBytes(request, operation, host);
}

qint64 ZELNetworkReply::bytesAvailable() const
{
    return m_buffer.size() - m_offset + QNetworkReply::bytesAvailable();
}

bool ZELNetworkReply::isSequential() const
{
    return true;
}

void ZELNetworkReply::abort()
{
    m_state = Idle;
}

void ZELNetworkReply::close()
{
    m_state = Idle;
}

ZELNetworkReply::State ZELNetworkReply::state() const
{
    return m_state;
}

ZELNetworkReply::Failure ZELNetworkReply::failure() const
{
    return m_failure;
}

void ZELNetworkReply::setMaximumBodySize(qint64 bytes)
{
    m_parser.setMaximumBodySize(bytes);
}

qint64 ZELNetworkReply::maximumBodySize() const
{
    return m_parser.maximumBodySize();
}

qint64 ZELNetworkReply::readData(char *data, qint64 maxSize)
{
    const qint64 count = qMin(maxSize, qint64(m_buffer.size()) - m_offset);
    if (count <= 0)
        return 0;
    memcpy(data, m_buffer.constData() + m_offset, size_t(count));
    m_offset += count;
    if (m_offset >= m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    return count;
}

void ZELNetworkReply::complete()
{
    qCDebug(lcBroker) << "HTTP download complete";
    m_state = Idle;
    setOpenMode(QIODevice::ReadOnly);
    setFinished(true);
    emit finished();
}

void ZELNetworkReply::switchProtocols()
{
    m_state = Switched;
    disconnect(m_socket, nullptr, this, nullptr);
    if (auto *socket = qobject_cast<QAbstractSocket *>(m_socket))
        socket->setReadBufferSize(tunnelReadBufferSize);
    setFinished(true);
    emit finished();
}

void ZELNetworkReply::fail(Failure failure, const QString &text)
{
    m_state = Error;
    m_failure = failure;
    m_buffer.clear();
    m_offset = 0;
    // Callers that look past the status code can tell a broken answer from a good one.
    setError(QNetworkReply::ProtocolFailure, text);
}

void ZELNetworkReply::reportFailure()
{
    if (m_errorReported)
        return;
    m_errorReported = true;
    setOpenMode(QIODevice::NotOpen);
    setFinished(true);
    emit finished();
}

bool ZELNetworkReply::readAndParse()
{
    // Never more than the parser may take before it could stop: a line at a time while it reads
    // lines, so that the bytes after a "101" stay in the socket, and a chunk's data by its size.
    QByteArray bytes;
    const bool body = !m_parser.expectsLine();
    if (!body)
        bytes = m_socket->readLine(qMin(m_socket->bytesAvailable(), lineReadLimit) + 1);
    else if (m_parser.framing() == HttpResponseParser::Chunked)
        bytes = m_socket->read(m_parser.pendingBodyBytes());
    else
        bytes = m_socket->readAll();
    if (bytes.isEmpty())
        return false;
    if (body && m_parser.framing() != HttpResponseParser::Chunked) {
        // A long body arrives in many reads; the log keeps the first ones only.
        if (++m_bodyReads <= loggedBodyReads)
            qCDebug(lcBroker).nospace() << "Received HTTP body data: " << bytes.size() << " bytes";
        else if (m_bodyReads == loggedBodyReads + 1)
            qCDebug(lcBroker) << "Further body reads not logged";
    }
    const int interimBefore = m_parser.interimAnswers();
    const qsizetype used = m_parser.feed(bytes);
    if (used < bytes.size() && m_parser.state() == HttpResponseParser::Complete) {
        // Anything past the announced length belongs to no request we made.
        qCWarning(lcBroker) << "Discarding" << (bytes.size() - used) << "bytes received beyond Content-Length";
    }
    takeParsed(interimBefore);
    return true;
}

void ZELNetworkReply::takeParsed(int interimBefore)
{
    if (m_parser.hasStatus()) {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, m_parser.statusCode());
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromUtf8(m_parser.reasonPhrase()));
    }
    // Stored one by one as they came, so that a repeated name keeps its last value, interim
    // answers' headers included.
    const QList<QPair<QByteArray, QByteArray>> &headers = m_parser.headers();
    for (; m_headersTaken < headers.size(); ++m_headersTaken)
        setRawHeader(headers.at(m_headersTaken).first, headers.at(m_headersTaken).second);
    m_buffer += m_parser.takeBody();

    switch (m_parser.state()) {
    case HttpResponseParser::AwaitingStatus:
        m_state = AwaitingStatus;
        if (m_parser.interimAnswers() != interimBefore)
            emit processing();
        break;
    case HttpResponseParser::Headers:
        m_state = Headers;
        break;
    case HttpResponseParser::Body:
        m_state = Body;
        break;
    case HttpResponseParser::Complete:
        complete();
        break;
    case HttpResponseParser::Switched:
        switchProtocols();
        break;
    case HttpResponseParser::Error:
        fail(Failure(m_parser.failure()), m_parser.errorText());
        break;
    }
}

void ZELNetworkReply::readyRead()
{
    QPointer<ZELNetworkReply> self(this);
    while (m_socket && m_socket->bytesAvailable() > 0 && m_state != Switched) {
        switch (m_state) {
        case Idle: {
            const QByteArray data = m_socket->readAll();
            qCCritical(lcBroker).noquote()
                << "Received data " + loggable(data) + " from socket when not expecting any!";
            break;
        }
        case Error:
            qCCritical(lcBroker) << "Received data from socket during error state!";
            setOpenMode(QIODevice::NotOpen);
            reportFailure();
            return;
        case Switched:
            break;
        case AwaitingStatus:
        case Headers:
        case Body:
            // Body reads are logged by themselves, once per read.
            if (m_state != Body)
                qCDebug(lcBroker).nospace() << "Bytes available: " << m_socket->bytesAvailable();
            if (!readAndParse())
                return;
            break;
        }
        if (!self)
            return;
    }
    // An unparsable answer is reported at once, whether or not more bytes follow it.
    if (self && m_state == Error)
        reportFailure();
}

void ZELNetworkReply::socketClosed()
{
    QPointer<ZELNetworkReply> self(this);
    readyRead();
    if (!self || m_state != Body)
        return;
    m_parser.finishAtEof();
    takeParsed(m_parser.interimAnswers());
    if (self && m_state == Error)
        reportFailure();
}
