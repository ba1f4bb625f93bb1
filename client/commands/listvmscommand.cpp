#include "listvmscommand.h"

#include "listapplicationscommand.h"

#include "broker/zelclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

ListVmsCommand::ListVmsCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runListVMs"), parent)
{
    connect(client(), &ZELClient::vmListReceived, this, [this](const QList<ZELClient::VMInfo> &list) {
        if (isDecided())
            return;
        QJsonArray array;
        for (const ZELClient::VMInfo &vm : list) {
            QJsonObject object = ListApplicationsCommand::recordObject(vm);
            object.insert(QStringLiteral("is_application"), 0);
            object.insert(QStringLiteral("state"),
                          vm.state == 2       ? QStringLiteral("running")
                              : vm.state == 1 ? QStringLiteral("starting")
                                              : QStringLiteral("stopped"));
            array.append(object);
        }
        printJson(QJsonDocument(array));
        finish(ExitStatus::Done);
    });
}

void ListVmsCommand::established()
{
    client()->requestVMList();
}
