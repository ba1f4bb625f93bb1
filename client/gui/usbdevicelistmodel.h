#pragma once

#include "parameters/usbdevice.h"

#include <QAbstractTableModel>
#include <QList>
#include <QPointer>

class UsbDeviceList;

/*
 * The window's USB device table: one row per local device (manufacturer, product, serial) with a
 * check box. It keeps a desired selection that may name devices that are not plugged in; each
 * time the device list is re-read the desired devices that are present are ticked again.
 * Two devices match when vendor and product ids are equal and the serials are equal or either
 * is empty.
 */
class USBDeviceListModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit USBDeviceListModel(QObject *parent = nullptr);

    void setDeviceList(UsbDeviceList *list);
    void setSelectedDevices(const QList<USBDevice> &list);
    void reapplyDesiredSelection();
    void clearSelection();
    QList<USBDevice> getSelectedDevices() const;
    bool selectDevice(int vendorId, int productId, const QString &serial);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

public slots:
    void deviceListUpdated(bool ok);

private:
    static bool sameDevice(const USBDevice &a, const USBDevice &b);
    bool isDesired(const USBDevice &device) const;
    void emitCheckStatesChanged();

    QList<USBDevice> devices;
    QList<bool> ticked;
    QList<USBDevice> desiredSelection;
    QPointer<UsbDeviceList> deviceList;
};
