/*
 * Parses an HTTP/1.1 response step by step from whatever bytes the caller has. feed hands them to
 * step, which uses m_state and m_chunkPhase to choose between line parsing (status line, headers,
 * chunk size lines, trailers), raw body bytes and the line end after a chunk. Any stage may call
 * fail, which sets Error with a Failure and a text; Complete and Switched are the other final
 * states. Limits on line length, header bytes, header count, interim answers and body size are
 * checked before data is kept, and the body collects until takeBody hands it over.
 */
#include "http/httpresponseparser.h"

#include "http/httplogtext.h"
#include "zellogging.h"

#include <cstring>
#include <utility>

namespace {

// 15 hexadecimal digits stay far inside a signed 64-bit count.
constexpr int maxChunkSizeDigits = 15;
// A long chunked body has many size lines; the log keeps the first ones only.
constexpr int loggedChunkLines = 16;

// A Content-Length is a plain decimal number; signs, blanks inside and overflow are refused.
bool parseContentLength(const QByteArray &value, qint64 *length)
{
    // At most 18 decimal digits, so the largest value, 10^18 - 1, stays below the signed 64-bit
    // maximum of about 9.2 * 10^18 and toLongLong cannot overflow; "+5", "1 2" and "" are refused.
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
    // Extensions after the first semicolon are dropped and trailing blanks or tabs cut, e.g. "1a
    // ;name=x" leaves "1a".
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
    // Leading zeros are skipped but one digit always stays, so "0000" reads as 0 and "000a" as 10,
    // and zeros do not count against the digit limit.
    while (first < digits.size() - 1 && digits.at(first) == '0')
        ++first;
    if (digits.size() - first > maxChunkSizeDigits)
        return -1;
    bool ok = false;
    const qint64 size = digits.mid(first).toLongLong(&ok, 16);
    return ok ? size : -1;
}

QByteArray withoutLineEnds(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace

void HttpResponseParser::setUpgradeRequested(bool requested)
{
    m_upgradeRequested = requested;
}

bool HttpResponseParser::upgradeRequested() const
{
    return m_upgradeRequested;
}

void HttpResponseParser::setHeadRequest(bool head)
{
    m_headRequest = head;
}

bool HttpResponseParser::headRequest() const
{
    return m_headRequest;
}

void HttpResponseParser::setMaximumBodySize(qint64 bytes)
{
    m_maximumBodySize = bytes;
}

qint64 HttpResponseParser::maximumBodySize() const
{
    return m_maximumBodySize;
}

HttpResponseParser::State HttpResponseParser::state() const
{
    return m_state;
}

bool HttpResponseParser::atEnd() const
{
    // Complete, Switched and Error are final: feed stops at them and leaves any further bytes to
    // the caller.
    return m_state == Complete || m_state == Switched || m_state == Error;
}

HttpResponseParser::Failure HttpResponseParser::failure() const
{
    return m_failure;
}

QString HttpResponseParser::errorText() const
{
    return m_errorText;
}

bool HttpResponseParser::hasStatus() const
{
    return m_hasStatus;
}

int HttpResponseParser::statusCode() const
{
    return m_statusCode;
}

QByteArray HttpResponseParser::reasonPhrase() const
{
    return m_reasonPhrase;
}

const QList<QPair<QByteArray, QByteArray>> &HttpResponseParser::headers() const
{
    return m_headers;
}

int HttpResponseParser::interimAnswers() const
{
    return m_interimAnswers;
}

HttpResponseParser::Framing HttpResponseParser::framing() const
{
    return m_framing;
}

qint64 HttpResponseParser::contentLength() const
{
    return m_contentLength;
}

bool HttpResponseParser::expectsLine() const
{
    // True when the next bytes will be read as a line: the status line, a header, a chunk size
    // line, the line end after chunk data, or a trailer.
    if (m_state == AwaitingStatus || m_state == Headers)
        return true;
    return m_state == Body && m_framing == Chunked && m_chunkPhase != ChunkData;
}

qint64 HttpResponseParser::pendingBodyBytes() const
{
    // The raw body bytes the parser will still take in one run: 0 outside body data, the rest of
    // the current chunk, the rest of a Content-Length body, or -1 for a body that runs until the
    // connection closes.
    if (m_state != Body)
        return 0;
    if (m_framing == Chunked)
        return m_chunkPhase == ChunkData ? m_chunkRemaining : 0;
    if (m_framing == ContentLength)
        return m_contentLength - m_bodySize;
    return -1;
}

qint64 HttpResponseParser::bodySize() const
{
    return m_bodySize;
}

const QByteArray &HttpResponseParser::body() const
{
    return m_body;
}

QByteArray HttpResponseParser::takeBody()
{
    // The buffer is emptied but m_bodySize keeps counting, so the size limit covers every body
    // byte received, not only those still held.
    return std::exchange(m_body, QByteArray());
}

qsizetype HttpResponseParser::feed(const QByteArray &data)
{
    return feed(data.constData(), data.size());
}

qsizetype HttpResponseParser::feed(const char *data, qsizetype size)
{
    qsizetype used = 0;
    // Stops at a final state, so bytes after the answer, such as those following a 101 switch, are
    // not consumed.
    while (used < size && !atEnd()) {
        const int interim = m_interimAnswers;
        used += step(data + used, size - used);
        // Each interim answer is its owner's to report before anything after it is parsed.
        if (m_interimAnswers != interim)
            break;
    }
    // Fewer than size bytes used means the rest must be fed again after an interim answer is
    // reported, or left for whoever takes over a switched connection.
    return used;
}

void HttpResponseParser::finishAtEof()
{
    // Only a body is decided at close: before the body nothing changes, and a Content-Length body
    // that is still short stays in Body, so atEnd() remains false.
    if (m_state != Body)
        return;
    if (m_framing == Chunked) {
        // A chunked body ends with its last chunk; a connection that closes before it cut it short.
        qCCritical(lcBroker) << "Connection closed before the last chunk";
        fail(MalformedChunk, QStringLiteral("connection closed before the last chunk"));
    } else if (m_framing == UntilClose) {
        m_state = Complete;
    }
}

qsizetype HttpResponseParser::step(const char *data, qsizetype size)
{
    if (m_state == Body) {
        if (m_framing != Chunked || m_chunkPhase == ChunkData)
            return takeBodyBytes(data, size);
        if (m_chunkPhase == ChunkDataEnd)
            return takeChunkLineEnd(data, size);
    }
    return takeLine(data, size);
}

qsizetype HttpResponseParser::takeLine(const char *data, qsizetype size)
{
    // Takes up to and including the first line feed, or all of the data when there is none, and
    // keeps a partial line in m_line for the next call.
    const auto *end = static_cast<const char *>(std::memchr(data, '\n', size_t(size)));
    const qsizetype taken = end ? end - data + 1 : size;
    // Checked before anything is kept, so an endless line never grows memory.
    if (lineTooLong(m_line.size() + (end ? taken - 1 : taken), end))
        return taken;
    // The line feed is left out of the length that was checked but kept in m_line, so an empty
    // header line arrives at headerLine as "\r\n".
    m_line.append(data, int(taken));
    if (!end)
        return taken;
    // The line is moved out of m_line so the next call starts empty; the state and the chunk phase
    // then pick its handler.
    const QByteArray line = std::exchange(m_line, QByteArray());
    if (m_state == AwaitingStatus)
        statusLine(line);
    else if (m_state == Headers)
        headerLine(line);
    else if (m_chunkPhase == ChunkSize)
        chunkSizeLine(line);
    else
        trailerLine(line);
    return taken;
}

bool HttpResponseParser::lineTooLong(qint64 length, bool ended)
{
    // The limit depends on where the line falls: maximumLineLength for the status line, headers
    // and trailers, maximumChunkLineLength for a chunk size line; a carriage return counts toward
    // it, the line feed does not.
    const char *const unended = "bytes without a line end";
    const char *const inOneLine = "bytes in one line";
    switch (m_state) {
    case AwaitingStatus:
        if (length <= maximumLineLength)
            return false;
        qCCritical(lcBroker) << "Not HTTP 1.1!" << length << (ended ? inOneLine : unended);
        fail(MalformedStatus, QStringLiteral("no HTTP/1.1 status line"));
        return true;
    case Headers:
        if (length <= maximumLineLength)
            return false;
        qCCritical(lcBroker) << "Parse error:" << length << (ended ? inOneLine : unended);
        failHeaders();
        return true;
    default:
        break;
    }
    // Past the headers the only lines read are chunk size lines and trailer lines, told apart by
    // m_chunkPhase.
    if (m_chunkPhase == ChunkSize) {
        if (length <= maximumChunkLineLength)
            return false;
        qCCritical(lcBroker) << "Chunk size line longer than" << maximumChunkLineLength << "bytes";
        fail(MalformedChunk, QStringLiteral("chunk size line longer than %1 bytes").arg(maximumChunkLineLength));
        return true;
    }
    if (length <= maximumLineLength)
        return false;
    qCCritical(lcBroker) << "Trailer line longer than" << maximumLineLength << "bytes";
    fail(MalformedChunk, QStringLiteral("trailer section too long"));
    return true;
}

void HttpResponseParser::statusLine(const QByteArray &line)
{
    // The status line counts toward maximumHeaderBytes along with the header and trailer lines, so
    // all of them share one budget.
    m_headerBytes += line.size();
    const QByteArray status = withoutLineEnds(line);
    qCInfo(lcBroker).noquote() << "Received HTTP response: " + HttpLogText::loggable(status, 1024);
    const QList<QByteArray> parts = status.split(' ');
    // Checked on the raw line: it must begin exactly with "HTTP/1.1 " and have at least three
    // blank-separated parts, so "HTTP/1.1 200 OK" passes and "HTTP/1.1 200" is refused.
    if (!line.startsWith("HTTP/1.1 ") || parts.size() < 3) {
        qCCritical(lcBroker) << "Not HTTP 1.1!";
        fail(MalformedStatus, QStringLiteral("no HTTP/1.1 status line"));
        return;
    }
    if (m_headerBytes > maximumHeaderBytes) {
        qCCritical(lcBroker) << "Parse error: headers longer than" << maximumHeaderBytes << "bytes";
        failHeaders();
        return;
    }
    for (const QByteArray &part : parts)
        qCDebug(lcBroker).noquote() << "PART: " + HttpLogText::loggable(part, 256);
    // Framing belongs to one answer; an interim answer's does not carry over.
    m_transferEncoding.clear();
    m_contentLength = -1;
    m_hasStatus = true;
    // The code comes from toInt and the reason phrase is the third part only, so "HTTP/1.1 404 Not
    // Found" gives 404 and "Not".
    m_statusCode = parts.at(1).toInt();
    m_reasonPhrase = parts.at(2);
    m_state = Headers;
}

void HttpResponseParser::headerLine(const QByteArray &line)
{
    m_headerBytes += line.size();
    if (m_headerBytes > maximumHeaderBytes) {
        qCCritical(lcBroker) << "Parse error: headers longer than" << maximumHeaderBytes << "bytes";
        failHeaders();
        return;
    }
    // Only a line of exactly carriage return and line feed ends the headers.
    if (line == "\r\n") {
        headersComplete();
        return;
    }
    const QByteArray shown = withoutLineEnds(HttpLogText::maskedHeaderLine(line));
    qCDebug(lcBroker).noquote() << "Received HTTP header: " + HttpLogText::loggable(shown, 1024);
    const int colon = line.indexOf(':');
    // A line with no colon, or one that starts with a colon, fails the headers; this includes an
    // empty line ending in a bare "\n".
    if (colon <= 0) {
        qCCritical(lcBroker) << "Parse error";
        failHeaders();
        return;
    }
    const QByteArray name = line.left(colon);
    // The value is trimmed of blanks and line ends on both sides, e.g. "Content-Length:  12\r\n"
    // stores "12".
    const QByteArray value = withoutLineEnds(line.mid(colon + 1).trimmed());
    qCDebug(lcBroker).noquote() << "Key = " + HttpLogText::loggable(name, 256) + "; value = "
            + (HttpLogText::isSecretHeader(name) ? QStringLiteral("********") : HttpLogText::loggable(value, 1024));
    storeHeader(name, value);
}

bool HttpResponseParser::storeHeader(const QByteArray &name, const QByteArray &value)
{
    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
        qint64 length = -1;
        if (!parseContentLength(value, &length)) {
            qCCritical(lcBroker).noquote() << "Malformed Content-Length: " + HttpLogText::loggable(value, 64);
            fail(BadContentLength, QStringLiteral("malformed Content-Length"));
            return false;
        }
        // A repeated Content-Length with the same value is accepted, e.g. 12 and 12, while 12 and
        // 13 fail.
        if (m_contentLength >= 0 && m_contentLength != length) {
            qCCritical(lcBroker) << "Conflicting Content-Length headers:" << m_contentLength << "and" << length;
            fail(BadContentLength, QStringLiteral("conflicting Content-Length headers"));
            return false;
        }
        m_contentLength = length;
    } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
        // Repeated fields add to the list of codings.
        if (!m_transferEncoding.isEmpty())
            m_transferEncoding += ',';
        // E.g. the headers "gzip" and "chunked" give "gzip,chunked", which startBody reads as two
        // codings.
        m_transferEncoding += value;
    }
    // Whoever keeps the fields may look each name up among all of them; the count keeps that cheap.
    if (m_headers.size() >= maximumHeaderCount) {
        qCCritical(lcBroker) << "Parse error: more than" << maximumHeaderCount << "headers";
        failHeaders();
        return false;
    }
    m_headers.append(qMakePair(name, value));
    return true;
}

void HttpResponseParser::headersComplete()
{
    qCDebug(lcBroker) << "End of HTTP headers";
    // The end of a 102 answer's headers sends parsing back to the status line, and feed stops
    // there so the owner can report it; one more 102 than maximumInterimAnswers fails.
    if (m_statusCode == 102) {
        if (++m_interimAnswers > maximumInterimAnswers) {
            qCCritical(lcBroker) << "More than" << maximumInterimAnswers << "interim answers";
            fail(TooManyInterimAnswers, QStringLiteral("more than %1 interim answers").arg(maximumInterimAnswers));
            return;
        }
        m_state = AwaitingStatus;
    } else if (m_statusCode == 101 && !m_upgradeRequested) {
        qCCritical(lcBroker) << "Upgrade answer to a request that asked for none";
        fail(UnexpectedUpgrade, QStringLiteral("protocol switch that was not asked for"));
    } else if (m_statusCode == 101) {
        m_state = Switched;
    } else {
        startBody();
    }
}

void HttpResponseParser::startBody()
{
    // 204, 304 and every answer to HEAD are complete at the end of their headers, whatever
    // Content-Length or Transfer-Encoding they carry.
    if (m_statusCode == 204 || m_statusCode == 304 || m_headRequest) {
        // Nothing follows the headers of these answers.
        m_state = Complete;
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
        // The collected list is split on commas, trimmed and lowercased, with empty entries
        // skipped, so "Chunked, " passes while "chunked,chunked" or "gzip,chunked" is refused.
        QList<QByteArray> codings;
        const QList<QByteArray> parts = m_transferEncoding.split(',');
        for (const QByteArray &part : parts) {
            const QByteArray coding = part.trimmed().toLower();
            if (!coding.isEmpty())
                codings.append(coding);
        }
        if (codings != QList<QByteArray>{"chunked"}) {
            // Compressed codings are never asked for, and anything with chunked not last has no end.
            const QString shown = HttpLogText::loggable(m_transferEncoding, 128);
            qCCritical(lcBroker).noquote() << "Unsupported Transfer-Encoding: " + shown;
            fail(BadTransferEncoding, QStringLiteral("unsupported Transfer-Encoding \"%1\"").arg(shown));
            return;
        }
        m_framing = Chunked;
        m_chunkPhase = ChunkSize;
        m_state = Body;
        return;
    }
    // With neither framing header the body runs until the connection closes, and finishAtEof ends
    // it.
    if (m_contentLength < 0) {
        m_framing = UntilClose;
        m_state = Body;
        return;
    }
    m_framing = ContentLength;
    if (m_contentLength == 0) {
        m_state = Complete;
    } else if (m_contentLength > m_maximumBodySize) {
        qCCritical(lcBroker) << "Announced body of" << m_contentLength << "bytes is larger than" << m_maximumBodySize;
        fail(BodyTooLarge, QStringLiteral("answer larger than %1 bytes").arg(m_maximumBodySize));
    } else {
        m_state = Body;
    }
}

qsizetype HttpResponseParser::takeBodyBytes(const char *data, qsizetype size)
{
    // For a chunk or a Content-Length body only the bytes still owed are taken, e.g. 100 bytes
    // offered with 30 owed takes 30 and leaves 70 for the next step; an until-close body has no
    // bound of its own, so the whole offer is checked against the limit and is consumed even when
    // the check fails.
    qsizetype taken = size;
    if (m_framing == Chunked)
        taken = qMin(size, qsizetype(m_chunkRemaining));
    else if (m_framing == ContentLength)
        taken = qMin(size, qsizetype(m_contentLength - m_bodySize));
    else if (!bodyFits(size))
        return size;
    m_body.append(data, int(taken));
    m_bodySize += taken;
    if (m_framing == Chunked) {
        m_chunkRemaining -= taken;
        if (m_chunkRemaining == 0)
            m_chunkPhase = ChunkDataEnd;
    } else if (m_framing == ContentLength && m_bodySize == m_contentLength) {
        m_state = Complete;
    }
    return taken;
}

qsizetype HttpResponseParser::takeChunkLineEnd(const char *data, qsizetype size)
{
    // Only the line end itself may follow a chunk's data.
    qsizetype taken = 0;
    // Accepts "\r\n" or "\n", even split over calls: a lone carriage return is remembered in
    // m_line, and any other byte, or a second carriage return, fails the chunk.
    while (taken < size) {
        const char c = data[taken++];
        if (c == '\n') {
            m_line.clear();
            m_chunkPhase = ChunkSize;
            return taken;
        }
        if (c != '\r' || !m_line.isEmpty()) {
            qCCritical(lcBroker) << "Chunk longer than its size line announced";
            fail(MalformedChunk, QStringLiteral("chunk not followed by a line end"));
            return taken;
        }
        m_line = "\r";
    }
    return taken;
}

void HttpResponseParser::chunkSizeLine(const QByteArray &line)
{
    const QByteArray text = withoutLineEnds(line);
    const qint64 size = parseChunkSize(text);
    if (size < 0) {
        qCCritical(lcBroker).noquote() << "Malformed chunk size line: " + HttpLogText::loggable(text, 128);
        fail(MalformedChunk, QStringLiteral("malformed chunk size line"));
        return;
    }
    // Only the first loggedChunkLines size lines are logged, but every one is counted.
    if (++m_chunkLines <= loggedChunkLines)
        qCDebug(lcBroker).nospace() << "Chunk of " << size << " bytes";
    // A zero-size chunk is the last and the trailers follow; a size that would pass the body limit
    // fails in bodyFits, e.g. 900 bytes received, a limit of 1000 and a chunk of 200.
    if (size == 0) {
        m_chunkPhase = ChunkTrailer;
    } else if (bodyFits(size)) {
        m_chunkRemaining = size;
        m_chunkPhase = ChunkData;
    }
}

void HttpResponseParser::trailerLine(const QByteArray &line)
{
    m_headerBytes += line.size();
    // An empty line ends the trailers, with or without a carriage return, and it is checked before
    // the byte budget, so the closing line can never fail that check.
    if (line == "\r\n" || line == "\n") {
        m_state = Complete;
        return;
    }
    if (m_headerBytes > maximumHeaderBytes) {
        qCCritical(lcBroker) << "Trailer section longer than allowed";
        fail(MalformedChunk, QStringLiteral("trailer section too long"));
        return;
    }
    // Nothing here uses trailer fields; they are dropped, their names logged.
    const int colon = line.indexOf(':');
    qCDebug(lcBroker).noquote() << "Dropping trailer field "
            + HttpLogText::loggable(withoutLineEnds(colon > 0 ? line.left(colon) : line), 128);
}

bool HttpResponseParser::bodyFits(qint64 count)
{
    // Compares the running total, not the body still held, e.g. 900 received plus 200 more against
    // 1000 fails, and the held body is then dropped.
    if (m_bodySize + count <= m_maximumBodySize)
        return true;
    qCCritical(lcBroker) << "Answer body larger than" << m_maximumBodySize << "bytes";
    fail(BodyTooLarge, QStringLiteral("answer larger than %1 bytes").arg(m_maximumBodySize));
    m_body.clear();
    return false;
}

void HttpResponseParser::fail(Failure failure, const QString &text)
{
    m_state = Error;
    m_failure = failure;
    m_errorText = text;
    m_line.clear();
}

void HttpResponseParser::failHeaders()
{
    fail(MalformedHeader, QStringLiteral("Malformed HTTP header"));
}
