/*
 * Runs an X display in the Linux abstract socket namespace. Each accepted connection becomes a
 * RelayConnection child that dials the target display. A relay holds the program's first bytes
 * until rewriteSetup() can parse a whole set-up request, sends the rewritten request carrying the
 * untrusted cookie, then copies bytes both ways with backpressure. Only connections whose
 * SO_PEERCRED user id equals ours are relayed. close() removes the notifier and the listening
 * socket, and deletes every child, which ends all relays at once.
 */
#include "backends/untrustedxrelay.h"

#include "zellogging.h"

#include <QLocalSocket>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The display numbers listen() may take. It visits each of them once, beginning at a random one.
constexpr int firstDisplay = 3000;
constexpr int lastDisplay = 9999;
// The longest set-up request accepted: the header and two fields of at most 65535 bytes each.
constexpr int maxSetupSize = 12 + 2 * 65536;
// How much may wait for a slow side before reading from the other stops.
constexpr qint64 writeWatermark = 4 * 1024 * 1024;
// The largest single read while relaying; m_buffer is sized to it once, in the constructor.
constexpr int chunkSize = 64 * 1024;

// Rounds up to a multiple of four, as X pads its strings: 18 gives 21 & ~3 = 20, 16 stays 16, and
// 0 stays 0.
int padded(int length)
{
    return (length + 3) & ~3;
}

// Reads a 16-bit field in the byte order the client named in its first byte, 'B' for big-endian.
quint16 card16(const char *p, bool bigEndian)
{
    return bigEndian ? qFromBigEndian<quint16>(p) : qFromLittleEndian<quint16>(p);
}

void putCard16(char *p, quint16 value, bool bigEndian)
{
    if (bigEndian)
        qToBigEndian(value, p);
    else
        qToLittleEndian(value, p);
}

/*
 * One relayed X connection: the display program's end (a socket we accepted) and the real
 * display's end. The first bytes from the program are held until the set-up request is
 * complete and rewritten; then bytes pass both ways, reading from a side only while the other
 * side's write queue is below the watermark.
 */
class RelayConnection : public QObject
{
public:
    // The accepted descriptor becomes the program end, and the target is dialled at once. Only the
    // text after the last colon is parsed: ":0.1" gives an empty host and number 0, while
    // "host:12" gives TCP port 6012. A number that does not parse counts as 0.
    RelayConnection(int fd, const QString &target, const QByteArray &cookie, QObject *parent)
        : QObject(parent)
        , m_cookie(cookie)
    {
        m_buffer.resize(chunkSize);
        m_program = new QLocalSocket(this);
        m_program->setSocketDescriptor(fd);
        // "host:N[.S]": a host connects over TCP; none (or "unix") names the local socket.
        const int colon = target.lastIndexOf(QLatin1Char(':'));
        const QString host = target.left(colon);
        const int number = target.mid(colon + 1).section(QLatin1Char('.'), 0, 0).toInt();
        // A host beginning with '/' is used as the socket path itself. An empty or "unix" host
        // maps to /tmp/.X11-unix/XN.
        if (host.isEmpty() || host == QLatin1String("unix") || host.startsWith(QLatin1Char('/'))) {
            auto *socket = new QLocalSocket(this);
            // Set before connecting: a local socket may connect, or fail, inside connectToServer().
            m_display = socket;
            connect(socket, &QLocalSocket::disconnected, this, &RelayConnection::end);
            connect(socket, &QLocalSocket::errorOccurred, this, &RelayConnection::end);
            // A set-up request that came before the display answered waits for this.
            connect(socket, &QLocalSocket::connected, this, [this] { pump(m_program, m_display); });
            socket->connectToServer(
                host.startsWith(QLatin1Char('/')) ? host : QStringLiteral("/tmp/.X11-unix/X%1").arg(number));
        } else {
            auto *socket = new QTcpSocket(this);
            m_display = socket;
            connect(socket, &QTcpSocket::disconnected, this, &RelayConnection::end);
            connect(socket, &QTcpSocket::errorOccurred, this, &RelayConnection::end);
            connect(socket, &QTcpSocket::connected, this, [this] { pump(m_program, m_display); });
            socket->connectToHost(host, quint16(6000 + number));
        }
        connect(m_program, &QLocalSocket::disconnected, this, &RelayConnection::end);
        // Each direction is pumped on two triggers: new data on its source, and its destination's
        // write queue draining after reading stopped at the watermark.
        connect(m_program, &QIODevice::readyRead, this, [this] { pump(m_program, m_display); });
        connect(m_display, &QIODevice::readyRead, this, [this] { pump(m_display, m_program); });
        connect(m_program, &QIODevice::bytesWritten, this, [this] { pump(m_display, m_program); });
        connect(m_display, &QIODevice::bytesWritten, this, [this] { pump(m_program, m_display); });
        // Picks up bytes that arrived before the signals were connected. If the display is not
        // connected yet, pump() returns and the connected handler repeats it.
        pump(m_program, m_display);
    }

private:
    // The display end may be either socket type, so it is told apart at run time to read its
    // state.
    bool displayConnected() const
    {
        if (auto *tcp = qobject_cast<QTcpSocket *>(m_display))
            return tcp->state() == QAbstractSocket::ConnectedState;
        return static_cast<QLocalSocket *>(m_display)->state() == QLocalSocket::ConnectedState;
    }

    void pump(QIODevice *from, QIODevice *to)
    {
        // Until the display connects, program bytes stay in the program socket; the connected
        // signal pumps them later.
        if (m_ended || !displayConnected())
            return;
        if (!m_setupDone) {
            if (from != m_program)
                return; // the server speaks only after the request
            // Program bytes accumulate in m_setup, and each call re-parses the request from its
            // first byte.
            m_setup += m_program->readAll();
            int consumed = 0;
            const QByteArray request = UntrustedXRelay::rewriteSetup(m_setup, m_cookie, consumed);
            // A wrong first byte gives consumed -1. The largest valid request is 12 + 2 *
            // padded(65535) = 131084 bytes, which equals maxSetupSize, so anything longer that is
            // still incomplete cannot be a set-up request.
            if (consumed < 0 || (request.isEmpty() && m_setup.size() > maxSetupSize)) {
                qCWarning(lcBackend) << "X relay: the display program sent no X set-up request; closing";
                end();
                return;
            }
            if (request.isEmpty())
                return;
            m_setupDone = true;
            // The rewritten request goes first, then whatever the program sent after its own
            // request in the same reads.
            m_display->write(request);
            m_display->write(m_setup.constData() + consumed, m_setup.size() - consumed);
            m_setup.clear();
        }
        // Copies while the destination queue stays under 4 MiB. Once it is full, the rest waits in
        // the source socket until a bytesWritten signal pumps again.
        while (to->bytesToWrite() < writeWatermark && from->bytesAvailable() > 0) {
            const qint64 n = from->read(m_buffer.data(), m_buffer.size());
            if (n <= 0)
                break;
            to->write(m_buffer.constData(), n);
        }
    }

    // Runs only once, guarded by m_ended, although the disconnected and error signals of both
    // sockets all lead here.
    void end()
    {
        if (m_ended)
            return;
        m_ended = true;
        // What one side still had to say reaches the other before it is closed.
        if (m_setupDone) {
            // Flushes only after set-up, so a request that was never rewritten does not reach the
            // display.
            while (m_display->bytesAvailable() > 0)
                m_program->write(m_display->readAll());
            while (m_program->bytesAvailable() > 0)
                m_display->write(m_program->readAll());
        }
        m_program->disconnectFromServer();
        if (auto *tcp = qobject_cast<QTcpSocket *>(m_display))
            tcp->disconnectFromHost();
        else
            static_cast<QLocalSocket *>(m_display)->disconnectFromServer();
        // Deferred deletion, because end() usually runs inside a signal of a socket this object
        // owns.
        deleteLater();
    }

    QByteArray m_cookie;
    QByteArray m_setup;
    QByteArray m_buffer;
    QLocalSocket *m_program = nullptr;
    QIODevice *m_display = nullptr;
    bool m_setupDone = false;
    bool m_ended = false;
};

} // namespace

UntrustedXRelay::UntrustedXRelay(QObject *parent)
    : QObject(parent)
{ }

UntrustedXRelay::~UntrustedXRelay()
{
    close();
}

bool UntrustedXRelay::listen(const QString &target, const QByteArray &cookie)
{
    // A repeated listen() first drops the previous listener and all its relays.
    close();
    m_target = target;
    m_cookie = cookie;
#ifdef Q_OS_LINUX
    const int span = lastDisplay - firstDisplay + 1;
    // The random start spreads instances over the range, and the modulo wraps around: a start of
    // 6998 tries 9998, 9999, 3000, and so on.
    const int start = int(QRandomGenerator::global()->bounded(span));
    for (int i = 0; i < span && m_fd < 0; ++i) {
        const int number = firstDisplay + (start + i) % span;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // A failing socket() ends the whole search instead of trying the remaining numbers.
        if (fd < 0)
            break;
        // The abstract name X clients try first for display N; nothing on the file system.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = "/tmp/.X11-unix/X" + QByteArray::number(number);
        // sun_path[0] stays zero from the value initialisation, which makes the name abstract. The
        // length counts that zero byte plus the name, with no terminator.
        std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        // A failed bind, for instance on a name another process already holds, moves on to the
        // next number.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(fd, 16) == 0) {
            m_fd = fd;
            m_display = number;
        } else {
            ::close(fd);
        }
    }
#endif
    // Off Linux, m_fd is still -1 here, so listen() returns false.
    if (m_fd < 0) {
        qCWarning(lcBackend) << "X relay: no display number could be taken";
        return false;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UntrustedXRelay::acceptConnections);
    qCInfo(lcBackend).noquote() << "X relay for untrusted clients on" << displayName() << "to" << target;
    return true;
}

void UntrustedXRelay::close()
{
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_display = -1;
    // The child list is copied first, because deleting children changes it.
    const QObjectList connections = children();
    qDeleteAll(connections);
}

bool UntrustedXRelay::isListening() const
{
    return m_fd >= 0;
}

QString UntrustedXRelay::displayName() const
{
    return m_display < 0 ? QString() : QStringLiteral(":%1").arg(m_display);
}

void UntrustedXRelay::acceptConnections()
{
#ifdef Q_OS_LINUX
    for (;;) {
        // Non-blocking, so each notifier activation drains every pending connection; a negative
        // result ends the batch.
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        ucred peer{};
        socklen_t size = sizeof(peer);
        // A failing getsockopt leaves peer.uid at 0 in the log and the signal, since peer was
        // value-initialised.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
            ::close(fd);
            qCWarning(lcBackend) << "X relay: refused a connection of user" << peer.uid;
            emit refused(peer.uid);
            continue;
        }
        // The relay is parented to this object, so close() and destruction reach it; it also
        // deletes itself when either side ends.
        new RelayConnection(fd, m_target, m_cookie, this);
    }
#endif
}

// Returns empty with consumed 0 while more bytes are needed. For example, a request with an
// 18-byte name and 16-byte data needs 12 + 20 + 16 = 48 bytes. With fewer it returns empty; with
// 48 or more, consumed is 48.
QByteArray UntrustedXRelay::rewriteSetup(const QByteArray &request, const QByteArray &cookie, int &consumed)
{
    consumed = 0;
    if (request.isEmpty())
        return {};
    const char order = request.at(0);
    if (order != 'B' && order != 'l') {
        consumed = -1;
        return {};
    }
    if (request.size() < 12)
        return {};
    const bool big = order == 'B';
    const int nameLength = card16(request.constData() + 6, big);
    const int dataLength = card16(request.constData() + 8, big);
    const int total = 12 + padded(nameLength) + padded(dataLength);
    if (request.size() < total)
        return {};
    consumed = total;

    // The output keeps the client's byte order and version bytes, replaces both the name and the
    // data, and leaves the unused bytes 10 and 11 zero.
    static const QByteArray name("MIT-MAGIC-COOKIE-1");
    QByteArray out(12, '\0');
    std::memcpy(out.data(), request.constData(), 6); // byte order and protocol version
    putCard16(out.data() + 6, quint16(name.size()), big);
    putCard16(out.data() + 8, quint16(cookie.size()), big);
    out += name + QByteArray(padded(name.size()) - name.size(), '\0');
    out += cookie + QByteArray(padded(cookie.size()) - cookie.size(), '\0');
    return out;
}
