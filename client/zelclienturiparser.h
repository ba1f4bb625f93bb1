#pragma once

#include <QString>
#include <QVariantMap>

class ZELConnectionParameters;

/*
 * Applies a zelclient:// URI to a parameter set:
 *   zelclient://[USER[:PASSWORD]@]HOST[:PORT][/PATH][?QUERY]
 * User, password, host and port set their parameters; PATH (without its leading "/") and QUERY are
 * read as "key=value&..." items naming parameters by key. A key given more than once becomes a
 * list of its values. A malformed URI changes nothing.
 */
class ZelClientUriParser
{
public:
    static void parse(const QString &uri, ZELConnectionParameters *parameters);

    // A link comes from a web page and must not widen what the user allowed. Of the values a link
    // gives (parameter key -> value), extra arguments for nxproxy and xfreerdp are dropped; shared
    // folders, USB devices and USB bus ids are kept only where the user's own parameters already
    // share them (a key left with nothing is dropped). Each dropped value, and a link that turns
    // certificate checks off, is logged as a warning.
    static QVariantMap restrictToUserChoices(const QVariantMap &linkValues, const ZELConnectionParameters &user);
};
