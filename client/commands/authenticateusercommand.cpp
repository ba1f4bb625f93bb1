#include "authenticateusercommand.h"

#include "broker/zelclient.h"

#include <QJsonDocument>
#include <QJsonObject>

AuthenticateUserCommand::AuthenticateUserCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runAuthenticateUser"), parent)
{
    connect(client(), &ZELClient::userAuthInfoReceived, this, [this](const ZELClient::UserAuthInfo &info) {
        // A refusal whose body happens to be a JSON object is still a refusal.
        if (isDecided() || replyHttpStatus() != 200)
            return;
        QJsonObject object;
        object.insert(QStringLiteral("login"), info.login);
        printJson(QJsonDocument(object));
        finish(ExitStatus::Done);
    });
    // A 200 whose answer could not be read is a failure as well; waiting on would never end.
    connect(client(), &ZELClient::finished, this, [this] {
        fail(ExitStatus::Failed, QStringLiteral("Authentication failed. HTTP code: %1").arg(replyHttpStatus()));
    });
}

void AuthenticateUserCommand::established()
{
    client()->authenticateUser();
}

const CommandDescription &AuthenticateUserCommand::description()
{
    static const CommandDescription description{
        {QStringLiteral("authenticate-user"),
         9, // command code
         true, // credentials: user name and password, or a token
         {QStringLiteral("host")},
         QStringLiteral("--authenticate-user requires (--username, --password | --token) and --host (via CLI, .ini, "
                        "or ZEL_ env vars)"),
         nullptr},
        QString(), // a flag, no value
        QStringLiteral("Only authenticates the user, can be seen as a ping with authentication (requires "
                       "--username, --password, --host)"),
        "AuthenticateUser", // in the log
        false, // needs a display
        CommandDescription::make<AuthenticateUserCommand>,
    };
    return description;
}
