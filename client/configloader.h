#pragma once

class ZELConnectionParameters;

/*
 * Builds a parameter set from the [Connection] group of the settings file (ZEL_Client.ini). Values
 * are kept as the INI reader delivers them and converted when read, except the Base64 password and
 * the values the loader converts on the way in (ParameterConverter): the speed, the lists (string
 * lists, bus IDs, USB devices written as spec strings "vvvv:pppp[@serial]") and sizes. A value of
 * these that does not convert is dropped with a warning.
 */
class ConfigLoader
{
public:
    // A new parameter set without parent; the caller owns it.
    static ZELConnectionParameters *loadConnectionParameters();
};
