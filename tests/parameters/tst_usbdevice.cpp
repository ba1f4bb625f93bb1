/*
 * Exercises USBDevice as a value type: its defaults, setters with copy and assignment, parsing and
 * printing of "vendor:product@serial" spec strings, fallback display names, equality with hashing,
 * QDebug output and transport inside QVariant. Two helpers build a device from ids and a serial
 * and capture its debug text. The tests expect parsing to set only identity fields. They expect
 * equality to look only at vendor, product and serial.
 */
#include "parameters/usbdevice.h"

#include <QtTest>

namespace {

// Sets only the identity fields. The serial defaults to empty, so callers may pass just the two
// ids.
USBDevice device(int vendorId, int productId, const QString &serial = QString())
{
    USBDevice d;
    d.setVendorId(vendorId);
    d.setProductId(productId);
    d.setSerial(serial);
    return d;
}

// QDebug writes into the string when the temporary is destroyed at the end of the statement, so
// the text is complete before it is trimmed.
QString debugText(const USBDevice &d)
{
    QString text;
    QDebug(&text) << d;
    // A string stream keeps the separating blank that a log line drops.
    return text.trimmed();
}

} // namespace

class TestUSBDevice : public QObject
{
    Q_OBJECT

private slots:
    // Zero ids make the device invalid, with an empty serialization and device id. The display
    // names fall back to "Unknown" and "[PID 0]". With no bus number or port path, fullDevPath
    // gives "-".
    void defaults()
    {
        const USBDevice d;
        QCOMPARE(d.vendorId(), 0);
        QCOMPARE(d.productId(), 0);
        QCOMPARE(int(d.deviceClass()), 0);
        QVERIFY(d.serial().isEmpty());
        QVERIFY(d.busnum().isEmpty());
        QVERIFY(d.devpath().isEmpty());
        QVERIFY(!d.isValid());
        QVERIFY(d.serialize().isEmpty());
        QVERIFY(d.getDeviceId().isEmpty());
        QCOMPARE(d.manufacturer(), QStringLiteral("Unknown"));
        QCOMPARE(d.product(), QStringLiteral("[PID 0]"));
        QCOMPARE(d.fullDevPath(), QStringLiteral("-"));
    }

    void settersAndCopy()
    {
        USBDevice d;
        d.setManufacturer(QStringLiteral("Acme"));
        d.setProduct(QStringLiteral("Widget"));
        d.setVendorId(0x1234);
        d.setProductId(0x5678);
        d.setDeviceClass(USBDevice::DeviceClass(9));
        d.setSerial(QStringLiteral("SN1"));
        d.setBusnum(QStringLiteral("3"));
        d.setDevpath(QStringLiteral("6.1.3.1"));

        USBDevice copy(d);
        USBDevice assigned;
        assigned = d;
        for (const USBDevice &c : {copy, assigned}) {
            QCOMPARE(c.manufacturer(), QStringLiteral("Acme"));
            QCOMPARE(c.product(), QStringLiteral("Widget"));
            QCOMPARE(c.vendorId(), 0x1234);
            QCOMPARE(c.productId(), 0x5678);
            QCOMPARE(int(c.deviceClass()), 9);
            QCOMPARE(c.serial(), QStringLiteral("SN1"));
            QCOMPARE(c.busnum(), QStringLiteral("3"));
            QCOMPARE(c.devpath(), QStringLiteral("6.1.3.1"));
            QCOMPARE(c.fullDevPath(), QStringLiteral("3-6.1.3.1"));
        }
    }

    // serialized is the canonical form: lower-case hex ids padded to four digits, plus "@serial"
    // only when the serial is non-empty. deviceId uses unpadded hex, so "047f:c056" gives
    // "47f:c056". Every refused spec leaves both ids zero and both strings empty.
    void specStrings_data()
    {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("vendorId");
        QTest::addColumn<int>("productId");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("serialized");
        QTest::addColumn<QString>("deviceId");

        QTest::newRow("plain") << "047f:c056" << true << 0x047f << 0xc056 << ""
                               << "047f:c056"
                               << "47f:c056";
        QTest::newRow("serial") << "27c6:633c@UID123" << true << 0x27c6 << 0x633c << "UID123"
                                << "27c6:633c@UID123"
                                << "27c6:633c@UID123";
        QTest::newRow("empty serial") << "27c6:633c@" << true << 0x27c6 << 0x633c << ""
                                      << "27c6:633c"
                                      << "27c6:633c";
        QTest::newRow("upper case") << "047F:C056" << true << 0x047f << 0xc056 << ""
                                    << "047f:c056"
                                    << "47f:c056";
        // "1:2" pads to "0001:0002" when serialized but stays "1:2" as a device id. Padding only
        // fills up to four digits, so the five-digit "12345" is kept whole.
        QTest::newRow("short ids padded") << "1:2" << true << 1 << 2 << ""
                                          << "0001:0002"
                                          << "1:2";
        QTest::newRow("wide id keeps digits") << "12345:c056" << true << 0x12345 << 0xc056 << ""
                                              << "12345:c056"
                                              << "12345:c056";
        // The text after the first "@" becomes the serial as it stands, including "@" and ":".
        // Only the part before it must hold exactly one colon.
        QTest::newRow("serial with @ and :") << "046d:c52b@a@b:c" << true << 0x046d << 0xc52b << "a@b:c"
                                             << "046d:c52b@a@b:c"
                                             << "46d:c52b@a@b:c";
        QTest::newRow("serial keeps case") << "046d:c52b@AbC" << true << 0x046d << 0xc52b << "AbC"
                                           << "046d:c52b@AbC"
                                           << "46d:c52b@AbC";
        // A zero vendor still parses and keeps product id 0xc056, but the device is invalid. An
        // invalid device gives an empty serialization and an empty device id.
        QTest::newRow("zero vendor parses but invalid") << "0:c056" << false << 0 << 0xc056 << ""
                                                        << ""
                                                        << "";
        QTest::newRow("empty") << "" << false << 0 << 0 << ""
                               << ""
                               << "";
        QTest::newRow("vendor only") << "047f" << false << 0 << 0 << ""
                                     << ""
                                     << "";
        QTest::newRow("three pieces") << "047f:c056:1" << false << 0 << 0 << ""
                                      << ""
                                      << "";
        QTest::newRow("empty vendor") << ":c056" << false << 0 << 0 << ""
                                      << ""
                                      << "";
        QTest::newRow("empty product") << "047f:" << false << 0 << 0 << ""
                                       << ""
                                       << "";
        QTest::newRow("serial only") << "@UID123" << false << 0 << 0 << ""
                                     << ""
                                     << "";
        // From here on every spec is refused: a missing piece, a non-hex digit, a "0x" prefix, a
        // sign, an inner blank or a value too large. Each leaves all ids at zero.
        QTest::newRow("not hex") << "zz:c056" << false << 0 << 0 << ""
                                 << ""
                                 << "";
        QTest::newRow("colon only in serial") << "a@b:c" << false << 0 << 0 << ""
                                              << ""
                                              << "";
        QTest::newRow("hex prefix") << "0x47f:c056" << false << 0 << 0 << ""
                                    << ""
                                    << "";
        QTest::newRow("sign") << "-47f:c056" << false << 0 << 0 << ""
                              << ""
                              << "";
        QTest::newRow("blank inside") << "047f: c056" << false << 0 << 0 << ""
                                      << ""
                                      << "";
        QTest::newRow("too large") << "123456789:1" << false << 0 << 0 << ""
                                   << ""
                                   << "";
    }

    void specStrings()
    {
        QFETCH(QString, spec);
        QFETCH(bool, valid);
        QFETCH(int, vendorId);
        QFETCH(int, productId);
        QFETCH(QString, serial);
        QFETCH(QString, serialized);
        QFETCH(QString, deviceId);

        const USBDevice d = USBDevice::deserialize(spec);
        QCOMPARE(d.isValid(), valid);
        QCOMPARE(d.vendorId(), vendorId);
        QCOMPARE(d.productId(), productId);
        QCOMPARE(d.serial(), serial);
        QCOMPARE(d.serialize(), serialized);
        QCOMPARE(d.getDeviceId(), deviceId);
        // Parsing sets the identity only.
        QVERIFY(d.busnum().isEmpty() && d.devpath().isEmpty() && int(d.deviceClass()) == 0);
        // For valid rows, parsing the canonical form again must give an equal device, which ties
        // serialize to deserialize.
        if (valid)
            QCOMPARE(USBDevice::deserialize(d.serialize()), d);
    }

    // Without names, the ids show in decimal: 0x46d gives "[VID 1133]" and 0xc52b gives "[PID
    // 50475]". A zero vendor id shows "Unknown", but a zero product id still shows "[PID 0]". A
    // set name wins over any id, even zero.
    void displayNames_data()
    {
        QTest::addColumn<int>("vendorId");
        QTest::addColumn<int>("productId");
        QTest::addColumn<QString>("manufacturerName");
        QTest::addColumn<QString>("productName");
        QTest::addColumn<QString>("manufacturer");
        QTest::addColumn<QString>("product");

        QTest::newRow("names") << 0x46d << 0xc52b << "Logitech"
                               << "Receiver"
                               << "Logitech"
                               << "Receiver";
        QTest::newRow("ids in decimal") << 0x46d << 0xc52b << ""
                                        << ""
                                        << "[VID 1133]"
                                        << "[PID 50475]";
        QTest::newRow("no vendor") << 0 << 0x10 << ""
                                   << ""
                                   << "Unknown"
                                   << "[PID 16]";
        QTest::newRow("no product id") << 0x46d << 0 << ""
                                       << ""
                                       << "[VID 1133]"
                                       << "[PID 0]";
        QTest::newRow("name beats unknown id") << 0 << 0 << "Acme"
                                               << "Thing"
                                               << "Acme"
                                               << "Thing";
    }

    void displayNames()
    {
        QFETCH(int, vendorId);
        QFETCH(int, productId);
        QFETCH(QString, manufacturerName);
        QFETCH(QString, productName);
        QFETCH(QString, manufacturer);
        QFETCH(QString, product);

        USBDevice d = device(vendorId, productId);
        d.setManufacturer(manufacturerName);
        d.setProduct(productName);
        QCOMPARE(d.manufacturer(), manufacturer);
        QCOMPARE(d.product(), product);
    }

    // change picks which field of the copy b is altered. Names, device class, bus number and port
    // path must not affect equality. Serial, vendor and product must.
    void equality_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("equal");
        QTest::newRow("names") << 0 << true;
        QTest::newRow("class") << 1 << true;
        QTest::newRow("bus number") << 2 << true;
        QTest::newRow("port path") << 3 << true;
        QTest::newRow("serial") << 4 << false;
        // The serial comparison is case sensitive, so "abc" and "ABC" are different devices.
        QTest::newRow("serial letter case") << 5 << false;
        QTest::newRow("vendor") << 6 << false;
        QTest::newRow("product") << 7 << false;
    }

    void equality()
    {
        QFETCH(int, change);
        QFETCH(bool, equal);

        USBDevice a = device(0x46d, 0xc52b, QStringLiteral("abc"));
        a.setManufacturer(QStringLiteral("Logitech"));
        a.setBusnum(QStringLiteral("1"));
        a.setDevpath(QStringLiteral("2"));
        USBDevice b = a;
        switch (change) {
        case 0:
            b.setManufacturer(QStringLiteral("Other"));
            b.setProduct(QStringLiteral("Other"));
            break;
        case 1:
            b.setDeviceClass(USBDevice::DeviceClass(3));
            break;
        case 2:
            b.setBusnum(QStringLiteral("4"));
            break;
        case 3:
            b.setDevpath(QStringLiteral("5.1"));
            break;
        case 4:
            b.setSerial(QStringLiteral("xyz"));
            break;
        case 5:
            b.setSerial(QStringLiteral("ABC"));
            break;
        case 6:
            b.setVendorId(0x46e);
            break;
        case 7:
            b.setProductId(0xc52c);
            break;
        }
        QCOMPARE(a == b, equal);
        QCOMPARE(a != b, !equal);
        // Equal devices must hash alike, so devices that differ only in names or location land on
        // the same QHash key.
        if (equal)
            QCOMPARE(qHash(a), qHash(b));
    }

    // The debug form lists the full device path, the class number and the display vendor and
    // product. With no vendor name, 0x46d prints as "[VID 1133]". The text after "{" has two
    // blanks.
    void debugForm()
    {
        USBDevice d = device(0x46d, 0xc52b);
        d.setProduct(QStringLiteral("Receiver"));
        d.setDeviceClass(USBDevice::DeviceClass(9));
        d.setBusnum(QStringLiteral("3"));
        d.setDevpath(QStringLiteral("6.1.3.1"));
        QCOMPARE(debugText(d),
                 QStringLiteral("{  devPath = \"3-6.1.3.1\", deviceClass = 9, vendor = \"[VID 1133]\", "
                                "product = \"Receiver\" }"));

        // The stream's own spacing is restored afterwards.
        QString text;
        // A default device prints "-" for the path and the fallback names, and the values 1 and 2
        // around it stay separated by single blanks.
        QDebug(&text) << 1 << USBDevice() << 2;
        QCOMPARE(
            text.trimmed(),
            QStringLiteral("1 {  devPath = \"-\", deviceClass = 0, vendor = \"Unknown\", product = \"[PID 0]\" } 2"));
    }

    // Both metatype names must be registered as shown so that a list of devices can be stored in a
    // QVariant, converted and read back equal.
    void travelsInVariants()
    {
        QCOMPARE(QString::fromLatin1(QMetaType::typeName(qMetaTypeId<USBDevice>())), QStringLiteral("USBDevice"));
        QCOMPARE(QString::fromLatin1(QMetaType::typeName(qMetaTypeId<QList<USBDevice>>())),
                 QStringLiteral("QList<USBDevice>"));
        const QList<USBDevice> devices = {device(1, 2, QStringLiteral("s")), device(3, 4)};
        const QVariant v = QVariant::fromValue(devices);
        QVERIFY(v.canConvert<QList<USBDevice>>());
        QCOMPARE(v.value<QList<USBDevice>>(), devices);
    }
};

QTEST_GUILESS_MAIN(TestUSBDevice)
#include "tst_usbdevice.moc"
