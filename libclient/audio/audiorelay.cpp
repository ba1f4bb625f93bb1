#include "audio/audiorelay.h"

#include "backends/socketforwarder.h"
#include "localpeer.h"
#include "zellogging.h"

#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// How many free ports are tried for one that is free on both loopback addresses.
constexpr int kPortAttempts = 20;

} // namespace

struct AudioRelay::Pipe
{
    QTcpSocket *peer = nullptr;
    QLocalSocket *server = nullptr;
    SocketForwarder *forwarder = nullptr;
};

AudioRelay::AudioRelay(QObject *parent)
    : QObject(parent)
{ }

AudioRelay::~AudioRelay()
{
    closeConnections();
}

bool AudioRelay::listen(quint16 port)
{
    qDeleteAll(m_servers);
    m_servers.clear();
    m_error.clear();
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        auto *v4 = new QTcpServer(this);
        if (!v4->listen(QHostAddress::LocalHost, port)) {
            m_error = QStringLiteral("127.0.0.1:%1: %2").arg(port).arg(v4->errorString());
            delete v4;
            return false;
        }
        // A client that resolves "localhost" may try ::1 first: the same port there is ours too.
        auto *v6 = new QTcpServer(this);
        if (v6->listen(QHostAddress::LocalHostIPv6, v4->serverPort())) {
            m_servers << v4 << v6;
        } else if (v6->serverError() == QAbstractSocket::AddressInUseError) {
            m_error = QStringLiteral("[::1]:%1: %2").arg(v4->serverPort()).arg(v6->errorString());
            delete v6;
            delete v4;
            if (port != 0)
                return false;
            continue;
        } else {
            // No IPv6 loopback here: nobody can take the port there either.
            delete v6;
            m_servers << v4;
        }
        for (QTcpServer *server : qAsConst(m_servers))
            connect(server, &QTcpServer::newConnection, this, [this, server] { acceptPending(server); });
        qCInfo(lcAudio) << "Listening for the session's sound on port" << this->port();
        return true;
    }
    // All attempts used up: m_error keeps the last ::1 failure.
    return false;
}

bool AudioRelay::isListening() const
{
    return !m_servers.isEmpty();
}

quint16 AudioRelay::port() const
{
    return m_servers.isEmpty() ? 0 : m_servers.first()->serverPort();
}

QString AudioRelay::errorString() const
{
    return m_error;
}

void AudioRelay::setTarget(const QString &socketPath)
{
    m_target = socketPath;
    // A copy is walked so that m_pipes may change while pipes open; only pipes still without a
    // local socket are opened, the others keep their old target.
    const QList<Pipe *> waiting = m_pipes;
    for (Pipe *pipe : waiting) {
        if (!pipe->server)
            openPipe(pipe);
    }
}

QString AudioRelay::target() const
{
    return m_target;
}

void AudioRelay::closeConnections()
{
    // Clearing the target first makes later connections wait until setTarget is called again.
    m_target.clear();
    while (!m_pipes.isEmpty())
        closePipe(m_pipes.first());
}

int AudioRelay::connectionCount() const
{
    return m_pipes.size();
}

void AudioRelay::acceptPending(QTcpServer *server)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        socket->setParent(this);
        // Only connections of the session's own user are relayed; others are aborted and reported
        // by connectionRefused.
        if (!LocalPeer::isOwnUser(*socket)) {
            qCWarning(lcAudio).noquote().nospace()
                << "Refused a sound connection from " << socket->peerAddress().toString() << ':' << socket->peerPort()
                << " of user " << LocalPeer::ownerUid(*socket) << ": not the session's user";
            socket->abort();
            socket->deleteLater();
            emit connectionRefused();
            continue;
        }
        int waiting = 0;
        for (const Pipe *pipe : qAsConst(m_pipes))
            waiting += pipe->server ? 0 : 1;
        // The limit holds only while no target is set; with a target every connection gets its
        // pipe at once.
        if (m_target.isEmpty() && waiting >= maxWaiting) {
            qCWarning(lcAudio) << "Too many sound connections wait for the sound server; closing one";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Nothing is read while the connection waits: TCP holds the sender back.
        socket->setReadBufferSize(SocketForwarder::writeQueueLimit);
        auto *pipe = new Pipe;
        pipe->peer = socket;
        m_pipes << pipe;
        connect(socket, &QTcpSocket::disconnected, this, [this, pipe] { closePipe(pipe); });
        qCDebug(lcAudio) << "Sound connection from port" << socket->peerPort() << "accepted";
        if (!m_target.isEmpty())
            openPipe(pipe);
    }
}

void AudioRelay::openPipe(Pipe *pipe)
{
    auto *server = new QLocalSocket(this);
    pipe->server = server;
    connect(server, &QLocalSocket::connected, this,
            [this, pipe] { pipe->forwarder = new SocketForwarder(this, *pipe->peer, *pipe->server); });
    connect(server, &QLocalSocket::disconnected, this, [this, pipe] { closePipe(pipe); });
    connect(server, &QLocalSocket::errorOccurred, this, [this, pipe](QLocalSocket::LocalSocketError error) {
        // PeerClosedError is left to the disconnected signal, which closes the pipe.
        if (error == QLocalSocket::PeerClosedError)
            return;
        qCWarning(lcAudio) << "The sound server cannot be reached:" << pipe->server->errorString();
        closePipe(pipe);
    });
    server->connectToServer(m_target);
}

void AudioRelay::closePipe(Pipe *pipe)
{
    // A pipe no longer in m_pipes was already torn down, so the several signals that lead here
    // close it once.
    if (!m_pipes.removeOne(pipe))
        return;
    delete pipe->forwarder;
    if (pipe->server) {
        // Signals are cut before abort(), so the disconnected signal it may raise does not call
        // back into closePipe.
        pipe->server->disconnect(this);
        pipe->server->abort();
        pipe->server->deleteLater();
    }
    pipe->peer->disconnect(this);
    pipe->peer->abort();
    pipe->peer->deleteLater();
    delete pipe;
}
