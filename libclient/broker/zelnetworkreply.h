#pragma once

#include "zelclient_export.h"

#include "http/httpresponseparser.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>

class QTcpSocket;

/*
 * One HTTP/1.1 request written by hand on an already connected socket, and its response. The
 * request's bytes come from HttpRequestWriter; the response is parsed by HttpResponseParser, and
 * the reply reads from the socket no further than the parser may take, so that after a "101"
 * answer it detaches itself and every byte that follows stays in the socket for whoever takes the
 * connection over (the display tunnel, an sftp or USB/IP stream). Interim "102" answers are
 * reported through processing(); finished() comes once the body is complete, the protocol
 * switched, or the answer could not be parsed. A body comes with a Content-Length, in chunks
 * ("Transfer-Encoding: chunked", as a proxy streams it; trailers are dropped) or until the
 * connection closes, and never beyond maximumBodySize(). The socket is not owned.
 */
class ZELCLIENT_EXPORT ZELNetworkReply : public QNetworkReply
{
    Q_OBJECT
public:
    enum State { Idle, AwaitingStatus, Headers, Body, Switched, Error };
    Q_ENUM(State)

    // Why a reply ended in Error (the text is errorString()): the parser's reasons, and a request
    // that was not sent at all.
    enum Failure {
        NoFailure = HttpResponseParser::NoFailure,
        MalformedStatus = HttpResponseParser::MalformedStatus,
        MalformedHeader = HttpResponseParser::MalformedHeader,
        BadContentLength = HttpResponseParser::BadContentLength,
        BodyTooLarge = HttpResponseParser::BodyTooLarge,
        UnexpectedUpgrade = HttpResponseParser::UnexpectedUpgrade,
        TooManyInterimAnswers = HttpResponseParser::TooManyInterimAnswers,
        BadTransferEncoding = HttpResponseParser::BadTransferEncoding,
        MalformedChunk = HttpResponseParser::MalformedChunk,
        RefusedRequest, // the request held a value that cannot be sent; nothing was written
    };
    Q_ENUM(Failure)

    static constexpr qint64 defaultMaximumBodySize = HttpResponseParser::defaultMaximumBodySize;
    static constexpr int maximumHeaderCount = HttpResponseParser::maximumHeaderCount;
    static constexpr int maximumInterimAnswers = HttpResponseParser::maximumInterimAnswers;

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

    // Why the request cannot be sent as it is; empty when it can (HttpRequestWriter::refusalReason).
    static QString refusalReason(const QNetworkRequest &request);

    // Outside text for the log, escaped and cut (HttpLogText::loggable).
    static QString loggable(const QByteArray &text, int limit = 4096);

    // The bytes a request is sent as (HttpRequestWriter::requestBytes).
    static QByteArray requestBytes(const QNetworkRequest &request, QNetworkAccessManager::Operation operation,
                                   const QByteArray &host = QByteArray());

    // The value of the Host header for a connection to `host` on `port` (HttpRequestWriter::hostHeader).
    static QByteArray hostHeader(const QString &host, quint16 port, quint16 defaultPort);
    // The Host header of requests on `device` (HttpRequestWriter::hostHeaderFor).
    static QByteArray hostHeaderFor(const QIODevice &device);

signals:
    void processing();

public slots:
    void readyRead();

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    void socketClosed();
    // Reads what the parser may take next from the socket and hands it over; false when the
    // socket had nothing for it.
    bool readAndParse();
    // Takes over what the parser found: status, new headers, body bytes, interim answers, an end.
    void takeParsed(int interimBefore);
    void complete();
    void switchProtocols();
    // Emits finished() for a reply that failed, once.
    void reportFailure();
    void fail(Failure failure, const QString &text);

    QPointer<QIODevice> m_socket;
    HttpResponseParser m_parser;
    QByteArray m_buffer;
    qint64 m_offset = 0;
    State m_state = Idle;
    bool m_errorReported = false;
    Failure m_failure = NoFailure;
    int m_headersTaken = 0; // headers of the parser already stored as raw headers of this reply
    int m_bodyReads = 0;
};
