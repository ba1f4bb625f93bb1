/*
 * Sends HTTP requests over one socket that is already connected. Each verb method passes its
 * operation to makeReply(), which creates a ZELNetworkReply parented to this object, and
 * network_reply_finished() re-emits each reply's finished() as finished(reply).
 */
#include "broker/zelhttp.h"

#include "broker/zelnetworkreply.h"

#include <QNetworkAccessManager>
#include <QTcpSocket>

ZELHTTP::ZELHTTP(QTcpSocket &socket, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
{ }

ZELNetworkReply *ZELHTTP::makeReply(const QNetworkRequest &request, int operation, QIODevice *data)
{
    // The reply writes the request itself during construction. A refused request reports
    // finished() through a queued call, so connecting afterwards still catches it.
    auto *reply =
        new ZELNetworkReply(this, request, static_cast<QNetworkAccessManager::Operation>(operation), data, m_socket);
    connect(reply, &QNetworkReply::finished, this, &ZELHTTP::network_reply_finished);
    return reply;
}

ZELNetworkReply *ZELHTTP::head(const QNetworkRequest &request)
{
    return makeReply(request, QNetworkAccessManager::HeadOperation, nullptr);
}

ZELNetworkReply *ZELHTTP::get(const QNetworkRequest &request)
{
    return makeReply(request, QNetworkAccessManager::GetOperation, nullptr);
}

ZELNetworkReply *ZELHTTP::post(const QNetworkRequest &request, QIODevice *data)
{
    // No request of this protocol has a body; the device is accepted for interface symmetry only.
    return makeReply(request, QNetworkAccessManager::PostOperation, data);
}

ZELNetworkReply *ZELHTTP::put(const QNetworkRequest &request, QIODevice *data)
{
    return makeReply(request, QNetworkAccessManager::PutOperation, data);
}

void ZELHTTP::setUserAgent(const QString &userAgent)
{
    m_userAgent = userAgent;
}

QString ZELHTTP::getUserAgent() const
{
    return m_userAgent;
}

void ZELHTTP::network_reply_finished()
{
    // Only a QNetworkReply sender is forwarded; otherwise nothing is emitted.
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    emit finished(reply);
}
