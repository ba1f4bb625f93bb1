/*
 * Runs --stop-vm: once connected, it asks the client to stop the parameter set's machine. The
 * first power-down reported settles the run with Done. Errors are left to the base class's
 * handlers and idle limit.
 */
#include "stopvmcommand.h"

#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"

StopVmCommand::StopVmCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runStopVm"), parent)
{
    // The int argument is ignored, so the first power-down reported while the run is undecided
    // ends it with Done.
    connect(client(), &ZELClient::vmPoweredDown, this, [this](int) {
        if (isDecided())
            return;
        out() << "VM stopped successfully." << Qt::endl;
        finish(ExitStatus::Done);
    });
}

void StopVmCommand::established()
{
    // Without a parameter set, the id sent is -1.
    client()->stopVM(parameters() ? parameters()->vmId() : -1);
}

const CommandDescription &StopVmCommand::description()
{
    // The check requires credentials plus host and vm_id, but no protocol.
    static const CommandDescription description{
        {QStringLiteral("stop-vm"),
         8, // command code
         true, // credentials: user name and password, or a token
         {QStringLiteral("host"), QStringLiteral("vm_id")},
         QStringLiteral("--stop-vm requires (--username, --password | --token), --host, and --vm-id (via CLI, .ini, or "
                        "ZEL_ env vars)."),
         nullptr},
        QString(), // a flag, no value
        QStringLiteral("Stop the specified VM (requires --vm-id, --username, --password, --host)"),
        "StopVm", // in the log
        false, // needs a display
        CommandDescription::make<StopVmCommand>,
    };
    return description;
}
