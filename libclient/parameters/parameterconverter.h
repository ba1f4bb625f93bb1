#pragma once

#include "parameters/usbdevice.h"
#include "parameters/zelconnectionparameters.h"
#include "zelclient_export.h"

#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>

/*
 * The one conversion of parameter values. Every parameter source (command line, environment,
 * settings file, URI) and the getters of ZELConnectionParameters turn what they hold into a
 * parameter's value here, by the parameter's declared type in the table, so that the same text
 * means the same value wherever it comes from:
 *   Bool        "1" or "true" in any letter case is true, any other text false
 *   Int, UInt   a decimal number; connection_speed also takes the names modem, isdn, adsl, wan, lan
 *   String      the text, unless it is empty or "@Invalid()"
 *   StringList  the texts; bus IDs are split at separators, checked and de-duplicated
 *   Size        "WIDTHxHEIGHT" (x in either case, blanks allowed), a part that is no number reads 0
 *   List        USB device spec strings ("vvvv:pppp[@serial]"), letter case kept: the serial is part
 *               of a device's identity
 * A repeated text (a repeated option, a repeated URI key) gives its last value for single-valued
 * types and all its values for lists. Values that are already of the parameter's type pass through.
 */
class ZELCLIENT_EXPORT ParameterConverter
{
public:
    using ParameterMeta = ZELConnectionParameters::ParameterMeta;

    // Where the value comes from: sources check list items and write lists in their own syntax;
    // a stored value is read back as it was stored.
    enum class Origin {
        CommandLine, // each value of a repeated option; device specs separated by ","
        Environment, // one text: lists separated by ":", devices and bus IDs also by blanks and ";"
        SettingsFile, // what the INI reader delivers: a text or a list of texts
        Stored, // a value kept in a parameter set, as a getter reads it
    };

    struct Result
    {
        QVariant value; // invalid when there is nothing to store
        QStringList rejected; // list items that were dropped: invalid device specs or bus IDs
    };

    // Converts a value of the given origin into the value the parameter holds.
    static Result convert(const ParameterMeta &meta, const QVariant &value, Origin origin);
    // The same, for a key of the parameter table.
    static Result convert(const QString &key, const QVariant &value, Origin origin);

    static bool boolFromText(const QString &text);
    // A speed name (modem, isdn, adsl, wan, lan; letter case and blanks ignored) or a decimal number.
    static QVariant speedFromText(const QString &text);
    // Names only, as the command line has always written them; "local" is not a choice there.
    static bool speedFromName(const QString &text, ZELConnectionParameters::ConnectionSpeed *speed);
    // An invalid size unless the text has exactly two parts around one "x".
    static QSize sizeFromText(const QString &text);
    // Items separated by "," or by runs of white space and ";", trimmed, empty items dropped.
    static QStringList splitItems(const QString &text);
    static bool isBusId(const QString &text);
};
