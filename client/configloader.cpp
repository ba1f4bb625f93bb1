#include "configloader.h"

#include "clientlogging.h"
#include "parameters/zelconnectionparameters.h"

#include <QSettings>
#include <QSize>

QList<USBDevice> ConfigLoader::usbDevicesFromSettingsValue(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QList<USBDevice>>())
        return value.value<QList<USBDevice>>();

    QList<USBDevice> devices;
    for (const QString &item : value.toStringList()) {
        // Split at commas only, as on the command line: a serial may hold blanks.
        for (QString part : item.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            part = part.trimmed();
            if (part.isEmpty())
                continue;
            // The letter case is kept: the serial is part of a device's identity.
            const USBDevice device = USBDevice::deserialize(part);
            if (device.isValid())
                devices << device;
            else
                qCWarning(lcClient).noquote() << "Ignoring invalid USB device spec from the settings file:" << part;
        }
    }
    return devices;
}

ZELConnectionParameters *ConfigLoader::loadConnectionParameters()
{
    qCDebug(lcClient) << "Loading settings";
    auto *parameters = new ZELConnectionParameters(nullptr);
    const auto &table = ZELConnectionParameters::parameterMeta();

    QSettings settings;
    settings.beginGroup(QStringLiteral("Connection"));
    for (const QString &key : ZELConnectionParameters::allParameterKeys()) {
        if (!settings.contains(key))
            continue;
        const QVariant value = settings.value(key);

        if (key == QLatin1String("shared_usb_devices")) {
            const QList<USBDevice> devices = usbDevicesFromSettingsValue(value);
            if (!devices.isEmpty())
                parameters->setSharedUsbDevices(devices);
        } else if (key == QLatin1String("connection_speed")) {
            parameters->setConnectionSpeed(ZELConnectionParameters::ConnectionSpeed(value.toInt()));
        } else if (key == QLatin1String("environment_variables")) {
            parameters->setEnvironmentVariables(value.toStringList());
        } else if (key == QLatin1String("shared_folders")) {
            parameters->setSharedFolders(value.toStringList());
        } else if (key == QLatin1String("password")) {
            parameters->setPassword(QString::fromUtf8(QByteArray::fromBase64(value.toByteArray())));
        } else if (table.value(key).type == QVariant::Size && value.userType() == QMetaType::QString) {
            // Written by hand as on the command line: "1024x768".
            const QStringList parts =
                value.toString().trimmed().split(QLatin1Char('x'), Qt::KeepEmptyParts, Qt::CaseInsensitive);
            if (parts.size() == 2)
                parameters->fromVariantMap(
                    {{key, QSize(parts.at(0).trimmed().toInt(), parts.at(1).trimmed().toInt())}});
            else
                qCWarning(lcClient).noquote()
                    << "Ignoring invalid size in the settings file:" << key << "=" << value.toString();
        } else {
            parameters->fromVariantMap({{key, value}});
        }
    }
    settings.endGroup();
    return parameters;
}
