#include "stopvmcommand.h"

#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"

StopVmCommand::StopVmCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runStopVm"), parent)
{
    connect(client(), &ZELClient::vmPoweredDown, this, [this](int) {
        if (isDecided())
            return;
        out() << "VM stopped successfully." << Qt::endl;
        finish(ExitStatus::Done);
    });
}

void StopVmCommand::established()
{
    client()->stopVM(parameters() ? parameters()->vmId() : -1);
}
