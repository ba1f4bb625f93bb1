#include "backendfixture.h"
#include "backends/portallocator.h"
#include "backends/zelnxbackend.h"
#include "parameters/zelconnectionparameters.h"
#include "privatedisplay.h"
#include "waituntil.h"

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
    // Starts the machine's nxproxy on a free display and port, and another pair when the first
    // was taken in the meantime; false when it never comes up.
    bool startMachineProxy();

    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<PrivateDisplay> m_local;
    quint16 m_machinePort = 0;
    int m_machineDisplay = -1;
    QProcess m_machineProxy;
    QProcess m_xclient;
};

void TestNXDesktop::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    m_local = std::make_unique<PrivateDisplay>();
    QVERIFY(m_local->start(QSize(640, 480)));
}

void TestNXDesktop::cleanupTestCase()
{
    endProcesses({&m_xclient, &m_machineProxy});
    m_local.reset();
}

bool TestNXDesktop::startMachineProxy()
{
    m_machineProxy.setProcessChannelMode(QProcess::MergedChannels);
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_machinePort = PortAllocator::findAvailablePort();
        m_machineDisplay = freeDisplayNumber();
        if (m_machinePort == 0 || m_machineDisplay <= 0)
            return false;
        m_machineProxy.start(QStringLiteral("nxproxy"),
                             {QStringLiteral("-C"), QStringLiteral("listen=%1").arg(m_machinePort),
                              QStringLiteral(":%1").arg(m_machineDisplay)});
        QByteArray log;
        const auto settled = [&] {
            log += m_machineProxy.readAll();
            return log.contains("Waiting for connection") || m_machineProxy.state() == QProcess::NotRunning;
        };
        if (!QTest::qWaitFor(settled, 60000))
            return false;
        if (m_machineProxy.state() == QProcess::Running)
            return true;
        qWarning().noquote() << "machine nxproxy did not start, trying another port:" << log;
    }
    return false;
}

void TestNXDesktop::remoteWindowAppearsLocally()
{
    // The machine side: nxproxy waiting for its peer, offering X display :D to X clients.
    QVERIFY(startMachineProxy());
    const quint16 machinePort = m_machinePort;
    const int machineDisplay = m_machineDisplay;

    // The tunnel: what the broker would hand over after the upgrade.
    QTcpSocket tunnel;
    tunnel.connectToHost(QHostAddress::LocalHost, machinePort);
    QVERIFY(tunnel.waitForConnected(30000));

    qputenv("DISPLAY", m_local->display().toUtf8());
    ZELNXBackend backend;
    backend.launcher()->setProfile(XServerProfile::linuxSession());
    ZELConnectionParameters params;
    backend.setParameters(&params);
    QSignalSpy started(&backend, &ZELBackend::started);
    QSignalSpy listening(&backend, &ZELBackend::listeningOnTcpPort);
    QSignalSpy established(&backend, &ZELBackend::connectionEstablished);
    QSignalSpy failed(&backend, &ZELBackend::failed);
    backend.start(&tunnel);

    QVERIFY(waitUntil([&] { return started.size() == 1; }, 60000));
    // nxproxy reports its slave listener on the port it was given.
    QVERIFY(waitUntil([&] { return !listening.isEmpty(); }, 60000));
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
    QVERIFY(waitUntil([&] { return !established.isEmpty(); }, 60000));

    // Grabbed in the background, while the event loop keeps pumping the tunnel at full speed.
    QVERIFY(waitUntil([&] { return m_local->shows(Qt::red, 10001, 0); }, 90000));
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
