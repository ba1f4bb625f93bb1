#pragma once

#include <QString>
#include <QStringList>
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

    // The link's own address may be repeated by "host" and "port" items, never contradicted: the
    // address a user sees in a link is where it goes. Collapses repeated equal values of the link's
    // values (as parse() stores them) into one; false with *error set when they differ.
    static bool settleAddress(QVariantMap *linkValues, QString *error);

    // A link comes from a web page and must not widen what the user allowed. Of the values a link
    // gives (parameter key -> value): extra arguments for nxproxy, xfreerdp and nxagent and the
    // certificate switches are dropped; each resource flag becomes the user's value AND the link's;
    // environment variables are kept only where the user forwards them already (in `user` or in
    // `forwarded`); shared folders are kept only where their real path is the real path of a
    // folder the user shares, and then as that real path; USB devices and bus ids only where the
    // user shares them. A key left with nothing is dropped. Each dropped value is logged as a
    // warning and, when `warnings` is given, added to it.
    static QVariantMap restrictToUserChoices(const QVariantMap &linkValues, const ZELConnectionParameters &user,
                                             const QStringList &forwarded = {}, QStringList *warnings = nullptr);
};
