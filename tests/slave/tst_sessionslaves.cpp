// The session's slave step: when the backend reports the slave channel, the broker client opens
// one slave connection per shared resource and releases them at the end of the session.
#include "logcapture.h"
#include "slavepeer.h"
#include "temphome.h"

#include "backends/zelbackend.h"
#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"
#include "slave/sessionshares.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

namespace {

// Stands in for the display backend: the test emits its reports.
class ReportingBackend : public ZELBackend
{
public:
    using ZELBackend::ZELBackend;
    // Both overrides do nothing, so the backend never opens a display and serves only as the
    // sender of the reports that each test emits by hand.
    void start(QTcpSocket *) override { }
    void stop() override { }
};

} // namespace

class TestSessionSlaves : public QObject
{
    Q_OBJECT
private slots:
    void oneConnectionPerResource_data();
    void oneConnectionPerResource();
    void releasedAtSessionEnd();
    void sharesOnTheirOwn();
    void failuresAreReported();
    void failureReachesClient();

private:
    // Held for the lifetime of the test object, so every slot below runs with the same TempHome in
    // place.
    TempHome m_home;
};

void TestSessionSlaves::oneConnectionPerResource_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<bool>("usbForwarding");
    QTest::addColumn<QStringList>("requestLines");
    QTest::addColumn<QStringList>("logLines");

    // The expected lines are listed in sorted order because the test sorts what it sees:
    // "/shares//data…" comes before "/shares//srv…".
    QTest::newRow("folders, USB off") << int(ZELBackend::Slave) << false
                                      << QStringList{QStringLiteral("PUT /shares//data/My Files HTTP/1.1"),
                                                     QStringLiteral("PUT /shares//srv/b HTTP/1.1")}
                                      << QStringList{QStringLiteral("Sharing folder /data/My Files with VM"),
                                                     QStringLiteral("Sharing folder /srv/b with VM")};
    // With USB forwarding on, the log shows the bus id shared and its command failed, yet the peer
    // still records only the two folder requests.
    QTest::newRow("folders and USB bus ids") << int(ZELBackend::Slave) << true
                                             << QStringList{QStringLiteral("PUT /shares//data/My Files HTTP/1.1"),
                                                            QStringLiteral("PUT /shares//srv/b HTTP/1.1")}
                                             << QStringList{QStringLiteral("Sharing USB busid 1-2"),
                                                            QStringLiteral("Slave command ShareUSBDevice(1-2) failed")};
    // A report on any channel other than Slave must open nothing: no requests, no log lines, no
    // slave port and no connections.
    QTest::newRow("another channel") << int(ZELBackend::CUPS) << true << QStringList() << QStringList();
}

void TestSessionSlaves::oneConnectionPerResource()
{
    QFETCH(int, channel);
    QFETCH(bool, usbForwarding);
    QFETCH(QStringList, requestLines);
    QFETCH(QStringList, logLines);

    LogCapture log;
    SlavePeer peer;
    QVERIFY(peer.listen());
    ZELConnectionParameters parameters;
    parameters.setSharedFolders({QStringLiteral("/data/My Files"), QStringLiteral("/srv/b")});
    parameters.setUsb_forwarding(usbForwarding);
    parameters.setSharedUsbBusids({QStringLiteral("1-2")});
    ZELClient client;
    client.setParameters(&parameters);
    ReportingBackend backend;
    client.setBackend(&backend);

    // The int column is cast back to the enum so that one data table can cover both Slave and
    // other channels.
    emit backend.listeningOnTcpPort(ZELBackend::NXChannel(channel), peer.port());
    for (const QString &line : qAsConst(logLines))
        QTRY_VERIFY2(log.contains(line), qPrintable(line));
    // QTRY waits until every connection has arrived. Each recorded request is then cut to its
    // first line and percent-decoded, so that the decoded path is what gets compared.
    QTRY_COMPARE(peer.requests().size(), requestLines.size());
    QStringList seen;
    for (const QByteArray &request : peer.requests())
        seen << QString::fromUtf8(QByteArray::fromPercentEncoding(request.left(request.indexOf('\n'))));
    // The connections run side by side and may arrive in any order, so the lines are sorted before
    // they are compared.
    seen.sort();
    QCOMPARE(seen, requestLines);
    if (channel != ZELBackend::Slave) {
        QCOMPARE(client.slavePort(), quint16(0));
        QCOMPARE(peer.connectionCount(), 0);
    } else {
        // The key of an upgrade without "X-ZEL-Slave-Key" is empty and still sent.
        for (const QByteArray &request : peer.requests())
            QVERIFY(request.contains("\nAuthorization: Basic \n"));
    }
}

void TestSessionSlaves::releasedAtSessionEnd()
{
    SlavePeer peer;
    QVERIFY(peer.listen());
    ZELConnectionParameters parameters;
    parameters.setSharedFolders({QStringLiteral("/srv/a")});
    ZELClient client;
    client.setParameters(&parameters);
    ReportingBackend backend;
    client.setBackend(&backend);
    emit backend.listeningOnTcpPort(ZELBackend::Slave, peer.port());
    QTRY_COMPARE(peer.requests().size(), 1);
    // A QPointer turns null if the peer deletes the socket, so the check below catches a socket
    // that is already gone.
    QPointer<QTcpSocket> machineSide = peer.lastSocket();
    QVERIFY(machineSide);
    QSignalSpy closed(machineSide.data(), &QTcpSocket::disconnected);

    emit backend.finished();
    // The count test covers a disconnect that fired before the spy waited; otherwise wait() blocks
    // until the signal comes or the wait times out.
    QVERIFY(closed.count() > 0 || closed.wait());
}

// The shares without a broker client: what a session object drives.
void TestSessionSlaves::sharesOnTheirOwn()
{
    SlavePeer peer;
    QVERIFY(peer.listen());
    ZELConnectionParameters parameters;
    parameters.setSharedFolders({QStringLiteral("/srv/a"), QStringLiteral("/srv/b")});
    parameters.setUsb_forwarding(false);
    parameters.setSharedUsbBusids({QStringLiteral("1-2")}); // not shared: USB forwarding is off
    SessionShares shares;
    // start() sets up the shares at once: count() is 2 straight away, because only the two folders
    // count while USB forwarding is off.
    shares.start(peer.port(), QStringLiteral("k3y"), parameters);
    QCOMPARE(shares.count(), 2);
    QTRY_COMPARE(peer.requests().size(), 2);
    for (const QByteArray &request : peer.requests())
        QVERIFY2(request.contains("\nAuthorization: Basic k3y\n"), request.constData());
    QPointer<QTcpSocket> machineSide = peer.lastSocket();
    QVERIFY(machineSide);
    QSignalSpy closed(machineSide.data(), &QTcpSocket::disconnected);

    // stop() drops every share synchronously, so count() is already 0 while the machine side's
    // disconnect may still be on its way.
    shares.stop();
    QCOMPARE(shares.count(), 0);
    QVERIFY(closed.count() > 0 || closed.wait());
}

// A machine side that is not there: each resource is reported by its name, for the window to show.
void TestSessionSlaves::failuresAreReported()
{
    // The server listens only inside this scope, so closedPort names a local port that has just
    // been freed and that nothing should answer.
    quint16 closedPort = 0;
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        closedPort = server.serverPort();
    }
    ZELConnectionParameters parameters;
    parameters.setSharedFolders({QStringLiteral("/srv/a"), QStringLiteral("/srv/b c")});
    SessionShares shares;
    QSignalSpy failed(&shares, &SessionShares::resourceFailed);
    shares.start(closedPort, QStringLiteral("k3y"), parameters);
    // Each folder fails on its own, giving exactly one resourceFailed per folder: 2 here.
    QTRY_COMPARE(failed.count(), 2);
    QStringList names;
    // Each report carries the resource kind first and its name second. The order of the reports is
    // not fixed, hence the sort.
    for (const QList<QVariant> &report : qAsConst(failed)) {
        QCOMPARE(report.at(0).value<SessionShares::Resource>(), SessionShares::Folder);
        names << report.at(1).toString();
    }
    names.sort();
    QCOMPARE(names, QStringList({QStringLiteral("/srv/a"), QStringLiteral("/srv/b c")}));
}

void TestSessionSlaves::failureReachesClient()
{
    // The peer refuses what it does not know: here a USB bus id.
    SlavePeer peer;
    QVERIFY(peer.listen());
    ZELConnectionParameters parameters;
    parameters.setUsb_forwarding(true);
    parameters.setSharedUsbBusids({QStringLiteral("1-2")});
    ZELClient client;
    client.setParameters(&parameters);
    ReportingBackend backend;
    client.setBackend(&backend);
    QSignalSpy failed(&client, &ZELClient::resourceFailed);
    emit backend.listeningOnTcpPort(ZELBackend::Slave, peer.port());
    // The client passes on the shares' failure with the same arguments. Only the bus id is
    // configured, so exactly one report arrives.
    QTRY_COMPARE(failed.count(), 1);
    QCOMPARE(failed.first().at(0).value<SessionShares::Resource>(), SessionShares::UsbDevice);
    QCOMPARE(failed.first().at(1).toString(), QStringLiteral("1-2"));
}

// This runs the test with a non-GUI application object. The moc include that follows is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSessionSlaves)
#include "tst_sessionslaves.moc"
