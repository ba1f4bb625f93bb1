#include "createauthtokencommand.h"

#include "broker/zelclient.h"

#include <QJsonDocument>
#include <QJsonObject>

CreateAuthTokenCommand::CreateAuthTokenCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runCreateAuthToken"), parent)
{
    connect(client(), &ZELClient::authTokenReceived, this, [this](const ZELClient::AuthToken &token) {
        if (isDecided() || replyHttpStatus() != 200)
            return;
        QJsonObject object;
        object.insert(QStringLiteral("auth_token"), token.authToken);
        object.insert(QStringLiteral("auth_params_id"), token.authParamsId);
        printJson(QJsonDocument(object));
        finish(ExitStatus::Done);
    });
    // A 200 whose answer could not be read is a failure as well; waiting on would never end.
    connect(client(), &ZELClient::finished, this, [this] {
        fail(ExitStatus::Failed,
             QStringLiteral("Authentication token request failed. HTTP code: %1").arg(replyHttpStatus()));
    });
}

void CreateAuthTokenCommand::established()
{
    client()->createAuthToken();
}

const CommandDescription &CreateAuthTokenCommand::description()
{
    // A token does not stand in for the password here: the new token is made from the password.
    static const CommandDescription description{
        {QStringLiteral("create-auth-token"),
         11, // command code
         false, // credentials: user name and password, or a token
         {QStringLiteral("username"), QStringLiteral("password"), QStringLiteral("host")},
         QStringLiteral("--create-auth-token requires --username, --password, and --host (via CLI, .ini, or ZEL_ env "
                        "vars)."),
         nullptr},
        QString(), // a flag, no value
        QStringLiteral("Creates an authentication token for the user (requires --username, --password, --host)"),
        "CreateAuthToken", // in the log
        false, // needs a display
        CommandDescription::make<CreateAuthTokenCommand>,
    };
    return description;
}
