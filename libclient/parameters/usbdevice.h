#pragma once

#include "zelclient_export.h"

#include <QList>
#include <QMetaType>
#include <QString>

class QDebug;
class QDir;
class UsbDatabase;

/*
 * One local USB device: its identity (vendor id, product id, optional serial number), the names
 * shown to the user and the two sysfs attributes that locate it on the bus. The identity travels
 * as the device spec string "vvvv:pppp[@serial]" (hexadecimal ids) in the settings file, on the command
 * line and in the parameter set; the bus location becomes the USB/IP bus id ("3-6.1.3.1").
 * A plain value type: copyable, comparable by identity, storable in a QVariant.
 */
class ZELCLIENT_EXPORT USBDevice
{
public:
    // The numeric USB class code (bDeviceClass); only stored and printed, never interpreted.
    enum DeviceClass : int {};

    USBDevice() = default;

    void setDeviceClass(DeviceClass deviceClass);
    void setVendorId(int vendorId);
    void setProductId(int productId);
    void setSerial(const QString &serial);
    void setProduct(const QString &product);
    void setManufacturer(const QString &manufacturer);
    void setBusnum(const QString &busnum);
    void setDevpath(const QString &devpath);

    int vendorId() const { return m_vendorId; }
    int productId() const { return m_productId; }
    DeviceClass deviceClass() const { return m_deviceClass; }
    QString serial() const { return m_serial; }
    QString busnum() const { return m_busnum; }
    QString devpath() const { return m_devpath; }

    // Display names: the stored name, or a placeholder built from the id when the name is unknown.
    QString manufacturer() const;
    QString product() const;

    // Both ids are known.
    bool isValid() const;
    // "47f:c056[@serial]" (unpadded hex), empty for an invalid record.
    QString getDeviceId() const;
    // The device spec string "047f:c056[@serial]" (hex padded to four digits), empty for an invalid record.
    QString serialize() const;
    // Parses a spec string; any text that does not parse gives a default (invalid) record.
    static USBDevice deserialize(const QString &spec);

    // Reads one device directory of the sysfs USB tree; names the device from `database` where the
    // device carries no name strings, else with bracketed placeholders. A directory that is not a
    // USB device gives an invalid record.
    static USBDevice fromPath(const QDir &directory, const UsbDatabase &database);

    // "<busnum>-<devpath>": the sysfs device directory name and USB/IP bus id.
    QString fullDevPath() const;

    // Identity only: vendor id, product id and serial.
    bool operator==(const USBDevice &other) const;
    bool operator!=(const USBDevice &other) const { return !(*this == other); }

private:
    QString m_manufacturer;
    QString m_product;
    int m_vendorId = 0;
    int m_productId = 0;
    DeviceClass m_deviceClass = DeviceClass(0);
    QString m_serial;
    QString m_busnum;
    QString m_devpath;
};

ZELCLIENT_EXPORT uint qHash(const USBDevice &device, uint seed = 0);
ZELCLIENT_EXPORT QDebug operator<<(QDebug dbg, const USBDevice &device);

Q_DECLARE_METATYPE(USBDevice)
Q_DECLARE_METATYPE(QList<USBDevice>)
