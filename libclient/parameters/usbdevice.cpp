#include "parameters/usbdevice.h"

#include "parameters/usbdatabase.h"
#include "parameters/zelfilehelpers.h"
#include "zellogging.h"

#include <QDir>

#include <QDebug>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

void USBDevice::setDeviceClass(DeviceClass deviceClass)
{
    m_deviceClass = deviceClass;
}

void USBDevice::setVendorId(int vendorId)
{
    m_vendorId = vendorId;
}

void USBDevice::setProductId(int productId)
{
    m_productId = productId;
}

void USBDevice::setSerial(const QString &serial)
{
    m_serial = serial;
}

void USBDevice::setProduct(const QString &product)
{
    m_product = product;
}

void USBDevice::setManufacturer(const QString &manufacturer)
{
    m_manufacturer = manufacturer;
}

void USBDevice::setBusnum(const QString &busnum)
{
    m_busnum = busnum;
}

void USBDevice::setDevpath(const QString &devpath)
{
    m_devpath = devpath;
}

QString USBDevice::manufacturer() const
{
    if (!m_manufacturer.isEmpty())
        return m_manufacturer;
    if (m_vendorId != 0)
        return QStringLiteral("[VID %1]").arg(m_vendorId);
    return QStringLiteral("Unknown");
}

QString USBDevice::product() const
{
    if (!m_product.isEmpty())
        return m_product;
    return QStringLiteral("[PID %1]").arg(m_productId);
}

bool USBDevice::isValid() const
{
    return m_vendorId != 0 && m_productId != 0;
}

QString USBDevice::getDeviceId() const
{
    if (!isValid())
        return QString();
    QString id = QStringLiteral("%1:%2").arg(m_vendorId, 0, 16).arg(m_productId, 0, 16);
    if (!m_serial.isEmpty())
        id += QLatin1Char('@') + m_serial;
    return id;
}

QString USBDevice::serialize() const
{
    if (!isValid())
        return QString();
    // The field width pads but never truncates, so wider ids keep all their digits.
    QString spec =
        QStringLiteral("%1:%2").arg(m_vendorId, 4, 16, QLatin1Char('0')).arg(m_productId, 4, 16, QLatin1Char('0'));
    if (!m_serial.isEmpty())
        spec += QLatin1Char('@') + m_serial;
    return spec;
}

static bool parseHexId(const QString &text, int *value)
{
    // Plain hex digits only: no sign, prefix or blanks, which the number parser would let through.
    static const QRegularExpression hexDigits(QStringLiteral("^[0-9A-Fa-f]+$"));
    if (!hexDigits.match(text).hasMatch())
        return false;
    bool ok = false;
    *value = text.toInt(&ok, 16);
    return ok;
}

USBDevice USBDevice::deserialize(const QString &spec)
{
    USBDevice device;
    if (spec.isEmpty())
        return device;

    // Only the first "@" separates; the serial may hold further "@" or ":" characters.
    const int at = spec.indexOf(QLatin1Char('@'));
    const QString idPart = at < 0 ? spec : spec.left(at);
    const QString serial = at < 0 ? QString() : spec.mid(at + 1);

    const QStringList ids = idPart.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (ids.size() != 2)
        return device;
    int vendorId = 0;
    int productId = 0;
    if (!parseHexId(ids.at(0), &vendorId) || !parseHexId(ids.at(1), &productId))
        return device;

    device.setVendorId(vendorId);
    device.setProductId(productId);
    if (!serial.isEmpty())
        device.setSerial(serial);
    return device;
}

QString USBDevice::fullDevPath() const
{
    return QStringLiteral("%1-%2").arg(m_busnum, m_devpath);
}

bool USBDevice::operator==(const USBDevice &other) const
{
    return m_vendorId == other.m_vendorId && m_productId == other.m_productId && m_serial == other.m_serial;
}

uint qHash(const USBDevice &device, uint seed)
{
    const uint ids = (uint(device.vendorId()) << 16) ^ uint(device.productId());
    return qHash(device.serial(), seed) ^ qHash(ids, seed);
}

QDebug operator<<(QDebug dbg, const USBDevice &device)
{
    QDebugStateSaver saver(dbg);
    dbg.nospace() << "{  devPath = " << device.fullDevPath() << ", deviceClass = " << int(device.deviceClass())
                  << ", vendor = " << device.manufacturer() << ", product = " << device.product() << " }";
    return dbg;
}

USBDevice USBDevice::fromPath(const QDir &directory, const UsbDatabase &database)
{
    USBDevice device;
    QString text;
    const auto hexValue = [](const QString &value) {
        bool ok = false;
        const int number = value.toInt(&ok, 16);
        return ok ? number : 0;
    };
    const auto read = [&](const char *name, bool logged) {
        const QString path = directory.filePath(QLatin1String(name));
        if (!ZELFileHelpers::readFile(path, text))
            return false;
        if (logged)
            qCInfo(lcParams).noquote().nospace() << "Reading from  " << path << "; got " << text;
        return true;
    };

    if (read("bDeviceClass", false))
        device.m_deviceClass = DeviceClass(hexValue(text));
    if (read("idVendor", true))
        device.m_vendorId = hexValue(text);
    if (read("idProduct", true))
        device.m_productId = hexValue(text);
    if (read("serial", false))
        device.m_serial = text;
    if (read("product", false))
        device.m_product = text;
    if (read("manufacturer", true))
        device.m_manufacturer = text;
    if (read("busnum", false))
        device.m_busnum = text;
    if (read("devpath", false))
        device.m_devpath = text;

    const auto placeholder = [](const char *what, int id) {
        return QStringLiteral("[%1 0x%2]").arg(QLatin1String(what)).arg(id, 4, 16, QLatin1Char('0'));
    };
    if (device.m_manufacturer.isEmpty())
        device.m_manufacturer = database.getVendorName(device.m_vendorId);
    if (device.m_manufacturer.isEmpty())
        device.m_manufacturer = placeholder("Manufacturer", device.m_vendorId);
    if (device.m_product.isEmpty())
        device.m_product = database.getDeviceName(device.m_vendorId, device.m_productId);
    if (device.m_product.isEmpty())
        device.m_product = placeholder("Product", device.m_productId);
    return device;
}
