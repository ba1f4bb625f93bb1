#pragma once

#include "parameters/usbdevice.h"

#include <QList>
#include <QVariant>

class ZELConnectionParameters;

/*
 * Builds a parameter set from the [Connection] group of the settings file (ZEL_Client.ini). Values
 * are taken as the INI reader delivers them, except those that need a conversion to reach the
 * getters: the Base64 password, the speed, the string lists, a size written as "WIDTHxHEIGHT" and the
 * USB devices written as spec strings ("vvvv:pppp[@serial]").
 */
class ConfigLoader
{
public:
    // A new parameter set without parent; the caller owns it.
    static ZELConnectionParameters *loadConnectionParameters();

    // The devices of a settings value: a device list as is, or spec strings (a list, or one text with
    // the items separated by ","; blanks around an item are dropped). Invalid specs are dropped with a
    // warning.
    static QList<USBDevice> usbDevicesFromSettingsValue(const QVariant &value);
};
