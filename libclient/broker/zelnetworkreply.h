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
 * protocol switched, or the answer could not be parsed. The socket is not owned.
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

    // The bytes a request is sent as; the request text has single line feeds and no added headers.
    static QByteArray requestBytes(const QNetworkRequest &request, QNetworkAccessManager::Operation operation);

signals:
    void processing();

public slots:
    void readyRead();

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    void socketClosed();
    void complete();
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
};
