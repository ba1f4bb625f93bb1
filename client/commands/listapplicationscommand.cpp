#include "listapplicationscommand.h"

#include <QJsonArray>
#include <QJsonDocument>

ListApplicationsCommand::ListApplicationsCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runListApplications"), parent)
{
    connect(client(), &ZELClient::vmListReceived, this, [this](const QList<ZELClient::VMInfo> &list) {
        if (isDecided())
            return;
        QJsonArray array;
        for (const ZELClient::VMInfo &record : list)
            array.append(recordObject(record));
        printJson(QJsonDocument(array));
        finish(ExitStatus::Done);
    });
}

QJsonObject ListApplicationsCommand::recordObject(const ZELClient::VMInfo &record)
{
    QJsonObject object;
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
