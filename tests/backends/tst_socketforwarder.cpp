/*
 * Tests that SocketForwarder copies bytes between two connected sockets in both directions, counts
 * them and reports the counts through its signals. Each test gets two fresh socket pairs from
 * init; the forwarder joins their near ends, and the test writes and reads at the far ends. The
 * cases cover bytes already waiting at construction, draining before closing when one side ends,
 * queues staying within writeQueueLimit under a slow reader, and destruction restoring the
 * tunnel's read buffer size while leaving both sockets open.
 */
#include "backends/socketforwarder.h"
#include "socketpair.h"

#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

namespace {

// Makes position-dependent bytes, so a lost, repeated or reordered chunk fails the comparison;
// with seed 7, bytes 0, 1 and 2 are 7, 38 and 69, and the mask wraps each value into 0..255.
QByteArray pattern(int size, int seed)
{
    // No zero fill is needed, because the loop below writes every byte.
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed) & 0xff);
    return data;
}

} // namespace

/*
 * A is the display program's connection, B the tunnel; the far ends stand for the program and
 * the machine.
 */
class TestSocketForwarder : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void forwardsBothWaysAndCounts();
    void bytesWaitingAtCreationAreForwarded();
    void tunnelEndDrainsThenClosesProgram();
    void programEndClosesTunnel();
    void slowReceiverKeepsQueuesBounded();
    void destructionLeavesDevicesOpen();

private:
    // Owned through raw pointers: init creates both pairs for each test and cleanup deletes them,
    // so no connection state carries over between tests.
    SocketPair *m_program = nullptr;
    SocketPair *m_tunnel = nullptr;
};

void TestSocketForwarder::init()
{
    m_program = new SocketPair;
    m_tunnel = new SocketPair;
    QVERIFY(m_program->open());
    QVERIFY(m_tunnel->open());
}

void TestSocketForwarder::cleanup()
{
    delete m_program;
    delete m_tunnel;
}

void TestSocketForwarder::forwardsBothWaysAndCounts()
{
    SocketForwarder forwarder(nullptr, *m_program->near, *m_tunnel->near);
    QSignalSpy transferred(&forwarder, &SocketForwarder::dataTransferred);
    QSignalSpy totals(&forwarder, &SocketForwarder::totalStatsUpdated);

    m_program->far.write("hello machine");
    // 13 is the length of "hello machine".
    QTRY_COMPARE_WITH_TIMEOUT(m_tunnel->far.bytesAvailable(), qint64(13), 30000);
    QCOMPARE(m_tunnel->far.readAll(), QByteArray("hello machine"));

    m_tunnel->far.write("hi");
    QTRY_COMPARE_WITH_TIMEOUT(m_program->far.bytesAvailable(), qint64(2), 30000);
    QCOMPARE(m_program->far.readAll(), QByteArray("hi"));

    QCOMPARE(forwarder.getBytesAtoB(), qint64(13));
    QCOMPARE(forwarder.getBytesBtoA(), qint64(2));
    qint64 aToB = 0, bToA = 0;
    // The bytes may arrive over several dataTransferred emissions, so every emission is summed;
    // argument 0 counts A to B and argument 1 counts B to A.
    for (const QList<QVariant> &signal : qAsConst(transferred)) {
        aToB += signal.at(0).toLongLong();
        bToA += signal.at(1).toLongLong();
    }
    QCOMPARE(aToB, qint64(13));
    QCOMPARE(bToA, qint64(2));
    // One totalStatsUpdated per dataTransferred, and the last one carries the running totals.
    QCOMPARE(totals.size(), transferred.size());
    QCOMPARE(totals.last().at(0).toLongLong(), qint64(13));
    QCOMPARE(totals.last().at(1).toLongLong(), qint64(2));
}

void TestSocketForwarder::bytesWaitingAtCreationAreForwarded()
{
    // The machine speaks first, before the program's connection is joined to the tunnel.
    m_tunnel->far.write("greeting");
    // The greeting already sits unread on the tunnel's near end before the forwarder exists, so it
    // can only arrive if construction forwards bytes that are already waiting.
    QTRY_COMPARE_WITH_TIMEOUT(m_tunnel->near->bytesAvailable(), qint64(8), 30000);

    SocketForwarder forwarder(nullptr, *m_program->near, *m_tunnel->near);
    QSignalSpy transferred(&forwarder, &SocketForwarder::dataTransferred);
    QTRY_COMPARE_WITH_TIMEOUT(m_program->far.bytesAvailable(), qint64(8), 30000);
    QCOMPARE(m_program->far.readAll(), QByteArray("greeting"));
    // A single emission carries all 8 bytes in the B-to-A column.
    QCOMPARE(transferred.size(), 1);
    QCOMPARE(transferred.at(0).at(1).toLongLong(), qint64(8));
}

void TestSocketForwarder::tunnelEndDrainsThenClosesProgram()
{
    SocketForwarder forwarder(nullptr, *m_program->near, *m_tunnel->near);
    // More than the forwarder keeps in flight, so part of it is still unread when the tunnel ends.
    const QByteArray data = pattern(int(4 * SocketForwarder::writeQueueLimit), 7);
    m_tunnel->far.write(data);
    m_tunnel->far.disconnectFromHost();

    QByteArray received;
    QSignalSpy closed(&m_program->far, &QTcpSocket::disconnected);
    // Each retry first drains the program's far end so the forwarder can keep writing, then checks
    // for the disconnect; the readAll after the loop collects bytes that came in with the close.
    QTRY_VERIFY_WITH_TIMEOUT((received += m_program->far.readAll(), closed.size() > 0), 60000);
    received += m_program->far.readAll();
    QCOMPARE(received.size(), data.size());
    QVERIFY(received == data);
    QCOMPARE(forwarder.getBytesBtoA(), qint64(data.size()));
}

void TestSocketForwarder::programEndClosesTunnel()
{
    SocketForwarder forwarder(nullptr, *m_program->near, *m_tunnel->near);
    m_program->far.write("bye");
    m_program->far.disconnectFromHost();
    QSignalSpy closed(&m_tunnel->far, &QTcpSocket::disconnected);
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += m_tunnel->far.readAll(), closed.size() > 0), 30000);
    received += m_tunnel->far.readAll();
    QCOMPARE(received, QByteArray("bye"));
}

void TestSocketForwarder::slowReceiverKeepsQueuesBounded()
{
    SocketForwarder forwarder(nullptr, *m_program->near, *m_tunnel->near);
    qint64 maxQueued = 0;
    qint64 maxBuffered = 0;
    connect(&forwarder, &SocketForwarder::dataTransferred, this, [&] {
        maxQueued = std::max(maxQueued, m_program->near->bytesToWrite());
        maxBuffered = std::max(maxBuffered, m_tunnel->near->bytesAvailable());
    });

    const QByteArray data = pattern(int(32 * SocketForwarder::writeQueueLimit), 3);
    m_tunnel->far.write(data);

    // The program reads a little at a time, far slower than the machine sends.
    QByteArray received;
    // The small read buffer stops the far socket from pulling the whole transfer into memory at
    // once, so the backpressure reaches the forwarder's queues.
    m_program->far.setReadBufferSize(64 * 1024);
    QTimer reader;
    connect(&reader, &QTimer::timeout, this, [&] { received += m_program->far.read(256 * 1024); });
    reader.start(5);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), data.size(), 240000);
    QVERIFY(received == data);

    // Both maxima were sampled at every dataTransferred emission during the transfer.
    QVERIFY2(maxQueued <= SocketForwarder::writeQueueLimit, qPrintable(QString::number(maxQueued)));
    QVERIFY2(maxBuffered <= SocketForwarder::writeQueueLimit, qPrintable(QString::number(maxBuffered)));
    QCOMPARE(forwarder.getBytesBtoA(), qint64(data.size()));
}

void TestSocketForwarder::destructionLeavesDevicesOpen()
{
    const qint64 before = m_tunnel->near->readBufferSize();
    {
        SocketForwarder forwarder(nullptr, *m_program->near, *m_tunnel->near);
        // While it lives, the forwarder limits the tunnel's read buffer to writeQueueLimit.
        QCOMPARE(m_tunnel->near->readBufferSize(), SocketForwarder::writeQueueLimit);
    }
    QCOMPARE(m_tunnel->near->readBufferSize(), before);
    QVERIFY(m_program->near->isOpen());
    QVERIFY(m_tunnel->near->isOpen());
    // Nothing is forwarded any more.
    m_tunnel->far.write("late");
    // With the forwarder gone, the late bytes stay unread on the tunnel's near end, and none of
    // them reach the program.
    QTRY_COMPARE_WITH_TIMEOUT(m_tunnel->near->bytesAvailable(), qint64(4), 30000);
    QCOMPARE(m_program->far.bytesAvailable(), qint64(0));
}

QTEST_GUILESS_MAIN(TestSocketForwarder)
#include "tst_socketforwarder.moc"
