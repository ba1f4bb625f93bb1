/*
 * Runs --list-vms: it requests the machine list once connected and prints the first list received
 * as one JSON array. It reuses ListApplicationsCommand's record layout, but adds is_application
 * and replaces the numeric state with text.
 */
#include "listvmscommand.h"

#include "listapplicationscommand.h"

#include "broker/zelclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

ListVmsCommand::ListVmsCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runListVMs"), parent)
{
    // The isDecided() guard keeps a late or second list from printing again after the run has
    // finished or failed.
    connect(client(), &ZELClient::vmListReceived, this, [this](const QList<ZELClient::VMInfo> &list) {
        if (isDecided())
            return;
        QJsonArray array;
        for (const ZELClient::VMInfo &vm : list) {
            // QJsonObject::insert() overwrites an existing key, so the numeric state set by
            // recordObject() is replaced below.
            QJsonObject object = ListApplicationsCommand::recordObject(vm);
            object.insert(QStringLiteral("is_application"), 0);
            // 2 maps to running, 1 to starting, and every other value, including 0, negatives and
            // unknown numbers such as 3, maps to stopped.
            object.insert(QStringLiteral("state"),
                          vm.state == 2       ? QStringLiteral("running")
                              : vm.state == 1 ? QStringLiteral("starting")
                                              : QStringLiteral("stopped"));
            array.append(object);
        }
        // Printed as one compact line with sorted keys, so is_application sits between id and
        // name.
        printJson(QJsonDocument(array));
        finish(ExitStatus::Done);
    });
}

void ListVmsCommand::established()
{
    client()->requestVMList();
}

const CommandDescription &ListVmsCommand::description()
{
    static const CommandDescription description{
        {QStringLiteral("list-vms"),
         5, // command code
         true, // credentials: user name and password, or a token
         {QStringLiteral("host")},
         QStringLiteral("--list-vms requires (--username, --password | --token), and --host (via CLI, .ini, or ZEL_ "
                        "env vars)."),
         nullptr},
        QString(), // a flag, no value
        QStringLiteral("This option authenticates the user and returns the list of VMs for the user, and exits "
                       "afterwards. Example output: [ { \"is_application\":0, \"name\":\"user_vm\", "
                       "\"state\":\"running\", \"id\":10000, \"blocked\":0, \"protocol\":\"nx\" } ]"),
        "ListVMs", // in the log
        false, // needs a display
        CommandDescription::make<ListVmsCommand>,
    };
    return description;
}
