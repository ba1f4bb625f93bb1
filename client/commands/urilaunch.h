#pragma once

#include "commandrun.h"

#include <QStringList>

#include <memory>

/*
 * A lone zelclient:// argument describes a desktop connection that runs without a window: the URI
 * is applied to the parameter set (values of the settings file and the environment still count),
 * the result must name a host, credentials (user name and password, or a token), a machine id
 * above 0 and the protocol "nx" or "rdp", and the connection then runs as --connect-to-vm does.
 */
class UriLaunch
{
public:
    // True when the argument list (program name first) holds exactly one argument and it starts
    // with "zelclient://" in any letter case.
    static bool applies(const QStringList &arguments);

    // Applies the URI and checks what the connection needs. Returns the connection's run, or null
    // after telling the user why not, with the exit status in *exitStatus.
    static std::unique_ptr<CommandRun> prepare(const QString &uri, ZELConnectionParameters *parameters,
                                               int *exitStatus);
};
