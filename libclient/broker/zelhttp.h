#pragma once

#include "zelclient_export.h"

#include <QObject>
#include <QString>

class QIODevice;
class QNetworkReply;
class QNetworkRequest;
class QTcpSocket;
class ZELNetworkReply;

/*
 * Makes HTTP/1.1 requests on one socket that the caller has already connected (a TLS socket to
 * the broker, a local socket to the slave channel). Every request becomes a ZELNetworkReply
 * owned by this object; finished() repeats the finished() of each of them. Requests carry only
 * the headers the caller set and never a body. The socket is not owned.
 */
class ZELCLIENT_EXPORT ZELHTTP : public QObject
{
    Q_OBJECT
public:
    ZELHTTP(QTcpSocket &socket, QObject *parent);

    ZELNetworkReply *head(const QNetworkRequest &request);
    ZELNetworkReply *get(const QNetworkRequest &request);
    ZELNetworkReply *post(const QNetworkRequest &request, QIODevice *data);
    ZELNetworkReply *put(const QNetworkRequest &request, QIODevice *data);

    void setUserAgent(const QString &userAgent);
    QString getUserAgent() const;

signals:
    void finished(QNetworkReply *reply);

private slots:
    void network_reply_finished();

private:
    ZELNetworkReply *makeReply(const QNetworkRequest &request, int operation, QIODevice *data);

    QTcpSocket &m_socket;
    QString m_userAgent;
};
