#include "broker/zelnetworkreply.h"

#include "zellogging.h"

#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

namespace {

// Status and header lines of a sane answer are short; a peer that sends endless lines or headers
// would otherwise grow memory without bound while every read rescans the buffer for a line end.
constexpr qint64 maxLineLength = 64 * 1024;
constexpr qint64 maxHeaderBytes = 1024 * 1024;

bool isSecretHeader(const QByteArray &name)
{
    const QByteArray lower = name.trimmed().toLower();
    return lower == "authorization" || lower == "x-zel-slave-key";
}

// Header values that carry credentials or keys never reach the log in the clear.
QByteArray maskedHeaderLine(const QByteArray &line)
{
    const int colon = line.indexOf(':');
    if (colon <= 0 || !isSecretHeader(line.left(colon)))
        return line;
    return line.left(colon + 1) + " ********" + (line.endsWith('\n') ? QByteArray("\n") : QByteArray());
}

QByteArray maskedRequest(const QByteArray &request)
{
    QList<QByteArray> lines = request.split('\n');
    for (QByteArray &line : lines)
        line = maskedHeaderLine(line);
    return lines.join('\n');
}

// A raw blank would end the request target early and a raw line end would end the request line
// (a shared folder's name may hold either); every other character goes out as the URL shows it.
QByteArray withEncodedSpaces(const QByteArray &text)
{
    QByteArray encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            encoded += '%' + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        else
            encoded += c;
    }
    return encoded;
}

} // namespace

ZELNetworkReply::ZELNetworkReply(QObject *parent, const QNetworkRequest &request,
                                 QNetworkAccessManager::Operation operation, QIODevice *outgoingData,
                                 QTcpSocket &socket)
    : QNetworkReply(parent)
    , m_socket(&socket)
{
    Q_UNUSED(outgoingData)
    setOperation(operation);
    connect(m_socket, &QTcpSocket::readyRead, this, &ZELNetworkReply::readyRead);
    // A body without Content-Length ends with the connection.
    connect(m_socket, &QTcpSocket::disconnected, this, &ZELNetworkReply::socketClosed);
    connect(m_socket, &QTcpSocket::readChannelFinished, this, &ZELNetworkReply::socketClosed);
    // Over TLS the peer's close arrives first as this error, well before the socket disconnects.
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            socketClosed();
    });

    const QByteArray bytes = requestBytes(request, operation);
    m_state = AwaitingStatus;
    qCInfo(lcBroker).noquote() << "REQUEST: " + QString::fromUtf8(maskedRequest(bytes));
    m_socket->write(bytes);
}

ZELNetworkReply::~ZELNetworkReply() = default;

QByteArray ZELNetworkReply::requestBytes(const QNetworkRequest &request, QNetworkAccessManager::Operation operation)
{
    QByteArray bytes;
    switch (operation) {
    case QNetworkAccessManager::HeadOperation:
        bytes += "HEAD ";
        break;
    case QNetworkAccessManager::GetOperation:
        bytes += "GET ";
        break;
    case QNetworkAccessManager::PutOperation:
        bytes += "PUT ";
        break;
    case QNetworkAccessManager::PostOperation:
        bytes += "POST ";
        break;
    case QNetworkAccessManager::DeleteOperation:
        bytes += "DELETE ";
        break;
    default:
        break;
    }
    const QUrl url = request.url();
    bytes += withEncodedSpaces(url.path(QUrl::FullyDecoded).toUtf8());
    const QString query = url.query(QUrl::PrettyDecoded);
    if (!query.isEmpty())
        bytes += '?' + withEncodedSpaces(query.toUtf8());
    bytes += " HTTP/1.1\n";
    const QList<QByteArray> names = request.rawHeaderList();
    for (const QByteArray &name : names)
        bytes += name + ": " + request.rawHeader(name) + '\n';
    bytes += '\n';
    return bytes;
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

bool ZELNetworkReply::hasContentLength(qint64 *length) const
{
    if (!hasRawHeader("Content-Length"))
        return false;
    bool ok = false;
    const qint64 value = rawHeader("Content-Length").trimmed().toLongLong(&ok);
    if (!ok || value < 0)
        return false;
    *length = value;
    return true;
}

void ZELNetworkReply::complete()
{
    qCDebug(lcBroker) << "HTTP download complete";
    m_state = Idle;
    setOpenMode(QIODevice::ReadOnly);
    setFinished(true);
    emit finished();
}

void ZELNetworkReply::failParse()
{
    m_state = Error;
    // Callers that look past the status code can tell a broken answer from a good one.
    setError(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed HTTP response"));
}

void ZELNetworkReply::takeBodyBytes(const QByteArray &bytes)
{
    qint64 length = 0;
    if (!hasContentLength(&length)) {
        m_buffer += bytes;
        return;
    }
    const qint64 missing = length - m_buffer.size();
    if (bytes.size() > missing) {
        // Anything past the announced length belongs to no request we made.
        qCWarning(lcBroker) << "Discarding" << (bytes.size() - missing) << "bytes received beyond Content-Length";
        m_buffer += bytes.left(int(missing));
    } else {
        m_buffer += bytes;
    }
    if (m_buffer.size() == length)
        complete();
}

void ZELNetworkReply::readyRead()
{
    QPointer<ZELNetworkReply> self(this);
    while (m_socket && m_socket->bytesAvailable() > 0 && m_state != Switched) {
        qCDebug(lcBroker).nospace() << "Bytes available: " << m_socket->bytesAvailable();
        switch (m_state) {
        case Idle: {
            const QByteArray data = m_socket->readAll();
            qCCritical(lcBroker).noquote()
                << "Received data " + QString::fromUtf8(data) + " from socket when not expecting any!";
            break;
        }
        case AwaitingStatus: {
            if (!m_socket->canReadLine()) {
                if (m_socket->bytesAvailable() <= maxLineLength)
                    return;
                qCCritical(lcBroker) << "Not HTTP 1.1!" << m_socket->bytesAvailable() << "bytes without a line end";
                failParse();
                break;
            }
            const QByteArray line = m_socket->readLine();
            m_headerBytes = 0;
            qCInfo(lcBroker).noquote() << "Received HTTP response: " + QString::fromUtf8(line);
            QByteArray statusLine = line;
            while (statusLine.endsWith('\n') || statusLine.endsWith('\r'))
                statusLine.chop(1);
            const QList<QByteArray> parts = statusLine.split(' ');
            if (!line.startsWith("HTTP/1.1 ") || parts.size() < 3) {
                qCCritical(lcBroker) << "Not HTTP 1.1!";
                failParse();
                break;
            }
            for (const QByteArray &part : parts)
                qCDebug(lcBroker).noquote() << "PART: " + QString::fromUtf8(part);
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, parts.at(1).toInt());
            setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromUtf8(parts.at(2)));
            m_state = Headers;
            break;
        }
        case Headers: {
            if (!m_socket->canReadLine()) {
                if (m_socket->bytesAvailable() <= maxLineLength)
                    return;
                qCCritical(lcBroker) << "Parse error:" << m_socket->bytesAvailable() << "bytes without a line end";
                failParse();
                break;
            }
            const QByteArray line = m_socket->readLine();
            m_headerBytes += line.size();
            if (m_headerBytes > maxHeaderBytes) {
                qCCritical(lcBroker) << "Parse error: headers longer than" << maxHeaderBytes << "bytes";
                failParse();
                break;
            }
            if (line == "\r\n") {
                qCDebug(lcBroker) << "End of HTTP headers";
                const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                qint64 length = -1;
                if (status == 102) {
                    m_state = AwaitingStatus;
                    emit processing();
                } else if (status == 101) {
                    m_state = Switched;
                    disconnect(m_socket, nullptr, this, nullptr);
                    setFinished(true);
                    emit finished();
                } else if (status == 204 || status == 304 || operation() == QNetworkAccessManager::HeadOperation
                           || (hasContentLength(&length) && length == 0)) {
                    // Nothing follows the headers of these answers.
                    complete();
                } else {
                    m_state = Body;
                }
                break;
            }
            const QString shownLine = QString::fromUtf8(maskedHeaderLine(line));
            qCDebug(lcBroker).noquote() << "Received HTTP header: " + shownLine;
            const int colon = line.indexOf(':');
            if (colon <= 0) {
                qCCritical(lcBroker) << "Parse error";
                failParse();
                break;
            }
            const QByteArray name = line.left(colon);
            QByteArray value = line.mid(colon + 1).trimmed();
            while (value.endsWith('\n') || value.endsWith('\r'))
                value.chop(1);
            qCDebug(lcBroker).noquote() << "Key = " + QString::fromUtf8(name)
                    + "; value = " + (isSecretHeader(name) ? QStringLiteral("********") : QString::fromUtf8(value));
            setRawHeader(name, value);
            break;
        }
        case Body: {
            const QByteArray data = m_socket->readAll();
            qCDebug(lcBroker).nospace() << "Received HTTP body data: " << data.size() << " bytes";
            takeBodyBytes(data);
            break;
        }
        case Switched:
            break;
        case Error:
            qCCritical(lcBroker) << "Received data from socket during error state!";
            setOpenMode(QIODevice::NotOpen);
            if (!m_errorReported) {
                m_errorReported = true;
                setFinished(true);
                emit finished();
            }
            return;
        }
        if (!self)
            return;
    }
    // An unparsable answer is reported at once, whether or not more bytes follow it.
    if (self && m_state == Error && !m_errorReported) {
        m_errorReported = true;
        setOpenMode(QIODevice::NotOpen);
        setFinished(true);
        emit finished();
    }
}

void ZELNetworkReply::socketClosed()
{
    QPointer<ZELNetworkReply> self(this);
    readyRead();
    if (!self || m_state != Body)
        return;
    qint64 length = 0;
    if (!hasContentLength(&length))
        complete();
}
