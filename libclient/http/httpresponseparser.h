#pragma once

#include "zelclient_export.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

/*
 * Incremental parser of one HTTP/1.1 answer (with any interim "102" answers before it) over plain
 * bytes, with no device and no event loop. feed() takes as many bytes as belong to the answer and
 * says how many it took: it returns right after each interim answer, so that its owner can report
 * it before the next one is parsed, and it stops exactly at the end of the header block of a "101",
 * so that every byte after it stays with the owner for the protocol that follows. A body comes with
 * a Content-Length, in chunks (trailers are dropped) or until the connection closes (finishAtEof()),
 * and never grows beyond maximumBodySize(). Limits on lines, headers and interim answers keep a
 * hostile peer from growing memory; a fault ends the parser in Error with a Failure and its text.
 * Diagnostics go to the broker log category, outside text escaped and secret values masked.
 */
class ZELCLIENT_EXPORT HttpResponseParser
{
public:
    // Complete, Switched and Error are ends: once there, the parser takes no more bytes.
    enum State { AwaitingStatus, Headers, Body, Complete, Switched, Error };

    // Why the parser ended in Error (the text is errorText()).
    enum Failure {
        NoFailure,
        MalformedStatus, // no HTTP/1.1 status line
        MalformedHeader, // a header line that does not parse, or too many or too long headers
        BadContentLength, // a Content-Length that is no number, or two that disagree
        BodyTooLarge, // more body than maximumBodySize() allows
        UnexpectedUpgrade, // "101" to a request that asked for no upgrade
        TooManyInterimAnswers,
        BadTransferEncoding, // a transfer coding other than chunked, or one together with Content-Length
        MalformedChunk, // a chunk size line that does not parse or is too long, a chunk without its line
                        // end, a trailer section too long, or the connection closing before the last chunk
    };

    // How the body of the final answer is delimited; NoBody until its headers are complete.
    enum Framing { NoBody, ContentLength, Chunked, UntilClose };

    // Answers larger than this fail instead of growing memory; generous for long machine lists.
    static constexpr qint64 defaultMaximumBodySize = 16 * 1024 * 1024;
    static constexpr int maximumHeaderCount = 1000;
    static constexpr int maximumInterimAnswers = 1000;
    // Status and header lines of a sane answer are short; so is all of its header block.
    static constexpr qint64 maximumLineLength = 64 * 1024;
    static constexpr qint64 maximumHeaderBytes = 1024 * 1024;
    // A chunk size line is a hexadecimal number with optional extensions; nothing sane needs more.
    static constexpr qint64 maximumChunkLineLength = 4096;

    // The request asked to switch protocols: only then is a "101" a good answer.
    void setUpgradeRequested(bool requested);
    bool upgradeRequested() const;
    // The request was a HEAD: no body follows the headers, whatever they announce.
    void setHeadRequest(bool head);
    bool headRequest() const;
    void setMaximumBodySize(qint64 bytes);
    qint64 maximumBodySize() const;

    // Parses the next bytes of the connection; returns how many of them belong to the answer and
    // were taken (0 once the parser is at an end).
    qsizetype feed(const char *data, qsizetype size);
    qsizetype feed(const QByteArray &data);
    // The connection closed: a body that ends with it is complete, a chunked one was cut short.
    // An answer of announced length that is cut short is left as it is.
    void finishAtEof();

    State state() const;
    bool atEnd() const;
    Failure failure() const;
    QString errorText() const;

    // The status line of the last answer read (an interim one until the final one arrives).
    bool hasStatus() const;
    int statusCode() const;
    QByteArray reasonPhrase() const;
    // Header fields of all answers so far, interim ones first, in the order received.
    const QList<QPair<QByteArray, QByteArray>> &headers() const;
    int interimAnswers() const;

    Framing framing() const;
    qint64 contentLength() const; // -1 when the final answer announced none
    // True while the next bytes are part of a line (status, header, chunk size or trailer line,
    // a chunk's line end): the parser may stop at that line's end, never inside it.
    bool expectsLine() const;
    // Body bytes still to come before the parser may stop: the rest of the announced body or of
    // the current chunk; -1 when nothing but the connection's end delimits them.
    qint64 pendingBodyBytes() const;

    // Body bytes decoded so far; takeBody() hands them over and keeps only their count.
    qint64 bodySize() const;
    const QByteArray &body() const;
    QByteArray takeBody();

private:
    enum ChunkPhase { ChunkSize, ChunkData, ChunkDataEnd, ChunkTrailer };

    qsizetype step(const char *data, qsizetype size);
    qsizetype takeLine(const char *data, qsizetype size);
    qsizetype takeChunkLineEnd(const char *data, qsizetype size);
    qsizetype takeBodyBytes(const char *data, qsizetype size);
    // Fails a line that grew beyond what its place allows: `length` bytes before its end, which
    // has or has not `ended` yet.
    bool lineTooLong(qint64 length, bool ended);
    void statusLine(const QByteArray &line);
    void headerLine(const QByteArray &line);
    void headersComplete();
    void startBody();
    void chunkSizeLine(const QByteArray &line);
    void trailerLine(const QByteArray &line);
    bool storeHeader(const QByteArray &name, const QByteArray &value);
    bool bodyFits(qint64 count);
    void fail(Failure failure, const QString &text);
    void failHeaders();

    State m_state = AwaitingStatus;
    Failure m_failure = NoFailure;
    QString m_errorText;
    bool m_upgradeRequested = false;
    bool m_headRequest = false;
    qint64 m_maximumBodySize = defaultMaximumBodySize;

    QByteArray m_line; // the part of a line received so far
    bool m_hasStatus = false;
    int m_statusCode = 0;
    QByteArray m_reasonPhrase;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    qint64 m_headerBytes = 0; // header bytes of all answers, interim ones and trailers included
    int m_interimAnswers = 0;
    qint64 m_contentLength = -1;
    QByteArray m_transferEncoding; // every Transfer-Encoding value of the current answer, comma-joined

    Framing m_framing = NoBody;
    ChunkPhase m_chunkPhase = ChunkSize;
    qint64 m_chunkRemaining = 0;
    int m_chunkLines = 0;
    QByteArray m_body;
    qint64 m_bodySize = 0;
};
