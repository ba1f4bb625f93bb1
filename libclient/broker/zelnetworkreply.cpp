#include "broker/zelnetworkreply.h"

#include "zellogging.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>

namespace {

// Status and header lines of a sane answer are short; a peer that sends endless lines or headers
// would otherwise grow memory without bound while every read rescans the buffer for a line end.
constexpr qint64 maxLineLength = 64 * 1024;
constexpr qint64 maxHeaderBytes = 1024 * 1024;
// A chunk size line is a hexadecimal number with optional extensions; nothing sane needs more.
constexpr qint64 maxChunkLineLength = 4096;
// 15 hexadecimal digits stay far inside a signed 64-bit count.
constexpr int maxChunkSizeDigits = 15;
// From the upgrade on, the socket buffers no more than this for its new owner, so that a peer
// that sends faster than the tunnel is read is held back by TCP instead of filling memory.
constexpr qint64 tunnelReadBufferSize = 1024 * 1024;
constexpr int loggedBodyReads = 16;

const char malformedHeaderText[] = "Malformed HTTP header";

bool isControl(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// A Content-Length is a plain decimal number; signs, blanks inside and overflow are refused.
bool parseContentLength(const QByteArray &value, qint64 *length)
{
    if (value.isEmpty() || value.size() > 18)
        return false;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return false;
    }
    *length = value.toLongLong();
    return true;
}

// The size of one chunk from its size line (without the line end): hexadecimal digits, optional
// blanks, then optional extensions after ";", which are ignored. -1 when it does not parse.
qint64 parseChunkSize(const QByteArray &line)
{
    const int semicolon = line.indexOf(';');
    QByteArray digits = (semicolon < 0 ? line : line.left(semicolon));
    while (digits.endsWith(' ') || digits.endsWith('\t'))
        digits.chop(1);
    if (digits.isEmpty())
        return -1;
    for (const char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return -1;
    }
    int first = 0;
    while (first < digits.size() - 1 && digits.at(first) == '0')
        ++first;
    if (digits.size() - first > maxChunkSizeDigits)
        return -1;
    bool ok = false;
    const qint64 size = digits.mid(first).toLongLong(&ok, 16);
    return ok ? size : -1;
}

QByteArray withoutLineEnd(QByteArray line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

bool isSecretHeader(const QByteArray &name)
{
    const QByteArray lower = name.trimmed().toLower();
    // "Auth-..." carry the values of the user's forwarded environment variables (tickets, cookies).
    return lower == "authorization" || lower == "x-zel-slave-key" || lower.startsWith("auth-");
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
    : ZELNetworkReply(parent, request, operation, outgoingData, static_cast<QIODevice &>(socket))
{ }

ZELNetworkReply::ZELNetworkReply(QObject *parent, const QNetworkRequest &request,
                                 QNetworkAccessManager::Operation operation, QIODevice *outgoingData, QIODevice &device)
    : QNetworkReply(parent)
    , m_socket(&device)
{
    Q_UNUSED(outgoingData)
    setOperation(operation);
    m_upgradeRequested = request.hasRawHeader("Upgrade");
    // A Host set by the caller is sent as it is; otherwise the connection's own name is.
    const QByteArray host = request.hasRawHeader("Host") ? request.rawHeader("Host") : hostHeaderFor(device);
    QString refusal = refusalReason(request);
    if (refusal.isEmpty() && std::any_of(host.begin(), host.end(), [](char c) { return isControl(c) || c == ' '; }))
        refusal = QStringLiteral("the host name %1 cannot be sent").arg(loggable(host, 256));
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

    const QByteArray bytes = requestBytes(request, operation, host);
    m_state = AwaitingStatus;
    qCInfo(lcBroker).noquote() << "REQUEST: " + QString::fromUtf8(maskedRequest(bytes));
    m_socket->write(bytes);
}

ZELNetworkReply::~ZELNetworkReply() = default;

QString ZELNetworkReply::refusalReason(const QNetworkRequest &request)
{
    const QList<QByteArray> names = request.rawHeaderList();
    for (const QByteArray &name : names) {
        if (name.isEmpty() || name.contains(':')
            || std::any_of(name.begin(), name.end(), [](char c) { return isControl(c) || c == ' '; }))
            return QStringLiteral("the header name %1 is not a valid token").arg(loggable(name, 64));
        const QByteArray value = request.rawHeader(name);
        if (std::any_of(value.begin(), value.end(), isControl))
            return QStringLiteral("the value of the header %1 holds a control character")
                .arg(QString::fromLatin1(name));
    }
    return {};
}

QString ZELNetworkReply::loggable(const QByteArray &text, int limit)
{
    static const char hex[] = "0123456789abcdef";
    const int shown = qMin(text.size(), qMax(limit, 0));
    QByteArray escaped;
    escaped.reserve(shown + 16);
    for (int i = 0; i < shown; ++i) {
        const char c = text.at(i);
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (isControl(c)) {
            escaped += "\\x";
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0xf];
        } else {
            escaped += c;
        }
    }
    QString result = QString::fromUtf8(escaped);
    // Unicode line and paragraph separators end a line for some readers as well.
    result.replace(QChar(0x2028), QLatin1String("\\u2028")).replace(QChar(0x2029), QLatin1String("\\u2029"));
    result.replace(QChar(0x85), QLatin1String("\\u0085"));
    if (text.size() > shown)
        result += QStringLiteral(" [%1 more bytes not shown]").arg(text.size() - shown);
    return result;
}

QByteArray ZELNetworkReply::hostHeader(const QString &host, quint16 port, quint16 defaultPort)
{
    QByteArray name;
    QHostAddress address;
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv6Protocol) {
        // The zone of a link-local address is written as "%25" plus its name, as in a URL.
        QString literal = address.toString();
        literal.replace(QLatin1Char('%'), QLatin1String("%25"));
        name = '[' + literal.toLatin1() + ']';
    } else if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        name = host.toUtf8();
    } else {
        name = QUrl::toAce(host);
        if (name.isEmpty())
            name = host.toUtf8();
    }
    if (port != defaultPort)
        name += ':' + QByteArray::number(port);
    return name;
}

QByteArray ZELNetworkReply::hostHeaderFor(const QIODevice &device)
{
    const auto *socket = qobject_cast<const QAbstractSocket *>(&device);
    if (!socket)
        return {};
    QString host = socket->peerName();
    if (host.isEmpty())
        host = socket->peerAddress().toString();
    const auto *tls = qobject_cast<const QSslSocket *>(socket);
    const bool encrypted = tls && tls->mode() != QSslSocket::UnencryptedMode;
    return hostHeader(host, socket->peerPort(), encrypted ? 443 : 80);
}

QByteArray ZELNetworkReply::requestBytes(const QNetworkRequest &request, QNetworkAccessManager::Operation operation,
                                         const QByteArray &host)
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
    // HTTP/1.1 servers and proxies refuse a request without Host; it comes first, as is usual.
    if (!host.isEmpty())
        bytes += "Host: " + host + '\n';
    const QList<QByteArray> names = request.rawHeaderList();
    for (const QByteArray &name : names) {
        if (!host.isEmpty() && name.compare("Host", Qt::CaseInsensitive) == 0)
            continue;
        bytes += name + ": " + request.rawHeader(name) + '\n';
    }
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

ZELNetworkReply::Failure ZELNetworkReply::failure() const
{
    return m_failure;
}

void ZELNetworkReply::setMaximumBodySize(qint64 bytes)
{
    m_maximumBodySize = bytes;
}

qint64 ZELNetworkReply::maximumBodySize() const
{
    return m_maximumBodySize;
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
    if (m_contentLength < 0)
        return false;
    *length = m_contentLength;
    return true;
}

bool ZELNetworkReply::storeHeader(const QByteArray &name, const QByteArray &value)
{
    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
        qint64 length = -1;
        if (!parseContentLength(value, &length)) {
            qCCritical(lcBroker).noquote() << "Malformed Content-Length: " + loggable(value, 64);
            fail(BadContentLength, QStringLiteral("malformed Content-Length"));
            return false;
        }
        if (m_contentLength >= 0 && m_contentLength != length) {
            qCCritical(lcBroker) << "Conflicting Content-Length headers:" << m_contentLength << "and" << length;
            fail(BadContentLength, QStringLiteral("conflicting Content-Length headers"));
            return false;
        }
        m_contentLength = length;
    } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
        // Repeated fields add to the list of codings; the stored raw header keeps only the last.
        if (!m_transferEncoding.isEmpty())
            m_transferEncoding += ',';
        m_transferEncoding += value;
    }
    // Qt replaces an equal name by scanning all stored headers; the count limit keeps that cheap.
    if (++m_headerCount > maximumHeaderCount) {
        qCCritical(lcBroker) << "Parse error: more than" << maximumHeaderCount << "headers";
        failParse();
        return false;
    }
    setRawHeader(name, value);
    return true;
}

bool ZELNetworkReply::bodyFits(qint64 count)
{
    if (qint64(m_buffer.size()) + count <= m_maximumBodySize)
        return true;
    qCCritical(lcBroker) << "Answer body larger than" << m_maximumBodySize << "bytes";
    fail(BodyTooLarge, QStringLiteral("answer larger than %1 bytes").arg(m_maximumBodySize));
    m_buffer.clear();
    m_offset = 0;
    return false;
}

void ZELNetworkReply::complete()
{
    qCDebug(lcBroker) << "HTTP download complete";
    m_state = Idle;
    setOpenMode(QIODevice::ReadOnly);
    setFinished(true);
    emit finished();
}

void ZELNetworkReply::fail(Failure failure, const QString &text)
{
    m_state = Error;
    m_failure = failure;
    // Callers that look past the status code can tell a broken answer from a good one.
    setError(QNetworkReply::ProtocolFailure, text);
}

void ZELNetworkReply::failParse()
{
    fail(MalformedHeader, QLatin1String(malformedHeaderText));
}

void ZELNetworkReply::takeBodyBytes(const QByteArray &bytes)
{
    qint64 length = 0;
    if (!hasContentLength(&length)) {
        if (bodyFits(bytes.size()))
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

void ZELNetworkReply::reportFailure()
{
    if (m_errorReported)
        return;
    m_errorReported = true;
    setOpenMode(QIODevice::NotOpen);
    setFinished(true);
    emit finished();
}

void ZELNetworkReply::startBody(int status)
{
    if (status == 204 || status == 304 || operation() == QNetworkAccessManager::HeadOperation) {
        // Nothing follows the headers of these answers.
        complete();
        return;
    }
    if (!m_transferEncoding.isEmpty()) {
        // Both framings at once are a sign of request smuggling or a broken proxy: which one a
        // hop went by cannot be known, so the answer is refused rather than guessed at.
        if (m_contentLength >= 0) {
            qCCritical(lcBroker) << "Answer with both Transfer-Encoding and Content-Length";
            fail(BadTransferEncoding, QStringLiteral("Transfer-Encoding together with Content-Length"));
            return;
        }
        QList<QByteArray> codings;
        const QList<QByteArray> parts = m_transferEncoding.split(',');
        for (const QByteArray &part : parts) {
            const QByteArray coding = part.trimmed().toLower();
            if (!coding.isEmpty())
                codings.append(coding);
        }
        if (codings != QList<QByteArray>{"chunked"}) {
            // Compressed codings are never asked for, and anything with chunked not last has no end.
            const QString shown = loggable(m_transferEncoding, 128);
            qCCritical(lcBroker).noquote() << "Unsupported Transfer-Encoding: " + shown;
            fail(BadTransferEncoding, QStringLiteral("unsupported Transfer-Encoding \"%1\"").arg(shown));
            return;
        }
        m_chunked = true;
        m_chunkPhase = ChunkSize;
        m_state = Body;
        return;
    }
    if (m_contentLength == 0) {
        complete();
    } else if (m_contentLength > m_maximumBodySize) {
        qCCritical(lcBroker) << "Announced body of" << m_contentLength << "bytes is larger than" << m_maximumBodySize;
        fail(BodyTooLarge, QStringLiteral("answer larger than %1 bytes").arg(m_maximumBodySize));
    } else {
        m_state = Body;
    }
}

bool ZELNetworkReply::readChunked()
{
    switch (m_chunkPhase) {
    case ChunkSize: {
        if (!m_socket->canReadLine()) {
            if (m_socket->bytesAvailable() <= maxChunkLineLength)
                return false;
            qCCritical(lcBroker) << "Chunk size line longer than" << maxChunkLineLength << "bytes";
            fail(MalformedChunk, QStringLiteral("chunk size line longer than %1 bytes").arg(maxChunkLineLength));
            return true;
        }
        const QByteArray line = withoutLineEnd(m_socket->readLine());
        if (line.size() > maxChunkLineLength) {
            qCCritical(lcBroker) << "Chunk size line longer than" << maxChunkLineLength << "bytes";
            fail(MalformedChunk, QStringLiteral("chunk size line longer than %1 bytes").arg(maxChunkLineLength));
            return true;
        }
        const qint64 size = parseChunkSize(line);
        if (size < 0) {
            qCCritical(lcBroker).noquote() << "Malformed chunk size line: " + loggable(line, 128);
            fail(MalformedChunk, QStringLiteral("malformed chunk size line"));
            return true;
        }
        if (++m_bodyReads <= loggedBodyReads)
            qCDebug(lcBroker).nospace() << "Chunk of " << size << " bytes";
        if (size == 0) {
            m_chunkPhase = ChunkTrailer;
        } else if (bodyFits(size)) {
            m_chunkRemaining = size;
            m_chunkPhase = ChunkData;
        }
        return true;
    }
    case ChunkData: {
        const QByteArray data = m_socket->read(m_chunkRemaining);
        m_buffer += data;
        m_chunkRemaining -= data.size();
        if (m_chunkRemaining == 0)
            m_chunkPhase = ChunkDataEnd;
        return true;
    }
    case ChunkDataEnd: {
        if (!m_socket->canReadLine()) {
            // Only the line end itself may follow the chunk's data.
            if (m_socket->bytesAvailable() < 2)
                return false;
        } else {
            const QByteArray line = m_socket->readLine(3);
            if (line == "\r\n" || line == "\n") {
                m_chunkPhase = ChunkSize;
                return true;
            }
        }
        qCCritical(lcBroker) << "Chunk longer than its size line announced";
        fail(MalformedChunk, QStringLiteral("chunk not followed by a line end"));
        return true;
    }
    case ChunkTrailer: {
        if (!m_socket->canReadLine()) {
            if (m_socket->bytesAvailable() <= maxLineLength)
                return false;
            qCCritical(lcBroker) << "Trailer line longer than" << maxLineLength << "bytes";
            fail(MalformedChunk, QStringLiteral("trailer section too long"));
            return true;
        }
        const QByteArray line = m_socket->readLine();
        m_headerBytes += line.size();
        if (line == "\r\n" || line == "\n") {
            complete();
            return true;
        }
        if (line.size() > maxLineLength || m_headerBytes > maxHeaderBytes) {
            qCCritical(lcBroker) << "Trailer section longer than allowed";
            fail(MalformedChunk, QStringLiteral("trailer section too long"));
            return true;
        }
        // Nothing here uses trailer fields; they are dropped, their names logged.
        const int colon = line.indexOf(':');
        qCDebug(lcBroker).noquote() << "Dropping trailer field " + loggable(colon > 0 ? line.left(colon) : line, 128);
        return true;
    }
    }
    return false;
}

void ZELNetworkReply::readyRead()
{
    QPointer<ZELNetworkReply> self(this);
    while (m_socket && m_socket->bytesAvailable() > 0 && m_state != Switched) {
        // Body reads are logged below, once per read.
        if (m_state != Body)
            qCDebug(lcBroker).nospace() << "Bytes available: " << m_socket->bytesAvailable();
        switch (m_state) {
        case Idle: {
            const QByteArray data = m_socket->readAll();
            qCCritical(lcBroker).noquote()
                << "Received data " + loggable(data) + " from socket when not expecting any!";
            break;
        }
        case AwaitingStatus: {
            if (!m_socket->canReadLine()) {
                if (m_socket->bytesAvailable() <= maxLineLength)
                    return;
                qCCritical(lcBroker) << "Not HTTP 1.1!" << m_socket->bytesAvailable() << "bytes without a line end";
                fail(MalformedStatus, QStringLiteral("no HTTP/1.1 status line"));
                break;
            }
            const QByteArray line = m_socket->readLine();
            m_headerBytes += line.size();
            QByteArray statusLine = line;
            while (statusLine.endsWith('\n') || statusLine.endsWith('\r'))
                statusLine.chop(1);
            qCInfo(lcBroker).noquote() << "Received HTTP response: " + loggable(statusLine, 1024);
            const QList<QByteArray> parts = statusLine.split(' ');
            if (!line.startsWith("HTTP/1.1 ") || parts.size() < 3) {
                qCCritical(lcBroker) << "Not HTTP 1.1!";
                fail(MalformedStatus, QStringLiteral("no HTTP/1.1 status line"));
                break;
            }
            if (m_headerBytes > maxHeaderBytes) {
                qCCritical(lcBroker) << "Parse error: headers longer than" << maxHeaderBytes << "bytes";
                failParse();
                break;
            }
            for (const QByteArray &part : parts)
                qCDebug(lcBroker).noquote() << "PART: " + loggable(part, 256);
            // Framing belongs to one answer; an interim answer's does not carry over.
            m_transferEncoding.clear();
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
                if (status == 102) {
                    if (++m_interimCount > maximumInterimAnswers) {
                        qCCritical(lcBroker) << "More than" << maximumInterimAnswers << "interim answers";
                        fail(TooManyInterimAnswers,
                             QStringLiteral("more than %1 interim answers").arg(maximumInterimAnswers));
                        break;
                    }
                    m_state = AwaitingStatus;
                    emit processing();
                } else if (status == 101 && !m_upgradeRequested) {
                    qCCritical(lcBroker) << "Upgrade answer to a request that asked for none";
                    fail(UnexpectedUpgrade, QStringLiteral("protocol switch that was not asked for"));
                } else if (status == 101) {
                    m_state = Switched;
                    disconnect(m_socket, nullptr, this, nullptr);
                    if (auto *socket = qobject_cast<QAbstractSocket *>(m_socket))
                        socket->setReadBufferSize(tunnelReadBufferSize);
                    setFinished(true);
                    emit finished();
                } else {
                    startBody(status);
                }
                break;
            }
            QByteArray headerLine = maskedHeaderLine(line);
            while (headerLine.endsWith('\n') || headerLine.endsWith('\r'))
                headerLine.chop(1);
            const QString shownLine = loggable(headerLine, 1024);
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
            qCDebug(lcBroker).noquote() << "Key = " + loggable(name, 256)
                    + "; value = " + (isSecretHeader(name) ? QStringLiteral("********") : loggable(value, 1024));
            storeHeader(name, value);
            break;
        }
        case Body: {
            if (m_chunked) {
                if (!readChunked())
                    return;
                break;
            }
            const QByteArray data = m_socket->readAll();
            // A long body arrives in many reads; the log keeps the first ones only.
            if (++m_bodyReads <= loggedBodyReads)
                qCDebug(lcBroker).nospace() << "Received HTTP body data: " << data.size() << " bytes";
            else if (m_bodyReads == loggedBodyReads + 1)
                qCDebug(lcBroker) << "Further body reads not logged";
            takeBodyBytes(data);
            break;
        }
        case Switched:
            break;
        case Error:
            qCCritical(lcBroker) << "Received data from socket during error state!";
            setOpenMode(QIODevice::NotOpen);
            reportFailure();
            return;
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
    if (m_chunked) {
        // A chunked body ends with its last chunk; a connection that closes before it cut it short.
        qCCritical(lcBroker) << "Connection closed before the last chunk";
        fail(MalformedChunk, QStringLiteral("connection closed before the last chunk"));
        reportFailure();
        return;
    }
    qint64 length = 0;
    if (!hasContentLength(&length))
        complete();
}
