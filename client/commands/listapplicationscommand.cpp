/*
 * Runs --list-applications: once the connection stands, it asks the client for the application
 * list. Only the first list received is printed, as one JSON array of records built by
 * recordObject(), which ListVmsCommand reuses.
 */
#include "listapplicationscommand.h"

#include <QJsonArray>
#include <QJsonDocument>

ListApplicationsCommand::ListApplicationsCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runListApplications"), parent)
{
    // A list that arrives after the run is decided, for example by the idle limit, is dropped.
    connect(client(), &ZELClient::vmListReceived, this, [this](const QList<ZELClient::VMInfo> &list) {
        if (isDecided())
            return;
        QJsonArray array;
        // An empty list prints [] and still ends with Done.
        for (const ZELClient::VMInfo &record : list)
            array.append(recordObject(record));
        printJson(QJsonDocument(array));
        finish(ExitStatus::Done);
    });
}

QJsonObject ListApplicationsCommand::recordObject(const ZELClient::VMInfo &record)
{
    QJsonObject object;
    // Values go in unconverted, so state stays a number; QJsonObject keeps its keys sorted
    // whatever the insertion order.
    object.insert(QStringLiteral("blocked"), record.blocked);
    object.insert(QStringLiteral("id"), record.id);
    object.insert(QStringLiteral("name"), record.name);
    object.insert(QStringLiteral("protocol"), record.protocol);
    object.insert(QStringLiteral("state"), record.state);
    return object;
}

void ListApplicationsCommand::established()
{
    client()->listApplications();
}

const CommandDescription &ListApplicationsCommand::description()
{
    static const CommandDescription description{
        {QStringLiteral("list-applications"),
         10, // command code
         true, // credentials: user name and password, or a token
         {QStringLiteral("host")},
         QStringLiteral("--list-applications requires (--username, --password | --token), and --host (via CLI, .ini, "
                        "or ZEL_ env vars)."),
         nullptr},
        QString(), // a flag, no value
        QStringLiteral("List applications available for the user (requires -username, --password, --host)"),
        "ListApplications", // in the log
        false, // needs a display
        CommandDescription::make<ListApplicationsCommand>,
    };
    return description;
}
