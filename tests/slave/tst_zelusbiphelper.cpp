#include "usbipfixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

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

private:
    static int run(const QString &program, const QStringList &arguments, const QString &fixtureRoot,
                   QByteArray *error = nullptr)
    {
        QProcess helper;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZEL_USBIP_FIXTURE_ROOT"), fixtureRoot);
        helper.setProcessEnvironment(environment);
        helper.start(program, arguments);
        if (!helper.waitForFinished(30000))
            return -1;
        if (error)
            *error = helper.readAllStandardError();
        return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
    }
};

void TestZelUsbipHelper::attacks_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    // "@" stands for the sysfs root of the build under test.
    const QString bind = QStringLiteral("@/bus/usb/drivers/usbip-host/bind");
    QTest::newRow("no arguments") << true << QStringList() << "usage";
    QTest::newRow("unknown operation") << true << QStringList{QStringLiteral("--shell"), QStringLiteral("id")}
                                       << "usage";
    QTest::newRow("modprobe with a module name")
        << true << QStringList{QStringLiteral("--modprobe"), QStringLiteral("evil")} << "usage";
    QTest::newRow("write without a value") << true << QStringList{QStringLiteral("--write-to-sys"), bind} << "usage";
    QTest::newRow("file outside sysfs") << true
                                        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("/etc/passwd"),
                                                       QStringLiteral("1-1")}
                                        << "not under";
    QTest::newRow("relative path") << true
                                   << QStringList{QStringLiteral("--write-to-sys"),
                                                  QStringLiteral("bus/usb/drivers/usbip-host/bind"),
                                                  QStringLiteral("1-1")}
                                   << "not under";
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
    QTest::newRow("other sysfs file") << true
                                      << QStringList{QStringLiteral("--write-to-sys"),
                                                     QStringLiteral("@/kernel/uevent_helper"), QStringLiteral("/tmp/x")}
                                      << "not a USB sysfs file";
    QTest::newRow("other attribute of a device")
        << true
        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("@/bus/usb/devices/1-1/authorized"),
                       QStringLiteral("1")}
        << "not a file the USB/IP export writes";
    QTest::newRow("unbind of another device")
        << true
        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("@/bus/usb/devices/1-1/driver/unbind"),
                       QStringLiteral("2-2")}
        << "own bus id";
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
    QTest::newRow("match entry with extra words")
        << true
        << QStringList{QStringLiteral("--write-to-sys"), QStringLiteral("@/bus/usb/drivers/usbip-host/match_busid"),
                       QStringLiteral("add 1-1 2-2")}
        << "match_busid";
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
    QVERIFY(UsbipFixture::write(outside.filePath(QStringLiteral("unbind")), "untouched"));
    if (!installed) {
        QFile::remove(fixture.driverLink());
        QVERIFY(QFile::link(outside.path(), fixture.driverLink()));
    }
    for (QString &argument : arguments) {
        argument.replace(QStringLiteral("FIXTURE"), fixture.root());
        if (argument.startsWith(QLatin1Char('@')))
            argument = (installed ? QStringLiteral("/sys") : fixture.root()) + argument.mid(1);
    }
    const QString program = QStringLiteral(ZEL_BIN_DIR) + (installed ? "/zelusbiphelper" : "/zelusbiphelper-fixture");
    QByteArray error;
    QCOMPARE(run(program, arguments, fixture.root(), &error), 2);
    QVERIFY2(error.contains("refused") && error.contains(message.toUtf8()), error.constData());
    QCOMPARE(UsbipFixture::read(outside.filePath(QStringLiteral("unbind"))), QByteArray("untouched"));
    QCOMPARE(UsbipFixture::read(fixture.host() + QStringLiteral("/bind")), QByteArray());
}

void TestZelUsbipHelper::fixtureWrite()
{
    UsbipFixture fixture;
    const QString program = QStringLiteral(ZEL_BIN_DIR "/zelusbiphelper-fixture");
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
    QCOMPARE(run(program, {QStringLiteral("--modprobe")}, fixture.root()), 0);
    QCOMPARE(UsbipFixture::read(fixture.root() + QStringLiteral("/modprobe.log")), QByteArray("usbip-host\n"));
}

QTEST_GUILESS_MAIN(TestZelUsbipHelper)
#include "tst_zelusbiphelper.moc"
