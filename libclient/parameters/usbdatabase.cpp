#include "usbdatabase.h"

#include "zellogging.h"

#include <QFile>
#include <QTextStream>

namespace {

bool parseHex4(const QString &text, int &value)
{
    if (text.size() < 4)
        return false;
    bool ok = false;
    value = text.left(4).toInt(&ok, 16);
    return ok;
}

} // namespace

UsbDatabase::UsbDatabase(const QString &path)
{
    if (!path.isEmpty()) {
        load(path);
        return;
    }
    for (const QString &candidate : defaultLocations()) {
        if (QFile::exists(candidate) && load(candidate))
            return;
    }
    qCInfo(lcParams) << "No USB id database found; devices without name strings get placeholders";
}

QStringList UsbDatabase::defaultLocations()
{
    return {QStringLiteral("/usr/share/misc/usb.ids"), QStringLiteral("/usr/share/hwdata/usb.ids"),
            QStringLiteral("/usr/share/usb.ids"), QStringLiteral("/var/lib/usbutils/usb.ids")};
}

bool UsbDatabase::load(const QString &path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;

    m_vendorNames.clear();
    m_deviceNames.clear();
    int currentVendor = 0;
    QTextStream stream(&file);
    // usb.ids is UTF-8 since 2013; older copies were Latin-1, whose bytes then show as replacement
    // characters in a name or two, never as a parse failure.
    stream.setCodec("UTF-8");
    QString line;
    while (stream.readLineInto(&line)) {
        const int hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        if (line.trimmed().isEmpty())
            continue;
        if (line.startsWith(QLatin1String("\t\t")))
            continue;
        int id = 0;
        if (line.startsWith(QLatin1Char('\t'))) {
            if (parseHex4(line.mid(1), id) && currentVendor != 0)
                m_deviceNames.insert(qint64(currentVendor) * 65536 + id, line.mid(6).trimmed());
            continue;
        }
        if (parseHex4(line, id)) {
            m_vendorNames.insert(id, line.mid(4).trimmed());
            currentVendor = id;
        } else {
            currentVendor = 0;
        }
    }
    return true;
}

QString UsbDatabase::getVendorName(int vendorId) const
{
    return m_vendorNames.value(vendorId);
}

QString UsbDatabase::getDeviceName(int vendorId, int productId) const
{
    return m_deviceNames.value(qint64(vendorId) * 65536 + productId);
}
