#include "urilaunch.h"

#include "clientlogging.h"
#include "commandlineparser.h"
#include "connecttovmcommand.h"
#include "displaypolicy.h"
#include "zelclienturiparser.h"

#include "parameters/zelconnectionparameters.h"

#include <QTextStream>

bool UriLaunch::applies(const QStringList &arguments)
{
    return arguments.size() == 2 && arguments.at(1).startsWith(QLatin1String("zelclient://"), Qt::CaseInsensitive);
}

std::unique_ptr<CommandRun> UriLaunch::prepare(const QString &uri, ZELConnectionParameters *parameters, int *exitStatus)
{
    QTextStream err(stderr);
    // The link is read on its own first: it may narrow what the user's settings share, never widen it.
    ZELConnectionParameters fromLink;
    ZelClientUriParser::parse(uri, &fromLink);
    parameters->fromVariantMap(ZelClientUriParser::restrictToUserChoices(fromLink.toVariantMap(), *parameters));
    qCDebug(lcClient) << "Params after parsing zelclient:// URI:" << *parameters;

    const bool credentials =
        (!parameters->username().isEmpty() && !parameters->password().isEmpty()) || !parameters->token().isEmpty();
    const QString protocol = parameters->vmProtocol();
    if (!credentials || parameters->host().isEmpty() || protocol.isEmpty() || parameters->vmId() <= 0) {
        err << "zelclient:// URI requires host, (username+password or token), vm_id (>0), and vm_protocol." << Qt::endl;
        *exitStatus = int(ExitStatus::Failed);
        return nullptr;
    }
    const QString normalized = protocol.trimmed().toLower();
    if (normalized != QLatin1String("nx") && normalized != QLatin1String("rdp")) {
        err << "zelclient:// URI: vm_protocol must be either 'nx' or 'rdp'." << Qt::endl;
        *exitStatus = int(ExitStatus::Failed);
        return nullptr;
    }

    // The desktop needs the session's X display; say so before the broker starts a machine for nothing.
    const DisplayPolicy displayPolicy;
    if (displayPolicy.usesSessionDisplay()
        && displayPolicy.checkMacXQuartz(CommandLineParser::ConnectToVMCommand, exitStatus))
        return nullptr;

    return std::make_unique<ConnectToVmCommand>(parameters);
}
