#include "logcapture.h"
#include "slavepeer.h"
#include "temphome.h"

#include "slave/slavesharefolderwithvm.h"
#include "slave/zelslaveclient.h"
#include "slave/zelslavecommand.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

class TestZELSlaveClient : public QObject
{
    Q_OBJECT
private slots:
    void requestOnTheWire_data();
    void requestOnTheWire();
    void commandRunsOnce_data();
    void commandRunsOnce();
    void secondCommandIsRefused();
    void failedCommandEndsTheClient_data();
    void failedCommandEndsTheClient();

private:
    TempHome m_home;
};

void TestZELSlaveClient::requestOnTheWire_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray tail = "User-Agent: ZELClient Qt/0.01 (Linux)\nConnection: Upgrade\nUpgrade: zel:sftp/1.0\n\n";
    QTest::newRow("absolute folder") << "3f9a0c"
                                     << "/tmp/x"
                                     << "PUT /shares//tmp/x HTTP/1.1\nHost: {host}\nAuthorization: Basic 3f9a0c\n"
            + tail;
    QTest::newRow("key sent as given, not encoded again")
        << "dXNlcjpwYXNz+/="
        << "/srv/data"
        << "PUT /shares//srv/data HTTP/1.1\nHost: {host}\nAuthorization: Basic dXNlcjpwYXNz+/=\n" + tail;
    QTest::newRow("empty key") << ""
                               << "/tmp/x"
                               << "PUT /shares//tmp/x HTTP/1.1\nHost: {host}\nAuthorization: Basic \n" + tail;
    QTest::newRow("blank in folder")
        << "k"
        << "/home/u/My Documents"
        << "PUT /shares//home/u/My%20Documents HTTP/1.1\nHost: {host}\nAuthorization: Basic k\n" + tail;
    QTest::newRow("non-ASCII folder")
        << "k" << QString::fromUtf8("/home/u/Fotos ñ")
        << "PUT /shares//home/u/Fotos%20\xc3\xb1 HTTP/1.1\nHost: {host}\nAuthorization: Basic k\n" + tail;
    QTest::newRow("line end in folder stays in the request line")
        << "k"
        << "/tmp/a\nX-Evil: 1"
        << "PUT /shares//tmp/a%0AX-Evil:%201 HTTP/1.1\nHost: {host}\nAuthorization: Basic k\n" + tail;
}

void TestZELSlaveClient::requestOnTheWire()
{
    QFETCH(QString, key);
    QFETCH(QString, folder);
    QFETCH(QByteArray, expected);

    SlavePeer peer;
    QVERIFY(peer.listen());
    ZELSlaveClient client(peer.port(), key);
    QCOMPARE(client.port(), peer.port());
    QCOMPARE(client.slaveKey(), key);
    client.shareFolderWithVM(folder);
    QTRY_COMPARE(peer.requests().size(), 1);
    // The slave channel is reached as "localhost" in the clear: its port is always named.
    expected.replace("{host}", "localhost:" + QByteArray::number(peer.port()));
    QCOMPARE(peer.requests().first(), expected);
}

void TestZELSlaveClient::commandRunsOnce_data()
{
    QTest::addColumn<bool>("afterConnection");
    QTest::newRow("command before the connection") << false;
    QTest::newRow("command after the connection") << true;
}

void TestZELSlaveClient::commandRunsOnce()
{
    QFETCH(bool, afterConnection);

    SlavePeer peer;
    QVERIFY(peer.listen());
    peer.answerWith("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    ZELSlaveClient client(peer.port(), QStringLiteral("key"));
    QSignalSpy failed(&client, &ZELSlaveClient::commandFailed);
    auto *socket = client.findChild<QTcpSocket *>();
    QVERIFY(socket);
    if (afterConnection) {
        QTRY_COMPARE(socket->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(peer.requests().size(), 0);
    }
    client.shareFolderWithVM(QStringLiteral("/tmp/once"));
    if (!afterConnection)
        QCOMPARE(socket->state() == QAbstractSocket::ConnectedState, false);
    QVERIFY(failed.wait());
    QCOMPARE(peer.connectionCount(), 1);
    QCOMPARE(peer.requests().size(), 1);
    QVERIFY(peer.requests().first().startsWith("PUT /shares//tmp/once HTTP/1.1\n"));
    QCOMPARE(peer.streamBytes(), QByteArray());
}

void TestZELSlaveClient::secondCommandIsRefused()
{
    SlavePeer peer;
    QVERIFY(peer.listen());
    ZELSlaveClient client(peer.port(), QStringLiteral("key"));
    client.shareFolderWithVM(QStringLiteral("/tmp/first"));
    ZELSlaveCommand *first = client.command();
    QVERIFY_EXCEPTION_THROWN(client.shareFolderWithVM(QStringLiteral("/tmp/second")), ZELSlaveClient::BusyException);
    QCOMPARE(client.command(), first);
    QCOMPARE(qobject_cast<SlaveShareFolderWithVM *>(first)->folder(), QStringLiteral("/tmp/first"));
    QTRY_COMPARE(peer.requests().size(), 1);
    QVERIFY(peer.requests().first().startsWith("PUT /shares//tmp/first "));
    QCOMPARE(peer.connectionCount(), 1);
}

void TestZELSlaveClient::failedCommandEndsTheClient_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("403") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n") << false << false
                         << "Non-successful result:  403";
    QTest::newRow("200 instead of an upgrade") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << false
                                               << false << "Non-successful result:  200";
    QTest::newRow("hang-up without an answer")
        << QByteArray() << true << false << "Slave connection closed before the share of /tmp/f was answered";
    QTest::newRow("port refuses connections") << QByteArray() << false << true << "could not be opened";
}

void TestZELSlaveClient::failedCommandEndsTheClient()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, hangUp);
    QFETCH(bool, refuse);
    QFETCH(QString, logLine);

    LogCapture log;
    SlavePeer peer;
    QVERIFY(peer.listen());
    const quint16 port = peer.port();
    if (refuse)
        peer.close();
    peer.answerWith(answer, hangUp);
    ZELSlaveClient client(port, QStringLiteral("key"));
    QSignalSpy succeeded(&client, &ZELSlaveClient::commandSuccessful);
    QSignalSpy failed(&client, &ZELSlaveClient::commandFailed);
    QSignalSpy finished(&client, &ZELSlaveClient::finished);
    QStringList order;
    connect(&client, &ZELSlaveClient::commandFailed, this, [&order] { order << QStringLiteral("failed"); });
    connect(&client, &ZELSlaveClient::finished, this, [&order] { order << QStringLiteral("finished"); });
    client.shareFolderWithVM(QStringLiteral("/tmp/f"));
    QVERIFY(finished.wait());
    QCOMPARE(order, QStringList({QStringLiteral("failed"), QStringLiteral("finished")}));
    QCOMPARE(failed.first().first().value<ZELSlaveCommand *>(), client.command());
    QCOMPARE(succeeded.count(), 0);
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestZELSlaveClient)
#include "tst_zelslaveclient.moc"
