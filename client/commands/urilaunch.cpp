#include "urilaunch.h"

#include "clientlogging.h"
#include "commandlineparser.h"
#include "connecttovmcommand.h"
#include "displaypolicy.h"
#include "guifrontend.h"
#include "passwordprompt.h"
#include "zelclienturiparser.h"

#include "parameters/zelconnectionparameters.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

// A front end that shows its dialogs where the user sees them, not on the offscreen platform. The
// GUI is loaded only now, for the question.
GuiFrontEnd *dialogFrontEnd(const std::function<GuiFrontEnd *()> &load)
{
    GuiFrontEnd *frontEnd = load ? load() : nullptr;
    const QCoreApplication *application = QCoreApplication::instance();
    const bool shown =
        frontEnd && application && application->property("platformName").toString() != QLatin1String("offscreen");
    return shown ? frontEnd : nullptr;
}

} // namespace

bool UriLaunch::applies(const QStringList &arguments)
{
    return arguments.size() == 2 && arguments.at(1).startsWith(QLatin1String("zelclient://"), Qt::CaseInsensitive);
}

std::unique_ptr<CommandRun> UriLaunch::prepare(const QString &uri, ZELConnectionParameters *parameters, int *exitStatus,
                                               const std::function<GuiFrontEnd *()> &frontEnd)
{
    QTextStream err(stderr);
    const auto failWith = [&err, exitStatus](const QString &message) {
        err << message << Qt::endl;
        *exitStatus = int(ExitStatus::Failed);
        return nullptr;
    };

    // The user's broker: where the stored secrets have gone before.
    const QString savedHost = parameters->host();
    const quint16 savedPort = parameters->port();

    // The link is read on its own first: it may narrow what the user's settings share, never widen it.
    ZELConnectionParameters fromLink;
    ZelClientUriParser::parse(uri, &fromLink);
    QVariantMap link = fromLink.toVariantMap();
    QString error;
    if (!ZelClientUriParser::settleAddress(&link, &error)) {
        qCWarning(lcClient).noquote() << error;
        return failWith(error);
    }
    QStringList warnings;
    // The variables the user forwards are the set's environment_variables, from the user's own sources.
    link = ZelClientUriParser::restrictToUserChoices(link, *parameters, {}, &warnings);
    for (const QString &warning : qAsConst(warnings))
        err << warning << Qt::endl;

    ZELConnectionParameters target;
    target.fromVariantMap(link);
    const QString host = link.contains(QStringLiteral("host")) ? target.host() : savedHost;
    const quint16 port = link.contains(QStringLiteral("port")) ? target.port() : savedPort;
    const bool savedBroker = !host.isEmpty() && host.compare(savedHost, Qt::CaseInsensitive) == 0 && port == savedPort;
    if (!savedBroker) {
        // Elsewhere only what the link carries counts, or what the user types after seeing where it goes.
        qCInfo(lcClient).noquote().nospace()
            << "The link leads to " << host << ':' << port
            << ", not to the saved broker: stored credentials and forwarded variables are not sent there.";
        for (const QString &secret :
             {QStringLiteral("password"), QStringLiteral("token"), QStringLiteral("second_factor")}) {
            if (!link.contains(secret))
                link.insert(secret, QString());
        }
    }
    parameters->fromVariantMap(link);
    qCDebug(lcClient) << "Params after parsing zelclient:// URI:" << *parameters;

    const QString user = parameters->username();
    const bool credentials = (!user.isEmpty() && !parameters->password().isEmpty()) || !parameters->token().isEmpty();
    const bool askable = !credentials && !savedBroker && !user.isEmpty();
    const QString protocol = parameters->vmProtocol();
    if ((!credentials && !askable) || parameters->host().isEmpty() || protocol.isEmpty() || parameters->vmId() <= 0)
        return failWith(QStringLiteral(
            "zelclient:// URI requires host, (username+password or token), vm_id (>0), and vm_protocol."));
    const QString normalized = protocol.trimmed().toLower();
    if (normalized != QLatin1String("nx") && normalized != QLatin1String("rdp"))
        return failWith(QStringLiteral("zelclient:// URI: vm_protocol must be either 'nx' or 'rdp'."));

    // The desktop needs the session's X display; say so before the broker starts a machine for nothing.
    const DisplayPolicy displayPolicy;
    if (displayPolicy.usesSessionDisplay()
        && displayPolicy.checkMacXQuartz(ConnectToVmCommand::description().code(), exitStatus))
        return nullptr;

    if (askable) {
        const QString where = QStringLiteral("%1 at %2:%3").arg(user, host, QString::number(port));
        QString password;
        if (GuiFrontEnd *dialogs = dialogFrontEnd(frontEnd)) {
            password = dialogs->askPassword(user, host, port);
        } else if (PasswordPrompt::isInteractive()) {
            password = PasswordPrompt::ask(QStringLiteral("Password for %1: ").arg(where));
        } else {
            qCWarning(lcClient).noquote() << "No password for" << where << "and no way to ask for one";
            return failWith(
                QStringLiteral("zelclient:// link to %1:%2, which is not the saved broker: the link carries "
                               "no password or token, stored ones are sent only to the saved broker, and "
                               "there is no terminal to ask for the password of %3.")
                    .arg(host, QString::number(port), user));
        }
        if (password.isEmpty())
            return failWith(QStringLiteral("No password given for %1.").arg(where));
        parameters->setPassword(password);
    }

    auto run = std::make_unique<ConnectToVmCommand>(parameters);
    run->setForwardEnvironment(savedBroker);
    return run;
}
