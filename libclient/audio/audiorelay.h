#pragma once

#include "zelclient_export.h"

#include <QList>
#include <QObject>
#include <QString>

class QLocalSocket;
class QTcpServer;
class QTcpSocket;

/*
 * The session's sound port. The display program delivers the machine's sound to a local TCP port,
 * which every local user can reach; the private sound server itself listens only on a Unix socket
 * in a directory that only the user can enter. This relay owns the TCP port (127.0.0.1, with the
 * same port held on ::1 so that nobody else can take it there), accepts only connections whose
 * other end belongs to the session's own user, and pipes each of them to the sound server's
 * socket. Connections that arrive before the sound server is ready wait for it, up to a few.
 */
class ZELCLIENT_EXPORT AudioRelay : public QObject
{
    Q_OBJECT
public:
    // Connections held while the sound server is not ready yet; more are closed.
    static constexpr int maxWaiting = 8;

    explicit AudioRelay(QObject *parent = nullptr);
    ~AudioRelay() override;

    // Listens on the port, or on a free one for 0. False (with errorString()) when it cannot.
    bool listen(quint16 port = 0);
    bool isListening() const;
    quint16 port() const;
    QString errorString() const;

    // From now on accepted connections are piped to this Unix socket, waiting ones first.
    void setTarget(const QString &socketPath);
    QString target() const;
    // The sound server is gone: every connection is closed and new ones wait again.
    void closeConnections();

    // Connections piped or waiting right now.
    int connectionCount() const;

signals:
    // A connection from another local user (or of unknown owner) was closed unread.
    void connectionRefused();

private:
    struct Pipe;

    void acceptPending(QTcpServer *server);
    void openPipe(Pipe *pipe);
    void closePipe(Pipe *pipe);

    QList<QTcpServer *> m_servers;
    QList<Pipe *> m_pipes;
    QString m_target;
    QString m_error;
};
