#include "parameters/usbdevicelist.h"

#include "parameters/usbdatabase.h"
#include "zellogging.h"

#include <QFileInfo>

namespace {

// bDeviceClass of a hub.
constexpr int kHubClass = 0x09;

} // namespace

UsbDeviceList::UsbDeviceList(QObject *parent)
    : QObject(parent)
    , m_devicePath(QStringLiteral("/sys/bus/usb/devices"))
{ }

UsbDeviceList::~UsbDeviceList() = default;

QDir UsbDeviceList::getDevicePath() const
{
    return m_devicePath;
}

void UsbDeviceList::setDevicePath(const QDir &path)
{
    m_devicePath = path;
}

QList<USBDevice> UsbDeviceList::getDevices() const
{
    return m_devices;
}

void UsbDeviceList::setDatabase(const UsbDatabase &database)
{
    m_database = std::make_unique<UsbDatabase>(database);
}

void UsbDeviceList::refresh()
{
    m_devices.clear();
    const QString path = m_devicePath.absolutePath();
    const QFileInfo info(path);
    if (!info.isDir() || !info.isReadable()) {
        qCWarning(lcParams).noquote() << "Cannot read the USB device directory" << path;
        emit updated(false);
        return;
    }
    if (!m_database)
        m_database = std::make_unique<UsbDatabase>();

    // Sysfs lists devices as symbolic links; entries with a colon are interfaces of a device.
    const QStringList entries = m_devicePath.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &entry : entries) {
        if (entry.contains(QLatin1Char(':')))
            continue;
        const QDir deviceDir(m_devicePath.filePath(entry));
        if (!deviceDir.exists(QStringLiteral("idVendor")))
            continue;
        const USBDevice device = USBDevice::fromPath(deviceDir, *m_database);
        if (!device.isValid() || device.deviceClass() == USBDevice::DeviceClass(kHubClass))
            continue;
        m_devices << device;
    }
    qCInfo(lcParams) << "USB devices found:" << m_devices.size();
    emit updated(true);
}
