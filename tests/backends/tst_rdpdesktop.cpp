#include "backendfixture.h"
#include "backends/portallocator.h"
#include "backends/zelxfreerdpbackend.h"
#include "parameters/zelconnectionparameters.h"
#include "privatedisplay.h"
#include "waituntil.h"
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
    // Starts freerdp-shadow-cli on a free port, and on another one when the first was taken in
    // the meantime; connects the tunnel to it. False when it never comes up.
    bool startShadow(const QProcessEnvironment &environment, QTcpSocket &tunnel);

    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<PrivateDisplay> m_local;
    std::unique_ptr<XvfbDisplay> m_machine;
    QProcess m_shadow;
    QProcess m_xclient;
};

void TestRDPDesktop::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    m_local = std::make_unique<PrivateDisplay>();
    QVERIFY(m_local->start(QSize(800, 600)));
    m_machine = std::make_unique<XvfbDisplay>(false, 640, 480);
    QVERIFY(m_machine->start());
}

void TestRDPDesktop::cleanupTestCase()
{
    endProcesses({&m_xclient, &m_shadow});
    m_local.reset();
    m_machine.reset();
}

bool TestRDPDesktop::startShadow(const QProcessEnvironment &environment, QTcpSocket &tunnel)
{
    m_shadow.setProcessEnvironment(environment);
    m_shadow.setProcessChannelMode(QProcess::MergedChannels);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = PortAllocator::findAvailablePort();
        if (port == 0)
            return false;
        m_shadow.start(
            QStringLiteral("freerdp-shadow-cli"),
            {QStringLiteral("/port:%1").arg(port), QStringLiteral("/bind-address:127.0.0.1"), QStringLiteral("-auth")});
        if (!m_shadow.waitForStarted(30000))
            return false;
        // It listens a moment after it started; one that lost its port to someone else ends.
        const auto connected = [&] {
            if (m_shadow.state() != QProcess::Running)
                return true;
            if (tunnel.state() == QAbstractSocket::UnconnectedState)
                tunnel.connectToHost(QHostAddress::LocalHost, port);
            return tunnel.state() == QAbstractSocket::ConnectedState;
        };
        if (!waitUntil(connected, 60000))
            return false;
        if (m_shadow.state() == QProcess::Running)
            return true;
        tunnel.abort();
        qWarning().noquote() << "freerdp-shadow-cli did not start, trying another port:" << m_shadow.readAll();
    }
    return false;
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

    // The tunnel: what the broker would hand over after the upgrade.
    QTcpSocket tunnel;
    QVERIFY(startShadow(machineEnvironment, tunnel));

    qputenv("DISPLAY", m_local->display().toUtf8());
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

    QVERIFY(waitUntil([&] { return !established.isEmpty(); }, 60000));
    QVERIFY(waitUntil([&] { return started.size() == 1; }, 60000));

    // Grabbed in the background, while the event loop keeps pumping the tunnel at full speed.
    QVERIFY(waitUntil([&] { return m_local->shows(Qt::blue, 10001, 24); }, 120000));
    QVERIFY(failed.isEmpty());
    QVERIFY(backend.statistics().totalIn > backend.statistics().totalOut);

    QSignalSpy exited(&backend, &ZELBackend::processExited);
    backend.stop();
    QVERIFY(exited.wait(30000));
    QVERIFY(failed.isEmpty());
}

QTEST_GUILESS_MAIN(TestRDPDesktop)
#include "tst_rdpdesktop.moc"
