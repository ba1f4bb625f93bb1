#pragma once

#include "commandrun.h"

#include <QStringList>

#include <functional>
#include <memory>

class GuiFrontEnd;

/*
 * A lone zelclient:// argument describes a desktop connection that runs without a window: the URI
 * is applied to the parameter set (values of the settings file and the environment still count),
 * the result must name a host, credentials (user name and password, or a token), a machine id
 * above 0 and the protocol "nx" or "rdp", and the connection then runs as --connect-to-vm does.
 *
 * A link comes from a web page. What it may change is narrowed to what the user allows
 * (ZelClientUriParser::restrictToUserChoices), its "host" and "port" items may not contradict its
 * own address, and the stored secrets (password, token, second factor, forwarded variables) go
 * only to the saved broker's host and port: a link to another one connects with the credentials
 * it carries, or with a password the user types after being shown where it goes (a dialog on the
 * display, else the terminal), or not at all.
 */
class UriLaunch
{
public:
    // True when the argument list (program name first) holds exactly one argument and it starts
    // with "zelclient://" in any letter case.
    static bool applies(const QStringList &arguments);

    // Applies the URI and checks what the connection needs. Returns the connection's run, or null
    // after telling the user why not, with the exit status in *exitStatus. `frontEnd` (may be empty)
    // loads the front end that asks for a password on the display, when one must be asked; it returns
    // null when there is none.
    static std::unique_ptr<CommandRun> prepare(const QString &uri, ZELConnectionParameters *parameters, int *exitStatus,
                                               const std::function<GuiFrontEnd *()> &frontEnd = {});
};
