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
