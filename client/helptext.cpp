#include "helptext.h"

#include "parameters/zelconnectionparameters.h"
#include "programlog.h"

#include <QSettings>

namespace {

struct IniOnlySetting
{
    const char *group;
    const char *name;
    const char *text;
};

const IniOnlySetting INI_ONLY_SETTINGS[] = {
    {"UI", "settingsTabVisible",
     QT_TRANSLATE_NOOP("HelpText", "Show/hide the Settings tab in the main window. Default is true.")},
    {"UI", "versionTabVisible",
     QT_TRANSLATE_NOOP("HelpText", "Show/hide the Version tab in the main window. Default is true.")},
    {"UI", "rememberPasswordVisible",
     QT_TRANSLATE_NOOP("HelpText", "Show/hide the Remember Password checkbox. Default is true.")},
    {"UI", "restartSessionVisible",
     QT_TRANSLATE_NOOP("HelpText", "Show/hide the Restart Session button. Default is true.")},
    {"Connection", "remember_password",
     QT_TRANSLATE_NOOP("HelpText",
                       "Remember the user's password between sessions (stored base64-encoded, not "
                       "encrypted). Default is false.")},
    {"Connection", "enable_usb_redirection",
     QT_TRANSLATE_NOOP("HelpText", "Enable USB device redirection by default. Default is false.")},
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

    QString block = QStringLiteral("  - %1: %2\n").arg(meta.name, HelpText::parameterDescription(meta));
    block += QStringLiteral("      .ini: %1\n").arg(ini);
    if (!meta.envVar.isEmpty())
        block += QStringLiteral("      env: %1\n").arg(env);
    if (!meta.cliOption.isEmpty())
        block += QStringLiteral("      cli: %1\n").arg(cli);
    block += QStringLiteral("      uri: %1\n").arg(uri);
    block += QLatin1Char('\n');
    return block;
}

} // namespace

QString HelpText::parameterDescription(const ZELConnectionParameters::ParameterMeta &meta)
{
    return QCoreApplication::translate("ZELConnectionParameters", meta.description.toUtf8().constData());
}

QString HelpText::text(const QString &generatedOptions)
{
    QString help = tr("ZEL_Client - ZEL Client\n"
                      "\n"
                      "SYNOPSIS:\n"
                      "\n"
                      "  # Open the main window\n"
                      "  ZEL_Client\n"
                      "\n"
                      "  # Open the main window with the connection settings filled in\n"
                      "  ZEL_Client --host broker.example.com --username alice --password 'S3cret!'\n"
                      "\n"
                      "  # Connect to a virtual machine described by a URI, without a window\n"
                      "  ZEL_Client zelclient://<username>:<password>@<host>:<port>/\n"
                      "\n");
    help += tr("DESCRIPTION:\n"
               "\n"
               "  ZEL_Client is a Qt-based client for ZEL virtual desktop infrastructure.\n"
               "\n"
               "  Parameter priority (highest wins):\n"
               "    - .ini file\n"
               "    - Environment variables\n"
               "    - zelclient:// URI (if used as the only argument)\n"
               "    - Command line options (if not using zelclient:// URI)\n"
               "\n");
    help += tr("  INI file location: %1\n").arg(QSettings().fileName());
    const QString log = ProgramLog::logFileName();
    help += tr("  Log file location: %1\n").arg(log.isEmpty() ? tr("(not set)") : log);
    help += tr("\n"
               "  Each parameter can be set in the .ini file, as an environment variable, as a command line option, or "
               "in a zelclient:// URI.\n"
               "\n"
               "EXAMPLES:\n"
               "\n"
               "  # Take the password from the environment and open the main window\n"
               "  export ZEL_PASSWORD='S3cret!'\n"
               "  ZEL_Client\n"
               "\n"
               "  # Host and user name on the command line\n"
               "  ZEL_Client --host broker.example.com --username alice\n"
               "\n"
               "  # Everything in one URI\n"
               "  ZEL_Client 'zelclient://alice:S3cret!@broker.example.com:8443/?vm_id=10000&vm_protocol=nx'\n"
               "\n"
               "  # The same settings in the .ini file\n"
               "  [Connection]\n"
               "  host=broker.example.com\n"
               "  port=8443\n"
               "  username=alice\n"
               "  vm_protocol=nx\n"
               "  geometry=1280x800\n"
               "\n"
               "  # List the user's VMs\n"
               "  ZEL_Client --list-vms --host broker.example.com --username alice --password 'S3cret!'\n"
               "  "
               "[{\"blocked\":false,\"id\":10000,\"is_application\":0,\"name\":\"lxc_linux\",\"protocol\":\"nx\","
               "\"state\":\"running\"}]\n"
               "\n"
               "  # Create an authentication token\n"
               "  ZEL_Client --create-auth-token --host broker.example.com --username alice --password 'S3cret!'\n"
               "  {\"auth_params_id\":3,\"auth_token\":\"f4c1d2e3a4b5968778695a4b3c2d1e0f\"}\n"
               "\n"
               "  # Connect to a VM with a token given in a URI\n"
               "  ZEL_Client "
               "'zelclient://broker.example.com/?token=f4c1d2e3a4b5968778695a4b3c2d1e0f&vm_id=10000&vm_protocol=nx'\n"
               "\n"
               "  # Authenticate with a token, accepting and saving the broker's self-signed certificate\n"
               "  ZEL_Client --authenticate-user --host broker.example.com --token f4c1d2e3a4b5968778695a4b3c2d1e0f "
               "--ssl-save-cert\n"
               "  SSL errors occurred, auto-accepting due to --ssl-no-cert-check or --ssl-save-cert:\n"
               "    The certificate is self-signed, and untrusted\n"
               "  Saved server certificate to .ini file under [SSL] AcceptedCertificates.\n"
               "  {\"login\":\"alice\"}\n"
               "\n"
               "  # Check that the broker is alive\n"
               "  ZEL_Client --ping --host broker.example.com\n"
               "  I am alive!\n"
               "\n"
               "  # Connect to a VM over RDP\n"
               "  ZEL_Client --connect-to-vm --host broker.example.com --username alice --password 'S3cret!' --vm-id "
               "10000 --vm-protocol rdp\n"
               "\n"
               "  # Connect to a VM over NX\n"
               "  ZEL_Client --connect-to-vm --host broker.example.com --username alice --password 'S3cret!' --vm-id "
               "10000 --vm-protocol nx\n"
               "\n"
               "  # Share two folders: on the command line, in a URI, in the environment\n"
               "  ZEL_Client --shared-folders /home/alice/Documents --shared-folders /home/alice/Music\n"
               "  ZEL_Client "
               "'zelclient://alice:S3cret!@broker.example.com/?vm_id=10000&shared_folders=/home/alice/"
               "Documents&shared_folders=/home/alice/Music'\n"
               "  ZEL_SHARED_FOLDERS=/home/alice/Documents:/home/alice/Music ZEL_Client\n"
               "\n"
               "  # Share USB devices (vvvv:pppp[@serial]): repeated, as a comma list, in a URI, in the environment\n"
               "  ZEL_Client --shared-usb-devices 047f:c056 --shared-usb-devices 27c6:633c@UID123\n"
               "  ZEL_Client --shared-usb-devices 047f:c056,27c6:633c\n"
               "  ZEL_Client "
               "'zelclient://alice:S3cret!@broker.example.com/"
               "?vm_id=10000&shared_usb_devices=047f:c056&shared_usb_devices=27c6:633c'\n"
               "  ZEL_SHARED_USB_DEVICES='047f:c056; 27c6:633c' ZEL_Client\n"
               "\n"
               "  # Share USB devices by their sysfs bus IDs\n"
               "  ZEL_Client --shared-usb-busids '3-6.1.3.1 2-4.4.3'\n"
               "  ZEL_SHARED_USB_BUSIDS='3-6.1.3.1;2-4.4.3' ZEL_Client\n"
               "\n");
    help += tr("EXIT STATUS\n\n  The exit status is:\n"
               "    0  if the operation completed successfully\n"
               "    1  if there was a general error (e.g., invalid parameters, authentication failure, VM not "
               "found)\n"
               "    2  if there was a socket or network error\n"
               "    3  if the connection was aborted due to SSL certificate errors\n"
               "    129, 130, 143  if the program was asked to end by SIGHUP, SIGINT (Ctrl+C) or SIGTERM (128 plus "
               "the signal's number); a connection it held is closed first\n\n\nOPTIONS:\n\n");
    help += generatedOptions.trimmed();
    help += tr("\n\nOPTIONS SYNTAX\n\n  This is the exact syntax for each options depending if you specify it in the "
               ".ini, command line, zelclient uri or environment variable:\n\n\n");

    const auto &table = ZELConnectionParameters::parameterMeta();
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        help += syntaxBlock(it.value());

    help += tr(".INI-ONLY SETTINGS (GUI / INTERNAL)\n\n"
               "  These settings do not have command-line / environment / URI forms. They live in groups inside the "
               "INI file and tune UI / auxiliary behaviour.\n");
    QString group;
    for (const IniOnlySetting &setting : INI_ONLY_SETTINGS) {
        if (group != QLatin1String(setting.group)) {
            group = QLatin1String(setting.group);
            help += tr("\n  Group [%1]\n").arg(group);
        }
        help += tr("    - %1: %2 (group: %3)\n").arg(QLatin1String(setting.name), tr(setting.text), group);
        help += QStringLiteral("        .ini: %1=[true|false]\n").arg(QLatin1String(setting.name));
    }
    help += QLatin1Char('\n');
    return help;
}
