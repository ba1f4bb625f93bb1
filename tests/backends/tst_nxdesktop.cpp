#include "backendfixture.h"
#include "backends/portallocator.h"
#include "backends/zelnxbackend.h"
#include "parameters/zelconnectionparameters.h"
#include "xvfbdisplay.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

/*
 * A whole NX desktop with real programs: the machine side is "nxproxy -C" with an X client drawing
 * a red window through it; the backend's own nxproxy reaches it through the backend's listener
 * and a TCP tunnel, and the red window must appear on the local Xvfb.
 */
class TestNXDesktop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void remoteWindowAppearsLocally();

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<XvfbDisplay> m_local;
    QProcess m_machineProxy;
    QProcess m_xclient;
};

void TestNXDesktop::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    m_local = std::make_unique<XvfbDisplay>(false, 640, 480);
    QVERIFY(m_local->start());
}

void TestNXDesktop::cleanupTestCase()
{
    endProcesses({&m_xclient, &m_machineProxy});
    m_local.reset();
}

void TestNXDesktop::remoteWindowAppearsLocally()
{
    // The machine side: nxproxy waiting for its peer, offering X display :D to X clients.
    const quint16 machinePort = PortAllocator::findAvailablePort();
    const int machineDisplay = freeDisplayNumber();
    QVERIFY(machinePort != 0 && machineDisplay > 0);
    m_machineProxy.setProcessChannelMode(QProcess::MergedChannels);
    m_machineProxy.start(QStringLiteral("nxproxy"),
                         {QStringLiteral("-C"), QStringLiteral("listen=%1").arg(machinePort),
                          QStringLiteral(":%1").arg(machineDisplay)});
    QVERIFY(m_machineProxy.waitForStarted(30000));
    QByteArray machineLog;
    QTRY_VERIFY_WITH_TIMEOUT((machineLog += m_machineProxy.readAll(), machineLog.contains("Waiting for connection")),
                             60000);

    // The tunnel: what the broker would hand over after the upgrade.
    QTcpSocket tunnel;
    tunnel.connectToHost(QHostAddress::LocalHost, machinePort);
    QVERIFY(tunnel.waitForConnected(30000));

    qputenv("DISPLAY", m_local->name().toUtf8());
    ZELNXBackend backend;
    backend.launcher()->setProfile(XServerProfile::linuxSession());
    ZELConnectionParameters params;
    backend.setParameters(&params);
    QSignalSpy started(&backend, &ZELBackend::started);
    QSignalSpy listening(&backend, &ZELBackend::listeningOnTcpPort);
    QSignalSpy established(&backend, &ZELBackend::connectionEstablished);
    QSignalSpy failed(&backend, &ZELBackend::failed);
    backend.start(&tunnel);

    QTRY_VERIFY_WITH_TIMEOUT(started.size() == 1, 60000);
    // nxproxy reports its slave listener on the port it was given.
    QTRY_VERIFY_WITH_TIMEOUT(!listening.isEmpty(), 60000);
    QCOMPARE(listening.at(0).at(0).value<ZELBackend::NXChannel>(), ZELBackend::Slave);
    QCOMPARE(listening.at(0).at(1).toUInt(), uint(backend.slavePort()));

    // An X client on the machine draws a red window.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(machineDisplay));
    m_xclient.setProcessEnvironment(environment);
    m_xclient.start(
        QStringLiteral("xterm"),
        {QStringLiteral("-bg"), QStringLiteral("red"), QStringLiteral("-geometry"), QStringLiteral("80x24+0+0")});
    QVERIFY(m_xclient.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(!established.isEmpty(), 60000);

    const quint32 red = ScreenImage::rgb(255, 0, 0);
    int redPixels = 0;
    QTRY_VERIFY_WITH_TIMEOUT((redPixels = m_local->grab().count(red)) > 10000, 90000);
    QVERIFY(failed.isEmpty());

    // Traffic went both ways through the forwarder.
    QVERIFY(backend.statistics().totalIn > 0);
    QVERIFY(backend.statistics().totalOut > 0);
    QCOMPARE(backend.statistics().totalOut, backend.bytesRead());
    QCOMPARE(backend.statistics().totalIn, backend.bytesWritten());

    m_xclient.terminate();
    m_xclient.waitForFinished(10000);
    QSignalSpy exited(&backend, &ZELBackend::processExited);
    backend.stop();
    QVERIFY(exited.wait(30000));
    QCOMPARE(tunnel.state(), QAbstractSocket::UnconnectedState);
}

QTEST_GUILESS_MAIN(TestNXDesktop)
#include "tst_nxdesktop.moc"
