#pragma once

#include "commands/commanddescription.h"
#include "parameters/zelconnectionparameters.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class NXErrorCommandData;

/*
 * The program's command line: one option per connection parameter (generated from the parameter
 * table), the experimental flag, the options of an NX dialog request, the headless commands (from
 * their descriptions in CommandRegistry), help and version. parse() stores what the options give
 * into a parameter set, an NX dialog request and the misc parameters, checks the requirements of
 * the chosen headless command and returns a command code. Single-dash long options are accepted ("-host" equals
 * "--host"). getHelp() builds the long help text. The program has one instance (getInstance()).
 */
class CommandLineParser
{
    Q_DECLARE_TR_FUNCTIONS(CommandLineParser)

public:
    // Options that are not connection parameters, handed to the main window.
    struct MiscParameters
    {
        bool experimental = false;
    };

    // What parse() returns besides the code of a headless command (CommandSpec::code, from
    // CommandRegistry).
    enum CommandCode {
        NoCommand = 0,
        ParseError = 1,
        VersionCommand = 2,
        HelpCommand = 3,
        HelpAllCommand = 4,
    };

    // Asks a person for a missing password (the prompt text is given); an empty answer is none.
    using PasswordSource = std::function<QString(const QString &prompt)>;

    CommandLineParser();
    CommandLineParser(const CommandLineParser &) = delete;
    CommandLineParser &operator=(const CommandLineParser &) = delete;

    static CommandLineParser &getInstance();

    // Registers an option taking a value called valueName; an empty valueName makes a flag.
    QCommandLineOption addOption(const QString &name, const QString &description, const QString &valueName);

    // The argument list parse() reads (program name first). Defaults to the application's arguments.
    void setArguments(const QStringList &arguments);

    int parse(ZELConnectionParameters *parameters, NXErrorCommandData &nxData, MiscParameters &misc);
    int validateCommandOptions();

    // The value of a parameter as the sources give it: command line, else ZEL_ environment, else the
    // [Connection] group of the settings file.
    QString lookupParameterValue(const QString &key) const;

    // Where a headless command that needs a password and has none from any source gets one: the
    // program sets the terminal prompt when a person is at a terminal. Without it, such a command
    // is a parse error, as it always was.
    void setPasswordSource(const PasswordSource &source);

    static ZELConnectionParameters::ConnectionSpeed strToConnectionSpeed(const QString &text, bool &ok);

    QString getHelp() const;
    QString getError() const;
    void setError(const QString &text);

private:
    void storeParameters(ZELConnectionParameters *parameters);
    // The headless commands in the order the "only one of" error has always named them.
    static QVector<const CommandDescription *> exclusiveCommands();
    // Asks the password source when the command has a user name but no password, and no token
    // that would do instead.
    void askMissingPassword(const CommandSpec &spec);

    QCommandLineParser m_parser;
    QStringList m_arguments;
    QStringList m_optionNames; // registered options, without dashes
    bool m_argumentsSet = false;
    QString m_error;
    PasswordSource m_passwordSource;
    QString m_typedPassword; // what the password source gave, if it was asked
};
