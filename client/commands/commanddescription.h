#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class CommandRun;
class ZELConnectionParameters;

// What the command line checks before a headless command runs.
struct CommandSpec
{
    // Extra check of the collected values (parameter key -> text); fills the error text.
    using Validator = std::function<bool(const QMap<QString, QString> &values, QString &error)>;

    QString option; // without dashes
    int code; // what the command line returns when the command is chosen and may run
    bool requiresAuth; // user name and password, or a token
    QStringList requiredParams; // parameter keys that need a non-empty value
    QString errorMessage; // when a required parameter is missing
    Validator validator; // may be empty
};

/*
 * Everything the program knows about one headless command, declared by the command's class
 * (PingCommand::description(), ...): its option and help line, what it needs before it runs, whether
 * it shows something on a display, and how its run is made. The command line registers the option
 * and checks the requirements from it, the help lists it, and main() runs it through
 * CommandRegistry, which holds the list of all of them in the order of the help.
 */
struct CommandDescription
{
    using Factory = std::unique_ptr<CommandRun> (*)(ZELConnectionParameters *parameters);

    CommandSpec spec;
    QString valueName; // empty: the option is a flag
    QString help; // the option's line in the help, not translated
    const char *logName; // names the command in the log ("Ping with parameters: ...")
    bool needsDisplay; // it shows something on an X display (a desktop connection does)
    Factory create;

    const QString &option() const { return spec.option; }
    int code() const { return spec.code; }

    template<typename Command>
    static std::unique_ptr<CommandRun> make(ZELConnectionParameters *parameters)
    {
        return std::make_unique<Command>(parameters);
    }
};
