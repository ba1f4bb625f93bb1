#pragma once

#include "zelclient_export.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QSocketNotifier;

/*
 * A local X display that stands between a display program and the real one and lets through
 * only untrusted clients: every connection's set-up request gets the given untrusted cookie in
 * place of whatever authorization it carried, so the X SECURITY extension confines the client
 * whatever the remote side sent and whatever access the real display grants by host or user.
 * Everything after the set-up request passes unchanged.
 *
 * It listens on a free display number in the abstract socket namespace (Linux); connections from
 * other local users are refused by the peer's credentials.
 */
class ZELCLIENT_EXPORT UntrustedXRelay : public QObject
{
    Q_OBJECT
public:
    explicit UntrustedXRelay(QObject *parent = nullptr);
    ~UntrustedXRelay() override;

    // Starts listening; connections are passed on to "target" (a display name such as ":0" or
    // "127.0.0.1:0"). False when no display number could be taken on this platform.
    bool listen(const QString &target, const QByteArray &cookie);
    // Stops listening and ends every relayed connection.
    void close();
    bool isListening() const;
    // ":N" for the display program.
    QString displayName() const;

    // The set-up request of a connection that starts with "request", with the authorization
    // replaced: an empty array while the request is incomplete. "consumed" receives the length of
    // the original request, or -1 when the bytes are no X set-up request.
    static QByteArray rewriteSetup(const QByteArray &request, const QByteArray &cookie, int &consumed);

signals:
    // A connection was refused because another user made it.
    void refused(uint uid);

private:
    void acceptConnections();

    int m_fd = -1;
    int m_display = -1;
    QString m_target;
    QByteArray m_cookie;
    QSocketNotifier *m_notifier = nullptr;
};
