#include "commandlineparser.h"

#include "clientlogging.h"
#include "nxerrorcommanddata.h"
#include "parameters/parameterconverter.h"
#include "startup.h"

#include <QSettings>

namespace {

const QStringList DIALOG_TYPES = {QStringLiteral("ok"),           QStringLiteral("error"), QStringLiteral("yesno"),
                                  QStringLiteral("yesnosuspend"), QStringLiteral("panic"), QStringLiteral("pulldown"),
                                  QStringLiteral("quit")};

const char *const SYNOPSIS_AND_DESCRIPTION = R"(ZEL_Client - ZEL Client

SYNOPSIS:

  # Open the main window
  ZEL_Client

  # Open the main window with the connection settings filled in
  ZEL_Client --host broker.example.com --username alice --password 'S3cret!'

  # Connect to a virtual machine described by a URI, without a window
  ZEL_Client zelclient://<username>:<password>@<host>:<port>/

DESCRIPTION:

  ZEL_Client is a Qt-based client for ZEL virtual desktop infrastructure.

  Parameter priority (highest wins):
    - .ini file
    - Environment variables
    - zelclient:// URI (if used as the only argument)
    - Command line options (if not using zelclient:// URI)

)";

const char *const EXAMPLES = R"(
  Each parameter can be set in the .ini file, as an environment variable, as a command line option, or in a zelclient:// URI.

EXAMPLES:

  # Take the password from the environment and open the main window
  export ZEL_PASSWORD='S3cret!'
  ZEL_Client

  # Host and user name on the command line
  ZEL_Client --host broker.example.com --username alice

  # Everything in one URI
  ZEL_Client 'zelclient://alice:S3cret!@broker.example.com:8443/?vm_id=10000&vm_protocol=nx'

  # The same settings in the .ini file
  [Connection]
  host=broker.example.com
  port=8443
  username=alice
  vm_protocol=nx
  geometry=1280x800

  # List the user's VMs
  ZEL_Client --list-vms --host broker.example.com --username alice --password 'S3cret!'
  [{"blocked":false,"id":10000,"is_application":0,"name":"lxc_linux","protocol":"nx","state":"running"}]

  # Create an authentication token
  ZEL_Client --create-auth-token --host broker.example.com --username alice --password 'S3cret!'
  {"auth_params_id":3,"auth_token":"f4c1d2e3a4b5968778695a4b3c2d1e0f"}

  # Connect to a VM with a token given in a URI
  ZEL_Client 'zelclient://broker.example.com/?token=f4c1d2e3a4b5968778695a4b3c2d1e0f&vm_id=10000&vm_protocol=nx'

  # Authenticate with a token, accepting and saving the broker's self-signed certificate
  ZEL_Client --authenticate-user --host broker.example.com --token f4c1d2e3a4b5968778695a4b3c2d1e0f --ssl-save-cert
  SSL errors occurred, auto-accepting due to --ssl-no-cert-check or --ssl-save-cert:
    The certificate is self-signed, and untrusted
  Saved server certificate to .ini file under [SSL] AcceptedCertificates.
  {"login":"alice"}

  # Check that the broker is alive
  ZEL_Client --ping --host broker.example.com
  I am alive!

  # Connect to a VM over RDP
  ZEL_Client --connect-to-vm --host broker.example.com --username alice --password 'S3cret!' --vm-id 10000 --vm-protocol rdp

  # Connect to a VM over NX
  ZEL_Client --connect-to-vm --host broker.example.com --username alice --password 'S3cret!' --vm-id 10000 --vm-protocol nx

  # Share two folders: on the command line, in a URI, in the environment
  ZEL_Client --shared-folders /home/alice/Documents --shared-folders /home/alice/Music
  ZEL_Client 'zelclient://alice:S3cret!@broker.example.com/?vm_id=10000&shared_folders=/home/alice/Documents&shared_folders=/home/alice/Music'
  ZEL_SHARED_FOLDERS=/home/alice/Documents:/home/alice/Music ZEL_Client

  # Share USB devices (vvvv:pppp[@serial]): repeated, as a comma list, in a URI, in the environment
  ZEL_Client --shared-usb-devices 047f:c056 --shared-usb-devices 27c6:633c@UID123
  ZEL_Client --shared-usb-devices 047f:c056,27c6:633c
  ZEL_Client 'zelclient://alice:S3cret!@broker.example.com/?vm_id=10000&shared_usb_devices=047f:c056&shared_usb_devices=27c6:633c'
  ZEL_SHARED_USB_DEVICES='047f:c056; 27c6:633c' ZEL_Client

  # Share USB devices by their sysfs bus IDs
  ZEL_Client --shared-usb-busids '3-6.1.3.1 2-4.4.3'
  ZEL_SHARED_USB_BUSIDS='3-6.1.3.1;2-4.4.3' ZEL_Client

)";

const char *const EXIT_STATUS = "EXIT STATUS\n\n  The exit status is:\n"
                                "    0  if the operation completed successfully\n"
                                "    1  if there was a general error (e.g., invalid parameters, authentication "
                                "failure, VM not found)\n"
                                "    2  if there was a socket or network error\n"
                                "    3  if the connection was aborted due to SSL certificate errors\n\n\nOPTIONS:\n\n";

const char *const SYNTAX_HEADER = "\n\nOPTIONS SYNTAX\n\n  This is the exact syntax for each options depending if you "
                                  "specify it in the .ini, command line, zelclient uri or environment variable:\n\n\n";

struct IniOnlySetting
{
    const char *group;
    const char *name;
    const char *text;
};

const IniOnlySetting INI_ONLY_SETTINGS[] = {
    {"UI", "settingsTabVisible", "Show/hide the Settings tab in the main window. Default is true."},
    {"UI", "versionTabVisible", "Show/hide the Version tab in the main window. Default is true."},
    {"UI", "rememberPasswordVisible", "Show/hide the Remember Password checkbox. Default is true."},
    {"UI", "restartSessionVisible", "Show/hide the Restart Session button. Default is true."},
    {"Connection", "remember_password",
     "Remember the user's password between sessions (stored base64-encoded, not encrypted). Default is false."},
    {"Connection", "enable_usb_redirection", "Enable USB device redirection by default. Default is false."},
};

QString syntaxBlock(const ZELConnectionParameters::ParameterMeta &meta)
{
    QString ini, env, cli, uri;
    switch (int(meta.type)) {
    case QVariant::StringList:
        ini = QStringLiteral("%1=val1, val2, ...").arg(meta.name);
        env = QStringLiteral("%1=val1:val2:...").arg(meta.envVar);
        cli = QStringLiteral("--%1 val1 --%1 val2 ...").arg(meta.cliOption);
        uri = QStringLiteral("%1=val1&%1=val2 ...").arg(meta.name);
        break;
    case QVariant::List:
        ini = meta.name;
        env = meta.envVar;
        cli = QStringLiteral("--%1").arg(meta.cliOption);
        uri = meta.name;
        break;
    default: {
        QString placeholder = QStringLiteral("<string>");
        if (meta.type == QVariant::Bool)
            placeholder = QStringLiteral("[true|false]");
        else if (meta.type == QVariant::Int || meta.type == QVariant::UInt)
            placeholder = QStringLiteral("<int>");
        else if (meta.type == QVariant::Size)
            placeholder = QStringLiteral("<width>x<height>");
        ini = QStringLiteral("%1=%2").arg(meta.name, placeholder);
        env = QStringLiteral("%1=%2").arg(meta.envVar, placeholder);
        cli = QStringLiteral("--%1 %2").arg(meta.cliOption, placeholder);
        uri = QStringLiteral("%1=%2").arg(meta.name, placeholder);
        break;
    }
    }

    QString block = QStringLiteral("  - %1: %2\n").arg(meta.name, meta.description);
    block += QStringLiteral("      .ini: %1\n").arg(ini);
    if (!meta.envVar.isEmpty())
        block += QStringLiteral("      env: %1\n").arg(env);
    if (!meta.cliOption.isEmpty())
        block += QStringLiteral("      cli: %1\n").arg(cli);
    block += QStringLiteral("      uri: %1\n").arg(uri);
    block += QLatin1Char('\n');
    return block;
}

bool checkProtocol(const QMap<QString, QString> &values, QString &error)
{
    const QString protocol = values.value(QStringLiteral("vm_protocol")).trimmed().toLower();
    if (protocol == QLatin1String("nx") || protocol == QLatin1String("rdp"))
        return true;
    error = QStringLiteral("--connect-to-vm: --vm-protocol must be either 'nx' or 'rdp'.");
    return false;
}

} // namespace

CommandLineParser::CommandLineParser()
{
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    const auto &meta = ZELConnectionParameters::parameterMeta();
    for (auto it = meta.cbegin(); it != meta.cend(); ++it) {
        if (it.value().cliOption.isEmpty())
            continue;
        addOption(it.value().cliOption, it.value().description,
                  it.value().type == QVariant::Bool ? QString() : it.value().name);
    }

    addOption(QStringLiteral("experimental"), tr("Enable experimental features"), QString());

    addOption(QStringLiteral("dialog"), tr("Dialog - type"), QStringLiteral("dialog type"));
    addOption(QStringLiteral("caption"), tr("Dialog - caption"), QStringLiteral("caption"));
    addOption(QStringLiteral("window"), tr("Dialog - window ID"), QStringLiteral("window"));
    addOption(QStringLiteral("message"), tr("Dialog - message"), QStringLiteral("message"));
    addOption(QStringLiteral("local"), tr("Dialog - Proxy mode is used (ignored)"), QStringLiteral("0 or 1"));
    addOption(QStringLiteral("parent"), tr("Dialog - nagent's PID"), QStringLiteral("pid"));
    addOption(QStringLiteral("display"), tr("Dialog - X11 display"), QStringLiteral("display"));

    addOption(QStringLiteral("list-vms"),
              QStringLiteral("This option authenticates the user and returns the list of VMs for the user, and exits "
                             "afterwards. Example output: [ { \"is_application\":0, \"name\":\"user_vm\", "
                             "\"state\":\"running\", \"id\":10000, \"blocked\":0, \"protocol\":\"nx\" } ]"),
              QString());
    addOption(QStringLiteral("list-applications"),
              QStringLiteral("List applications available for the user (requires -username, --password, --host)"),
              QString());
    addOption(QStringLiteral("connect-to-vm"),
              QStringLiteral("Connects to the specified VM. Endpoint /zel/connect_to_vm to the specified VM, requires "
                             "the use of the --vm-id option and --vm-protocol option (it uses nx if vm-protocol is not "
                             "specified)"),
              QString());
    addOption(QStringLiteral("ping"), QStringLiteral("Invokes the /zel/ping endpoint used to run a healthcheck"),
              QString());
    addOption(QStringLiteral("stop-vm"),
              QStringLiteral("Stop the specified VM (requires --vm-id, --username, --password, --host)"), QString());
    addOption(QStringLiteral("authenticate-user"),
              QStringLiteral("Only authenticates the user, can be seen as a ping with authentication (requires "
                             "--username, --password, --host)"),
              QString());
    addOption(QStringLiteral("create-auth-token"),
              QStringLiteral("Creates an authentication token for the user (requires --username, --password, --host)"),
              QString());

    m_parser.addHelpOption();
    m_parser.addVersionOption();
}

CommandLineParser &CommandLineParser::getInstance()
{
    static CommandLineParser instance;
    return instance;
}

QCommandLineOption CommandLineParser::addOption(const QString &name, const QString &description,
                                                const QString &valueName)
{
    QCommandLineOption option(name, description, valueName);
    m_parser.addOption(option);
    m_optionNames << name;
    return option;
}

void CommandLineParser::setArguments(const QStringList &arguments)
{
    m_arguments = arguments;
    m_argumentsSet = true;
}

int CommandLineParser::parse(ZELConnectionParameters *parameters, NXErrorCommandData &nxData, MiscParameters &misc)
{
    if (!m_parser.parse(m_argumentsSet ? m_arguments : QCoreApplication::arguments())) {
        setError(m_parser.errorText());
        return ParseError;
    }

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
    if (m_parser.isSet(QStringLiteral("local")))
        nxData.local = m_parser.value(QStringLiteral("local")) == QLatin1String("1");
    if (m_parser.isSet(QStringLiteral("parent")))
        nxData.parent = m_parser.value(QStringLiteral("parent")).toInt();
    if (m_parser.isSet(QStringLiteral("display")))
        nxData.display = m_parser.value(QStringLiteral("display"));

    return validateCommandOptions();
}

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
            if (meta.type == QVariant::List)
                qCWarning(lcClient).noquote() << "Ignoring invalid shared-usb-devices entry:" << item;
            else
                qCWarning(lcClient).noquote() << "Ignoring invalid shared-usb-busid entry:" << item;
        }
        if (result.value.isValid())
            parameters->fromVariantMap({{meta.name, result.value}});
    }
}

QList<CommandLineParser::CommandSpec> CommandLineParser::commandSpecs()
{
    const QString host = QStringLiteral("host");
    return {
        {QStringLiteral("ping"),
         PingCommand,
         false,
         {host},
         QStringLiteral("--ping requires --host (via CLI, .ini, or ZEL_ env vars)."),
         nullptr},
        {QStringLiteral("list-vms"),
         ListVMsCommand,
         true,
         {host},
         QStringLiteral("--list-vms requires (--username, --password | --token), and --host (via CLI, .ini, or ZEL_ "
                        "env vars)."),
         nullptr},
        {QStringLiteral("list-applications"),
         ListApplicationsCommand,
         true,
         {host},
         QStringLiteral("--list-applications requires (--username, --password | --token), and --host (via CLI, .ini, "
                        "or ZEL_ env vars)."),
         nullptr},
        {QStringLiteral("connect-to-vm"),
         ConnectToVMCommand,
         true,
         {host, QStringLiteral("vm_id"), QStringLiteral("vm_protocol")},
         QStringLiteral("--connect-to-vm requires (--username, --password | --token), --host, --vm-id, and "
                        "--vm-protocol (via CLI, .ini, or ZEL_ env vars)."),
         checkProtocol},
        {QStringLiteral("stop-vm"),
         StopVmCommand,
         true,
         {host, QStringLiteral("vm_id")},
         QStringLiteral("--stop-vm requires (--username, --password | --token), --host, and --vm-id (via CLI, .ini, or "
                        "ZEL_ env vars)."),
         nullptr},
        {QStringLiteral("authenticate-user"),
         AuthenticateUserCommand,
         true,
         {host},
         QStringLiteral("--authenticate-user requires (--username, --password | --token) and --host (via CLI, .ini, "
                        "or ZEL_ env vars)"),
         nullptr},
        {QStringLiteral("create-auth-token"),
         CreateAuthTokenCommand,
         false,
         {QStringLiteral("username"), QStringLiteral("password"), host},
         QStringLiteral("--create-auth-token requires --username, --password, and --host (via CLI, .ini, or ZEL_ env "
                        "vars)."),
         nullptr},
    };
}

int CommandLineParser::validateCommandOptions()
{
    const QList<CommandSpec> specs = commandSpecs();

    QStringList allNames;
    QStringList present;
    for (const CommandSpec &spec : specs) {
        allNames << spec.option;
        if (m_parser.isSet(spec.option))
            present << spec.option;
    }
    if (present.size() >= 2) {
        setError(QStringLiteral("Error: Only one of the following options can be used at a time: %1. You specified: %2")
                     .arg(allNames.join(QStringLiteral(", ")), present.join(QStringLiteral(", "))));
        return ParseError;
    }
    if (present.isEmpty())
        return NoCommand;

    const CommandSpec *spec = nullptr;
    for (const CommandSpec &candidate : specs) {
        if (candidate.option == present.constFirst()) {
            spec = &candidate;
            break;
        }
    }

    QMap<QString, QString> values;
    bool missing = false;
    for (const QString &key : spec->requiredParams) {
        const QString value = lookupParameterValue(key);
        values.insert(key, value);
        missing = missing || value.isEmpty();
    }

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

    if (spec->validator) {
        QString error;
        if (!spec->validator(values, error)) {
            setError(error);
            return ParseError;
        }
    }
    return spec->code;
}

QString CommandLineParser::lookupParameterValue(const QString &key) const
{
    QString option = key;
    option.replace(QLatin1Char('_'), QLatin1Char('-'));
    QString value;
    if (m_optionNames.contains(option))
        value = m_parser.value(option);

    if (value.isEmpty())
        value = QString::fromUtf8(qgetenv(envVarName(key).toUtf8().constData()));

    if (value.isEmpty()) {
        QSettings settings;
        settings.beginGroup(QStringLiteral("Connection"));
        const QVariant stored = settings.value(key);
        settings.endGroup();
        if (stored.isValid() && !stored.isNull()) {
            bool isInt = stored.userType() == QMetaType::Int || stored.userType() == QMetaType::LongLong;
            value = isInt ? QString::number(stored.toLongLong()) : stored.toString();
        }
    }
    return value;
}

ZELConnectionParameters::ConnectionSpeed CommandLineParser::strToConnectionSpeed(const QString &text, bool &ok)
{
    ZELConnectionParameters::ConnectionSpeed speed = ZELConnectionParameters::ADSL;
    ok = ParameterConverter::speedFromName(text, &speed);
    return speed;
}

QString CommandLineParser::getHelp() const
{
    QString help = QString::fromUtf8(SYNOPSIS_AND_DESCRIPTION);
    help += QStringLiteral("  INI file location: %1\n").arg(QSettings().fileName());
    const QString log = logFileName();
    help += QStringLiteral("  Log file location: %1\n").arg(log.isEmpty() ? QStringLiteral("(not set)") : log);
    help += QString::fromUtf8(EXAMPLES);
    help += QString::fromUtf8(EXIT_STATUS);
    help += m_parser.helpText().trimmed();
    help += QString::fromUtf8(SYNTAX_HEADER);

    const auto &table = ZELConnectionParameters::parameterMeta();
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        help += syntaxBlock(it.value());

    help += QStringLiteral(".INI-ONLY SETTINGS (GUI / INTERNAL)\n\n"
                           "  These settings do not have command-line / environment / URI forms. They live in groups "
                           "inside the INI file and tune UI / auxiliary behaviour.\n");
    QString group;
    for (const IniOnlySetting &setting : INI_ONLY_SETTINGS) {
        if (group != QLatin1String(setting.group)) {
            group = QLatin1String(setting.group);
            help += QStringLiteral("\n  Group [%1]\n").arg(group);
        }
        help += QStringLiteral("    - %1: %2 (group: %3)\n")
                    .arg(QLatin1String(setting.name), QLatin1String(setting.text), group);
        help += QStringLiteral("        .ini: %1=[true|false]\n").arg(QLatin1String(setting.name));
    }
    help += QLatin1Char('\n');
    return help;
}

QString CommandLineParser::getError() const
{
    return m_error;
}

void CommandLineParser::setError(const QString &text)
{
    m_error = text;
}
