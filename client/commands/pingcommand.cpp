/*
 * Runs --ping: once connected, it asks the client to ping, and the first reply decides the
 * outcome. A reply that is not blank is printed trimmed and ends with Done. A blank reply fails,
 * naming the HTTP status when the client holds one.
 */
#include "pingcommand.h"

#include "clientlogging.h"

#include "broker/zelclient.h"

PingCommand::PingCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runPing"), parent)
{
    connect(client(), &ZELClient::pingReplyReceived, this, [this](const QString &text) {
        // Logged before the decided check, so replies that arrive late still appear in the debug
        // log.
        qCDebug(lcClient) << "pingReplyReceived, reply:" << text;
        if (isDecided())
            return;
        const QString reply = text.trimmed();
        // A reply of only whitespace is empty after trimming and counts as a failure.
        if (!reply.isEmpty()) {
            out() << reply << Qt::endl;
            finish(ExitStatus::Done);
            return;
        }
        const int status = replyHttpStatus();
        QString message = QStringLiteral("Ping failed.");
        // -1 means no status, so the message stays "Ping failed."; a 503 gives "Ping failed. HTTP
        // status code: 503".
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

const CommandDescription &PingCommand::description()
{
    // No credentials are needed: the ping needs only the host.
    static const CommandDescription description{
        {QStringLiteral("ping"),
         7, // command code
         false, // credentials: user name and password, or a token
         {QStringLiteral("host")},
         QStringLiteral("--ping requires --host (via CLI, .ini, or ZEL_ env vars)."),
         nullptr},
        QString(), // a flag, no value
        QStringLiteral("Invokes the /zel/ping endpoint used to run a healthcheck"),
        "Ping", // in the log
        false, // needs a display
        CommandDescription::make<PingCommand>,
    };
    return description;
}
