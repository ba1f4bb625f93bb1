#pragma once

#include "zelclient_export.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QDebug;
class QNetworkReply;
class QNetworkRequest;
class QTcpSocket;
class QUrl;
class ZELHTTP;

/*
 * One piece of work on the machine's slave channel: a shared folder, a USB device, compressed
 * audio. The slave client hands the command its connected socket and the channel key through
 * init() and then calls run() once; the command reports through commandSuccessful() or
 * commandFailed(). stop() undoes what the command set up and is called before the command is
 * released. Requests made with createRequest() carry the channel's authorization and user agent.
 */
class ZELCLIENT_EXPORT ZELSlaveCommand : public QObject
{
    Q_OBJECT
public:
    explicit ZELSlaveCommand(QObject *parent = nullptr);
    ~ZELSlaveCommand() override;

    void init(QTcpSocket *socket, const QString &slaveKey);
    QNetworkRequest createRequest(const QUrl &url) const;

    virtual void run() = 0;
    virtual void stop();

    QString slaveKey() const;
    // The command's debug stream form.
    virtual void describe(QDebug &dbg) const;

signals:
    void commandSuccessful();
    void commandFailed();

protected:
    QTcpSocket *socket() const;
    ZELHTTP *http() const;

    /*
     * Asks the machine to turn the slave connection into `protocol` ("POST" or "PUT" on `path`).
     * `answered` runs when the answer is in: upgraded when it is "101 Switching Protocols".
     * `hungUp` runs on every close of the connection; the command knows whether it still waits.
     */
    QNetworkReply *requestUpgrade(const QByteArray &verb, const QString &path, const QByteArray &protocol,
                                  std::function<void(bool upgraded, int status)> answered,
                                  std::function<void()> hungUp);

private:
    ZELHTTP *m_http = nullptr;
    QPointer<QTcpSocket> m_socket;
    QString m_slaveKey;
};

ZELCLIENT_EXPORT QDebug operator<<(QDebug dbg, const ZELSlaveCommand &command);
ZELCLIENT_EXPORT QDebug operator<<(QDebug dbg, const ZELSlaveCommand *command);
