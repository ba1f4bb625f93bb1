/*
 * Lets the first run per user own a kernel flock on a lock file and a local socket in a private
 * directory, and lets later runs send it a one-line request. claim() takes the lock without
 * waiting; the winner removes a stale socket, listens, and passes each connection to serve().
 * serve() checks the peer's user, reads one line and answers with a reply line and a signal. A
 * loser calls ask(), which connects, retrying every 100 ms while the first run is not yet
 * listening, sends the request and waits in a local event loop for the answer or the timeout.
 * m_lockFd stays open for the object's life, which keeps the lock held.
 */
#include "singleinstance.h"

#include "clientlogging.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

const QByteArray SingleInstance::shownReply = QByteArrayLiteral("shown");
const QByteArray SingleInstance::linkRefusedReply = QByteArrayLiteral("link-refused");

namespace {

const QString kLockName = QStringLiteral("ZEL_Client.lock");
const QString kSocketName = QStringLiteral("ZEL_Client.socket");
// A request is one short line; anything longer is not from a copy of this program.
const qint64 kMaxRequest = 16 * 1024;

// A directory that only this user can enter: the lock and the socket in it are out of others' reach.
bool isPrivateDirectory(const QString &path)
{
    struct stat st;
    // lstat does not follow a symlink, so a link to a directory fails S_ISDIR; a 0700 directory of
    // the effective user passes, a 0750 one does not.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

bool peerIsOwnUser(const QLocalSocket *socket)
{
#ifdef SO_PEERCRED
    // SO_PEERCRED gives the user id of the process at the other end of the socket; without it
    // every peer is taken as the same user.
    struct ucred credentials;
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::geteuid();
#else
    Q_UNUSED(socket)
    return true;
#endif
}

} // namespace

SingleInstance::SingleInstance(QObject *parent)
    : QObject(parent)
{ }

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString SingleInstance::directory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateDirectory(runtime))
        return runtime;
    // No runtime directory of the user's own: a private folder in the temporary directory, made
    // here or made before by the same user with the same rights (anything else may be a trap).
    const QString fallback = QDir::tempPath() + QStringLiteral("/zel-client-%1").arg(::geteuid());
    // An existing entry is accepted only if the check below finds it a private directory of this
    // user.
    if (::mkdir(QFile::encodeName(fallback).constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    return isPrivateDirectory(fallback) ? fallback : QString();
}

int SingleInstance::openLock(const QString &directory)
{
    // Not inherited by the display programs: the lock ends with this process.
    return ::open(QFile::encodeName(directory + QLatin1Char('/') + kLockName).constData(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool SingleInstance::otherCopyRunning()
{
    const QString dir = directory();
    if (dir.isEmpty())
        return false;
    const int fd = openLock(dir);
    if (fd < 0)
        return false;
    // Only EWOULDBLOCK counts as a holder; any other flock error reports no copy. Closing the
    // descriptor drops the lock if this probe took it.
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
}

SingleInstance::Role SingleInstance::claim()
{
    // A repeat call by the holder returns at once without touching the lock or the server.
    if (m_role == Role::Primary)
        return m_role;
    const QString dir = directory();
    if (dir.isEmpty()) {
        qCWarning(lcClient) << "No private directory for the single-instance lock; this copy runs on its own";
        m_role = Role::Unavailable;
        return m_role;
    }
    // The descriptor from an earlier failed attempt is reused, so a Secondary can call claim()
    // again and take over once the holder is gone.
    if (m_lockFd < 0)
        m_lockFd = openLock(dir);
    if (m_lockFd < 0) {
        qCWarning(lcClient).noquote() << "Cannot open the single-instance lock in" << dir << ":"
                                      << QString::fromLocal8Bit(::strerror(errno));
        m_role = Role::Unavailable;
        return m_role;
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means another copy holds the lock; any other flock error leaves this run
        // Unavailable.
        m_role = errno == EWOULDBLOCK ? Role::Secondary : Role::Unavailable;
        qCInfo(lcClient) << "Another copy of the program holds the single-instance lock";
        return m_role;
    }
    // A socket left by a copy that crashed is ours to replace: the lock says no copy serves it.
    const QString path = dir + QLatin1Char('/') + kSocketName;
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    // Restricts the socket file to its owner, on top of the peer check in serve().
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A listen failure still makes this run Primary: it holds the lock, so later starts become
    // Secondary and their ask() gets an empty answer after its timeout.
    if (!m_server->listen(path)) {
        qCWarning(lcClient).noquote() << "Cannot listen for later starts at" << path << ":" << m_server->errorString();
    } else {
        qCInfo(lcClient).noquote() << "Listening for later starts at" << path;
        connect(m_server, &QLocalServer::newConnection, this, [this] {
            // One newConnection may stand for several waiting clients, so all of them are taken.
            while (QLocalSocket *socket = m_server->nextPendingConnection())
                serve(socket);
        });
    }
    m_role = Role::Primary;
    return m_role;
}

SingleInstance::Role SingleInstance::role() const
{
    return m_role;
}

void SingleInstance::serve(QLocalSocket *socket)
{
    // Whichever way the exchange ends, the socket is deleted once it disconnects.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsOwnUser(socket)) {
        qCWarning(lcClient) << "Refused a request from another user on the single-instance socket";
        socket->abort();
        socket->deleteLater();
        return;
    }
    // A copy that never finishes its line is dropped.
    QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        // A partial line waits for more data; more than kMaxRequest bytes without a newline is
        // dropped.
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > kMaxRequest)
                socket->abort();
            return;
        }
        // trimmed removes the newline and surrounding spaces, so "show \n" is still "show".
        const QByteArray line = socket->readLine(kMaxRequest).trimmed();
        if (line == "show") {
            qCInfo(lcClient) << "A later start asked for the window";
            socket->write(shownReply + '\n');
            emit showRequested();
        } else if (line.startsWith("link ")) {
            qCInfo(lcClient) << "A later start was given a link; it is not followed here";
            socket->write(linkRefusedReply + '\n');
            // mid(5) drops the "link " prefix.
            emit linkRefused(QString::fromUtf8(line.mid(5)));
        } else {
            qCWarning(lcClient) << "Unknown request on the single-instance socket";
        }
        // Only the first line is served; disconnecting triggers the deleteLater connected above.
        socket->disconnectFromServer();
    });
}

QByteArray SingleInstance::ask(const QByteArray &request, int timeoutMs)
{
    const QString dir = directory();
    if (dir.isEmpty())
        return QByteArray();
    const QString path = dir + QLatin1Char('/') + kSocketName;
    QByteArray answer;
    QEventLoop loop;
    QLocalSocket socket;
    QTimer retry;
    retry.setSingleShot(true);
    retry.setInterval(100);
    // When the timer fires, the connection is tried again at the same path.
    connect(&retry, &QTimer::timeout, &socket, [&socket, &path] { socket.connectToServer(path); });
    connect(&socket, &QLocalSocket::connected, &socket,
            [&socket, &request] { socket.write(request.left(kMaxRequest - 1) + '\n'); });
    connect(&socket, &QLocalSocket::errorOccurred, &socket, [&socket, &retry](QLocalSocket::LocalSocketError) {
        // The first copy may hold the lock before it listens.
        if (socket.state() == QLocalSocket::UnconnectedState && !retry.isActive())
            retry.start();
    });
    connect(&socket, &QLocalSocket::readyRead, &socket, [&socket, &answer, &loop] {
        if (!socket.canReadLine())
            return;
        answer = socket.readLine(kMaxRequest).trimmed();
        loop.quit();
    });
    // On timeout the loop ends with answer still empty.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    socket.connectToServer(path);
    loop.exec();
    // The lambdas capture these locals by reference, so the retry is stopped and the socket
    // aborted before they go out of scope.
    retry.stop();
    socket.abort();
    return answer;
}
