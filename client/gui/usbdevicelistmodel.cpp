/*
 * Presents the devices of a UsbDeviceList as a three-column table with a check box in the first
 * column. It keeps two selections: ticked holds one flag per present row, and desiredSelection
 * lists the devices the user wants, which may be absent. setDeviceList subscribes to the list's
 * updated signal. Each update resets the rows, clears the ticks and re-runs setSelectedDevices on
 * the desired list, so wanted devices are ticked again once they are plugged in. A row shows as
 * checked when its tick or a desired match holds, and getSelectedDevices reports only desired
 * devices that are present.
 */
#include "usbdevicelistmodel.h"

#include "clientlogging.h"
#include "parameters/usbdevicelist.h"

USBDeviceListModel::USBDeviceListModel(QObject *parent)
    : QAbstractTableModel(parent)
{ }

void USBDeviceListModel::setDeviceList(UsbDeviceList *list)
{
    // Drops the old list's connection first, so updates from a replaced list no longer reset this
    // model.
    if (deviceList)
        disconnect(deviceList, &UsbDeviceList::updated, this, &USBDeviceListModel::deviceListUpdated);
    deviceList = list;
    if (deviceList)
        connect(deviceList, &UsbDeviceList::updated, this, &USBDeviceListModel::deviceListUpdated);
}

// Example: ids 0x1234:0x0001 with serials "" and "A" match; the same ids with serials "A" and "B"
// do not; different ids never match, whatever the serials.
bool USBDeviceListModel::sameDevice(const USBDevice &a, const USBDevice &b)
{
    return a.vendorId() == b.vendorId() && a.productId() == b.productId()
        && (a.serial().isEmpty() || b.serial().isEmpty() || a.serial() == b.serial());
}

bool USBDeviceListModel::isDesired(const USBDevice &device) const
{
    for (const USBDevice &desired : desiredSelection) {
        if (sameDevice(desired, device))
            return true;
    }
    return false;
}

void USBDeviceListModel::emitCheckStatesChanged()
{
    // A range from row 0 to row -1 would be invalid, so nothing is emitted when there are no rows.
    if (!devices.isEmpty())
        emit dataChanged(index(0, 0), index(devices.size() - 1, 0), {Qt::CheckStateRole});
}

void USBDeviceListModel::setSelectedDevices(const QList<USBDevice> &list)
{
    // An empty list never erases a desired selection that is not empty; clearSelection does that.
    // With no desired selection yet, an empty list only clears the ticks.
    if (list.isEmpty() && !desiredSelection.isEmpty())
        return;
    ticked = QList<bool>();
    for (int i = 0; i < devices.size(); ++i)
        ticked << false;
    desiredSelection = list;
    for (const USBDevice &desired : qAsConst(desiredSelection)) {
        for (int i = 0; i < devices.size(); ++i) {
            // Ticks here compare vendor and product ids only. A desired device with serial "A"
            // therefore ticks every present device of the same model, while isDesired and
            // getSelectedDevices also compare the serial.
            if (devices.at(i).vendorId() == desired.vendorId() && devices.at(i).productId() == desired.productId())
                ticked[i] = true;
        }
    }
    emitCheckStatesChanged();
}

void USBDeviceListModel::reapplyDesiredSelection()
{
    // Passes a copy, so the argument is not the member that setSelectedDevices overwrites.
    if (!desiredSelection.isEmpty())
        setSelectedDevices(QList<USBDevice>(desiredSelection));
}

void USBDeviceListModel::clearSelection()
{
    desiredSelection.clear();
    ticked = QList<bool>();
    for (int i = 0; i < devices.size(); ++i)
        ticked << false;
    emitCheckStatesChanged();
}

QList<USBDevice> USBDeviceListModel::getSelectedDevices() const
{
    QList<USBDevice> result;
    // The result follows desiredSelection's order, takes the first present row that matches each
    // entry and leaves out desired devices that are absent.
    for (const USBDevice &desired : desiredSelection) {
        for (const USBDevice &present : devices) {
            if (sameDevice(desired, present)) {
                result << present;
                break;
            }
        }
    }
    return result;
}

bool USBDeviceListModel::selectDevice(int vendorId, int productId, const QString &serial)
{
    bool any = false;
    // Marks rows only: desiredSelection is unchanged and no dataChanged is emitted. An empty
    // serial matches every serial, and the loop stops at the shorter of the two lists.
    for (int i = 0; i < devices.size() && i < ticked.size(); ++i) {
        const USBDevice &device = devices.at(i);
        if (device.vendorId() == vendorId && device.productId() == productId
            && (serial.isEmpty() || device.serial() == serial)) {
            ticked[i] = true;
            any = true;
        }
    }
    return any;
}

int USBDeviceListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : devices.size();
}

int USBDeviceListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant USBDeviceListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= devices.size())
        return {};
    const USBDevice &device = devices.at(index.row());
    if (role == Qt::CheckStateRole && index.column() == 0) {
        // ticked.value gives false for a row past the flag list. The desired match keeps a wanted
        // device checked even when its own flag is off.
        const bool on = ticked.value(index.row()) || isDesired(device);
        return on ? Qt::Checked : Qt::Unchecked;
    }
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case 0:
            return device.manufacturer();
        case 1:
            return device.product();
        case 2:
            return device.serial();
        default:
            break;
        }
    }
    return {};
}

QVariant USBDeviceListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case 0:
        return QStringLiteral("Manufacturer");
    case 1:
        return QStringLiteral("Product");
    case 2:
        return QStringLiteral("Serial");
    default:
        return {};
    }
}

bool USBDeviceListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != Qt::CheckStateRole || index.column() != 0 || index.row() >= ticked.size()
        || index.row() >= devices.size())
        return false;
    const bool on = value.toInt() == Qt::Checked;
    ticked[index.row()] = on;
    const USBDevice &device = devices.at(index.row());
    const bool found = isDesired(device);
    // Unticking removes every desired entry that matches the row, walking backward so removeAt
    // does not shift entries not yet visited. Ticking adds the row only when no entry matches it
    // yet.
    if (on && !found) {
        desiredSelection << device;
    } else if (!on && found) {
        for (int i = desiredSelection.size() - 1; i >= 0; --i) {
            if (sameDevice(desiredSelection.at(i), device))
                desiredSelection.removeAt(i);
        }
    }
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

Qt::ItemFlags USBDeviceListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (index.column() == 0)
        result |= Qt::ItemIsUserCheckable;
    return result;
}

void USBDeviceListModel::deviceListUpdated(bool ok)
{
    // A failed update keeps the current rows and ticks.
    if (!ok || !deviceList)
        return;
    // The reset replaces every row, so the flags are rebuilt as one false per device before views
    // read them again.
    beginResetModel();
    qCInfo(lcGui) << "Updating device list model";
    devices = deviceList->getDevices();
    ticked = QList<bool>();
    for (int i = 0; i < devices.size(); ++i)
        ticked << false;
    qCInfo(lcGui) << "Now got " << devices.size() << "devices";
    endResetModel();
    // The desired selection survives the reset and is applied again, which ticks wanted devices
    // that have appeared.
    if (!desiredSelection.isEmpty() && !devices.isEmpty())
        reapplyDesiredSelection();
}
