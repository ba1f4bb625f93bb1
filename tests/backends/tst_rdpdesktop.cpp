#include "backendfixture.h"
#include "backends/portallocator.h"
#include "backends/zelxfreerdpbackend.h"
#include "parameters/zelconnectionparameters.h"
#include "xvfbdisplay.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

/*
 * A whole RDP desktop with real programs: the machine is an Xvfb with a blue window, shared by
 * freerdp-shadow-cli; the backend's xfreerdp reaches it through the backend's listener and a TCP
 * tunnel, and the blue window must appear on the local Xvfb.
 */
class TestRDPDesktop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void remoteDesktopAppearsLocally();

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<XvfbDisplay> m_local;
    std::unique_ptr<XvfbDisplay> m_machine;
    QProcess m_shadow;
    QProcess m_xclient;
};

void TestRDPDesktop::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    m_local = std::make_unique<XvfbDisplay>(false, 800, 600);
    QVERIFY(m_local->start());
    m_machine = std::make_unique<XvfbDisplay>(false, 640, 480);
    QVERIFY(m_machine->start());
}

void TestRDPDesktop::cleanupTestCase()
{
    endProcesses({&m_xclient, &m_shadow});
    m_local.reset();
    m_machine.reset();
}

void TestRDPDesktop::remoteDesktopAppearsLocally()
{
    QProcessEnvironment machineEnvironment = QProcessEnvironment::systemEnvironment();
    machineEnvironment.insert(QStringLiteral("DISPLAY"), m_machine->name());
    m_xclient.setProcessEnvironment(machineEnvironment);
    m_xclient.start(
        QStringLiteral("xterm"),
        {QStringLiteral("-bg"), QStringLiteral("blue"), QStringLiteral("-geometry"), QStringLiteral("80x24+0+0")});
    QVERIFY(m_xclient.waitForStarted(30000));

    const quint16 machinePort = PortAllocator::findAvailablePort();
    QVERIFY(machinePort != 0);
    m_shadow.setProcessEnvironment(machineEnvironment);
    m_shadow.setProcessChannelMode(QProcess::MergedChannels);
    m_shadow.start(QStringLiteral("freerdp-shadow-cli"),
                   {QStringLiteral("/port:%1").arg(machinePort), QStringLiteral("/bind-address:127.0.0.1"),
                    QStringLiteral("-auth")});
    QVERIFY(m_shadow.waitForStarted(30000));

    // The tunnel: what the broker would hand over after the upgrade.
    QTcpSocket tunnel;
    QTRY_VERIFY_WITH_TIMEOUT(
        (tunnel.abort(), tunnel.connectToHost(QHostAddress::LocalHost, machinePort), tunnel.waitForConnected(2000)),
        60000);

    qputenv("DISPLAY", m_local->name().toUtf8());
    ZELXfreerdpBackend backend;
    backend.launcher()->setProfile(XServerProfile::linuxSession());
    ZELConnectionParameters params;
    params.setUsername(QStringLiteral("tester@example"));
    params.setPassword(QStringLiteral("secret"));
    backend.setParameters(&params);
    QSignalSpy started(&backend, &ZELBackend::started);
    QSignalSpy established(&backend, &ZELBackend::connectionEstablished);
    QSignalSpy failed(&backend, &ZELBackend::failed);
    backend.start(&tunnel);

    QTRY_VERIFY_WITH_TIMEOUT(!established.isEmpty(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(started.size() == 1, 60000);

    const quint32 blue = ScreenImage::rgb(0, 0, 255);
    QTRY_VERIFY_WITH_TIMEOUT(m_local->grab().count(blue, 24) > 10000, 120000);
    QVERIFY(failed.isEmpty());
    QVERIFY(backend.statistics().totalIn > backend.statistics().totalOut);

    QSignalSpy exited(&backend, &ZELBackend::processExited);
    backend.stop();
    QVERIFY(exited.wait(30000));
    QVERIFY(failed.isEmpty());
}

QTEST_GUILESS_MAIN(TestRDPDesktop)
#include "tst_rdpdesktop.moc"
