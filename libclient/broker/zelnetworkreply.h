#pragma once

#include "zelclient_export.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>

class QTcpSocket;

/*
 * One HTTP/1.1 request written by hand on an already connected socket, and the parser of its
 * response. The response is read line by line straight from the socket, so that after a "101"
 * answer the reply detaches itself and every byte that follows stays in the socket for whoever
 * takes the connection over (the display tunnel, an sftp or USB/IP stream). Interim "102"
 * answers are reported through processing(); finished() comes once the body is complete, the
 * protocol switched, or the answer could not be parsed. A body comes with a Content-Length, in
 * chunks ("Transfer-Encoding: chunked", as a proxy streams it; trailers are dropped) or until the
 * connection closes, and never beyond maximumBodySize(). The socket is not owned.
 */
class ZELCLIENT_EXPORT ZELNetworkReply : public QNetworkReply
{
    Q_OBJECT
public:
    enum State { Idle, AwaitingStatus, Headers, Body, Switched, Error };
    Q_ENUM(State)

    // Why a reply ended in Error (the text is errorString()).
    enum Failure {
        NoFailure,
        MalformedStatus, // no HTTP/1.1 status line
        MalformedHeader, // a header line that does not parse, or too many or too long headers
        BadContentLength, // a Content-Length that is no number, or two that disagree
        BodyTooLarge, // more body than maximumBodySize() allows
        UnexpectedUpgrade, // "101" to a request that asked for no upgrade
        TooManyInterimAnswers,
        RefusedRequest, // the request held a value that cannot be sent; nothing was written
        BadTransferEncoding, // a transfer coding other than chunked, or one together with Content-Length
        MalformedChunk, // a chunk size line that does not parse or is too long, a chunk without its line
                        // end, a trailer section too long, or the connection closing before the last chunk
    };
    Q_ENUM(Failure)

    // Answers larger than this fail instead of growing memory; generous for long machine lists.
    static constexpr qint64 defaultMaximumBodySize = 16 * 1024 * 1024;
    static constexpr int maximumHeaderCount = 1000;
    static constexpr int maximumInterimAnswers = 1000;

    ZELNetworkReply(QObject *parent, const QNetworkRequest &request, QNetworkAccessManager::Operation operation,
                    QIODevice *outgoingData, QTcpSocket &socket);
    // The same over any connected byte stream (a socket of another kind, a scripted device).
    ZELNetworkReply(QObject *parent, const QNetworkRequest &request, QNetworkAccessManager::Operation operation,
                    QIODevice *outgoingData, QIODevice &device);
    ~ZELNetworkReply() override;

    qint64 bytesAvailable() const override;
    bool isSequential() const override;
    void abort() override;
    void close() override;

    State state() const;
    Failure failure() const;

    // Limit for the body of this reply; a larger announced or received body fails the reply.
    void setMaximumBodySize(qint64 bytes);
    qint64 maximumBodySize() const;

    // Why the request cannot be sent as it is (a control character in a header, which would end
    // the line early and let the rest pass for a request of its own); empty when it can.
    static QString refusalReason(const QNetworkRequest &request);

    // Outside text for the log: control characters escaped, so that it never starts a log line
    // of its own, and cut to `limit` bytes with a note of how much was left out.
    static QString loggable(const QByteArray &text, int limit = 4096);

    // The bytes a request is sent as: single line feeds, "Host" (when given) as the first header,
    // then the request's own headers in the order they were set, no body.
    static QByteArray requestBytes(const QNetworkRequest &request, QNetworkAccessManager::Operation operation,
                                   const QByteArray &host = QByteArray());

    // The value of the Host header for a connection to `host` on `port`: an IPv6 literal goes in
    // brackets, an international name in its ASCII form, and the port is left out when it is the
    // default of the connection's scheme (443 over TLS, 80 in the clear).
    static QByteArray hostHeader(const QString &host, quint16 port, quint16 defaultPort);
    // The Host header of requests on `device`: the name the socket was connected to, or empty
    // when the device is no socket.
    static QByteArray hostHeaderFor(const QIODevice &device);

signals:
    void processing();

public slots:
    void readyRead();

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    // Where the decoder of a chunked body stands.
    enum ChunkPhase { ChunkSize, ChunkData, ChunkDataEnd, ChunkTrailer };

    void socketClosed();
    void complete();
    // Emits finished() for a reply that failed, once.
    void reportFailure();
    // Decides how the body of a final answer is framed, once its headers are complete.
    void startBody(int status);
    // One step of decoding a chunked body; false when it has to wait for more bytes.
    bool readChunked();
    void fail(Failure failure, const QString &text);
    void failParse();
    bool hasContentLength(qint64 *length) const;
    bool storeHeader(const QByteArray &name, const QByteArray &value);
    // Checks that `count` more body bytes fit the limit; fails the reply when they do not.
    bool bodyFits(qint64 count);
    void takeBodyBytes(const QByteArray &bytes);

    QPointer<QIODevice> m_socket;
    QByteArray m_buffer;
    qint64 m_offset = 0;
    State m_state = Idle;
    bool m_errorReported = false;
    Failure m_failure = NoFailure;
    bool m_upgradeRequested = false;
    qint64 m_maximumBodySize = defaultMaximumBodySize;
    qint64 m_headerBytes = 0; // header bytes of all answers to this request, interim ones included
    int m_headerCount = 0;
    int m_interimCount = 0;
    int m_bodyReads = 0;
    qint64 m_contentLength = -1; // -1 until an answer announces one
    QByteArray m_transferEncoding; // every Transfer-Encoding value of the current answer, comma-joined
    bool m_chunked = false;
    ChunkPhase m_chunkPhase = ChunkSize;
    qint64 m_chunkRemaining = 0;
};
