#include "pingcommand.h"

#include "clientlogging.h"

#include "broker/zelclient.h"

PingCommand::PingCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runPing"), parent)
{
    connect(client(), &ZELClient::pingReplyReceived, this, [this](const QString &text) {
        qCDebug(lcClient) << "pingReplyReceived, reply:" << text;
        if (isDecided())
            return;
        const QString reply = text.trimmed();
        if (!reply.isEmpty()) {
            out() << reply << Qt::endl;
            finish(ExitStatus::Done);
            return;
        }
        const int status = replyHttpStatus();
        QString message = QStringLiteral("Ping failed.");
        if (status != -1)
            message += QStringLiteral(" HTTP status code: %1").arg(status);
        fail(ExitStatus::Failed, message);
    });
}

void PingCommand::established()
{
    qCDebug(lcClient) << "connectionEstablished, client pointer:" << client();
    client()->ping();
}
