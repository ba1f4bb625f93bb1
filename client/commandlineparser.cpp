/*
 * Turns the argument list into a command code and fills a parameter set, an NX dialog request and
 * the misc parameters. The constructor registers every option once on the wrapped
 * QCommandLineParser. parse() first takes the value of --local out with takeLocalValue(), lets
 * QCommandLineParser parse the rest and answers version and help. It then stores the connection
 * parameters, reads the dialog options and lets validateCommandOptions() check the chosen headless
 * command. lookupParameterValue() resolves a parameter from the command line, the environment, the
 * settings file and finally a password typed at the prompt, and askMissingPassword() fills that
 * typed password during validation.
 */
#include "commandlineparser.h"

#include "clientlogging.h"
#include "clientsettings.h"
#include "commands/commandregistry.h"
#include "commands/pingcommand.h"
#include "helptext.h"
#include "nxerrorcommanddata.h"
#include "parameters/parameterconverter.h"
#include "programlog.h"

#include <algorithm>

namespace {

// Used only to list the accepted words in the --dialog error; the check itself is
// nxData.setTypeFromQString(), so a type it learns must be added here for the message to name it.
const QStringList DIALOG_TYPES = {QStringLiteral("ok"),           QStringLiteral("error"), QStringLiteral("yesno"),
                                  QStringLiteral("yesnosuspend"), QStringLiteral("panic"), QStringLiteral("pulldown"),
                                  QStringLiteral("quit")};

// "--local" is a flag: the NX proxy passes it bare, right before "--parent <pid>". The older
// form with a value ("--local 1", "--local=0") is still understood; only "0" and "1" are taken
// as its value, since no other word may stand alone on the command line.
QStringList takeLocalValue(const QStringList &arguments, QString &value)
{
    // Both spellings are listed because single-dash words are long options here, so "-local" is
    // the same option as "--local".
    static const QStringList names = {QStringLiteral("--local"), QStringLiteral("-local")};
    // Cleared first, so a second parse does not inherit the value of an earlier one.
    value.clear();
    QStringList result;
    result.reserve(arguments.size());
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // Index 0 is the program name and is never examined; after "--" nothing is scanned, so
        // "prog -- --local=1" keeps "--local=1" as a positional word.
        if (i > 0 && argument == QLatin1String("--"))
            return result + arguments.mid(i); // everything after "--" is left as it is
        const int equals = argument.indexOf(QLatin1Char('='));
        // equals > 0 skips a word starting with "="; "--local=0" puts "--local" in the result and
        // "0" in value, so the parser sees only a flag. Any text after "=" is taken, so
        // "--local=yes" stores "yes".
        if (i > 0 && equals > 0 && names.contains(argument.left(equals))) {
            value = argument.mid(equals + 1);
            result << argument.left(equals);
            continue;
        }
        result << argument;
        // A following word is consumed only when it is "0" or "1": "--local --parent 42" leaves
        // "--parent" for the parser, while "--local 1 --parent 42" drops the "1".
        if (i > 0 && names.contains(argument) && i + 1 < arguments.size()) {
            const QString &next = arguments.at(i + 1);
            if (next == QLatin1String("0") || next == QLatin1String("1")) {
                value = next;
                ++i;
            }
        }
    }
    return result;
}

} // namespace

CommandLineParser::CommandLineParser()
{
    // With this mode "-host" is the long option "host"; a bundle such as "-hv" is read as one
    // option named "hv", not as -h and -v.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    const auto &meta = ZELConnectionParameters::parameterMeta();
    for (auto it = meta.cbegin(); it != meta.cend(); ++it) {
        // Parameters without a command-line name get no option; a Bool parameter becomes a flag
        // (empty value name), and any other type takes a value shown under the parameter's name.
        if (it.value().cliOption.isEmpty())
            continue;
        addOption(it.value().cliOption, HelpText::parameterDescription(it.value()),
                  it.value().type == QVariant::Bool ? QString() : it.value().name);
    }

    addOption(QStringLiteral("experimental"), tr("Enable experimental features"), QString());

    addOption(QStringLiteral("dialog"), tr("Dialog - type"), QStringLiteral("dialog type"));
    addOption(QStringLiteral("caption"), tr("Dialog - caption"), QStringLiteral("caption"));
    addOption(QStringLiteral("window"), tr("Dialog - window ID"), QStringLiteral("window"));
    addOption(QStringLiteral("message"), tr("Dialog - message"), QStringLiteral("message"));
    // Registered as a flag because takeLocalValue() has already removed any value it was given.
    addOption(QStringLiteral("local"), tr("Dialog - Proxy mode is used (ignored)"), QString());
    addOption(QStringLiteral("parent"), tr("Dialog - nagent's PID"), QStringLiteral("pid"));
    addOption(QStringLiteral("display"), tr("Dialog - X11 display"), QStringLiteral("display"));

    // Each headless command adds its option from its description; an empty valueName makes it a
    // flag.
    for (const CommandDescription *command : CommandRegistry::commands())
        addOption(command->option(), command->help, command->valueName);

    // These options are added straight to m_parser and not through addOption(), so they are
    // missing from m_optionNames and lookupParameterValue() never reads them.
    m_parser.addHelpOption();
    m_parser.addVersionOption();
}

CommandLineParser &CommandLineParser::getInstance()
{
    // Built on the first call. The descriptions use tr() at that moment, so only a translator
    // installed before then decides their language.
    static CommandLineParser instance;
    return instance;
}

QCommandLineOption CommandLineParser::addOption(const QString &name, const QString &description,
                                                const QString &valueName)
{
    QCommandLineOption option(name, description, valueName);
    m_parser.addOption(option);
    // Recorded so that lookupParameterValue() asks m_parser only for options that exist;
    // QCommandLineParser warns when value() is asked for an undefined name.
    m_optionNames << name;
    return option;
}

void CommandLineParser::setArguments(const QStringList &arguments)
{
    m_arguments = arguments;
    // The flag, not the list, decides the source, so an empty list that was set on purpose is
    // still used in place of the application's arguments.
    m_argumentsSet = true;
}

// parameters may be null; then no connection parameter and no typed password is stored, but the
// command options are still checked.
int CommandLineParser::parse(ZELConnectionParameters *parameters, NXErrorCommandData &nxData, MiscParameters &misc)
{
    QString localValue;
    const QStringList arguments =
        takeLocalValue(m_argumentsSet ? m_arguments : QCoreApplication::arguments(), localValue);
    if (!m_parser.parse(arguments)) {
        setError(m_parser.errorText());
        return ParseError;
    }

    // Version is tested before help, so "--help --version" yields VersionCommand; neither of them
    // stores anything.
    if (m_parser.isSet(QStringLiteral("version")))
        return VersionCommand;
    if (m_parser.isSet(QStringLiteral("help")))
        return HelpCommand;
    if (m_parser.isSet(QStringLiteral("help-all")))
        return HelpAllCommand;

    if (m_parser.isSet(QStringLiteral("experimental"))) {
        qCDebug(lcClient) << "Experimental features enabled";
        misc.experimental = true;
    }

    if (parameters)
        storeParameters(parameters);

    if (m_parser.isSet(QStringLiteral("dialog"))) {
        const QString type = m_parser.value(QStringLiteral("dialog"));
        if (!nxData.setTypeFromQString(type)) {
            setError(QStringLiteral("Unknown dialog type '%1' for --dialog; expected one of: %2.")
                         .arg(type, DIALOG_TYPES.join(QStringLiteral(", "))));
            return ParseError;
        }
    }
    if (m_parser.isSet(QStringLiteral("caption")))
        nxData.caption = m_parser.value(QStringLiteral("caption"));
    if (m_parser.isSet(QStringLiteral("window")))
        nxData.window = m_parser.value(QStringLiteral("window"));
    if (m_parser.isSet(QStringLiteral("message")))
        nxData.message = m_parser.value(QStringLiteral("message"));
    // A bare "--local" leaves localValue empty and gives true, "--local 1" gives true, and
    // "--local=0" gives false.
    if (m_parser.isSet(QStringLiteral("local")))
        nxData.local = localValue.isEmpty() || localValue == QLatin1String("1");
    // toInt() gives 0 for text that is not a number.
    if (m_parser.isSet(QStringLiteral("parent")))
        nxData.parent = m_parser.value(QStringLiteral("parent")).toInt();
    if (m_parser.isSet(QStringLiteral("display")))
        nxData.display = m_parser.value(QStringLiteral("display"));

    // Validation comes first because askMissingPassword(), called from it, is what fills
    // m_typedPassword; the password is stored even when validation failed.
    const int code = validateCommandOptions();
    if (parameters && !m_typedPassword.isEmpty())
        parameters->setPassword(m_typedPassword);
    // Every value belongs to an option: a word left over is a mistake, such as a value given to a
    // flag ("--ssl-no-cert-check false" still sets the flag), and must not be ignored.
    const QStringList stray = m_parser.positionalArguments();
    // A validation error keeps its own message; only when validation passed does a leftover word
    // turn into this error, and that word is masked by ProgramLog before it is shown.
    if (code != ParseError && !stray.isEmpty()) {
        setError(QStringLiteral("Unexpected argument '%1'.").arg(ProgramLog::maskCommandLine(stray).constFirst()));
        return ParseError;
    }
    return code;
}

// Each parameter is stored through its own single-entry map, and only when the converter returns a
// valid value, so an option whose every item is rejected leaves the parameter as it was.
void CommandLineParser::storeParameters(ZELConnectionParameters *parameters)
{
    const auto &table = ZELConnectionParameters::parameterMeta();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const ZELConnectionParameters::ParameterMeta &meta = it.value();
        if (meta.cliOption.isEmpty() || !m_parser.isSet(meta.cliOption))
            continue;

        // A flag stands for true; every other option gives all the values it was repeated with.
        const QVariant given = meta.type == QVariant::Bool ? QVariant(true) : QVariant(m_parser.values(meta.cliOption));
        const ParameterConverter::Result result =
            ParameterConverter::convert(meta, given, ParameterConverter::Origin::CommandLine);
        for (const QString &item : result.rejected) {
            // The warning names shared-usb-devices for a List parameter and shared-usb-busid for
            // any other type.
            if (meta.type == QVariant::List)
                qCWarning(lcClient).noquote() << "Ignoring invalid shared-usb-devices entry:" << item;
            else
                qCWarning(lcClient).noquote() << "Ignoring invalid shared-usb-busid entry:" << item;
        }
        if (result.value.isValid())
            parameters->fromVariantMap({{meta.name, result.value}});
    }
}

QVector<const CommandDescription *> CommandLineParser::exclusiveCommands()
{
    // The message has always named --ping first and the others in the order of the help.
    QVector<const CommandDescription *> commands = CommandRegistry::commands();
    // Moves only the ping description to the front and keeps the rest in registry order: ListVms,
    // ListApplications, ConnectToVm, Ping, … becomes Ping, ListVms, ListApplications, ConnectToVm,
    // ….
    std::stable_partition(commands.begin(), commands.end(),
                          [](const CommandDescription *command) { return command == &PingCommand::description(); });
    return commands;
}

int CommandLineParser::validateCommandOptions()
{
    QStringList allNames;
    QStringList present;
    const CommandSpec *spec = nullptr;
    for (const CommandDescription *command : exclusiveCommands()) {
        allNames << command->option();
        if (m_parser.isSet(command->option())) {
            present << command->option();
            spec = &command->spec;
        }
    }
    // With two or more commands given, the error names every command and then the ones given; spec
    // has only been overwritten during the scan, which is why it is used only when exactly one
    // command is present.
    if (present.size() >= 2) {
        setError(QStringLiteral("Error: Only one of the following options can be used at a time: %1. You specified: %2")
                     .arg(allNames.join(QStringLiteral(", ")), present.join(QStringLiteral(", "))));
        return ParseError;
    }
    if (present.isEmpty())
        return NoCommand;

    // Asked before the required values are collected, so a typed password counts both for
    // requiresAuth and for a "password" entry in requiredParams.
    askMissingPassword(*spec);

    QMap<QString, QString> values;
    bool missing = false;
    for (const QString &key : spec->requiredParams) {
        const QString value = lookupParameterValue(key);
        values.insert(key, value);
        missing = missing || value.isEmpty();
    }

    // Checked before the missing parameters, so a command lacking both credentials and a required
    // value reports the credentials error.
    if (spec->requiresAuth) {
        const bool userAndPassword = !lookupParameterValue(QStringLiteral("username")).isEmpty()
            && !lookupParameterValue(QStringLiteral("password")).isEmpty();
        if (!userAndPassword && lookupParameterValue(QStringLiteral("token")).isEmpty()) {
            setError(QStringLiteral("Error: This command requires either --username and --password, or --token. If all "
                                    "three are present, username and password take precedence."));
            return ParseError;
        }
    }

    if (missing) {
        setError(spec->errorMessage);
        return ParseError;
    }

    // The validator sees only the required parameters, keyed by their parameter keys.
    if (spec->validator) {
        QString error;
        if (!spec->validator(values, error)) {
            setError(error);
            return ParseError;
        }
    }
    return spec->code;
}

void CommandLineParser::setPasswordSource(const PasswordSource &source)
{
    m_passwordSource = source;
}

void CommandLineParser::askMissingPassword(const CommandSpec &spec)
{
    const QString password = QStringLiteral("password");
    const bool needsPassword = spec.requiresAuth || spec.requiredParams.contains(password);
    // A non-empty answer is kept, so a later call returns at once; an empty answer leaves the
    // field empty, so the source may be asked again.
    if (!m_passwordSource || !needsPassword || !m_typedPassword.isEmpty())
        return;
    if (lookupParameterValue(QStringLiteral("username")).isEmpty() || !lookupParameterValue(password).isEmpty())
        return;
    // A token stands in for the password wherever the command takes one.
    if (!spec.requiredParams.contains(password) && !lookupParameterValue(QStringLiteral("token")).isEmpty())
        return;
    qCDebug(lcClient) << "Asking for the missing password on the terminal";
    m_typedPassword = m_passwordSource(QStringLiteral("Password: "));
}

QString CommandLineParser::lookupParameterValue(const QString &key) const
{
    // Parameter keys use underscores and options use dashes: a key "foo_bar" is read from the
    // option "foo-bar".
    QString option = key;
    option.replace(QLatin1Char('_'), QLatin1Char('-'));
    QString value;
    if (m_optionNames.contains(option))
        value = m_parser.value(option);

    // An option given with an empty value falls through to the environment, as an absent one does.
    if (value.isEmpty())
        value = QString::fromUtf8(qgetenv(envVarName(key).toUtf8().constData()));

    if (value.isEmpty()) {
        // Opens the settings file on each call that gets this far.
        const QVariant stored = ClientSettings().storedParameter(key);
        if (stored.isValid() && !stored.isNull()) {
            bool isInt = stored.userType() == QMetaType::Int || stored.userType() == QMetaType::LongLong;
            value = isInt ? QString::number(stored.toLongLong()) : stored.toString();
        }
    }
    if (value.isEmpty() && key == QLatin1String("password"))
        value = m_typedPassword;
    return value;
}

ZELConnectionParameters::ConnectionSpeed CommandLineParser::strToConnectionSpeed(const QString &text, bool &ok)
{
    // speed starts at ADSL, so that is what is returned when speedFromName() leaves it untouched;
    // ok carries that call's answer.
    ZELConnectionParameters::ConnectionSpeed speed = ZELConnectionParameters::ADSL;
    ok = ParameterConverter::speedFromName(text, &speed);
    return speed;
}

QString CommandLineParser::getHelp() const
{
    // Qt's generated option list is passed to HelpText::text(), which builds the long help from
    // it.
    return HelpText::text(m_parser.helpText());
}

QString CommandLineParser::getError() const
{
    return m_error;
}

void CommandLineParser::setError(const QString &text)
{
    m_error = text;
}
