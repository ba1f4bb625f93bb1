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

    ZELNetworkReply(QObject *parent, const QNetworkRequest &request, QNetworkAccessManager::Operation operation,
                    QIODevice *outgoingData, QTcpSocket &socket);
    ~ZELNetworkReply() override;

    qint64 bytesAvailable() const override;
    bool isSequential() const override;
    void abort() override;
    void close() override;

    State state() const;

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
    void failParse();
    bool hasContentLength(qint64 *length) const;
    void takeBodyBytes(const QByteArray &bytes);

    QPointer<QTcpSocket> m_socket;
    QByteArray m_buffer;
    qint64 m_offset = 0;
    State m_state = Idle;
    bool m_errorReported = false;
    qint64 m_headerBytes = 0; // header bytes of the current answer
};
