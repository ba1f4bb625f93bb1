// The USB device table: rows from the device directory, ticks that follow the wanted devices.
#include "usbdevicelistmodel.h"

#include "parameters/usbdatabase.h"
#include "parameters/usbdevicelist.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A device directory the test plugs devices into and out of.
class FakeBus
{
public:
    // The list reads the empty temporary directory and a database path that nothing creates, so
    // rows show the manufacturer and product files that plug writes, e.g. "Maker 1-1".
    FakeBus()
    {
        list.setDevicePath(QDir(dir.path()));
        list.setDatabase(UsbDatabase(dir.filePath(QStringLiteral("no-database"))));
    }
    // spec: "vvvv:pppp[@serial]"
    void plug(const QString &entry, const QString &spec)
    {
        // The spec is parsed, then each id is written back as four lowercase hex digits padded
        // with zeros, so "0781:5567" gives idVendor 0781 and idProduct 5567. The serial file
        // exists only when the spec has "@serial".
        const USBDevice device = USBDevice::deserialize(spec);
        QDir(dir.path()).mkpath(entry);
        write(entry, QStringLiteral("idVendor"), QStringLiteral("%1").arg(device.vendorId(), 4, 16, QLatin1Char('0')));
        write(entry, QStringLiteral("idProduct"),
              QStringLiteral("%1").arg(device.productId(), 4, 16, QLatin1Char('0')));
        if (!device.serial().isEmpty())
            write(entry, QStringLiteral("serial"), device.serial());
        write(entry, QStringLiteral("manufacturer"), QStringLiteral("Maker ") + entry);
        write(entry, QStringLiteral("product"), QStringLiteral("Thing ") + entry);
    }
    // Removing the entry's directory is what the next refresh sees as the device leaving.
    void unplug(const QString &entry) { QDir(dir.filePath(entry)).removeRecursively(); }

    QTemporaryDir dir;
    UsbDeviceList list;

private:
    // Each attribute is a one-line file ending in a newline. If the file cannot be opened, nothing
    // is written and that attribute is missing.
    void write(const QString &entry, const QString &name, const QString &value)
    {
        QFile file(dir.filePath(entry + QLatin1Char('/') + name));
        if (file.open(QIODevice::WriteOnly))
            file.write(value.toUtf8() + '\n');
    }
};

QList<USBDevice> devices(const QStringList &specs)
{
    QList<USBDevice> result;
    for (const QString &spec : specs)
        result << USBDevice::deserialize(spec);
    return result;
}

// Serializing back to spec strings lets selections be compared as readable lists such as
// {"046d:c52b@B"}.
QStringList specs(const QList<USBDevice> &list)
{
    QStringList result;
    for (const USBDevice &device : list)
        result << device.serialize();
    return result;
}

// Tick state of every row, as the table shows it.
QList<bool> ticks(const USBDeviceListModel &model)
{
    QList<bool> result;
    for (int row = 0; row < model.rowCount(); ++row)
        result << (model.data(model.index(row, 0), Qt::CheckStateRole).toInt() == Qt::Checked);
    return result;
}

} // namespace

class tst_UsbDeviceListModel : public QObject
{
    Q_OBJECT
private slots:
    void rowsShowDevices();
    void selection_data();
    void selection();
    void unpluggedDeviceStaysWanted();
    void untickRemovesEveryMatch();
    void emptySelectionKeepsWanted();
    void failedUpdateKeepsRows();
};

// The model is attached before refresh, so its row comes from the list's update. Only column 0 is
// checkable, and setData on another column must be refused.
void tst_UsbDeviceListModel::rowsShowDevices()
{
    FakeBus bus;
    bus.plug(QStringLiteral("1-1"), QStringLiteral("046d:c52b@SN1"));
    USBDeviceListModel model;
    model.setDeviceList(&bus.list);
    bus.list.refresh();
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.columnCount(), 3);
    QCOMPARE(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Manufacturer"));
    QCOMPARE(model.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Serial"));
    QVERIFY(!model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    QCOMPARE(model.data(model.index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("Maker 1-1"));
    QCOMPARE(model.data(model.index(0, 1), Qt::DisplayRole).toString(), QStringLiteral("Thing 1-1"));
    QCOMPARE(model.data(model.index(0, 2), Qt::DisplayRole).toString(), QStringLiteral("SN1"));
    QVERIFY(model.flags(model.index(0, 0)) & Qt::ItemIsUserCheckable);
    QVERIFY(!(model.flags(model.index(0, 1)) & Qt::ItemIsUserCheckable));
    QVERIFY(!model.setData(model.index(0, 1), Qt::Checked, Qt::CheckStateRole));
}

// wanted is passed to setSelectedDevices, ticked is the expected check per plugged row, and
// selected is what getSelectedDevices must return. Ticks follow vendor and product: in the first
// row both devices are ticked though only serial B is wanted, yet only B is reported. In the
// second row, a wanted entry without a serial ticks rows 2 and 3 but reports only the first, @A.
void tst_UsbDeviceListModel::selection_data()
{
    QTest::addColumn<QStringList>("plugged"); // one entry per device directory, in order
    QTest::addColumn<QStringList>("wanted");
    QTest::addColumn<QList<bool>>("ticked");
    QTest::addColumn<QStringList>("selected");
    QTest::newRow("same model, serial picks one")
        << QStringList{QStringLiteral("046d:c52b@A"), QStringLiteral("046d:c52b@B")}
        << QStringList{QStringLiteral("046d:c52b@B")} << QList<bool>{true, true}
        << QStringList{QStringLiteral("046d:c52b@B")};
    QTest::newRow("no serial matches the first of its model")
        << QStringList{QStringLiteral("0781:5567"), QStringLiteral("046d:c52b@A"), QStringLiteral("046d:c52b@B")}
        << QStringList{QStringLiteral("046d:c52b")} << QList<bool>{false, true, true}
        << QStringList{QStringLiteral("046d:c52b@A")};
    QTest::newRow("absent device contributes nothing")
        << QStringList{QStringLiteral("0781:5567")}
        << QStringList{QStringLiteral("046d:c52b"), QStringLiteral("0781:5567")} << QList<bool>{true}
        << QStringList{QStringLiteral("0781:5567")};
}

// Devices are plugged as entries 1-1, 1-2 and so on in spec order, so the i-th tick in the
// expectation belongs to the i-th spec.
void tst_UsbDeviceListModel::selection()
{
    QFETCH(QStringList, plugged);
    QFETCH(QStringList, wanted);
    QFETCH(QList<bool>, ticked);
    QFETCH(QStringList, selected);
    FakeBus bus;
    for (int i = 0; i < plugged.size(); ++i)
        bus.plug(QStringLiteral("1-%1").arg(i + 1), plugged.at(i));
    USBDeviceListModel model;
    model.setDeviceList(&bus.list);
    bus.list.refresh();
    QCOMPARE(model.rowCount(), plugged.size());
    model.setSelectedDevices(devices(wanted));
    QCOMPARE(ticks(model), ticked);
    QCOMPARE(specs(model.getSelectedDevices()), selected);
}

// A ticked device that leaves drops out of getSelectedDevices while it is absent. It comes back
// ticked and selected when the same vendor, product and serial reappear under another entry name
// (1-4), so the wish follows the device, not the directory.
void tst_UsbDeviceListModel::unpluggedDeviceStaysWanted()
{
    FakeBus bus;
    bus.plug(QStringLiteral("1-1"), QStringLiteral("0781:5567@X"));
    USBDeviceListModel model;
    model.setDeviceList(&bus.list);
    bus.list.refresh();
    QVERIFY(model.setData(model.index(0, 0), Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(specs(model.getSelectedDevices()), QStringList{QStringLiteral("0781:5567@X")});

    bus.unplug(QStringLiteral("1-1"));
    bus.list.refresh();
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(model.getSelectedDevices().isEmpty());

    bus.plug(QStringLiteral("1-4"), QStringLiteral("0781:5567@X"));
    bus.list.refresh();
    QCOMPARE(ticks(model), QList<bool>{true});
    QCOMPARE(specs(model.getSelectedDevices()), QStringList{QStringLiteral("0781:5567@X")});
}

// Three wanted entries match row 0, one by ids alone and one also by serial. Unticking row 0 must
// drop both, leaving only 0781:5567 and the ticks {false, true}.
void tst_UsbDeviceListModel::untickRemovesEveryMatch()
{
    FakeBus bus;
    bus.plug(QStringLiteral("1-1"), QStringLiteral("046d:c52b@A"));
    bus.plug(QStringLiteral("1-2"), QStringLiteral("0781:5567"));
    USBDeviceListModel model;
    model.setDeviceList(&bus.list);
    bus.list.refresh();
    model.setSelectedDevices(
        devices({QStringLiteral("046d:c52b"), QStringLiteral("046d:c52b@A"), QStringLiteral("0781:5567")}));
    QVERIFY(model.setData(model.index(0, 0), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(ticks(model), (QList<bool>{false, true}));
    QCOMPARE(specs(model.getSelectedDevices()), QStringList{QStringLiteral("0781:5567")});
}

// setSelectedDevices with an empty list leaves the earlier wish in place. clearSelection is what
// empties it and unticks the row.
void tst_UsbDeviceListModel::emptySelectionKeepsWanted()
{
    FakeBus bus;
    bus.plug(QStringLiteral("1-1"), QStringLiteral("046d:c52b"));
    USBDeviceListModel model;
    model.setDeviceList(&bus.list);
    bus.list.refresh();
    model.setSelectedDevices(devices({QStringLiteral("046d:c52b")}));
    model.setSelectedDevices({});
    QCOMPARE(specs(model.getSelectedDevices()), QStringList{QStringLiteral("046d:c52b")});
    model.clearSelection();
    QVERIFY(model.getSelectedDevices().isEmpty());
    QCOMPARE(ticks(model), QList<bool>{false});
}

// Pointing the list at a directory that does not exist makes the second refresh find nothing to
// read; the model must still keep its one row rather than empty itself.
void tst_UsbDeviceListModel::failedUpdateKeepsRows()
{
    FakeBus bus;
    bus.plug(QStringLiteral("1-1"), QStringLiteral("046d:c52b"));
    USBDeviceListModel model;
    model.setDeviceList(&bus.list);
    bus.list.refresh();
    bus.list.setDevicePath(QDir(bus.dir.filePath(QStringLiteral("gone"))));
    bus.list.refresh();
    QCOMPARE(model.rowCount(), 1);
}

QTEST_GUILESS_MAIN(tst_UsbDeviceListModel)
#include "tst_usbdevicelistmodel.moc"
