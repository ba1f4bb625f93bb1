/*
 * Moves bytes from the connection to the server's end of the socket pair, one chunk at a time
 * through a single buffer. The constructor queues the pending bytes and sends them at once. From
 * then on, writeServer turns on the connection's read notifier only when the buffer is empty, and
 * turns on the write notifier only while bytes remain, so reading and writing alternate. A third
 * notifier watches the server's end for being closed. Whichever path reaches finish() first closes
 * both descriptors, emits finished() and deletes the feeder.
 */
#include "slave/streamfeeder.h"

#include "zellogging.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Size of one read from the connection, and the least capacity the buffer keeps.
constexpr int kChunk = 64 * 1024;

bool wouldBlock(int error)
{
    // EINTR counts with the would-block errors, so an interrupted call waits for the next
    // notification instead of ending the feed.
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

StreamFeeder *StreamFeeder::start(int connection, int serverInput, const QByteArray &pending)
{
    return new StreamFeeder(connection, serverInput, pending);
}

StreamFeeder::StreamFeeder(int connection, int serverInput, const QByteArray &pending)
    : m_connection(connection)
    , m_serverInput(serverInput)
    , m_buffer(pending)
{
    // Kept allocated between chunks.
    m_buffer.reserve(qMax(kChunk, int(pending.size())));
    m_connectionReadable = new QSocketNotifier(m_connection, QSocketNotifier::Read, this);
    m_serverWritable = new QSocketNotifier(m_serverInput, QSocketNotifier::Write, this);
    // The server never writes to its input: that end becomes readable only when the server closed it.
    m_serverClosed = new QSocketNotifier(m_serverInput, QSocketNotifier::Read, this);
    connect(m_connectionReadable, &QSocketNotifier::activated, this, &StreamFeeder::readConnection);
    connect(m_serverWritable, &QSocketNotifier::activated, this, &StreamFeeder::writeServer);
    connect(m_serverClosed, &QSocketNotifier::activated, this, &StreamFeeder::checkServer);
    // With empty pending bytes, nothing is sent here; the call only turns the connection's
    // notifier on and the write notifier off.
    writeServer();
}

StreamFeeder::~StreamFeeder()
{
    if (m_connection >= 0)
        ::close(m_connection);
    if (m_serverInput >= 0)
        ::close(m_serverInput);
}

void StreamFeeder::readConnection()
{
    // The server shares the connection's blocking mode; this side never waits for it.
    m_buffer.resize(kChunk);
    m_offset = 0;
    const ssize_t n = ::recv(m_connection, m_buffer.data(), size_t(kChunk), MSG_DONTWAIT);
    const int error = errno;
    // A read of zero bytes (the machine closed the connection) or any error other than would-block
    // ends the feed; the buffer is left empty either way.
    m_buffer.resize(n > 0 ? int(n) : 0);
    if (n < 0 && wouldBlock(error))
        return;
    if (n < 0)
        qCInfo(lcSlave).noquote() << "The shared folder's connection failed:" << strerror(error);
    if (n <= 0) {
        finish();
        return;
    }
    writeServer();
}

void StreamFeeder::writeServer()
{
    while (m_offset < m_buffer.size()) {
        const ssize_t n = ::send(m_serverInput, m_buffer.constData() + m_offset, size_t(m_buffer.size() - m_offset),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        // An interrupted send is retried at once instead of falling into the would-block case
        // below.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock(errno))
            break;
        // An error ends the feed, and so does a server end that was closed; MSG_NOSIGNAL turns
        // that into an error instead of SIGPIPE.
        if (n <= 0) {
            finish();
            return;
        }
        m_offset += int(n);
    }
    // The connection is read only as fast as the server takes its bytes.
    const bool drained = m_offset >= m_buffer.size();
    // For example, a 100-byte buffer with 60 bytes sent is not drained: the feeder waits for the
    // server to become writable, and the connection is not read meanwhile.
    m_serverWritable->setEnabled(!drained);
    m_connectionReadable->setEnabled(drained);
}

void StreamFeeder::checkServer()
{
    char byte;
    // Zero bytes means the server closed its end; a would-block result means it is still open.
    const ssize_t n = ::recv(m_serverInput, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && wouldBlock(errno))
        return;
    if (n <= 0)
        finish();
}

void StreamFeeder::finish()
{
    // A negative connection marks a feeder that has already finished, so a later notification does
    // nothing.
    if (m_connection < 0)
        return;
    m_connectionReadable->setEnabled(false);
    m_serverWritable->setEnabled(false);
    m_serverClosed->setEnabled(false);
    ::close(m_connection);
    ::close(m_serverInput);
    m_connection = -1;
    m_serverInput = -1;
    emit finished();
    // deleteLater is used because finish() runs inside a notifier's slot.
    deleteLater();
}
