/*
 * Holds the one list of headless command descriptions, in the order of the help, and finds,
 * creates and queries them by command code or by option. Every lookup is a linear scan that
 * returns the first match, so with two descriptions sharing a code or an option, only the earlier
 * one is ever found.
 */
#include "commandregistry.h"

#include "authenticateusercommand.h"
#include "clientlogging.h"
#include "connecttovmcommand.h"
#include "createauthtokencommand.h"
#include "listapplicationscommand.h"
#include "listvmscommand.h"
#include "pingcommand.h"
#include "stopvmcommand.h"

#include "parameters/zelconnectionparameters.h"

const QVector<const CommandDescription *> &CommandRegistry::commands()
{
    // Built on the first call from each command's static description. The order is the order of
    // the help; the command line moves only Ping to the front for its error message.
    static const QVector<const CommandDescription *> commands = {
        &ListVmsCommand::description(),         &ListApplicationsCommand::description(),
        &ConnectToVmCommand::description(),     &PingCommand::description(),
        &StopVmCommand::description(),          &AuthenticateUserCommand::description(),
        &CreateAuthTokenCommand::description(),
    };
    return commands;
}

const CommandDescription *CommandRegistry::find(int commandCode)
{
    for (const CommandDescription *command : commands()) {
        if (command->code() == commandCode)
            return command;
    }
    return nullptr;
}

const CommandDescription *CommandRegistry::find(const QString &option)
{
    for (const CommandDescription *command : commands()) {
        if (command->option() == option)
            return command;
    }
    return nullptr;
}

std::unique_ptr<CommandRun> CommandRegistry::create(int commandCode, ZELConnectionParameters *parameters)
{
    const CommandDescription *command = find(commandCode);
    // Returns null for a code no description has.
    if (!command)
        return nullptr;
    // The parameters are logged only when given, but the factory receives the pointer even when it
    // is null.
    if (parameters)
        qCDebug(lcClient).noquote() << command->logName << "with parameters:" << *parameters;
    return command->create(parameters);
}

bool CommandRegistry::contains(int commandCode)
{
    return find(commandCode) != nullptr;
}

bool CommandRegistry::needsDisplay(int commandCode)
{
    const CommandDescription *command = find(commandCode);
    // An unknown code counts as not needing a display.
    return command && command->needsDisplay;
}
