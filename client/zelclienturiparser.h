#pragma once

#include <QString>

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
};
