#pragma once

#include "parameters/zelconnectionparameters.h"

#include <QStringList>

// What a parameter's getter answers, as text, so that test tables can state expectations plainly:
// lists joined with "|", devices as their spec strings joined with "|", sizes as "WxH", booleans as
// "true"/"false". A key that is not stored at all reads "<unset>".
inline QString paramText(const ZELConnectionParameters &p, const QString &key)
{
    if (!p.toVariantMap().contains(key))
        return QStringLiteral("<unset>");
    if (key == QLatin1String("geometry"))
        return QStringLiteral("%1x%2").arg(p.geometry().width()).arg(p.geometry().height());
    if (key == QLatin1String("shared_usb_devices")) {
        QStringList specs;
        for (const USBDevice &device : p.sharedUsbDevices())
            specs << device.serialize();
        return specs.join(QLatin1Char('|'));
    }
    if (key == QLatin1String("shared_usb_busids"))
        return p.sharedUsbBusids().join(QLatin1Char('|'));
    if (key == QLatin1String("shared_folders"))
        return p.sharedFolders().join(QLatin1Char('|'));
    if (key == QLatin1String("environment_variables"))
        return p.environmentVariables().join(QLatin1Char('|'));
    if (key == QLatin1String("connection_speed"))
        return QString::number(int(p.connectionSpeed()));
    if (key == QLatin1String("vm_id"))
        return QString::number(p.vmId());
    if (key == QLatin1String("port"))
        return QString::number(p.port());
    if (key == QLatin1String("host"))
        return p.host();
    if (key == QLatin1String("username"))
        return p.username();
    if (key == QLatin1String("password"))
        return p.password();
    if (key == QLatin1String("token"))
        return p.token();
    if (key == QLatin1String("keyboard"))
        return p.keyboard();
    if (key == QLatin1String("vm_protocol"))
        return p.vmProtocol();
    if (key == QLatin1String("fullscreen"))
        return p.fullscreen() ? QStringLiteral("true") : QStringLiteral("false");
    if (key == QLatin1String("audio_compression"))
        return p.audioCompression() ? QStringLiteral("true") : QStringLiteral("false");
    if (key == QLatin1String("ssl_no_cert_check"))
        return p.sslNoCertCheck() ? QStringLiteral("true") : QStringLiteral("false");
    return p.toVariantMap().value(key).toString();
}

// Removes every ZEL_ variable of the parameter table from this process's environment.
inline void clearZelEnvironment()
{
    for (const auto &meta : ZELConnectionParameters::parameterMeta())
        qunsetenv(meta.envVar.toUtf8().constData());
}
