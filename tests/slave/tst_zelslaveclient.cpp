#include "logcapture.h"
#include "otheruser.h"
#include "slavepeer.h"
#include "temphome.h"
#include "testoutput.h"

#include "slave/slavesharefolderwithvm.h"
#include "slave/zelslaveclient.h"
#include "slave/zelslavecommand.h"

#include <QHostInfo>
#include <QProcess>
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
    void keyGoesOnlyToTheDisplayProgramsListener();

private:
    void runWithIPv6LocalhostFirst();

    TempHome m_home;
};

void TestZELSlaveClient::requestOnTheWire_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("expected");

    // Shared end of every expected request: an SFTP upgrade, closed by an empty line.
    const QByteArray tail = "User-Agent: ZELClient Qt/0.01 (Linux)\nConnection: Upgrade\nUpgrade: zel:sftp/1.0\n\n";
    // The folder follows "/shares/" as given, so an absolute path yields a double slash.
    QTest::newRow("absolute folder") << "3f9a0c"
                                     << "/tmp/x"
                                     << "PUT /shares//tmp/x HTTP/1.1\nHost: {host}\nAuthorization: Basic 3f9a0c\n"
            + tail;
    QTest::newRow("key sent as given, not encoded again")
        << "dXNlcjpwYXNz+/="
        << "/srv/data"
        << "PUT /shares//srv/data HTTP/1.1\nHost: {host}\nAuthorization: Basic dXNlcjpwYXNz+/=\n" + tail;
    // An empty key still yields the Authorization header, with nothing after "Basic ".
    QTest::newRow("empty key") << ""
                               << "/tmp/x"
                               << "PUT /shares//tmp/x HTTP/1.1\nHost: {host}\nAuthorization: Basic \n" + tail;
    // A blank is sent as %20.
    QTest::newRow("blank in folder")
        << "k"
        << "/home/u/My Documents"
        << "PUT /shares//home/u/My%20Documents HTTP/1.1\nHost: {host}\nAuthorization: Basic k\n" + tail;
    // Non-ASCII text stays as raw UTF-8 bytes: "ñ" goes out as the two bytes C3 B1, not
    // percent-escaped.
    QTest::newRow("non-ASCII folder")
        << "k" << QString::fromUtf8("/home/u/Fotos ñ")
        << "PUT /shares//home/u/Fotos%20\xc3\xb1 HTTP/1.1\nHost: {host}\nAuthorization: Basic k\n" + tail;
    // The line end becomes %0A, so the folder cannot start a header line of its own.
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
    // The accessors return the constructor's arguments unchanged.
    QCOMPARE(client.port(), peer.port());
    QCOMPARE(client.slaveKey(), key);
    client.shareFolderWithVM(folder);
    QTRY_COMPARE(peer.requests().size(), 1);
    // The slave channel is reached at its literal address in the clear: its port is always named.
    expected.replace("{host}", "127.0.0.1:" + QByteArray::number(peer.port()));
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
    // A refusal, so the command fails and failed.wait() returns.
    peer.answerWith("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    ZELSlaveClient client(peer.port(), QStringLiteral("key"));
    QSignalSpy failed(&client, &ZELSlaveClient::commandFailed);
    // The client's own socket, reached as its child, shows whether it is connected yet.
    auto *socket = client.findChild<QTcpSocket *>();
    QVERIFY(socket);
    if (afterConnection) {
        QTRY_COMPARE(socket->state(), QAbstractSocket::ConnectedState);
        // Connected, yet nothing is sent before a command exists.
        QCOMPARE(peer.requests().size(), 0);
    }
    client.shareFolderWithVM(QStringLiteral("/tmp/once"));
    if (!afterConnection)
        QCOMPARE(socket->state() == QAbstractSocket::ConnectedState, false);
    QVERIFY(failed.wait());
    // One connection and one request in both orders, and after the refusal no bytes past the
    // request.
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
    // The second call throws and leaves the first command in place.
    QVERIFY_EXCEPTION_THROWN(client.shareFolderWithVM(QStringLiteral("/tmp/second")), ZELSlaveClient::BusyException);
    QCOMPARE(client.command(), first);
    QCOMPARE(qobject_cast<SlaveShareFolderWithVM *>(first)->folder(), QStringLiteral("/tmp/first"));
    QTRY_COMPARE(peer.requests().size(), 1);
    QVERIFY(peer.requests().first().startsWith("PUT /shares//tmp/first "));
    // The refused command opened no connection of its own.
    QCOMPARE(peer.connectionCount(), 1);
}

void TestZELSlaveClient::failedCommandEndsTheClient_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<QString>("logLine");

    // The text keeps the log's two blanks before the status.
    QTest::newRow("403") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n") << false << false
                         << "Non-successful result:  403";
    // A 200 is a failure too, since only an upgrade counts as success.
    QTest::newRow("200 instead of an upgrade") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << false
                                               << false << "Non-successful result:  200";
    // The peer closes without answering.
    QTest::newRow("hang-up without an answer")
        << QByteArray() << true << false << "Slave connection closed before the share of /tmp/f was answered";
    // The peer is closed before the client connects, so the connection is refused.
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
    // Taken while the peer still listens, so the refusing row aims at the port that was just in
    // use.
    const quint16 port = peer.port();
    if (refuse)
        peer.close();
    peer.answerWith(answer, hangUp);
    ZELSlaveClient client(port, QStringLiteral("key"));
    QSignalSpy succeeded(&client, &ZELSlaveClient::commandSuccessful);
    QSignalSpy failed(&client, &ZELSlaveClient::commandFailed);
    QSignalSpy finished(&client, &ZELSlaveClient::finished);
    QStringList order;
    // The spies count each signal but cannot show their order, so these lambdas record it.
    connect(&client, &ZELSlaveClient::commandFailed, this, [&order] { order << QStringLiteral("failed"); });
    connect(&client, &ZELSlaveClient::finished, this, [&order] { order << QStringLiteral("finished"); });
    client.shareFolderWithVM(QStringLiteral("/tmp/f"));
    QVERIFY(finished.wait());
    QCOMPARE(order, QStringList({QStringLiteral("failed"), QStringLiteral("finished")}));
    // The failure signal carries the client's own command.
    QCOMPARE(failed.first().first().value<ZELSlaveCommand *>(), client.command());
    QCOMPARE(succeeded.count(), 0);
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
}

void TestZELSlaveClient::runWithIPv6LocalhostFirst()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A host table that lists ::1 first for "localhost".
    const QString hosts = dir.filePath(QStringLiteral("hosts"));
    QFile file(hosts);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("::1 localhost ip6-localhost ip6-loopback\n127.0.0.1 localhost\n");
    file.close();
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Marks the child run, so that the test in it fails instead of starting another sandbox.
    environment.insert(QStringLiteral("ZEL_TEST_HOSTS_IPV6_FIRST"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    // bwrap shows the whole file tree with devices as it is and lays the new table over /etc/hosts
    // read-only, then runs this test binary for the current function only.
    child.start(QStringLiteral("bwrap"),
                {QStringLiteral("--dev-bind"), QStringLiteral("/"), QStringLiteral("/"), QStringLiteral("--ro-bind"),
                 hosts, QStringLiteral("/etc/hosts"), QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                 function});
    QVERIFY(child.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    // Output starting with "bwrap:" is taken as the sandbox not starting here, so the test skips
    // rather than fails.
    if (output.startsWith(QLatin1String("bwrap:")))
        QSKIP(qPrintable(QStringLiteral("no mount namespace for the test here: ") + output.trimmed()));
    // A skip inside the child also exits with status 0, so the PASS line is what shows the test
    // actually ran.
    QVERIFY2(output.contains(QStringLiteral("PASS   : TestZELSlaveClient::%1()").arg(function)), qPrintable(output));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
}

// nxproxy's slave listener is on 127.0.0.1. Another local user can read the port from nxproxy's
// command line and listen on [::1] at the same port, where "localhost" leads first: the share
// request with the slave key must reach only the display program's listener.
void TestZELSlaveClient::keyGoesOnlyToTheDisplayProgramsListener()
{
    QString why;
    if (!OtherUser::available(&why))
        QSKIP(qPrintable(why));
    // A listener on ::1 at any port shows that this host has IPv6 loopback.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
        QSKIP("no IPv6 loopback here");
    probe.close();
    // value(0) is the first address "localhost" resolves to, or a null address if none, which also
    // leads to the sandbox run.
    if (QHostInfo::fromName(QStringLiteral("localhost")).addresses().value(0) != QHostAddress::LocalHostIPv6) {
        // Where the system's host table does not name ::1 first for "localhost", as most do, the
        // row runs again in a mount namespace whose host table does.
        QVERIFY(!qEnvironmentVariableIsSet("ZEL_TEST_HOSTS_IPV6_FIRST"));
        runWithIPv6LocalhostFirst();
        return;
    }

    SlavePeer peer;
    QVERIFY(peer.listen());
    const QByteArray key = "slave-key-4f2a91c7";
    TestOutput::registerSecret(QStringLiteral("slave key"), key);
    QProcess other;
    // socat, run as the other user, listens only on [::1] (ipv6only keeps it off IPv4) at the
    // peer's port, accepts repeated connections through fork, and copies what it receives one way
    // to its output.
    other.start(OtherUser::program(),
                OtherUser::arguments({QStringLiteral("socat"), QStringLiteral("-u"),
                                      QStringLiteral("TCP6-LISTEN:%1,bind=[::1],ipv6only=1,fork").arg(peer.port()),
                                      QStringLiteral("STDOUT")}));
    QVERIFY(other.waitForStarted());
    // Listening once a connection to it goes through.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QTcpSocket check;
            check.connectToHost(QHostAddress::LocalHostIPv6, peer.port());
            return check.waitForConnected(1000);
        }(),
        30000);

    ZELSlaveClient client(peer.port(), QString::fromLatin1(key));
    client.shareFolderWithVM(QStringLiteral("/tmp/shared"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.requests().size(), 1, 30000);
    QVERIFY(peer.requests().first().contains("Authorization: Basic " + key + "\n"));
    other.terminate();
    QVERIFY(other.waitForFinished(30000));
    const QByteArray seen = other.readAllStandardOutput();
    // Nothing with the key and no PUT request reached the [::1] listener.
    QVERIFY2(!seen.contains(key) && !seen.contains("PUT"), seen.constData());
}

QTEST_GUILESS_MAIN(TestZELSlaveClient)
#include "tst_zelslaveclient.moc"
