#include "socketforwarder.h"

#include "zellogging.h"

#include <QAbstractSocket>
#include <QIODevice>
#include <QSslSocket>

namespace {

// Bytes queued for writing on a device, including what a TLS socket already encrypted.
qint64 queuedForWriting(QIODevice *device)
{
    qint64 queued = device->bytesToWrite();
    if (auto *ssl = qobject_cast<QSslSocket *>(device))
        queued += ssl->encryptedBytesToWrite();
    return queued;
}

// Caps a socket's read buffer; returns the previous size, or -1 when the device is no socket.
qint64 capReadBuffer(QIODevice *device, qint64 limit)
{
    auto *socket = qobject_cast<QAbstractSocket *>(device);
    if (!socket)
        return -1;
    const qint64 previous = socket->readBufferSize();
    if (previous == 0 || previous > limit)
        socket->setReadBufferSize(limit);
    return previous;
}

// Writes what the device has queued as far as the socket takes it without waiting.
void flushDevice(QIODevice *device)
{
    if (auto *ssl = qobject_cast<QSslSocket *>(device))
        ssl->flush();
    else if (auto *socket = qobject_cast<QAbstractSocket *>(device))
        socket->flush();
}

// Interactive traffic (keystrokes, pointer moves, small screen updates) must not wait for more
// bytes to fill a segment.
void disableNagle(QIODevice *device)
{
    if (auto *socket = qobject_cast<QAbstractSocket *>(device))
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

bool hasEnded(QIODevice *device)
{
    auto *socket = qobject_cast<QAbstractSocket *>(device);
    return socket ? socket->state() == QAbstractSocket::UnconnectedState : !device->isOpen();
}

} // namespace

SocketForwarder::SocketForwarder(QObject *parent, QIODevice &a, QIODevice &b)
    : QObject(parent)
    , m_a(&a)
    , m_b(&b)
{
    m_connections << connect(&a, &QIODevice::readyRead, this, &SocketForwarder::socketA_readyRead);
    m_connections << connect(&b, &QIODevice::readyRead, this, &SocketForwarder::socketB_readyRead);
    m_connections << connect(&a, &QIODevice::readChannelFinished, this, &SocketForwarder::socketA_finished);
    m_connections << connect(&b, &QIODevice::readChannelFinished, this, &SocketForwarder::socketB_finished);
    // A drained write queue lets the opposite side be read again.
    watchDevice(&b, AtoB);
    watchDevice(&a, BtoA);

    m_savedReadBufferA = capReadBuffer(&a, writeQueueLimit);
    m_savedReadBufferB = capReadBuffer(&b, writeQueueLimit);
    disableNagle(&a);
    disableNagle(&b);

    // Bytes that arrived before the forwarder existed raise no new notification (a machine that
    // speaks first would wait forever), so move them as soon as the creator has connected to us.
    QMetaObject::invokeMethod(
        this,
        [this] {
            pump(AtoB);
            pump(BtoA);
            if (m_a && hasEnded(m_a))
                socketA_finished();
            else if (m_b && hasEnded(m_b))
                socketB_finished();
        },
        Qt::QueuedConnection);
}

SocketForwarder::~SocketForwarder()
{
    for (const QMetaObject::Connection &connection : qAsConst(m_connections))
        disconnect(connection);
    if (auto *socket = qobject_cast<QAbstractSocket *>(m_a.data()); socket && m_savedReadBufferA >= 0)
        socket->setReadBufferSize(m_savedReadBufferA);
    if (auto *socket = qobject_cast<QAbstractSocket *>(m_b.data()); socket && m_savedReadBufferB >= 0)
        socket->setReadBufferSize(m_savedReadBufferB);
}

void SocketForwarder::watchDevice(QIODevice *device, Direction outgoing)
{
    auto resume = [this, outgoing] { pump(outgoing); };
    m_connections << connect(device, &QIODevice::bytesWritten, this, resume);
    if (auto *ssl = qobject_cast<QSslSocket *>(device))
        m_connections << connect(ssl, &QSslSocket::encryptedBytesWritten, this, resume);
}

qint64 SocketForwarder::getBytesAtoB() const
{
    return m_bytesAtoB;
}

qint64 SocketForwarder::getBytesBtoA() const
{
    return m_bytesBtoA;
}

void SocketForwarder::socketA_readyRead()
{
    pumpSoon(AtoB);
}

void SocketForwarder::socketB_readyRead()
{
    pumpSoon(BtoA);
}

void SocketForwarder::socketA_finished()
{
    qCInfo(lcBackend) << "Socket A closing";
    finish(AtoB);
}

void SocketForwarder::socketB_finished()
{
    qCInfo(lcBackend) << "Socket B closing";
    finish(BtoA);
}

void SocketForwarder::pumpSoon(Direction direction)
{
    QIODevice *from = direction == AtoB ? m_a.data() : m_b.data();
    // Plain sockets announce each read of the kernel buffer once: moved at once.
    if (!qobject_cast<QSslSocket *>(from)) {
        pump(direction);
        return;
    }
    // A TLS socket announces every record, and every block of a large one, that it decrypts:
    // several per turn of the event loop. One pass after the turn moves them all with one write
    // instead of one write and two wake-ups each.
    if (m_pumpQueued[direction])
        return;
    // Less than one decryption block is a short record, interactive traffic (a keystroke, a pointer
    // move): it goes at once, so that its answer does not wait for the turn to end.
    if (from->bytesAvailable() < tlsDecryptBlock)
        pump(direction);
    m_pumpQueued[direction] = true;
    QMetaObject::invokeMethod(
        this,
        [this, direction] {
            m_pumpQueued[direction] = false;
            pump(direction);
        },
        Qt::QueuedConnection);
}

void SocketForwarder::pump(Direction direction)
{
    if (m_pumping[direction]) {
        m_again[direction] = true;
        return;
    }
    m_pumping[direction] = true;
    qint64 moved = 0;
    do {
        m_again[direction] = false;
        moved += moveAvailable(direction);
    } while (m_again[direction]);
    m_pumping[direction] = false;
    if (moved > 0)
        account(direction, moved);
}

qint64 SocketForwarder::moveAvailable(Direction direction)
{
    QByteArray &buffer = m_buffer[direction];
    qint64 moved = 0;
    for (;;) {
        QIODevice *from = direction == AtoB ? m_a.data() : m_b.data();
        QIODevice *to = direction == AtoB ? m_b.data() : m_a.data();
        if (!from || !to || !to->isOpen())
            break;
        const qint64 room = writeQueueLimit - queuedForWriting(to);
        if (room <= 0)
            break; // resumed by the receiver's bytesWritten
        const qint64 length = qMin(qMin(room, from->bytesAvailable()), transferBlock);
        if (length <= 0)
            break;
        if (buffer.isEmpty())
            buffer.resize(int(transferBlock));
        const qint64 got = from->read(buffer.data(), length);
        if (got <= 0)
            break;
        const qint64 put = to->write(buffer.constData(), got);
        if (put != got) {
            qCWarning(lcBackend) << "Forwarding lost bytes:" << to->errorString();
            break;
        }
        moved += got;
        // Handing the block to the socket now saves a turn of the event loop for every message
        // and lets the receiver's queue give its block back for the next pass.
        flushDevice(to);
    }
    return moved;
}

void SocketForwarder::finish(Direction direction)
{
    QIODevice *from = direction == AtoB ? m_a.data() : m_b.data();
    QIODevice *to = direction == AtoB ? m_b.data() : m_a.data();
    if (!m_closeSeen) {
        m_closeSeen = true;
        emit firstClosed(direction == AtoB);
    }
    if (!from || !to)
        return;
    // The sender is gone: deliver everything it left behind, whatever the receiver's queue.
    if (from->bytesAvailable() > 0 && to->isOpen()) {
        const QByteArray rest = from->readAll();
        if (!rest.isEmpty()) {
            to->write(rest);
            account(direction, rest.size());
        }
    }
    if (to->isOpen())
        to->close();
}

void SocketForwarder::account(Direction direction, qint64 length)
{
    if (direction == AtoB) {
        m_bytesAtoB += length;
        emit dataTransferred(length, 0);
    } else {
        m_bytesBtoA += length;
        emit dataTransferred(0, length);
    }
    emit totalStatsUpdated(m_bytesAtoB, m_bytesBtoA);
}
