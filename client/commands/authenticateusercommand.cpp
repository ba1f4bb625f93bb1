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
