#include "commandregistry.h"

#include "authenticateusercommand.h"
#include "clientlogging.h"
#include "commandlineparser.h"
#include "connecttovmcommand.h"
#include "createauthtokencommand.h"
#include "listapplicationscommand.h"
#include "listvmscommand.h"
#include "pingcommand.h"
#include "stopvmcommand.h"

namespace {

using Factory = std::unique_ptr<CommandRun> (*)(ZELConnectionParameters *);

struct Registration
{
    int code;
    const char *name; // in the log
    bool needsDisplay;
    Factory create;
};

template<typename Command>
std::unique_ptr<CommandRun> make(ZELConnectionParameters *parameters)
{
    return std::make_unique<Command>(parameters);
}

const Registration COMMANDS[] = {
    {CommandLineParser::ListVMsCommand, "ListVMs", false, make<ListVmsCommand>},
    {CommandLineParser::ConnectToVMCommand, "ConnectToVM", true, make<ConnectToVmCommand>},
    {CommandLineParser::PingCommand, "Ping", false, make<PingCommand>},
    {CommandLineParser::StopVmCommand, "StopVm", false, make<StopVmCommand>},
    {CommandLineParser::AuthenticateUserCommand, "AuthenticateUser", false, make<AuthenticateUserCommand>},
    {CommandLineParser::ListApplicationsCommand, "ListApplications", false, make<ListApplicationsCommand>},
    {CommandLineParser::CreateAuthTokenCommand, "CreateAuthToken", false, make<CreateAuthTokenCommand>},
};

const Registration *find(int commandCode)
{
    for (const Registration &registration : COMMANDS) {
        if (registration.code == commandCode)
            return &registration;
    }
    return nullptr;
}

} // namespace

std::unique_ptr<CommandRun> CommandRegistry::create(int commandCode, ZELConnectionParameters *parameters)
{
    const Registration *registration = find(commandCode);
    if (!registration)
        return nullptr;
    if (parameters)
        qCDebug(lcClient).noquote() << registration->name << "with parameters:" << *parameters;
    return registration->create(parameters);
}

bool CommandRegistry::contains(int commandCode)
{
    return find(commandCode) != nullptr;
}

bool CommandRegistry::needsDisplay(int commandCode)
{
    const Registration *registration = find(commandCode);
    return registration && registration->needsDisplay;
}
