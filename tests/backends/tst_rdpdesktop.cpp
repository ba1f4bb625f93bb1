#include "backendfixture.h"
#include "backends/portallocator.h"
#include "backends/zelxfreerdpbackend.h"
#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"
#include "privatedisplay.h"
#include "testbroker.h"
#include "waituntil.h"
#include "xvfbdisplay.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// The machine's one account, checked by freerdp-shadow-cli over NLA against a SAM file.
const QString kUser = QStringLiteral("tester");
const QString kPassword = QStringLiteral("Sh4dow-secret");

// A SAM file line: user, empty domain, no LM hash, the NT hash (MD4 of the UTF-16LE password).
QByteArray samLine(const QString &user, const QString &password)
{
    QByteArray utf16;
    for (const QChar c : password) {
        utf16.append(char(c.unicode() & 0xff));
        utf16.append(char(c.unicode() >> 8));
    }
    return user.toUtf8() + "::" + QByteArray(32, '0') + ':'
        + QCryptographicHash::hash(utf16, QCryptographicHash::Md4).toHex() + ":::\n";
}

// Command lines of the live processes called `name` whose parent is this test.
QList<QByteArrayList> childCommandLines(const QString &name)
{
    QList<QByteArrayList> found;
    const QString self = QString::number(QCoreApplication::applicationPid());
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : entries) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = status.readAll();
        if (!text.startsWith("Name:\t" + name.toUtf8() + '\n') || !text.contains("\nPPid:\t" + self.toUtf8() + '\n'))
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly))
            found << cmdline.readAll().split('\0');
    }
    return found;
}

} // namespace

/*
 * A whole RDP desktop with real programs: the machine is an Xvfb with a blue window, shared by
 * freerdp-shadow-cli, which lets in only the machine's user with the right password; the
 * backend's xfreerdp reaches it through the backend's listener and a TCP tunnel, and the blue
 * window must appear on the local Xvfb. The password reaches xfreerdp, but never its arguments.
 */
class TestRDPDesktop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void remoteDesktopAppearsLocally_data();
    void remoteDesktopAppearsLocally();
    void silentMachineEndsAtTheDeadline();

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
    QFile sam(m_home->path() + QStringLiteral("/machine.sam"));
    QVERIFY(sam.open(QIODevice::WriteOnly));
    sam.write(samLine(kUser, kPassword));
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
        // NLA checks the password against the SAM file.
        m_shadow.start(QStringLiteral("freerdp-shadow-cli"),
                       {QStringLiteral("/port:%1").arg(port), QStringLiteral("/bind-address:127.0.0.1"),
                        QStringLiteral("+auth"), QStringLiteral("/sec:nla"),
                        QStringLiteral("/sam-file:") + m_home->path() + QStringLiteral("/machine.sam")});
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

void TestRDPDesktop::remoteDesktopAppearsLocally_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("admitted");
    QTest::newRow("right password") << kPassword << true;
    QTest::newRow("wrong password") << QStringLiteral("not-") + kPassword << false;
}

void TestRDPDesktop::remoteDesktopAppearsLocally()
{
    QFETCH(QString, password);
    QFETCH(bool, admitted);
    endProcesses({&m_xclient, &m_shadow});
    m_local->forgetGrabs();
    QProcessEnvironment machineEnvironment = QProcessEnvironment::systemEnvironment();
    machineEnvironment.insert(QStringLiteral("DISPLAY"), m_machine->name());
    machineEnvironment.insert(QStringLiteral("HOME"), m_home->path());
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
    params.setUsername(kUser + QStringLiteral("@example"));
    params.setPassword(password);
    backend.setParameters(&params);
    QSignalSpy started(&backend, &ZELBackend::started);
    QSignalSpy failed(&backend, &ZELBackend::failed);
    QSignalSpy exited(&backend, &ZELBackend::processExited);
    backend.start(&tunnel);

    // The running xfreerdp was given no password among its arguments.
    QList<QByteArrayList> commandLines;
    QVERIFY(
        waitUntil([&] { return !(commandLines = childCommandLines(QStringLiteral("xfreerdp"))).isEmpty(); }, 60000));
    for (const QByteArrayList &arguments : qAsConst(commandLines)) {
        QVERIFY(arguments.contains("/from-stdin:force"));
        for (const QByteArray &argument : arguments)
            QVERIFY2(!argument.contains(password.toUtf8()) && !argument.startsWith("/p:"), argument.constData());
    }
    QVERIFY(waitUntil([&] { return started.size() == 1; }, 60000));

    if (!admitted) {
        // The machine turns it away: xfreerdp fails and the session ends.
        QVERIFY(waitUntil([&] { return !exited.isEmpty(); }, 60000));
        QVERIFY(!failed.isEmpty());
        return;
    }

    // Grabbed in the background, while the event loop keeps pumping the tunnel at full speed.
    QVERIFY(waitUntil([&] { return m_local->shows(Qt::blue, 10001, 24); }, 120000));
    QVERIFY(failed.isEmpty());
    QVERIFY(backend.statistics().totalIn > backend.statistics().totalOut);

    backend.stop();
    QVERIFY(exited.wait(30000));
    QVERIFY(failed.isEmpty());
}

// A machine that takes xfreerdp's connection but never answers: the session is not established,
// and the session deadline ends it with the reason a user can act on.
void TestRDPDesktop::silentMachineEndsAtTheDeadline()
{
    QTcpServer machine;
    QPointer<QTcpSocket> machineSide;
    QByteArray heard;
    connect(&machine, &QTcpServer::newConnection, this, [&] {
        machineSide = machine.nextPendingConnection();
        connect(machineSide, &QTcpSocket::readyRead, this, [&] { heard += machineSide->readAll(); });
    });
    QVERIFY(machine.listen(QHostAddress::LocalHost, 0));
    TestBroker broker;
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    broker.setAnswer(QStringLiteral("/zel/connect_to_vm"),
                     TestBroker::Answer::upgradeTo({}, QStringLiteral("127.0.0.1"), machine.serverPort()));

    qputenv("DISPLAY", m_local->display().toUtf8());
    ZELConnectionParameters params;
    params.setHost(QStringLiteral("localhost"));
    params.setPort(broker.port());
    params.setUsername(kUser);
    params.setPassword(kPassword);
    ZELClient client;
    client.setParameters(&params);
    connect(
        &client, &ZELClient::sslErrors, &client, [](QList<QSslError>, QList<QSslCertificate>, bool &go) { go = true; },
        Qt::DirectConnection);
    ZELXfreerdpBackend backend;
    backend.launcher()->setProfile(XServerProfile::linuxSession());
    client.setBackend(&backend);
    client.setSessionTimeout(3000);
    QSignalSpy established(&backend, &ZELBackend::connectionEstablished);
    QSignalSpy vmConnected(&client, &ZELClient::vmConnected);
    QSignalSpy errors(&client, &ZELClient::connectionError);
    QSignalSpy exited(&backend, &ZELBackend::processExited);
    QSignalSpy encrypted(&client, &ZELClient::connectionEstablished);
    client.connectToZEL();
    QVERIFY(encrypted.wait(30000));
    client.connectToVM(2);

    QVERIFY(waitUntil([&] { return !errors.isEmpty(); }, 60000));
    QCOMPARE(errors.first().at(0).value<ZELClient::ConnectionError>(), ZELClient::BackendFailure);
    QCOMPARE(errors.first().at(1).toString(),
             QStringLiteral("The machine did not answer within 3 seconds: check that it is an RDP machine"));
    // xfreerdp had asked the machine (a TPKT-framed connection request) and is ended.
    QVERIFY(heard.startsWith(QByteArray("\x03\x00", 2)));
    QVERIFY(waitUntil([&] { return !exited.isEmpty(); }, 30000));
    QVERIFY(waitUntil([&] { return childCommandLines(QStringLiteral("xfreerdp")).isEmpty(); }, 30000));
    QCOMPARE(established.size(), 0);
    QCOMPARE(vmConnected.size(), 0);
}

QTEST_GUILESS_MAIN(TestRDPDesktop)
#include "tst_rdpdesktop.moc"
