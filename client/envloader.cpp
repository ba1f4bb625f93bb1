#include "envloader.h"

#include "clientlogging.h"
#include "parameters/usbdevice.h"
#include "parameters/zelconnectionparameters.h"

#include <QRegularExpression>
#include <QSize>

QStringList EnvLoader::splitList(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[\\s;]+"));
    QString normalised = text.trimmed();
    normalised.replace(separators, QStringLiteral(","));
    QStringList parts;
    for (const QString &part : normalised.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty())
            parts << trimmed;
    }
    return parts;
}

void EnvLoader::loadEnv(ZELConnectionParameters *parameters)
{
    if (!parameters)
        return;

    static const QRegularExpression busId(QStringLiteral("^[0-9][0-9A-Za-z:.-]*$"));
    const auto &table = ZELConnectionParameters::parameterMeta();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const ZELConnectionParameters::ParameterMeta &meta = it.value();
        if (meta.envVar.isEmpty())
            continue;
        const QByteArray raw = qgetenv(meta.envVar.toUtf8().constData());
        if (raw.isEmpty())
            continue;
        const QString text = QString::fromUtf8(raw);

        if (meta.name == QLatin1String("shared_usb_devices")) {
            QList<USBDevice> devices;
            for (const QString &part : splitList(text)) {
                const USBDevice device = USBDevice::deserialize(part.toLower());
                if (device.isValid())
                    devices << device;
                else
                    qCWarning(lcClient).noquote().nospace()
                        << "Ignoring invalid USB device spec from env " << meta.envVar << ": " << part;
            }
            if (!devices.isEmpty())
                parameters->setSharedUsbDevices(devices);
            continue;
        }
        if (meta.name == QLatin1String("shared_usb_busids")) {
            QStringList ids;
            for (const QString &part : splitList(text)) {
                if (!busId.match(part).hasMatch()) {
                    qCWarning(lcClient).noquote().nospace()
                        << "Ignoring invalid USB busid from env " << meta.envVar << ": " << part;
                    continue;
                }
                if (!ids.contains(part))
                    ids << part;
            }
            if (!ids.isEmpty())
                parameters->setSharedUsbBusids(ids);
            continue;
        }

        QVariant value;
        bool ok = false;
        switch (int(meta.type)) {
        case QVariant::Bool:
            value = text == QLatin1String("1") || text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
            break;
        case QVariant::Int: {
            const int number = text.toInt(&ok);
            if (ok)
                value = number;
            break;
        }
        case QVariant::UInt: {
            const uint number = text.toUInt(&ok);
            if (ok)
                value = number;
            break;
        }
        case QVariant::String:
            if (text != QLatin1String("@Invalid()"))
                value = text;
            break;
        case QVariant::StringList: {
            const QStringList items = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);
            if (!items.isEmpty())
                value = items;
            break;
        }
        case QVariant::Size: {
            const QStringList parts = text.split(QLatin1Char('x'));
            if (parts.size() == 2)
                value = QSize(parts.at(0).toInt(), parts.at(1).toInt());
            break;
        }
        default:
            break;
        }
        if (value.isValid())
            parameters->fromVariantMap({{meta.name, value}});
    }
}
