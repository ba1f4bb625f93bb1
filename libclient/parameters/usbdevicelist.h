#pragma once

#include "parameters/usbdevice.h"
#include "zelclient_export.h"

#include <QDir>
#include <QList>
#include <QObject>

#include <memory>

class UsbDatabase;

/*
 * The local USB devices that the window offers for sharing, read from the sysfs device directory
 * ("/sys/bus/usb/devices" unless set otherwise). refresh() reads the directory again: one record
 * per device entry (interface entries such as "1-1:1.0" and hubs are not offered), named from the
 * USB id database where the device carries no name strings, then updated(true); a directory that
 * cannot be read gives an empty list and updated(false).
 */
class ZELCLIENT_EXPORT UsbDeviceList : public QObject
{
    Q_OBJECT
public:
    explicit UsbDeviceList(QObject *parent = nullptr);
    ~UsbDeviceList() override;

    QDir getDevicePath() const;
    void setDevicePath(const QDir &path);
    QList<USBDevice> getDevices() const;

    // The names database; loaded from the standard locations at the first refresh unless set.
    void setDatabase(const UsbDatabase &database);

public slots:
    void refresh();

signals:
    void updated(bool success);

private:
    QDir m_devicePath;
    QList<USBDevice> m_devices;
    std::unique_ptr<UsbDatabase> m_database;
};
