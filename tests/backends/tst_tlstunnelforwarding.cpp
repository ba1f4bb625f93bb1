#include "backends/socketforwarder.h"
#include "socketpair.h"
#include "testbroker.h"

#include <QSignalSpy>
#include <QSslSocket>
#include <QtTest>

#include <algorithm>
#include <memory>

/*
 * The forwarder on a real tunnel: a TLS connection to the test broker that was upgraded with
 * "101", joined to a loopback connection that stands for the display program.
 */
class TestTlsTunnelForwarding : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void machineSpeaksFirst();
    void bulkBothWaysStaysBounded();
    void recordsDecryptedTogetherMoveInOnePass();
    void shortRecordMovesAtOnce();

private:
    // Sends the upgrade request and consumes the answer's header; what follows stays unread.
    bool upgrade();

    std::unique_ptr<TestBroker> m_broker;
    std::unique_ptr<QSslSocket> m_tunnel;
    std::unique_ptr<SocketPair> m_program;
    QSslSocket *m_machine = nullptr;
};

void TestTlsTunnelForwarding::init()
{
    m_broker = std::make_unique<TestBroker>();
    QVERIFY2(m_broker->listen(), qPrintable(m_broker->errorString()));
    m_program = std::make_unique<SocketPair>();
    QVERIFY(m_program->open());
    m_machine = nullptr;
    connect(m_broker.get(), &TestBroker::tunnelOpened, this, [this](QSslSocket *socket) { m_machine = socket; });
}

void TestTlsTunnelForwarding::cleanup()
{
    m_tunnel.reset();
    m_program.reset();
    m_broker.reset();
}

bool TestTlsTunnelForwarding::upgrade()
{
    m_tunnel = std::make_unique<QSslSocket>();
    m_tunnel->setPeerVerifyMode(QSslSocket::QueryPeer);
    connect(m_tunnel.get(), QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), m_tunnel.get(),
            [this](const QList<QSslError> &) { m_tunnel->ignoreSslErrors(); });
    QSignalSpy encrypted(m_tunnel.get(), &QSslSocket::encrypted);
    m_tunnel->connectToHostEncrypted(QStringLiteral("localhost"), m_broker->port());
    if (!encrypted.wait(30000))
        return false;
    m_tunnel->write("GET /zel/connect_to_vm HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
                    "Upgrade: ZEL/1.0\r\n\r\n");
    for (;;) {
        if (!QTest::qWaitFor([this] { return m_tunnel->canReadLine(); }, 30000))
            return false;
        if (m_tunnel->readLine() == "\r\n")
            return true;
    }
}

void TestTlsTunnelForwarding::machineSpeaksFirst()
{
    // The machine's first bytes come in the same write as the upgrade answer, so they already wait
    // in the tunnel when the forwarder is created.
    TestBroker::Answer answer = TestBroker::Answer::upgradeTo({{"X-ZEL-Slave-Key", "k"}});
    answer.afterUpgrade = "hello from the machine";
    m_broker->setAnswer(QStringLiteral("/zel/connect_to_vm"), answer);
    QVERIFY(upgrade());
    QTRY_VERIFY_WITH_TIMEOUT(m_tunnel->bytesAvailable() == 22, 30000);

    SocketForwarder forwarder(nullptr, *m_program->near, *m_tunnel);
    QTRY_COMPARE_WITH_TIMEOUT(m_program->far.bytesAvailable(), qint64(22), 30000);
    QCOMPARE(m_program->far.readAll(), QByteArray("hello from the machine"));
    QCOMPARE(forwarder.getBytesBtoA(), qint64(22));
}

void TestTlsTunnelForwarding::bulkBothWaysStaysBounded()
{
    m_broker->setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::upgradeTo({}));
    QVERIFY(upgrade());
    QTRY_VERIFY_WITH_TIMEOUT(m_machine != nullptr, 30000);

    SocketForwarder forwarder(nullptr, *m_program->near, *m_tunnel);
    qint64 maxQueued = 0, maxBuffered = 0;
    connect(&forwarder, &SocketForwarder::dataTransferred, this, [&] {
        maxQueued = std::max(maxQueued, m_program->near->bytesToWrite());
        maxBuffered = std::max(maxBuffered, m_tunnel->bytesAvailable());
    });

    QByteArray down(int(16 * SocketForwarder::writeQueueLimit), Qt::Uninitialized);
    for (int i = 0; i < down.size(); ++i)
        down[i] = char((i * 7 + i / 4096) & 0xff);
    const QByteArray up(int(SocketForwarder::writeQueueLimit), 'u');
    m_machine->write(down);
    m_program->far.write(up);

    // The display program reads slowly; the machine reads everything.
    QByteArray toProgram, toMachine;
    m_program->far.setReadBufferSize(64 * 1024);
    QTimer reader;
    connect(&reader, &QTimer::timeout, this, [&] {
        toProgram += m_program->far.read(128 * 1024);
        toMachine += m_machine->readAll();
    });
    reader.start(5);
    QTRY_VERIFY_WITH_TIMEOUT(toProgram.size() == down.size() && toMachine.size() == up.size(), 240000);
    QVERIFY(toProgram == down);
    QVERIFY(toMachine == up);
    QVERIFY2(maxQueued <= SocketForwarder::writeQueueLimit, qPrintable(QString::number(maxQueued)));
    // The TLS layer also decrypts what its capped socket buffer already holds, so the decrypted
    // buffer may reach about twice the cap; what matters is that it stays bounded.
    QVERIFY2(maxBuffered <= 3 * SocketForwarder::writeQueueLimit, qPrintable(QString::number(maxBuffered)));
    QCOMPARE(forwarder.getBytesBtoA(), qint64(down.size()));
    QCOMPARE(forwarder.getBytesAtoB(), qint64(up.size()));
}

void TestTlsTunnelForwarding::recordsDecryptedTogetherMoveInOnePass()
{
    m_broker->setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::upgradeTo({}));
    QVERIFY(upgrade());
    QTRY_VERIFY_WITH_TIMEOUT(m_machine != nullptr, 30000);

    SocketForwarder forwarder(nullptr, *m_program->near, *m_tunnel);
    int passes = 0;
    connect(&forwarder, &SocketForwarder::dataTransferred, this, [&](qint64, qint64 toProgram) {
        if (toProgram > 0)
            ++passes;
    });
    QByteArray toProgram;
    connect(&m_program->far, &QIODevice::readyRead, this, [&] { toProgram += m_program->far.readAll(); });

    // Each flush sends its message as a TLS record of its own; all reach the tunnel's socket before
    // the client side gets to read, so they are decrypted in one round.
    QByteArray sent;
    for (int i = 0; i < 200; ++i) {
        const QByteArray message =
            QByteArray::number(i).rightJustified(8, '0') + QByteArray(i % 97, char('a' + i % 26));
        m_machine->write(message);
        QVERIFY(m_machine->flush());
        sent += message;
    }
    QTRY_COMPARE_WITH_TIMEOUT(toProgram.size(), sent.size(), 30000);
    QCOMPARE(toProgram, sent);
    QCOMPARE(forwarder.getBytesBtoA(), qint64(sent.size()));
    // Not one write to the display program per record: the records of a round go out together.
    QVERIFY2(passes <= 10, qPrintable(QString::number(passes)));

    // A long stream of small records written over many turns still arrives whole and in order.
    toProgram.clear();
    sent.clear();
    int round = 0;
    QTimer writer;
    connect(&writer, &QTimer::timeout, this, [&] {
        for (int i = 0; i < 50; ++i) {
            const int n = round * 50 + i;
            const QByteArray message = QByteArray::number(n).rightJustified(8, '0') + QByteArray(n % 301, char(n));
            m_machine->write(message);
            m_machine->flush();
            sent += message;
        }
        if (++round == 100)
            writer.stop();
    });
    writer.start(0);
    QTRY_VERIFY_WITH_TIMEOUT(round == 100 && toProgram.size() == sent.size(), 60000);
    QVERIFY(toProgram == sent);
}

// A keystroke's answer from the machine goes to the display program while the tunnel announces
// it, not one turn of the event loop later: the round trip of interactive traffic pays no wait.
void TestTlsTunnelForwarding::shortRecordMovesAtOnce()
{
    m_broker->setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::upgradeTo({}));
    QVERIFY(upgrade());
    QTRY_VERIFY_WITH_TIMEOUT(m_machine != nullptr, 30000);

    SocketForwarder forwarder(nullptr, *m_program->near, *m_tunnel);
    QTest::qWait(50); // the forwarder's first pass
    // Connected after the forwarder: runs once the forwarder has seen the announcement.
    QList<qint64> movedWhenAnnounced;
    connect(m_tunnel.get(), &QIODevice::readyRead, this, [&] { movedWhenAnnounced << forwarder.getBytesBtoA(); });

    QByteArray received;
    for (const QByteArray &message : {QByteArray("key press"), QByteArray(200, 'e'), QByteArray(4000, 'f')}) {
        const qint64 before = forwarder.getBytesBtoA();
        movedWhenAnnounced.clear();
        m_machine->write(message);
        QTRY_VERIFY_WITH_TIMEOUT(!movedWhenAnnounced.isEmpty(), 30000);
        QCOMPARE(movedWhenAnnounced.first(), before + message.size());
        QTRY_COMPARE_WITH_TIMEOUT(m_program->far.bytesAvailable(), qint64(message.size()), 30000);
        QCOMPARE(m_program->far.readAll(), message);
    }
}

QTEST_GUILESS_MAIN(TestTlsTunnelForwarding)
#include "tst_tlstunnelforwarding.moc"
