#pragma once

#include "zelclient_export.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QVector>

class QIODevice;

/*
 * Pumps bytes both ways between two open devices (the display program's connection as A, the
 * tunnel as B) and counts them. The pump is bounded: it reads from one side only while the other
 * side's write queue is below writeQueueLimit and resumes when that queue drains, and socket
 * read buffers are capped at the same size, so a slow receiver makes TCP push back on the sender
 * instead of filling memory. Each direction moves its bytes through one buffer of its own, kept
 * for the forwarder's life, and hands them to the receiving socket at once, so a busy link costs
 * no allocation per pass and an interactive one no extra turn of the event loop; socket devices
 * also get Nagle's delay switched off. A TLS socket announces each record it decrypts: those
 * announcements are collected into one pass after the decrypting round, so the records of a round
 * leave in one write. Bytes already waiting when the forwarder is created are
 * moved right away. When one side ends, what it still holds is delivered and the other side is
 * closed. The devices are not owned and stay open when the forwarder goes away.
 */
class ZELCLIENT_EXPORT SocketForwarder : public QObject
{
    Q_OBJECT
public:
    SocketForwarder(QObject *parent, QIODevice &a, QIODevice &b);
    ~SocketForwarder() override;

    qint64 getBytesAtoB() const;
    qint64 getBytesBtoA() const;

    // Write queue size above which the forwarder stops reading from the opposite side; also the
    // read buffer size given to socket devices and the size of each direction's transfer buffer.
    // Loopback and TCP socket buffers of the kernel hold far more, so this keeps the link busy
    // while every buffer of our own stays small enough to be reused instead of mapped afresh.
    static constexpr qint64 writeQueueLimit = 64 * 1024;

signals:
    void totalStatsUpdated(qint64 total_bytes_a_to_b, qint64 total_bytes_b_to_a);
    void dataTransferred(qint64 transferred_a_to_b, qint64 transferred_b_to_a);
    // Once, when the first of the two devices has closed: true when it was A.
    void firstClosed(bool a);

public slots:
    void socketA_readyRead();
    void socketB_readyRead();
    void socketA_finished();
    void socketB_finished();

private:
    enum Direction { AtoB, BtoA };

    void pump(Direction direction);
    // Pumps now for a plain source. A TLS source announces its bytes in many small pieces: a short
    // record moves at once, and whatever the turn of the event loop brings moves in one pass after it.
    void pumpSoon(Direction direction);
    qint64 moveAvailable(Direction direction);
    void finish(Direction direction);
    void account(Direction direction, qint64 length);
    void watchDevice(QIODevice *device, Direction outgoing);

    // Bytes moved per read and write: as much as the receiver's queue may hold, so that a bulk
    // stream costs one write, and one wake-up of the reader, per block.
    static constexpr qint64 transferBlock = writeQueueLimit;
    // What a TLS socket decrypts per step: it announces each such block.
    static constexpr qint64 tlsDecryptBlock = 4096;

    QPointer<QIODevice> m_a;
    QPointer<QIODevice> m_b;
    qint64 m_bytesAtoB = 0;
    bool m_closeSeen = false;
    qint64 m_bytesBtoA = 0;
    qint64 m_savedReadBufferA = -1;
    qint64 m_savedReadBufferB = -1;
    QVector<QMetaObject::Connection> m_connections;
    // One transfer buffer per direction, allocated once.
    QByteArray m_buffer[2];
    // A flush inside a pass reports written bytes at once; those re-entries only ask for one more
    // pass of the direction that is already running.
    bool m_pumping[2] = {false, false};
    bool m_again[2] = {false, false};
    bool m_pumpQueued[2] = {false, false};
};
