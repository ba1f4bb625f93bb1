// Reading local USB devices from a sysfs-like device directory, and naming them from usb.ids.
#include "parameters/usbdatabase.h"
#include "parameters/usbdevice.h"
#include "parameters/usbdevicelist.h"
#include "parameters/zelfilehelpers.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

using Attributes = QMap<QString, QString>;

// One device directory with the given attribute files (written with a trailing newline, as sysfs does).
void writeDevice(const QString &root, const QString &entry, const Attributes &attributes)
{
    // mkpath creates the entry directory and any absent parents, so a root such as "devices" that
    // does not exist yet is made along with it.
    QDir(root).mkpath(entry);
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        // Each map key becomes a file name inside the entry directory, and its value becomes that
        // file's content.
        QFile file(root + QLatin1Char('/') + entry + QLatin1Char('/') + it.key());
        // On failure QVERIFY returns from this helper only, so the remaining attribute files are
        // not written; the failure is still recorded against the running test.
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The appended newline mirrors sysfs, so readers must trim it: "046d" is stored as
        // "046d\n".
        file.write(it.value().toUtf8() + '\n');
    }
}

// Returns the path even when the file could not be written; the database then finds no file there.
QString writeDatabase(const QTemporaryDir &dir, const QByteArray &text)
{
    const QString path = dir.filePath(QStringLiteral("usb.ids"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
    return path;
}

// Each line probes one parsing rule that databaseNames checks. A product line before any vendor
// must not attach to a vendor. The vendor name must lose its trailing comment and a product name
// its trailing blanks. A two-tab interface line must not become product 0000. The "C 09" class
// section and its indented line must not be read as vendor 0009 with product 0000.
const QByteArray kDatabase = "# comment line\n"
                             "\tc52b  Orphan product before any vendor\n"
                             "046d  Logitech, Inc.   # trailing comment\n"
                             "\tc52b  Unifying Receiver  \n"
                             "\t\t00  interface line, never an entry\n"
                             "1d6b  Linux Foundation\n"
                             "\t0002  2.0 root hub\n"
                             "C 09  Hub\n"
                             "\t0000  Class product-like line\n"
                             "L 0409  English\n";

} // namespace

class tst_UsbDeviceList : public QObject
{
    Q_OBJECT
private slots:
    void readFileTrimsAndReportsMissing();
    void databaseNames_data();
    void databaseNames();
    void unreadableDatabaseKeepsNames();
    void defaultDatabaseNamesARealDevice();
    void fromPathNames_data();
    void fromPathNames();
    void refreshOffersDevicesOnly();
    void refreshOfMissingDirectoryFails();
};

// Checks the read contract. On an absent file readFile returns false and leaves the output as it
// was. On success it replaces the output with the content trimmed of blanks, tabs and the trailing
// newline, so "  value \t\n" becomes "value".
void tst_UsbDeviceList::readFileTrimsAndReportsMissing()
{
    QTemporaryDir dir;
    writeDevice(dir.path(), QStringLiteral("d"), {{QStringLiteral("f"), QStringLiteral("  value \t")}});
    QString out = QStringLiteral("untouched");
    QVERIFY(!ZELFileHelpers::readFile(dir.filePath(QStringLiteral("d/missing")), out));
    QCOMPARE(out, QStringLiteral("untouched"));
    QVERIFY(ZELFileHelpers::readFile(dir.filePath(QStringLiteral("d/f")), out));
    QCOMPARE(out, QStringLiteral("value"));
}

void tst_UsbDeviceList::databaseNames_data()
{
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product"); // -1: ask for the vendor name
    QTest::addColumn<QString>("name");
    QTest::newRow("vendor without comment") << 0x046d << -1 << QStringLiteral("Logitech, Inc.");
    QTest::newRow("product trimmed") << 0x046d << 0xc52b << QStringLiteral("Unifying Receiver");
    QTest::newRow("second vendor") << 0x1d6b << 0x0002 << QStringLiteral("2.0 root hub");
    // Vendor 0009 with product 0000 exists only as the class line "C 09" and its indented line, so
    // an empty name shows that section is skipped.
    QTest::newRow("class section is no vendor") << 0x0009 << 0x0000 << QString();
    // 0000 appears only on the two-tab interface line under vendor 046d.
    QTest::newRow("interface line") << 0x046d << 0x0000 << QString();
    QTest::newRow("unknown vendor") << 0x1234 << -1 << QString();
}

void tst_UsbDeviceList::databaseNames()
{
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(QString, name);
    QTemporaryDir dir;
    const UsbDatabase database(writeDatabase(dir, kDatabase));
    // A product of -1 selects the vendor lookup; any other value looks up the product under that
    // vendor.
    QCOMPARE(product < 0 ? database.getVendorName(vendor) : database.getDeviceName(vendor, product), name);
}

// A failed load of a second, absent file must leave the names read by the constructor in place
// rather than clearing them.
void tst_UsbDeviceList::unreadableDatabaseKeepsNames()
{
    QTemporaryDir dir;
    UsbDatabase database(writeDatabase(dir, kDatabase));
    QVERIFY(!database.load(dir.filePath(QStringLiteral("absent.ids"))));
    QCOMPARE(database.getVendorName(0x046d), QStringLiteral("Logitech, Inc."));
}

void tst_UsbDeviceList::defaultDatabaseNamesARealDevice()
{
    // The distribution's usb.ids (Debian package usb.ids) is found without a path.
    const UsbDatabase database;
    QCOMPARE(database.getVendorName(0x1d6b), QStringLiteral("Linux Foundation"));
    QCOMPARE(database.getDeviceName(0x1d6b, 0x0002), QStringLiteral("2.0 root hub"));
}

// Manufacturer and product come from the device's own attribute files first, then from the
// database, and otherwise fall back to a placeholder that shows the id as four hex digits.
void tst_UsbDeviceList::fromPathNames_data()
{
    QTest::addColumn<Attributes>("attributes");
    QTest::addColumn<bool>("withDatabase");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("spec");

    const Attributes bare{{QStringLiteral("idVendor"), QStringLiteral("046d")},
                          {QStringLiteral("idProduct"), QStringLiteral("c52b")}};
    // With no names anywhere, the ids appear in the placeholders, and the spec is vendor:product
    // in lower-case hex.
    QTest::newRow("no names, no database") << bare << false << QStringLiteral("[Manufacturer 0x046d]")
                                           << QStringLiteral("[Product 0xc52b]") << QStringLiteral("046d:c52b");
    QTest::newRow("names from the database") << bare << true << QStringLiteral("Logitech, Inc.")
                                             << QStringLiteral("Unifying Receiver") << QStringLiteral("046d:c52b");
    Attributes named = bare;
    named.insert(QStringLiteral("manufacturer"), QStringLiteral("ACME"));
    named.insert(QStringLiteral("product"), QStringLiteral("Stick"));
    named.insert(QStringLiteral("serial"), QStringLiteral("SN42"));
    // The serial attribute is appended to the spec after "@", giving 046d:c52b@SN42.
    QTest::newRow("device's own names win")
        << named << true << QStringLiteral("ACME") << QStringLiteral("Stick") << QStringLiteral("046d:c52b@SN42");
    const Attributes small{{QStringLiteral("idVendor"), QStringLiteral("a")},
                           {QStringLiteral("idProduct"), QStringLiteral("zz")}};
    // "a" parses as hex 10 and is padded to 0x000a, while "zz" does not parse and becomes 0, shown
    // as 0x0000; the test expects an empty spec for this pair.
    QTest::newRow("short id padded, bad id zero")
        << small << false << QStringLiteral("[Manufacturer 0x000a]") << QStringLiteral("[Product 0x0000]") << QString();
}

void tst_UsbDeviceList::fromPathNames()
{
    QFETCH(Attributes, attributes);
    QFETCH(bool, withDatabase);
    QFETCH(QString, manufacturer);
    QFETCH(QString, product);
    QFETCH(QString, spec);
    QTemporaryDir dir;
    writeDevice(dir.path(), QStringLiteral("1-1"), attributes);
    // Without a database, the path points at a file that is never created, so no names are found.
    const UsbDatabase database(withDatabase ? writeDatabase(dir, kDatabase) : dir.filePath(QStringLiteral("none")));
    const USBDevice device = USBDevice::fromPath(QDir(dir.filePath(QStringLiteral("1-1"))), database);
    QCOMPARE(device.manufacturer(), manufacturer);
    QCOMPARE(device.product(), product);
    QCOMPARE(device.serialize(), spec);
}

void tst_UsbDeviceList::refreshOffersDevicesOnly()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("devices"));
    // The root hub entry usb1 carries ids and class 09, yet it is expected to be left out of the
    // list.
    writeDevice(root, QStringLiteral("usb1"),
                {{QStringLiteral("idVendor"), QStringLiteral("1d6b")},
                 {QStringLiteral("idProduct"), QStringLiteral("0002")},
                 {QStringLiteral("bDeviceClass"), QStringLiteral("09")}});
    writeDevice(root, QStringLiteral("1-1"),
                {{QStringLiteral("idVendor"), QStringLiteral("046d")},
                 {QStringLiteral("idProduct"), QStringLiteral("c52b")},
                 {QStringLiteral("bDeviceClass"), QStringLiteral("00")},
                 {QStringLiteral("busnum"), QStringLiteral("1")},
                 {QStringLiteral("devpath"), QStringLiteral("1")}});
    // An interface entry, whose name holds a colon and which has bInterfaceClass instead of ids,
    // must not be listed.
    writeDevice(root, QStringLiteral("1-1:1.0"), {{QStringLiteral("bInterfaceClass"), QStringLiteral("03")}});
    writeDevice(root, QStringLiteral("2-3.1"),
                {{QStringLiteral("idVendor"), QStringLiteral("0781")},
                 {QStringLiteral("idProduct"), QStringLiteral("5567")},
                 {QStringLiteral("serial"), QStringLiteral("AB12")},
                 {QStringLiteral("busnum"), QStringLiteral("2")},
                 {QStringLiteral("devpath"), QStringLiteral("3.1")}});

    UsbDeviceList list;
    list.setDevicePath(QDir(root));
    list.setDatabase(UsbDatabase(writeDatabase(dir, kDatabase)));
    // The spy must exist before refresh so that it records the emission; refresh emits updated
    // once, with true when the directory could be read.
    QSignalSpy updated(&list, &UsbDeviceList::updated);
    list.refresh();
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated.first().first().toBool(), true);
    const QList<USBDevice> devices = list.getDevices();
    // Two entries of the four are offered; usb1 and 1-1:1.0 are not.
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices.at(0).serialize(), QStringLiteral("046d:c52b"));
    QCOMPARE(devices.at(0).product(), QStringLiteral("Unifying Receiver"));
    // fullDevPath equals the entry name here, and also busnum and devpath joined by a dash: 1 and
    // 1 give 1-1, and 2 and 3.1 give 2-3.1.
    QCOMPARE(devices.at(0).fullDevPath(), QStringLiteral("1-1"));
    QCOMPARE(devices.at(1).serialize(), QStringLiteral("0781:5567@AB12"));
    QCOMPARE(devices.at(1).fullDevPath(), QStringLiteral("2-3.1"));

    // A device unplugged between two reads is gone from the next list.
    QVERIFY(QDir(root + QStringLiteral("/2-3.1")).removeRecursively());
    // Refresh rebuilds the list from the directory, so the removed device is not kept from the
    // earlier read.
    list.refresh();
    QCOMPARE(list.getDevices().size(), 1);
}

void tst_UsbDeviceList::refreshOfMissingDirectoryFails()
{
    QTemporaryDir dir;
    UsbDeviceList list;
    list.setDevicePath(QDir(dir.filePath(QStringLiteral("no-such-directory"))));
    QSignalSpy updated(&list, &UsbDeviceList::updated);
    // A directory that does not exist still gives one updated emission, carrying false, and leaves
    // the list empty.
    list.refresh();
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated.first().first().toBool(), false);
    QVERIFY(list.getDevices().isEmpty());
}

// QTEST_GUILESS_MAIN starts a QCoreApplication, which is enough for QSignalSpy and direct signal
// emission without a display.
QTEST_GUILESS_MAIN(tst_UsbDeviceList)
#include "tst_usbdevicelist.moc"
