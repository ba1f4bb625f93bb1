/*
 * Checks that exporting a USB device over USB/IP through ZELSlaveClient and ShareUSBDevice makes
 * the right sysfs writes, in the right order, against a fixture tree, and that it gives the device
 * back afterwards. initTestCase puts a private directory first on PATH, and installHelper copies
 * the fixture build of the helper into it under the name "zelusbiphelper". init builds a fresh
 * fixture for every test and points both ShareUSBDevice and, through environment variables, the
 * helper process at it; cleanup puts /sys back. SlavePeer plays the machine and LogCapture
 * collects the log, which sysfsWrites reduces to root-relative lines for exact comparison.
 */
#include "logcapture.h"
#include "slavepeer.h"
#include "temphome.h"
#include "usbipfixture.h"

#include "parameters/usbdevice.h"
#include "slave/shareusbdevice.h"
#include "slave/usbiphelper.h"
#include "slave/zelslaveclient.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// The USB/IP export against a fixture sysfs tree, with the test build of the helper program
// installed setuid root in a private directory on the search path. The test plays the kernel
// where the fixture needs one (the driver link follows a bind).
class TestShareUSBDevice : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void speedNumbers_data();
    void speedNumbers();
    void exportAndGiveBack();
    void failureGivesTheDeviceBack_data();
    void failureGivesTheDeviceBack();
    void helperThatIsNotSetuidRoot();
    void outcomeAfterStopIsDropped();

private:
    // Installs the fixture helper as "zelusbiphelper"; setuid root unless told otherwise.
    void installHelper(bool setuidRoot);
    QStringList sysfsWrites(const LogCapture &log) const;

    TempHome m_home;
    // Lives as long as the test object, so the PATH entry added in initTestCase stays valid for
    // every test function.
    QTemporaryDir m_bin;
    // PATH as it was before m_bin was put in front of it.
    QByteArray m_savedPath;
    // Owned here: made in init and deleted in cleanup, so each test function and each data row
    // starts from an untouched tree.
    UsbipFixture *m_fixture = nullptr;
};

void TestShareUSBDevice::initTestCase()
{
    // TempHome is a member, so it is made once for the whole run; this check fails the run before
    // any test relies on it.
    QVERIFY(m_home.isValid());
    m_savedPath = qgetenv("PATH");
    // The ':' separator puts m_bin ahead of every existing entry, so a helper looked up by name is
    // the copy installHelper places there.
    qputenv("PATH", m_bin.path().toLocal8Bit() + ':' + m_savedPath);
}

void TestShareUSBDevice::init()
{
    m_fixture = new UsbipFixture;
    // The sysfs root is static and shared by every ShareUSBDevice, so cleanup must reset it;
    // otherwise later code would keep using a deleted tree.
    ShareUSBDevice::setSysfsRoot(m_fixture->root());
    // The helper runs as a separate process and only learns the fixture paths from its
    // environment, which it inherits from this process.
    qputenv("ZEL_USBIP_FIXTURE_ROOT", m_fixture->root().toLocal8Bit());
    qputenv("ZEL_USBIP_FIXTURE_DEV_ROOT", m_fixture->devRoot().toLocal8Bit());
}

void TestShareUSBDevice::cleanup()
{
    // Reset before the fixture is deleted, so the static root never names a directory that is
    // gone.
    ShareUSBDevice::setSysfsRoot(QStringLiteral("/sys"));
    delete m_fixture;
    m_fixture = nullptr;
}

void TestShareUSBDevice::installHelper(bool setuidRoot)
{
    const QString target = m_bin.filePath(QStringLiteral("zelusbiphelper"));
    // QFile::copy does not overwrite an existing file, so a copy left by an earlier test is
    // removed first.
    QFile::remove(target);
    QVERIFY(QFile::copy(QStringLiteral(ZEL_BIN_DIR "/zelusbiphelper-fixture"), target));
    // 04755 adds the setuid bit to rwxr-xr-x. The copy is owned by whoever runs the test, so only
    // a run as root yields a setuid-root helper; the callers that ask for it skip otherwise.
    QCOMPARE(::chmod(QFile::encodeName(target).constData(), setuidRoot ? 04755 : 0755), 0);
}

QStringList TestShareUSBDevice::sysfsWrites(const LogCapture &log) const
{
    // Collects just the "writeSysfs:" log lines, in log order, so duplicates and their order can
    // be compared.
    QStringList writes;
    const QString root = m_fixture->root();
    for (const QString &line : log.lines()) {
        if (!line.startsWith(QLatin1String("writeSysfs:")))
            continue;
        QString shown = line;
        // Removing the fixture root makes the paths compare as if under "/", e.g.
        // "<root>/bus/usb/drivers/usbip-host/bind" becomes "/bus/usb/drivers/usbip-host/bind";
        // simplified then trims the line and folds runs of white space to one blank.
        shown.replace(root, QString());
        writes << shown.simplified();
    }
    return writes;
}

void TestShareUSBDevice::speedNumbers_data()
{
    // Speed text as found in sysfs, in Mbit/s, and the number speed_to_int must give for it; text
    // matching no row, as in "unknown", gives 0.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("speed");
    QTest::newRow("low") << "1.5" << 1;
    QTest::newRow("full") << "12" << 2;
    QTest::newRow("high") << "480" << 3;
    QTest::newRow("super") << "5000" << 5;
    QTest::newRow("super plus") << "10000" << 6;
    QTest::newRow("unknown") << "20000" << 0;
}

void TestShareUSBDevice::speedNumbers()
{
    QFETCH(QString, text);
    QFETCH(int, speed);
    QCOMPARE(ShareUSBDevice::speed_to_int(text), speed);
}

void TestShareUSBDevice::exportAndGiveBack()
{
    // Both conditions are needed for the helper and the device node that the export checks.
    if (::geteuid() != 0)
        QSKIP("A setuid-root helper can only be made by root");
    if (!m_fixture->nodeMade())
        QSKIP("The fixture's device node cannot be made here (no right to make device nodes)");
    installHelper(true);
    LogCapture log;
    SlavePeer peer;
    QVERIFY(peer.listen());
    USBDevice device;
    device.setBusnum(QStringLiteral("3"));
    device.setDevpath(QStringLiteral("6.1.3.1"));
    // The key "k" must appear verbatim after "Basic" in the request.
    auto *client = new ZELSlaveClient(peer.port(), QStringLiteral("k"));
    QSignalSpy succeeded(client, &ZELSlaveClient::commandSuccessful);
    QSignalSpy failed(client, &ZELSlaveClient::commandFailed);
    client->shareUsbWithVM(device);

    // Once the request is seen, the sysfs writes below must already be logged, so unbinding and
    // binding happen before the upgrade is asked for.
    QTRY_COMPARE_WITH_TIMEOUT(peer.requests().size(), 1, 30000);
    // Header lines end in a bare "\n", and Host names the literal loopback address with its port.
    QCOMPARE(peer.requests().first(),
             "POST /usbip HTTP/1.1\nHost: 127.0.0.1:" + QByteArray::number(peer.port())
                 + "\nAuthorization: Basic k\n"
                   "User-Agent: ZELClient Qt/0.01 (Linux)\nConnection: Upgrade\n"
                   "Upgrade: zel:usbip/1.0\n\n");
    // Phases 0 and 1, in order: unbind from "usb" (twice: the fixture's link stays until the
    // kernel's part below), match entry, bind to usbip-host.
    const QString bus = QStringLiteral("3-6.1.3.1");
    QCOMPARE(
        sysfsWrites(log),
        QStringList(
            {QStringLiteral("writeSysfs: /bus/usb/devices/%1/driver/unbind value: %1 result: true").arg(bus),
             QStringLiteral("writeSysfs: /bus/usb/devices/%1/driver/unbind value: %1 result: true").arg(bus),
             QStringLiteral("writeSysfs: /bus/usb/drivers/usbip-host/match_busid value: add %1 result: true").arg(bus),
             QStringLiteral("writeSysfs: /bus/usb/drivers/usbip-host/bind value: %1 result: true").arg(bus)}));
    // The fixture files hold what the helper wrote, which shows that the writes reached the tree
    // and not only the log.
    QCOMPARE(UsbipFixture::read(m_fixture->root() + QStringLiteral("/bus/usb/drivers/usb/unbind")), bus.toUtf8());
    QCOMPARE(UsbipFixture::read(m_fixture->host() + QStringLiteral("/match_busid")), "add " + bus.toUtf8());
    QCOMPARE(UsbipFixture::read(m_fixture->host() + QStringLiteral("/bind")), bus.toUtf8());
    // The fixture build of the helper records a module load in modprobe.log instead of loading it.
    QCOMPARE(UsbipFixture::read(m_fixture->root() + QStringLiteral("/modprobe.log")), QByteArray("usbip-host\n"));
    QVERIFY(log.contains(QStringLiteral("[ZEL USBIP] Captured original driver for 3-6.1.3.1 : usb")));

    // The kernel binds the device; the machine accepts the upgrade.
    m_fixture->bindTo(QStringLiteral("usbip-host"));
    peer.lastSocket()->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: zel:usbip/1.0\r\n\r\n");
    // The upgrade is accepted only after the 101 status line, so success can come only after this
    // write.
    QTRY_COMPARE_WITH_TIMEOUT(succeeded.count(), 1, 30000);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(qobject_cast<ShareUSBDevice *>(client->command())->state(), ShareUSBDevice::Succeeded);
    // The machine got the device line: bus 3, device 7 (3 * 65536 + 7), high speed (3).
    QTRY_COMPARE(peer.streamBytes(), QByteArray("196615 3\n"));
    const QByteArray sockfd = UsbipFixture::read(m_fixture->hostDevice(QStringLiteral("usbip_sockfd")));
    bool isNumber = false;
    // toInt runs first and sets isNumber, since && evaluates left to right. A value above 2 is a
    // descriptor other than standard input, output or error; text that is not a number parses as 0
    // and fails as well.
    QVERIFY(sockfd.toInt(&isNumber) > 2 && isNumber);

    // The session ends while the device is in use: released, unbound, match entry removed,
    // given back to "usb".
    UsbipFixture::write(m_fixture->hostDevice(QStringLiteral("usbip_status")), "2\n");
    // Counted now, so that mid(before) below compares only the writes made by the clean-up.
    const int before = sysfsWrites(log).size();
    // Deleting the client stops the command; the clean-up runs afterwards, hence the wait on its
    // final log line.
    delete client;
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("[ZEL USBIP] stop(): Completed cleanup for 3-6.1.3.1")),
                             30000);
    QCOMPARE(
        sysfsWrites(log).mid(before),
        QStringList(
            {QStringLiteral("writeSysfs: /bus/usb/drivers/usbip-host/%1/usbip_release value: 1 result: true").arg(bus),
             QStringLiteral("writeSysfs: /bus/usb/devices/%1/driver/unbind value: %1 result: true").arg(bus),
             QStringLiteral("writeSysfs: /bus/usb/drivers/usbip-host/match_busid value: del %1 result: true").arg(bus),
             QStringLiteral("writeSysfs: /bus/usb/drivers/usb/bind value: %1 result: true").arg(bus)}));
    // The bind file of "usb" holding the bus id shows the device was handed back to the driver
    // captured at the start.
    QCOMPARE(UsbipFixture::read(m_fixture->root() + QStringLiteral("/bus/usb/drivers/usb/bind")), bus.toUtf8());
    QVERIFY(log.contains(QStringLiteral("[ZEL USBIP] Rebound 3-6.1.3.1 to original driver usb")));
}

void TestShareUSBDevice::failureGivesTheDeviceBack_data()
{
    // Each row gives the machine's answer, whether the device is left unbound before that answer,
    // and a line the log must then contain.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("deviceVanishes");
    QTest::addColumn<QString>("logLine");
    // A refusal: the device is bound to usbip-host, so only the 403 can make the command fail.
    QTest::newRow("machine refuses") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n") << false
                                     << "refused the USB/IP upgrade with status 403";
    // An accepted upgrade whose hand-over fails because the device is no longer bound to
    // usbip-host.
    QTest::newRow("device disappears before the hand-over")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\n\r\n") << true << "is not bound to usbip-host driver";
}

void TestShareUSBDevice::failureGivesTheDeviceBack()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, deviceVanishes);
    QFETCH(QString, logLine);
    if (::geteuid() != 0)
        QSKIP("A setuid-root helper can only be made by root");
    if (!m_fixture->nodeMade())
        QSKIP("The fixture's device node cannot be made here (no right to make device nodes)");
    installHelper(true);

    LogCapture log;
    SlavePeer peer;
    QVERIFY(peer.listen());
    auto *client = new ZELSlaveClient(peer.port(), QStringLiteral("k"));
    QSignalSpy finished(client, &ZELSlaveClient::finished);
    QSignalSpy failed(client, &ZELSlaveClient::commandFailed);
    // Takes the fixture's bus id directly rather than a USBDevice.
    client->shareUsbBusIdWithVM(m_fixture->busId());
    QTRY_COMPARE_WITH_TIMEOUT(peer.requests().size(), 1, 30000);
    // Set only after the request arrives, so that the export's own unbind and bind writes are
    // already done.
    if (deviceVanishes)
        m_fixture->bindTo(QString());
    else
        m_fixture->bindTo(QStringLiteral("usbip-host"));
    peer.lastSocket()->write(answer);
    QVERIFY(finished.wait(30000));
    // Exactly one failure signal comes before finished.
    QCOMPARE(failed.count(), 1);
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
    // No socket was handed to the driver in either row.
    QCOMPARE(UsbipFixture::read(m_fixture->hostDevice(QStringLiteral("usbip_sockfd"))), QByteArray());

    // Released as at the end of the program: the clean-up finishes before the process ends,
    // without an event loop.
    delete client;
    // The checks below run at once with no wait, so the clean-up has to be complete when drainAll
    // returns.
    UsbipHelper::drainAll();
    QVERIFY(log.contains(QStringLiteral("[ZEL USBIP] stop(): Completed cleanup for")));
    // The match entry was deleted and the device bound back to "usb", just as after a successful
    // session.
    QCOMPARE(UsbipFixture::read(m_fixture->host() + QStringLiteral("/match_busid")),
             "del " + m_fixture->busId().toUtf8());
    QCOMPARE(UsbipFixture::read(m_fixture->root() + QStringLiteral("/bus/usb/drivers/usb/bind")),
             m_fixture->busId().toUtf8());
}

void TestShareUSBDevice::helperThatIsNotSetuidRoot()
{
    // Needs no root: a helper without the setuid bit is refused whoever runs the test.
    installHelper(false);
    LogCapture log;
    SlavePeer peer;
    QVERIFY(peer.listen());
    ZELSlaveClient client(peer.port(), QStringLiteral("k"));
    QSignalSpy finished(&client, &ZELSlaveClient::finished);
    client.shareUsbBusIdWithVM(m_fixture->busId());
    // The command ends without a request: the module cannot be loaded, so nothing else is tried.
    QVERIFY(finished.wait(30000));
    QVERIFY(log.contains(QStringLiteral("zelusbiphelper is not setuid:")));
    QVERIFY(log.contains(QStringLiteral("zelusbiphelper must be setuid and owned by root! Path:")));
    QVERIFY(log.contains(QStringLiteral("Failed to load kernel module usbip-host via zelusbiphelper.")));
    QCOMPARE(peer.requests().size(), 0);
    // An empty unbind file and no modprobe.log show that the helper never touched the tree.
    QCOMPARE(UsbipFixture::read(m_fixture->root() + QStringLiteral("/bus/usb/drivers/usb/unbind")), QByteArray());
    QVERIFY(!QFile::exists(m_fixture->root() + QStringLiteral("/modprobe.log")));
}

// A command stopped while a step is under way ends there: the step's outcome, when it comes,
// takes it no further and reports nothing.
void TestShareUSBDevice::outcomeAfterStopIsDropped()
{
    if (::geteuid() != 0)
        QSKIP("A setuid-root helper can only be made by root");
    installHelper(true);
    LogCapture log;
    SlavePeer peer;
    QVERIFY(peer.listen());
    QTcpSocket connection;
    // ShareUSBDevice is driven here without a client, over a connection the test opens itself.
    connection.connectToHost(QHostAddress::LocalHost, peer.port());
    QVERIFY(connection.waitForConnected(30000));

    ShareUSBDevice command(m_fixture->busId());
    command.init(&connection, QStringLiteral("k"));
    QSignalSpy succeeded(&command, &ShareUSBDevice::commandSuccessful);
    QSignalSpy failed(&command, &ShareUSBDevice::commandFailed);
    command.run();
    // run() returns while the module load is still under way in the helper.
    QCOMPARE(command.state(), ShareUSBDevice::LoadingModule);
    command.stop();
    QCOMPARE(command.state(), ShareUSBDevice::Stopped);

    // The helper loaded the module after all; nothing follows from it.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("zelusbiphelper exit code: 0")), 30000);
    // Delivers any queued outcome before the checks, so a state change it might cause would show
    // up here.
    QCoreApplication::processEvents();
    QCOMPARE(command.state(), ShareUSBDevice::Stopped);
    QCOMPARE(succeeded.count(), 0);
    QCOMPARE(failed.count(), 0);
    QVERIFY(!log.contains(QStringLiteral("usbip-host kernel module loaded successfully")));
    QVERIFY(!log.contains(QStringLiteral("[ZEL USBIP] Phase 0")));
    // Nothing was written and no request was sent, so the outcome did not start Phase 0.
    QCOMPARE(sysfsWrites(log), QStringList());
    QCOMPARE(peer.requests().size(), 0);
    // Nothing was changed, so there is nothing to give back.
    QVERIFY(!log.contains(QStringLiteral("[ZEL USBIP] stop(): Cleaning up")));
}

QTEST_GUILESS_MAIN(TestShareUSBDevice)
#include "tst_shareusbdevice.moc"
