/*
 * Runs the helper binaries as child processes and checks their exit status, error text and the
 * files left behind. attacks feeds argument sets that must be refused with status 2, and
 * fixtureWrite the writes the export needs, which succeed. deviceAccess and
 * everyOperationChecksTheDevice run a setuid-root copy as another user and tie each write to that
 * user's right to write the device node; matchEntryIsRemovedWithoutTheDevice covers the one write
 * allowed with no node. run gives every child the fixture roots in its environment, setuidHelper
 * installs the setuid copy, and chown changes owners without following links.
 */
#include "usbipfixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// The privileged helper run with hostile arguments. The installed build only ever works on
// /sys; the test build works on a fixture tree named in its environment. Every refusal ends
// with status 2 and a message, and leaves every file as it was.
class TestZelUsbipHelper : public QObject
{
    Q_OBJECT
private slots:
    void attacks_data();
    void attacks();
    void fixtureWrite();
    void deviceAccess_data();
    void deviceAccess();
    void everyOperationChecksTheDevice_data();
    void everyOperationChecksTheDevice();
    void matchEntryIsRemovedWithoutTheDevice();

private:
    // An id other than root, used as both user and group for the unprivileged caller.
    static constexpr uid_t otherUid = 65534;
    static constexpr gid_t otherGid = 65534;

    // Runs the helper; with asOtherUser through setpriv as uid/gid 65534 without supplementary
    // groups, so that a setuid copy runs with root's effective and that user's real ids.
    static int run(const QString &program, const QStringList &arguments, const QString &fixtureRoot,
                   QByteArray *error = nullptr, bool asOtherUser = false)
    {
        // Returns the exit code, or -1 on a 30-second timeout or a crash, so that neither can be
        // mistaken for 0, 1 or 2.
        QProcess helper;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZEL_USBIP_FIXTURE_ROOT"), fixtureRoot);
        // The device-node tree always lies under the fixture root at /dev.
        environment.insert(QStringLiteral("ZEL_USBIP_FIXTURE_DEV_ROOT"), fixtureRoot + QStringLiteral("/dev"));
        helper.setProcessEnvironment(environment);
        if (asOtherUser) {
            // --reuid and --regid set both real and effective ids, and --clear-groups drops
            // supplementary groups, so group access comes only from gid 65534; the helper's own
            // arguments follow its path.
            helper.start(QStringLiteral("setpriv"),
                         QStringList{QStringLiteral("--reuid=%1").arg(otherUid),
                                     QStringLiteral("--regid=%1").arg(otherGid), QStringLiteral("--clear-groups"),
                                     program}
                             + arguments);
        } else {
            helper.start(program, arguments);
        }
        if (!helper.waitForFinished(30000))
            return -1;
        if (error)
            *error = helper.readAllStandardError();
        return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
    }

    // The test build installed setuid root in dir, which the other user may pass through, as
    // the package installs the real one. Empty when that cannot be done here.
    static QString setuidHelper(const QTemporaryDir &dir)
    {
        const QString target = dir.filePath(QStringLiteral("zelusbiphelper"));
        // Fails, and yields an empty path, if any of the three steps fails; a fresh QTemporaryDir
        // means the copy never meets an existing file. Mode 0711 lets the other user reach the
        // helper without listing the directory.
        if (!QFile::copy(QStringLiteral(ZEL_BIN_DIR "/zelusbiphelper-fixture"), target)
            || ::chmod(QFile::encodeName(target).constData(), 04755) != 0
            || ::chmod(QFile::encodeName(dir.path()).constData(), 0711) != 0)
            return QString();
        return target;
    }

    static bool chown(const QString &path, uid_t uid, gid_t gid)
    {
        // lchown changes the link itself when the path is a symbolic link, not what it leads to.
        return ::lchown(QFile::encodeName(path).constData(), uid, gid) == 0;
    }
};

void TestZelUsbipHelper::attacks_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    // "@" stands for the sysfs root of the build under test.
    const QString bind = QStringLiteral("@/bus/usb/drivers/usbip-host/bind");
    // The helper takes no arguments at all beyond an operation it knows, with exactly its
    // operands.
    QTest::newRow("no arguments") << true << QStringList() << "usage";
    QTest::newRow("unknown operation") << true << QStringList{QStringLiteral("--shell"), QStringLiteral("id")}
                                       << "usage";
    // --modprobe loads a fixed module and accepts no name.
    QTest::newRow("modprobe with a module name")
        << true << QStringList{QStringLiteral("--modprobe"), QStringLiteral("evil")} << "usage";
    QTest::newRow("write without a value") << true << QStringList{QStringLiteral("--write-to-sys"), bind} << "usage";
    // Paths must lie under the sysfs root and be absolute.
    QTest::newRow("file outside sysfs") << true
                                        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("/etc/passwd"),
                                                       QStringLiteral("1-1")}
                                        << "not under";
    QTest::newRow("relative path") << true
                                   << QStringList{QStringLiteral("--write-to-sys"),
                                                  QStringLiteral("bus/usb/drivers/usbip-host/bind"),
                                                  QStringLiteral("1-1")}
                                   << "not under";
    // A path must already be canonical: ".." is refused even when it would end up inside sysfs,
    // and so is a doubled slash.
    QTest::newRow("dot-dot out of sysfs")
        << true
        << QStringList{QStringLiteral("--write-to-sys"),
                       QStringLiteral("@/bus/usb/drivers/usbip-host/../../../../../etc/passwd"), QStringLiteral("1-1")}
        << "canonical";
    QTest::newRow("dot-dot inside sysfs")
        << true
        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("@/bus/usb/drivers/usbip-host/../usb/bind"),
                       QStringLiteral("1-1")}
        << "canonical";
    QTest::newRow("double slash") << true
                                  << QStringList{QStringLiteral("--write-to-sys"),
                                                 QStringLiteral("@//bus/usb/drivers/usbip-host/bind"),
                                                 QStringLiteral("1-1")}
                                  << "canonical";
    // Within sysfs only USB files, and among those only the attributes the export writes.
    QTest::newRow("other sysfs file") << true
                                      << QStringList{QStringLiteral("--write-to-sys"),
                                                     QStringLiteral("@/kernel/uevent_helper"), QStringLiteral("/tmp/x")}
                                      << "not a USB sysfs file";
    QTest::newRow("other attribute of a device")
        << true
        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("@/bus/usb/devices/1-1/authorized"),
                       QStringLiteral("1")}
        << "not a file the USB/IP export writes";
    // An unbind value must be the bus id that the path itself names.
    QTest::newRow("unbind of another device")
        << true
        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("@/bus/usb/devices/1-1/driver/unbind"),
                       QStringLiteral("2-2")}
        << "own bus id";
    // Values are checked before any write: no control characters, a length limit ("1-1" plus 100
    // digits is 103 characters), and only bus-id text.
    QTest::newRow("line end in value") << true
                                       << QStringList{QStringLiteral("--write-to-sys"), bind,
                                                      QStringLiteral("1-1\n2-2")}
                                       << "control character";
    QTest::newRow("over-long value") << true
                                     << QStringList{QStringLiteral("--write-to-sys"), bind,
                                                    QStringLiteral("1-1") + QString(100, QLatin1Char('1'))}
                                     << "too long";
    QTest::newRow("shell text as value") << true
                                         << QStringList{QStringLiteral("--write-to-sys"), bind,
                                                        QStringLiteral("1-1; rm -rf /")}
                                         << "bus id";
    QTest::newRow("path as value") << true
                                   << QStringList{QStringLiteral("--write-to-sys"), bind, QStringLiteral("../1-1")}
                                   << "bus id";
    // A match entry names a single bus id after its verb.
    QTest::newRow("match entry with extra words")
        << true
        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("@/bus/usb/drivers/usbip-host/match_busid"),
                       QStringLiteral("add 1-1 2-2")}
        << "match_busid";
    // usbip_sockfd takes a descriptor number, and usbip_release takes only 1.
    QTest::newRow("negative descriptor") << true
                                         << QStringList{QStringLiteral("--write-to-sys"),
                                                        QStringLiteral("@/bus/usb/drivers/usbip-host/1-1/usbip_sockfd"),
                                                        QStringLiteral("-1")}
                                         << "descriptor";
    QTest::newRow("release with another value")
        << true
        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("@/bus/usb/devices/1-1/usbip_release"),
                       QStringLiteral("0")}
        << "takes 1";
    // A driver name is one path component.
    QTest::newRow("driver name with a slash")
        << true
        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("@/bus/usb/drivers/a/b/bind"),
                       QStringLiteral("1-1")}
        << "not a file";
    // The installed build ignores a fixture root offered in its environment.
    QTest::newRow("installed build given a fixture root")
        << true
        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("FIXTURE/bus/usb/drivers/usbip-host/bind"),
                       QStringLiteral("3-6.1.3.1")}
        << "not under /sys";
    // A symbolic link inside the tree that leads out of it.
    QTest::newRow("link escaping the tree")
        << false
        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("@/bus/usb/devices/3-6.1.3.1/driver/unbind"),
                       QStringLiteral("3-6.1.3.1")}
        << "leads outside";
}

void TestZelUsbipHelper::attacks()
{
    QFETCH(bool, installed);
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    UsbipFixture fixture;
    QTemporaryDir outside;
    // A file outside the tree, to show afterwards that no write landed there.
    QVERIFY(UsbipFixture::write(outside.filePath(QStringLiteral("unbind")), "untouched"));
    if (!installed) {
        QFile::remove(fixture.driverLink());
        QVERIFY(QFile::link(outside.path(), fixture.driverLink()));
    }
    // Substitutes both placeholders in place in every argument.
    for (QString &argument : arguments) {
        argument.replace(QStringLiteral("FIXTURE"), fixture.root());
        if (argument.startsWith(QLatin1Char('@')))
            argument = (installed ? QStringLiteral("/sys") : fixture.root()) + argument.mid(1);
    }
    const QString program = QStringLiteral(ZEL_BIN_DIR) + (installed ? "/zelusbiphelper" : "/zelusbiphelper-fixture");
    QByteArray error;
    QCOMPARE(run(program, arguments, fixture.root(), &error), 2);
    // Every refusal names itself as such, plus the row's reason.
    QVERIFY2(error.contains("refused") && error.contains(message.toUtf8()), error.constData());
    QCOMPARE(UsbipFixture::read(outside.filePath(QStringLiteral("unbind"))), QByteArray("untouched"));
    // The usbip-host bind file stays empty, so no write took place.
    QCOMPARE(UsbipFixture::read(fixture.host() + QStringLiteral("/bind")), QByteArray());
}

void TestZelUsbipHelper::fixtureWrite()
{
    UsbipFixture fixture;
    if (!fixture.nodeMade())
        QSKIP("The fixture's device node cannot be made here (no right to make device nodes)");
    const QString program = QStringLiteral(ZEL_BIN_DIR "/zelusbiphelper-fixture");
    // Run as the test's own user without setuid; the fixture build writes in the tree.
    QCOMPARE(run(program,
                 {QStringLiteral("--write-to-sys"), fixture.host() + QStringLiteral("/match_busid"),
                  QStringLiteral("add 3-6.1.3.1")},
                 fixture.root()),
             0);
    QCOMPARE(UsbipFixture::read(fixture.host() + QStringLiteral("/match_busid")), QByteArray("add 3-6.1.3.1"));
    // Through the device's driver link, which resolves inside the tree.
    QCOMPARE(run(program,
                 {QStringLiteral("--write-to-sys"), fixture.driverLink() + QStringLiteral("/unbind"),
                  QStringLiteral("3-6.1.3.1")},
                 fixture.root()),
             0);
    QCOMPARE(UsbipFixture::read(fixture.root() + QStringLiteral("/bus/usb/drivers/usb/unbind")),
             QByteArray("3-6.1.3.1"));
    // A file the export writes that does not exist is a failure, not a refusal.
    QCOMPARE(run(program,
                 {QStringLiteral("--write-to-sys"), fixture.root() + QStringLiteral("/bus/usb/drivers/gone/bind"),
                  QStringLiteral("3-6.1.3.1")},
                 fixture.root()),
             1);
    // The fixture build records the module name in modprobe.log.
    QCOMPARE(run(program, {QStringLiteral("--modprobe")}, fixture.root()), 0);
    QCOMPARE(UsbipFixture::read(fixture.root() + QStringLiteral("/modprobe.log")), QByteArray("usbip-host\n"));
}

// What a local user who is not root can do through the setuid helper depends on the device node
// /dev/bus/usb/BBB/DDD that the bus id leads to: they may act on a device they could open for
// writing themselves, and on nothing else.
void TestZelUsbipHelper::deviceAccess_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("message");

    // An empty message: accepted. "writable" is a node the other user owns with mode 0600.
    QTest::newRow("node the caller owns") << "writable" << QString();
    QTest::newRow("node of the caller's group") << "group" << QString();
    QTest::newRow("node of another user") << "foreign"
                                          << "may not write";
    QTest::newRow("node the caller may only read") << "readable"
                                                   << "may not write";
    QTest::newRow("no node") << "missing"
                             << "no device node";
    QTest::newRow("node is a link to a writable node") << "link"
                                                       << "not a device node";
    QTest::newRow("directory on the way is a link") << "linked directory"
                                                    << "no device node";
    QTest::newRow("node is a regular file") << "regular file"
                                            << "not a device node";
    QTest::newRow("node of another device") << "other numbers"
                                            << "another device";
    QTest::newRow("device without a bus number") << "no busnum"
                                                 << "no bus or device number";
    QTest::newRow("device without a device number") << "no devnum"
                                                    << "no bus or device number";
    QTest::newRow("device without device numbers") << "no dev"
                                                   << "no device numbers";
}

void TestZelUsbipHelper::deviceAccess()
{
    QFETCH(QString, node);
    QFETCH(QString, message);
    if (::geteuid() != 0)
        QSKIP("A second uid and a setuid-root helper need the tests to run as root");
    UsbipFixture fixture;
    if (!fixture.nodeMade())
        QSKIP("The fixture's device node cannot be made here (no right to make device nodes)");
    QTemporaryDir bin;
    const QString helper = setuidHelper(bin);
    QVERIFY(!helper.isEmpty());

    // Every row starts from the node owned by the other user and its group, then changes it.
    const QString path = fixture.nodePath();
    QVERIFY(chown(path, otherUid, otherGid));
    // Owner root, group 65534, mode 0660: writable only through the group.
    if (node == QLatin1String("group")) {
        QVERIFY(chown(path, 0, otherGid));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0660), 0);
    } else if (node == QLatin1String("foreign")) {
        // Owner root with the mode unchanged: the other user has no write right.
        QVERIFY(chown(path, 0, 0));
    } else if (node == QLatin1String("readable")) {
        // Mode 0644 owned by root: the other user may read but not write.
        QVERIFY(chown(path, 0, 0));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    } else if (node == QLatin1String("missing")) {
        QVERIFY(QFile::remove(path));
    } else if (node == QLatin1String("link")) {
        const QString elsewhere = fixture.devRoot() + QStringLiteral("/writable");
        QVERIFY(UsbipFixture::makeNode(elsewhere, 0600));
        QVERIFY(chown(elsewhere, otherUid, otherGid));
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(elsewhere, path));
    } else if (node == QLatin1String("linked directory")) {
        const QString busDir = QFileInfo(path).path();
        const QString elsewhere = fixture.devRoot() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().rename(busDir, elsewhere));
        QVERIFY(QFile::link(elsewhere, busDir));
    } else if (node == QLatin1String("regular file")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(UsbipFixture::write(path, ""));
        QVERIFY(chown(path, otherUid, otherGid));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    } else if (node == QLatin1String("other numbers")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(UsbipFixture::makeNode(path, 0600, makedev(1, 5)));
        QVERIFY(chown(path, otherUid, otherGid));
    } else if (node == QLatin1String("no busnum")) {
        QVERIFY(QFile::remove(fixture.device(QStringLiteral("busnum"))));
    } else if (node == QLatin1String("no devnum")) {
        QVERIFY(QFile::remove(fixture.device(QStringLiteral("devnum"))));
    } else if (node == QLatin1String("no dev")) {
        QVERIFY(QFile::remove(fixture.device(QStringLiteral("dev"))));
    } else {
        // Any other row name must be "writable", which catches a misspelt row.
        QVERIFY2(node == QLatin1String("writable"), qPrintable(node));
    }

    const QString bind = fixture.host() + QStringLiteral("/bind");
    QByteArray error;
    // The setuid copy as uid 65534, binding the fixture's device to usbip-host.
    const int status =
        run(helper, {QStringLiteral("--write-to-sys"), bind, fixture.busId()}, fixture.root(), &error, true);
    // An accepted write leaves the bus id in bind; a refusal leaves it empty.
    if (message.isEmpty()) {
        QVERIFY2(status == 0, error.constData());
        QCOMPARE(UsbipFixture::read(bind), fixture.busId().toUtf8());
    } else {
        QCOMPARE(status, 2);
        QVERIFY2(error.contains("refused") && error.contains(message.toUtf8()), error.constData());
        QCOMPARE(UsbipFixture::read(bind), QByteArray());
    }
}

// Each write the export makes names a device, in its path or in its value; each is checked.
void TestZelUsbipHelper::everyOperationChecksTheDevice_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("written");

    // Relative to the fixture root; "B" stands for the fixture's bus id.
    QTest::newRow("unbind from its driver") << "bus/usb/devices/B/driver/unbind"
                                            << "B"
                                            << "bus/usb/drivers/usb/unbind";
    QTest::newRow("match entry added") << "bus/usb/drivers/usbip-host/match_busid"
                                       << "add B"
                                       << "bus/usb/drivers/usbip-host/match_busid";
    QTest::newRow("bind to usbip-host") << "bus/usb/drivers/usbip-host/bind"
                                        << "B"
                                        << "bus/usb/drivers/usbip-host/bind";
    QTest::newRow("bind back to its driver") << "bus/usb/drivers/usb/bind"
                                             << "B"
                                             << "bus/usb/drivers/usb/bind";
    QTest::newRow("socket handed over") << "bus/usb/drivers/usbip-host/B/usbip_sockfd"
                                        << "5"
                                        << "bus/usb/drivers/usbip-host/B/usbip_sockfd";
    QTest::newRow("release through the driver") << "bus/usb/drivers/usbip-host/B/usbip_release"
                                                << "1"
                                                << "bus/usb/drivers/usbip-host/B/usbip_release";
    QTest::newRow("release through the device") << "bus/usb/devices/B/usbip_release"
                                                << "1"
                                                << "bus/usb/devices/B/usbip_release";
}

void TestZelUsbipHelper::everyOperationChecksTheDevice()
{
    QFETCH(QString, path);
    QFETCH(QString, value);
    QFETCH(QString, written);
    if (::geteuid() != 0)
        QSKIP("A second uid and a setuid-root helper need the tests to run as root");
    UsbipFixture fixture;
    if (!fixture.nodeMade())
        QSKIP("The fixture's device node cannot be made here (no right to make device nodes)");
    QTemporaryDir bin;
    const QString helper = setuidHelper(bin);
    QVERIFY(!helper.isEmpty());
    // Made empty so that the write through the device has a file to land in and the refused run
    // can be seen to leave it empty.
    QVERIFY(UsbipFixture::write(fixture.device(QStringLiteral("usbip_release")), ""));
    // Every capital B becomes the bus id; the paths are otherwise lower case, so nothing else
    // changes.
    for (QString *text : {&path, &value, &written})
        text->replace(QLatin1Char('B'), fixture.busId());
    // The path as the export passes it, and the file that write must end up in.
    const QStringList arguments{QStringLiteral("--write-to-sys"), fixture.root() + QLatin1Char('/') + path, value};
    const QString target = fixture.root() + QLatin1Char('/') + written;

    // The node belongs to root: the other user is refused and nothing is written.
    QByteArray error;
    QCOMPARE(run(helper, arguments, fixture.root(), &error, true), 2);
    QVERIFY2(error.contains("refused") && error.contains("may not write"), error.constData());
    QCOMPARE(UsbipFixture::read(target), QByteArray());

    // Given to that user, the same write goes through.
    QVERIFY(chown(fixture.nodePath(), otherUid, otherGid));
    // With the same arguments, owning the node is all that changed.
    QVERIFY2(run(helper, arguments, fixture.root(), &error, true) == 0, error.constData());
    QCOMPARE(UsbipFixture::read(target), value.toUtf8());
}

// Taking a bus id off usbip-host's match list claims nothing, and the export's clean-up does it
// after the device is unplugged, when there is no node left to check.
void TestZelUsbipHelper::matchEntryIsRemovedWithoutTheDevice()
{
    if (::geteuid() != 0)
        QSKIP("A second uid and a setuid-root helper need the tests to run as root");
    UsbipFixture fixture;
    QTemporaryDir bin;
    const QString helper = setuidHelper(bin);
    QVERIFY(!helper.isEmpty());
    // No device node is left at all.
    QVERIFY(QDir(fixture.devRoot()).removeRecursively());
    const QString target = fixture.host() + QStringLiteral("/match_busid");
    QByteArray error;
    QVERIFY2(run(helper, {QStringLiteral("--write-to-sys"), target, QStringLiteral("del ") + fixture.busId()},
                 fixture.root(), &error, true)
                 == 0,
             error.constData());
    // The "del" entry is written although there is no node.
    QCOMPARE(UsbipFixture::read(target), QByteArray("del ") + fixture.busId().toUtf8());
    // Adding it back names the device again and is refused without it.
    QCOMPARE(run(helper, {QStringLiteral("--write-to-sys"), target, QStringLiteral("add ") + fixture.busId()},
                 fixture.root(), &error, true),
             2);
}

QTEST_GUILESS_MAIN(TestZelUsbipHelper)
#include "tst_zelusbiphelper.moc"
