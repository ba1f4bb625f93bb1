// The session's sound port: what it passes to the sound server's socket, and when.
#include "audio/audiorelay.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

// Exercises AudioRelay with a real QLocalServer as the sound server and TCP sockets as the
// machine's side.
class tst_AudioRelay : public QObject
{
    Q_OBJECT
private slots:
    void waitingConnectionIsServedOnceTheServerIsReady_data();
    void waitingConnectionIsServedOnceTheServerIsReady();
    void tooManyWaitingConnections();
    void serverGoneClosesTheConnections();
    void portHeldOnBothLoopbackAddresses();
};

// The two rows differ only in whether setTarget() comes before or after the machine connects.
void tst_AudioRelay::waitingConnectionIsServedOnceTheServerIsReady_data()
{
    QTest::addColumn<bool>("readyFirst");
    QTest::newRow("server ready before the connection") << true;
    QTest::newRow("connection before the server is ready") << false;
}

// In the "false" row the machine's bytes are written before any target exists, yet the test still
// expects the server to receive the whole string, so the relay must hold them until setTarget().
// The reads accumulate until they match, because data may arrive in pieces.
void tst_AudioRelay::waitingConnectionIsServedOnceTheServerIsReady()
{
    QFETCH(bool, readyFirst);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QLocalServer server;
    QVERIFY(server.listen(dir.filePath(QStringLiteral("sound"))));
    AudioRelay relay;
    QVERIFY(relay.listen());
    QVERIFY(relay.port() != 0);
    if (readyFirst)
        relay.setTarget(server.fullServerName());

    QTcpSocket machine;
    machine.connectToHost(QHostAddress::LocalHost, relay.port());
    QVERIFY(machine.waitForConnected(10000));
    machine.write("sound from the machine");
    QTRY_COMPARE(relay.connectionCount(), 1);
    // The connection is counted as waiting here, but it has not been passed on.
    if (!readyFirst) {
        // Nothing reaches the server before it is ready.
        QVERIFY(!server.hasPendingConnections());
        relay.setTarget(server.fullServerName());
    }
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 10000);
    QLocalSocket *served = server.nextPendingConnection();
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += served->readAll()) == "sound from the machine", 10000);
    served->write("an answer");
    QByteArray answer;
    QTRY_VERIFY_WITH_TIMEOUT((answer += machine.readAll()) == "an answer", 10000);

    // The machine's side ends: so does the server's.
    QSignalSpy serverSideGone(served, &QLocalSocket::disconnected);
    machine.disconnectFromHost();
    // The isEmpty() check covers a disconnect that was already recorded before wait() began.
    QVERIFY(serverSideGone.wait(10000) || !serverSideGone.isEmpty());
    QTRY_COMPARE(relay.connectionCount(), 0);
}

// With maxWaiting = N, N+1 machines connect. The count is checked after each of the first N
// (1..N); the last one is not counted and is expected to be closed.
void tst_AudioRelay::tooManyWaitingConnections()
{
    AudioRelay relay;
    QVERIFY(relay.listen());
    std::vector<std::unique_ptr<QTcpSocket>> machines;
    for (int i = 0; i <= AudioRelay::maxWaiting; ++i) {
        machines.push_back(std::make_unique<QTcpSocket>());
        machines.back()->connectToHost(QHostAddress::LocalHost, relay.port());
        QVERIFY(machines.back()->waitForConnected(10000));
        if (i < AudioRelay::maxWaiting)
            QTRY_COMPARE(relay.connectionCount(), i + 1);
    }
    // The one too many is closed; the others keep waiting.
    QTRY_COMPARE_WITH_TIMEOUT(machines.back()->state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(relay.connectionCount(), AudioRelay::maxWaiting);
    QCOMPARE(machines.front()->state(), QAbstractSocket::ConnectedState);
}

// closeConnections() must close the machine's side of each connection and also clear the target.
void tst_AudioRelay::serverGoneClosesTheConnections()
{
    QTemporaryDir dir;
    QLocalServer server;
    QVERIFY(server.listen(dir.filePath(QStringLiteral("sound"))));
    AudioRelay relay;
    QVERIFY(relay.listen());
    relay.setTarget(server.fullServerName());
    QTcpSocket machine;
    machine.connectToHost(QHostAddress::LocalHost, relay.port());
    QVERIFY(machine.waitForConnected(10000));
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 10000);
    relay.closeConnections();
    QTRY_COMPARE_WITH_TIMEOUT(machine.state(), QAbstractSocket::UnconnectedState, 10000);
    QVERIFY(relay.target().isEmpty());
}

// The probe lives in its own scope, so its port on ::1 is released before the relay listens.
void tst_AudioRelay::portHeldOnBothLoopbackAddresses()
{
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
            QSKIP("no IPv6 loopback here");
    }
    AudioRelay relay;
    // listen() gets no address, so the check below shows that the relay also takes the port on
    // ::1.
    QVERIFY(relay.listen());
    // A client that tries ::1 first reaches the session's port, not someone else's.
    QTcpServer squatter;
    // The squatter's listen() must fail, because the relay already holds the same port number on
    // ::1.
    QVERIFY(!squatter.listen(QHostAddress::LocalHostIPv6, relay.port()));
    QTcpSocket machine;
    machine.connectToHost(QHostAddress::LocalHostIPv6, relay.port());
    QVERIFY(machine.waitForConnected(10000));
    QTRY_COMPARE(relay.connectionCount(), 1);
}

QTEST_GUILESS_MAIN(tst_AudioRelay)
#include "tst_audiorelay.moc"
