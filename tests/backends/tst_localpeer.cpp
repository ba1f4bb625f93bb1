/*
 * Checks LocalPeer, which names the uid owning the far end of a TCP connection. findOwner is fed
 * tables in the layout of the Linux /proc/net/tcp and tcp6 files, while ownerUid and isOwnUser are
 * checked against live loopback sockets. One live connection is made from this process and one
 * from a process run as another user.
 */
#include "localpeer.h"
#include "otheruser.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <unistd.h>

// Who is at the other end of a loopback connection, read from the kernel's socket tables.
class TestLocalPeer : public QObject
{
    Q_OBJECT
private slots:
    void tableRows_data();
    void tableRows();
    void ownConnectionIsOwnUser();
    void otherUsersConnectionIsNamed();
};

void TestLocalPeer::tableRows_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("local");
    QTest::addColumn<int>("localPort");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<int>("remotePort");
    QTest::addColumn<qint64>("uid");

    // Addresses and ports are hex, so port 1F90 is 8080 and C350 is 50000. Row 0 has a zero remote
    // end, so rows 1 and 2 describe the connection.
    const QByteArray v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
        "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 2 1 0\n"
        "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0\n";
    // 127.0.0.1:50000 -> 127.0.0.1:8080 is owned by 65534; the accepted end by 0.
    QTest::newRow("peer of an accepted connection")
        << v4 << "127.0.0.1" << 50000 << "127.0.0.1" << 8080 << qint64(65534);
    // Swapping the two ends selects row 2 instead, so the answer depends on which end is passed as
    // local.
    QTest::newRow("our own end") << v4 << "127.0.0.1" << 8080 << "127.0.0.1" << 50000 << qint64(0);
    // A port or address that matches no row yields LocalPeer::unknownUid rather than the uid of a
    // nearby row.
    QTest::newRow("no such connection") << v4 << "127.0.0.1" << 50001 << "127.0.0.1" << 8080
                                        << qint64(LocalPeer::unknownUid);
    QTest::newRow("other address") << v4 << "127.0.0.2" << 50000 << "127.0.0.1" << 8080
                                   << qint64(LocalPeer::unknownUid);

    const QByteArray v6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
        "00:00000000 00000000  1000        0 4 1 0\n"
        "   1: 00000000000000000000000001000000:C351 00000000000000000000000001000000:1F90 01 00000000:00000000 "
        "00:00000000 00000000  1001        0 5 1 0\n";
    QTest::newRow("IPv4-mapped end of a dual-stack socket")
        << v6 << "127.0.0.1" << 50000 << "127.0.0.1" << 8080 << qint64(1000);
    QTest::newRow("IPv6 loopback") << v6 << "::1" << 50001 << "::1" << 8080 << qint64(1001);
    // Malformed rows and an empty trailing line must give unknownUid.
    QTest::newRow("garbage") << QByteArray("title\n 0: zz:zz yy:yy 01 a b c 5\n\n") << "127.0.0.1" << 1 << "127.0.0.1"
                             << 2 << qint64(LocalPeer::unknownUid);
}

void TestLocalPeer::tableRows()
{
    QFETCH(QByteArray, table);
    QFETCH(QString, local);
    QFETCH(int, localPort);
    QFETCH(QString, remote);
    QFETCH(int, remotePort);
    QFETCH(qint64, uid);
    QCOMPARE(
        LocalPeer::findOwner(table, QHostAddress(local), quint16(localPort), QHostAddress(remote), quint16(remotePort)),
        uid);
}

void TestLocalPeer::ownConnectionIsOwnUser()
{
    // Both ends live in this process, so the peer's owner must be the effective uid.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *accepted = server.nextPendingConnection();
    QVERIFY(accepted);
    QCOMPARE(LocalPeer::ownerUid(*accepted), qint64(::geteuid()));
    QVERIFY(LocalPeer::isOwnUser(*accepted));
}

void TestLocalPeer::otherUsersConnectionIsNamed()
{
    QString why;
    // The test is skipped, with the reason OtherUser gives, when no second account can be used.
    if (!OtherUser::available(&why))
        QSKIP(qPrintable(why));
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QProcess other;
    // Bash opens the connection on descriptor 3 through its /dev/tcp redirection, then blocks for
    // up to 20 seconds reading a line from it, which keeps the connection open while it is
    // inspected.
    other.start(OtherUser::program(),
                OtherUser::arguments(
                    {QStringLiteral("bash"), QStringLiteral("-c"),
                     QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1; read -t 20 <&3").arg(server.serverPort())}));
    QVERIFY(other.waitForStarted());
    QVERIFY(server.waitForNewConnection(10000));
    QTcpSocket *accepted = server.nextPendingConnection();
    QVERIFY(accepted);
    QCOMPARE(LocalPeer::ownerUid(*accepted), qint64(OtherUser::uid));
    QVERIFY(!LocalPeer::isOwnUser(*accepted));
    // The newline ends the other side's read, so it exits before waitForFinished gives up.
    accepted->write("\n");
    accepted->flush();
    QVERIFY(other.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestLocalPeer)
#include "tst_localpeer.moc"
