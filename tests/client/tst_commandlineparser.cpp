/*
 * Checks the command-line parser through its public calls: the values options leave in the
 * parameter set, each command's result code and error text, the password prompt, the dialog
 * request, the order in which a lookup consults the command line, ZEL_ environment variables and
 * the settings file's [Connection] group, and the generated help, piece by piece and as a whole.
 * Each case builds a fresh parser, gives it the argument list with a program name in front, and
 * calls parse() with a parameter set, dialog data and misc parameters. init() resets the
 * environment and the settings file before every row. initTestCase() fixes the names and the INI
 * format that decide where that file lives. The commands in CommandRegistry are checked against
 * the parser's codes and the help.
 */
#include "commandlineparser.h"
#include "commands/commandregistry.h"
#include "nxerrorcommanddata.h"
#include "paramtext.h"
#include "temphome.h"

#include <QSettings>
#include <QtTest>

using Parser = CommandLineParser;

// One temporary home serves the whole run. Rows that need environment or file values call
// prepareSources() themselves; the others rely on init() having emptied both.
class TestCommandLineParser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void storesOptionValues_data();
    void storesOptionValues();
    void commandCodes_data();
    void commandCodes();
    void missingPasswordIsAsked_data();
    void missingPasswordIsAsked();
    void dialogRequest_data();
    void dialogRequest();
    void experimentalFlag();
    void speedNames_data();
    void speedNames();
    void lookupLooksAtTheSources_data();
    void lookupLooksAtTheSources();
    void helpFixedSections();
    void helpOptionOrder();
    void helpSyntaxBlocks_data();
    void helpSyntaxBlocks();
    void wholeHelpText();
    void declaredCommands_data();
    void declaredCommands();
    void declaredCommandsInHelpOnceInOrder();
    void optionBelongsToOneCommand();
    void onlyOneCommand_data();
    void onlyOneCommand();

private:
    // Sets the ZEL_ variables ("NAME=value") and the [Connection] values of one case.
    void prepareSources(const QStringList &env, const QVariantMap &ini);
    // Runs one parse on a new parser. Argument 0 is the program name, so the options start at
    // index 1. The error text is read after parse(), and only when the caller asks for it.
    int parse(const QStringList &options, ZELConnectionParameters &parameters, NXErrorCommandData &nx,
              Parser::MiscParameters &misc, QString *error = nullptr);

    // A plain member, so the home exists before initTestCase() and any settings made later land
    // inside it; the help text prints its settings path.
    TempHome m_home;
};

void TestCommandLineParser::initTestCase()
{
    QVERIFY(m_home.isValid());
    // The organization name, the application name and the INI default format must be set before
    // the first QSettings is made, since together they decide the path that prepareSources()
    // checks and the help prints.
    QCoreApplication::setOrganizationName(QStringLiteral("Telmor"));
    QCoreApplication::setApplicationName(QStringLiteral("ZEL_Client"));
    QCoreApplication::setApplicationVersion(QStringLiteral("5.1.0"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
}

void TestCommandLineParser::init()
{
    // Every row starts from empty sources, so a row that sets nothing cannot inherit a previous
    // row's variables or keys.
    prepareSources({}, {});
}

void TestCommandLineParser::prepareSources(const QStringList &env, const QVariantMap &ini)
{
    clearZelEnvironment();
    // Each assignment is split at its first '='. The name is what comes before it and the value is
    // everything after, blanks included, so "ZEL_VM_PROTOCOL= nx " sets the value " nx ".
    for (const QString &assignment : env)
        qputenv(assignment.section('=', 0, 0).toUtf8().constData(), assignment.section('=', 1).toUtf8());
    QSettings settings;
    // clear() empties every group of the file; only this row's keys are then written into
    // [Connection].
    settings.clear();
    settings.beginGroup(QStringLiteral("Connection"));
    for (auto it = ini.cbegin(); it != ini.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.endGroup();
    // Flushed so that the parser's own QSettings reads these values from disk.
    settings.sync();
    // Fails the row if the writes went anywhere but the temporary home's file.
    QCOMPARE(settings.fileName(), m_home.settingsFile());
}

int TestCommandLineParser::parse(const QStringList &options, ZELConnectionParameters &parameters,
                                 NXErrorCommandData &nx, Parser::MiscParameters &misc, QString *error)
{
    Parser parser;
    parser.setArguments(QStringList{QStringLiteral("ZEL_Client")} + options);
    const int code = parser.parse(&parameters, nx, misc);
    if (error)
        *error = parser.getError();
    return code;
}

// Each row gives the options, the parameter key to read back and its expected text. "<unset>"
// marks a value the parser dropped, and list values are joined with '|'.
void TestCommandLineParser::storesOptionValues_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    QTest::newRow("string") << QStringList{"--host", "broker.example.com"} << "host"
                            << "broker.example.com";
    QTest::newRow("single dash long option") << QStringList{"-host", "b.example"} << "host"
                                             << "b.example";
    QTest::newRow("joined by =") << QStringList{"--host=b.example"} << "host"
                                 << "b.example";
    // An empty value or the literal @Invalid() leaves the parameter unset rather than storing it.
    QTest::newRow("empty string dropped") << QStringList{"--keyboard="} << "keyboard"
                                          << "<unset>";
    QTest::newRow("@Invalid() dropped") << QStringList{"--keyboard", "@Invalid()"} << "keyboard"
                                        << "<unset>";
    QTest::newRow("int") << QStringList{"--vm-id", "42"} << "vm_id"
                         << "42";
    QTest::newRow("non-numeric int dropped") << QStringList{"--vm-id", "abc"} << "vm_id"
                                             << "<unset>";
    QTest::newRow("uint") << QStringList{"--port", "9443"} << "port"
                          << "9443";
    // A uint option refuses "-1" instead of storing it.
    QTest::newRow("negative uint dropped") << QStringList{"--port", "-1"} << "port"
                                           << "<unset>";
    QTest::newRow("flag") << QStringList{"--fullscreen"} << "fullscreen"
                          << "true";
    QTest::newRow("flag without setter") << QStringList{"--ssl-no-cert-check"} << "ssl_no_cert_check"
                                         << "true";
    QTest::newRow("size") << QStringList{"--geometry", "800x600"} << "geometry"
                          << "800x600";
    // "800x" keeps the width and reads the missing height as 0. "800" with no x and "1x2x3" with
    // three parts are both dropped.
    QTest::newRow("size without height") << QStringList{"--geometry", "800x"} << "geometry"
                                         << "800x0";
    QTest::newRow("size without x dropped") << QStringList{"--geometry", "800"} << "geometry"
                                            << "<unset>";
    QTest::newRow("size with three parts dropped") << QStringList{"--geometry", "1x2x3"} << "geometry"
                                                   << "<unset>";
    QTest::newRow("repeated list option")
        << QStringList{"--shared-folders", "/srv/a", "--shared-folders", "/srv/b"} << "shared_folders"
        << "/srv/a|/srv/b";
    // Folders are split only by repeating the option, so a comma stays inside the path.
    QTest::newRow("comma stays inside a folder") << QStringList{"--shared-folders", "/srv/a,b"} << "shared_folders"
                                                 << "/srv/a,b";
    QTest::newRow("devices comma separated")
        << QStringList{"--shared-usb-devices", "047f:c056,27c6:633c"} << "shared_usb_devices"
        << "047f:c056|27c6:633c";
    // Repeated options are appended, blanks around an entry are trimmed, and a serial after '@' is
    // kept.
    QTest::newRow("devices repeated, serial kept")
        << QStringList{"--shared-usb-devices", "047f:c056", "--shared-usb-devices", " 27c6:633c@UID123 "}
        << "shared_usb_devices"
        << "047f:c056|27c6:633c@UID123";
    // Traced: "zz:c056,,047f:c056,0:1" splits at commas into four entries. The empty one and the
    // two the parser rejects are skipped, leaving only 047f:c056.
    QTest::newRow("invalid device skipped")
        << QStringList{"--shared-usb-devices", "zz:c056,,047f:c056,0:1"} << "shared_usb_devices"
        << "047f:c056";
    QTest::newRow("only invalid devices") << QStringList{"--shared-usb-devices", "047f"} << "shared_usb_devices"
                                          << "<unset>";
    // Bus ids may be separated by blanks, semicolons or commas.
    QTest::newRow("bus ids separated by a blank")
        << QStringList{"--shared-usb-busids", "3-6.1.3.1 2-4.4.3"} << "shared_usb_busids"
        << "3-6.1.3.1|2-4.4.3";
    // "a-1" is rejected, and 3-1, given in both options, is stored once.
    QTest::newRow("bus ids: invalid and duplicates skipped")
        << QStringList{"--shared-usb-busids", "a-1;3-1", "--shared-usb-busids", "3-1,2-2"} << "shared_usb_busids"
        << "3-1|2-2";
    QTest::newRow("bus ids all invalid") << QStringList{"--shared-usb-busids", "usb1"} << "shared_usb_busids"
                                         << "<unset>";
    // A speed name becomes its number (LAN gives 4, modem gives 0), with case and surrounding
    // blanks ignored. "local" and words that are not speed names are refused, and a plain number
    // is stored as given.
    QTest::newRow("speed by name") << QStringList{"--connection-speed", "LAN"} << "connection_speed"
                                   << "4";
    QTest::newRow("speed trimmed") << QStringList{"--connection-speed", " modem "} << "connection_speed"
                                   << "0";
    QTest::newRow("speed local refused") << QStringList{"--connection-speed", "local"} << "connection_speed"
                                         << "<unset>";
    QTest::newRow("speed number") << QStringList{"--connection-speed", "4"} << "connection_speed"
                                  << "4";
    QTest::newRow("speed neither name nor number refused")
        << QStringList{"--connection-speed", "fast"} << "connection_speed"
        << "<unset>";
    // A repeated single-value option keeps the last value given.
    QTest::newRow("last value of a repeated string") << QStringList{"--host", "a", "--host", "b"} << "host"
                                                     << "b";
}

// None of these options names a command, so parse() must return NoCommand before the key is read
// back.
void TestCommandLineParser::storesOptionValues()
{
    QFETCH(QStringList, options);
    QFETCH(QString, key);
    QFETCH(QString, expected);

    ZELConnectionParameters parameters;
    NXErrorCommandData nx;
    Parser::MiscParameters misc;
    QCOMPARE(parse(options, parameters, nx, misc), int(Parser::NoCommand));
    QCOMPARE(paramText(parameters, key), expected);
}

// Codes as this table uses them: 0 for nothing to do, 1 for an error, 2 for version, 3 for help, 4
// for help-all, and 5 to 11 for the seven commands. The error column holds the parser's exact text
// and is empty unless the code is 1.
void TestCommandLineParser::commandCodes_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");

    // The text a command that takes credentials gives when no source supplies a username with a
    // password, nor a token.
    const QString credentials = "Error: This command requires either --username and --password, or --token. If all "
                                "three are present, username and password take precedence.";
    const QStringList user = {"--username", "alice", "--password", "pw"};

    QTest::newRow("nothing") << QStringList{} << QStringList{} << QVariantMap{} << 0 << "";
    QTest::newRow("version") << QStringList{"--version"} << QStringList{} << QVariantMap{} << 2 << "";
    QTest::newRow("-v") << QStringList{"-v"} << QStringList{} << QVariantMap{} << 2 << "";
    // --version outranks a command given beside it.
    QTest::newRow("version wins over a command")
        << QStringList{"--ping", "--version"} << QStringList{} << QVariantMap{} << 2 << "";
    QTest::newRow("help") << QStringList{"--help"} << QStringList{} << QVariantMap{} << 3 << "";
    QTest::newRow("-h") << QStringList{"-h"} << QStringList{} << QVariantMap{} << 3 << "";
    QTest::newRow("help-all") << QStringList{"--help-all"} << QStringList{} << QVariantMap{} << 4 << "";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << QStringList{} << QVariantMap{} << 1
                                    << "Unknown option 'bogus'.";
    QTest::newRow("missing value") << QStringList{"--host"} << QStringList{} << QVariantMap{} << 1
                                   << "Missing value after '--host'.";
    QTest::newRow("two commands")
        << QStringList{"--ping", "--list-vms"} << QStringList{} << QVariantMap{} << 1
        << "Error: Only one of the following options can be used at a time: ping, list-vms, list-applications, "
           "connect-to-vm, stop-vm, authenticate-user, create-auth-token. You specified: ping, list-vms";
    // The parser lists the commands in its own fixed order, ping first, not in the order they were
    // typed.
    QTest::newRow("two commands in table order")
        << QStringList{"--create-auth-token", "--stop-vm", "--ping"} << QStringList{} << QVariantMap{} << 1
        << "Error: Only one of the following options can be used at a time: ping, list-vms, list-applications, "
           "connect-to-vm, stop-vm, authenticate-user, create-auth-token. You specified: ping, stop-vm, "
           "create-auth-token";
    QTest::newRow("ping without host") << QStringList{"--ping"} << QStringList{} << QVariantMap{} << 1
                                       << "--ping requires --host (via CLI, .ini, or ZEL_ env vars).";
    QTest::newRow("ping") << QStringList{"--ping", "--host", "h"} << QStringList{} << QVariantMap{} << 7 << "";
    QTest::newRow("ping, host from env") << QStringList{"--ping"} << QStringList{"ZEL_HOST=h"} << QVariantMap{} << 7
                                         << "";
    QTest::newRow("ping, host from ini") << QStringList{"--ping"} << QStringList{} << QVariantMap{{"host", "h"}} << 7
                                         << "";
    QTest::newRow("stop-vm without credentials") << QStringList{"--stop-vm", "--host", "h", "--vm-id", "5"}
                                                 << QStringList{} << QVariantMap{} << 1 << credentials;
    QTest::newRow("stop-vm with token") << QStringList{"--stop-vm", "--host", "h", "--vm-id", "5", "--token", "t"}
                                        << QStringList{} << QVariantMap{} << 8 << "";
    QTest::newRow("stop-vm without vm id")
        << QStringList{"--stop-vm", "--host", "h", "--token", "t"} << QStringList{} << QVariantMap{} << 1
        << "--stop-vm requires (--username, --password | --token), --host, and --vm-id (via CLI, .ini, or ZEL_ env "
           "vars).";
    // With nothing else given, the credentials check fires before the checks for host and VM id.
    QTest::newRow("credentials checked before parameters")
        << QStringList{"--stop-vm"} << QStringList{} << QVariantMap{} << 1 << credentials;
    QTest::newRow("user without password") << QStringList{"--list-vms", "--host", "h", "--username", "alice"}
                                           << QStringList{} << QVariantMap{} << 1 << credentials;
    QTest::newRow("list-vms") << QStringList{"--list-vms", "--host", "h"} + user << QStringList{} << QVariantMap{} << 5
                              << "";
    QTest::newRow("list-vms, credentials from env")
        << QStringList{"--list-vms", "--host", "h"} << QStringList{"ZEL_USERNAME=alice", "ZEL_PASSWORD=pw"}
        << QVariantMap{} << 5 << "";
    // Single-dash names work for commands and values alike, and the file's password is given in
    // its stored text form as a QByteArray.
    QTest::newRow("list-vms, credentials from ini")
        << QStringList{"-list-vms", "-host", "h"} << QStringList{}
        << QVariantMap{{"username", "alice"}, {"password", QByteArray("cHc=")}} << 5 << "";
    QTest::newRow("list-vms without host")
        << QStringList{"--list-vms"} + user << QStringList{} << QVariantMap{} << 1
        << "--list-vms requires (--username, --password | --token), and --host (via CLI, .ini, or ZEL_ env vars).";
    QTest::newRow("list-applications") << QStringList{"--list-applications", "--host", "h", "--token", "t"}
                                       << QStringList{} << QVariantMap{} << 10 << "";
    QTest::newRow("list-applications without host")
        << QStringList{"--list-applications", "--token", "t"} << QStringList{} << QVariantMap{} << 1
        << "--list-applications requires (--username, --password | --token), and --host (via CLI, .ini, or ZEL_ env "
           "vars).";
    QTest::newRow("authenticate-user") << QStringList{"--authenticate-user", "--host", "h"} + user << QStringList{}
                                       << QVariantMap{} << 9 << "";
    QTest::newRow("authenticate-user without host")
        << QStringList{"--authenticate-user", "--token", "t"} << QStringList{} << QVariantMap{} << 1
        << "--authenticate-user requires (--username, --password | --token) and --host (via CLI, .ini, or ZEL_ env "
           "vars)";
    QTest::newRow("create-auth-token") << QStringList{"--create-auth-token", "--host", "h"} + user << QStringList{}
                                       << QVariantMap{} << 11 << "";
    QTest::newRow("create-auth-token refuses a token")
        << QStringList{"--create-auth-token", "--host", "h", "--token", "t"} << QStringList{} << QVariantMap{} << 1
        << "--create-auth-token requires --username, --password, and --host (via CLI, .ini, or ZEL_ env vars).";
    QTest::newRow("connect-to-vm, host joined by =")
        << QStringList{"--connect-to-vm", "--host=h", "--vm-id", "3", "--vm-protocol", "RDP"} + user << QStringList{}
        << QVariantMap{} << 6 << "";
    // The protocol from the environment is accepted with surrounding blanks, just as "RDP" in
    // capitals is accepted on the command line in the row above.
    QTest::newRow("connect-to-vm, protocol from env")
        << QStringList{"--connect-to-vm", "--host", "h", "--vm-id", "3", "--token", "t"}
        << QStringList{"ZEL_VM_PROTOCOL= nx "} << QVariantMap{} << 6 << "";
    // A VM id stored in the file as a number satisfies the requirement.
    QTest::newRow("connect-to-vm, vm id from ini as a number")
        << QStringList{"--connect-to-vm", "--host", "h", "--vm-protocol", "nx", "--token", "t"} << QStringList{}
        << QVariantMap{{"vm_id", 12}} << 6 << "";
    QTest::newRow("connect-to-vm, unknown protocol")
        << QStringList{"--connect-to-vm", "--host", "h", "--vm-id", "3", "--vm-protocol", "vnc"} + user << QStringList{}
        << QVariantMap{} << 1 << "--connect-to-vm: --vm-protocol must be either 'nx' or 'rdp'.";
    QTest::newRow("connect-to-vm, no protocol in any source")
        << QStringList{"--connect-to-vm", "--host", "h", "--vm-id", "3"} + user << QStringList{} << QVariantMap{} << 1
        << "--connect-to-vm requires (--username, --password | --token), --host, --vm-id, and --vm-protocol (via "
           "CLI, .ini, or ZEL_ env vars).";
    // A word that is not an option's value is refused, including one that follows a flag taking no
    // value.
    QTest::newRow("stray word before the options")
        << QStringList{"extra", "--host", "h"} << QStringList{} << QVariantMap{} << 1 << "Unexpected argument 'extra'.";
    QTest::newRow("value given to a flag") << QStringList{"--ssl-no-cert-check", "false", "--ping", "--host", "h"}
                                           << QStringList{} << QVariantMap{} << 1 << "Unexpected argument 'false'.";
    // --local is a flag that takes only "0" or "1" after it.
    QTest::newRow("other value after --local") << QStringList{"--dialog", "ok", "--message", "m", "--local", "true"}
                                               << QStringList{} << QVariantMap{} << 1 << "Unexpected argument 'true'.";
    QTest::newRow("unknown dialog type") << QStringList{"--dialog", "popup", "--message", "m"} << QStringList{}
                                         << QVariantMap{} << 1
                                         << "Unknown dialog type 'popup' for --dialog; expected one of: ok, error, "
                                            "yesno, yesnosuspend, panic, pulldown, quit.";
}

// Prepares the row's sources, parses once, and compares both the code and the exact error text.
void TestCommandLineParser::commandCodes()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, env);
    QFETCH(QVariantMap, ini);
    QFETCH(int, code);
    QFETCH(QString, error);

    prepareSources(env, ini);
    ZELConnectionParameters parameters;
    NXErrorCommandData nx;
    Parser::MiscParameters misc;
    QString text;
    QCOMPARE(parse(options, parameters, nx, misc, &text), code);
    QCOMPARE(text, error);
}

// A prompt is expected only when a username is known from some source, no password or token is,
// and the command takes credentials. create-auth-token asks even with a token, because it requires
// a username and a password. The password column shows what ends up in the parameter set.
void TestCommandLineParser::missingPasswordIsAsked_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("password"); // in the parameter set afterwards

    const QStringList list = {"--list-vms", "--host", "h", "--username", "alice"};
    QTest::newRow("user without password: asked")
        << list << QStringList{} << QVariantMap{} << "typed pw" << true << 5 << "typed pw";
    QTest::newRow("user from env, asked")
        << QStringList{"--authenticate-user", "--host", "h"} << QStringList{"ZEL_USERNAME=alice"} << QVariantMap{}
        << "t" << true << 9 << "t";
    QTest::newRow("create-auth-token asks even with a token")
        << QStringList{"--create-auth-token", "--host", "h", "--username", "alice", "--token", "tk"} << QStringList{}
        << QVariantMap{} << "pw" << true << 11 << "pw";
    QTest::newRow("stop-vm asks") << QStringList{"--stop-vm", "--host", "h", "--vm-id", "3", "--username", "alice"}
                                  << QStringList{} << QVariantMap{} << "pw" << true << 8 << "pw";
    // An empty answer counts as no password: the credentials error comes back and nothing is
    // stored.
    QTest::newRow("nothing typed: the old error")
        << list << QStringList{} << QVariantMap{} << "" << true << 1 << "<unset>";
    // With the password in the environment or the file, the prompt is skipped and parse()
    // succeeds, yet the parameter set's own password stays unset; in these rows only a
    // command-line or typed password is stored there.
    QTest::newRow("ZEL_PASSWORD wins") << list << QStringList{"ZEL_PASSWORD=fromenv"} << QVariantMap{} << "typed"
                                       << false << 5 << "<unset>";
    QTest::newRow("settings file wins") << list << QStringList{} << QVariantMap{{"password", QByteArray("cHc=")}}
                                        << "typed" << false << 5 << "<unset>";
    QTest::newRow("command line wins") << list + QStringList{"--password", "given"} << QStringList{} << QVariantMap{}
                                       << "typed" << false << 5 << "given";
    QTest::newRow("a token does instead")
        << list + QStringList{"--token", "tk"} << QStringList{} << QVariantMap{} << "typed" << false << 5 << "<unset>";
    // Without a username there is nobody to ask for, so the credentials error stands.
    QTest::newRow("no user: nobody to ask for") << QStringList{"--list-vms", "--host", "h"} << QStringList{}
                                                << QVariantMap{} << "typed" << false << 1 << "<unset>";
    // ping and the window (no command at all) take no credentials, so no prompt is made.
    QTest::newRow("ping needs none") << QStringList{"--ping", "--host", "h", "--username", "alice"} << QStringList{}
                                     << QVariantMap{} << "typed" << false << 7 << "<unset>";
    QTest::newRow("window needs none") << QStringList{"--host", "h", "--username", "alice"} << QStringList{}
                                       << QVariantMap{} << "typed" << false << 0 << "<unset>";
}

void TestCommandLineParser::missingPasswordIsAsked()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, env);
    QFETCH(QVariantMap, ini);
    QFETCH(QString, typed);
    QFETCH(bool, asked);
    QFETCH(int, code);
    QFETCH(QString, password);

    prepareSources(env, ini);
    ZELConnectionParameters parameters;
    NXErrorCommandData nx;
    Parser::MiscParameters misc;
    QStringList prompts;
    Parser parser;
    // The source records each prompt and returns the row's typed text, so the test can see how
    // often, and with which prompt, the parser asked.
    parser.setPasswordSource([&](const QString &prompt) {
        prompts << prompt;
        return typed;
    });
    parser.setArguments(QStringList{QStringLiteral("ZEL_Client")} + options);
    QCOMPARE(parser.parse(&parameters, nx, misc), code);
    // When a password is asked for, there is exactly one prompt, with the text "Password: ".
    QCOMPARE(prompts, asked ? QStringList{QStringLiteral("Password: ")} : QStringList{});
    QCOMPARE(paramText(parameters, QStringLiteral("password")), password);
}

// Dialog type numbers used here: ok is 1, yesno 3, yesnosuspend 4 and quit 7, with 0 when no type
// is given. A parent of 0 and empty strings mean the field was not given.
void TestCommandLineParser::dialogRequest_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("window");
    QTest::addColumn<bool>("local");
    QTest::addColumn<int>("parent");
    QTest::addColumn<QString>("display");
    QTest::addColumn<bool>("complete");

    QTest::newRow("all fields") << QStringList{"--dialog", "ok",       "--caption", "Title",   "--message",
                                               "Text",     "--window", "0x1a",      "--local", "1",
                                               "--parent", "4242",     "--display", ":3"}
                                << 1 << "Title"
                                << "Text"
                                << "0x1a" << true << 4242 << ":3" << true;
    // The type is trimmed and compared without regard to case.
    QTest::newRow("type with blanks and capitals") << QStringList{"--dialog", " YesNo ", "--message", "m"} << 3 << ""
                                                   << "m"
                                                   << "" << false << 0 << "" << true;
    // "x12" is not a number, so the parent stays 0, and "-local 0" gives false.
    QTest::newRow("yesnosuspend, local 0")
        << QStringList{"-dialog", "yesnosuspend", "-message", "m", "-local", "0", "-parent", "x12"} << 4 << ""
        << "m"
        << "" << false << 0 << "" << true;
    // The NX proxy passes --local bare, right before --parent: the pid must not be taken as its value.
    QTest::newRow("as the NX proxy asks")
        << QStringList{"--dialog",  "yesnosuspend", "--caption", "NX",       "--message", "Stalled",
                       "--display", ":5",           "--local",   "--parent", "4242"}
        << 4 << "NX"
        << "Stalled"
        << "" << true << 4242 << ":5" << true;
    // With two joined forms the last one wins, so local ends as true.
    QTest::newRow("local=1, local=0") << QStringList{"--dialog", "ok",        "--message", "m",
                                                     "-local=0", "--local=1", "--parent",  "7"}
                                      << 1 << ""
                                      << "m"
                                      << "" << true << 7 << "" << true;
    // A request counts as complete only with both a type and a message.
    QTest::newRow("type without message is not complete") << QStringList{"--dialog", "quit"} << 7 << ""
                                                          << ""
                                                          << "" << false << 0 << "" << false;
    QTest::newRow("message without type is not complete") << QStringList{"--message", "m"} << 0 << ""
                                                          << "m"
                                                          << "" << false << 0 << "" << false;
}

// A dialog request is not a command, so parse() returns 0 and the fields land in the dialog data;
// each QTEST compares one field against the column of that name.
void TestCommandLineParser::dialogRequest()
{
    QFETCH(QStringList, options);
    ZELConnectionParameters parameters;
    NXErrorCommandData nx;
    Parser::MiscParameters misc;
    QCOMPARE(parse(options, parameters, nx, misc), 0);
    QTEST(nx.type, "type");
    QTEST(nx.caption, "caption");
    QTEST(nx.message, "message");
    QTEST(nx.window, "window");
    QTEST(nx.local, "local");
    QTEST(nx.parent, "parent");
    QTEST(nx.display, "display");
    QTEST(nx.isComplete(), "complete");
}

// The flag goes to the misc parameters, not the parameter set: it is false without --experimental
// and true with it, with the same objects reused across both parses.
void TestCommandLineParser::experimentalFlag()
{
    ZELConnectionParameters parameters;
    NXErrorCommandData nx;
    Parser::MiscParameters misc;
    QCOMPARE(parse({"--host", "h"}, parameters, nx, misc), 0);
    QCOMPARE(misc.experimental, false);
    QCOMPARE(parse({"--experimental"}, parameters, nx, misc), 0);
    QCOMPARE(misc.experimental, true);
}

// Unlike the --connection-speed option, this conversion takes names only: a digit string is
// refused, as are "local" and an empty string. A speed of -1 marks rows where no result is
// compared.
void TestCommandLineParser::speedNames_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("speed");

    QTest::newRow("modem") << "modem" << true << 0;
    QTest::newRow("ISDN") << "ISDN" << true << 1;
    QTest::newRow("adsl") << " adsl" << true << 2;
    QTest::newRow("wan") << "Wan " << true << 3;
    QTest::newRow("lan") << "lan" << true << 4;
    QTest::newRow("local") << "local" << false << -1;
    QTest::newRow("number") << "2" << false << -1;
    QTest::newRow("empty") << "" << false << -1;
}

void TestCommandLineParser::speedNames()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, speed);
    // Starts as the opposite of the expected flag, so a conversion that never writes it fails the
    // comparison.
    bool accepted = !ok;
    const auto result = Parser::strToConnectionSpeed(text, accepted);
    QCOMPARE(accepted, ok);
    if (ok)
        QCOMPARE(int(result), speed);
}

// Lookup order is command line, then environment, then file. A command-line value is returned as
// typed even if it failed to convert, an int from the file comes back as decimal text, and a key
// found nowhere gives an empty string.
void TestCommandLineParser::lookupLooksAtTheSources_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    QTest::newRow("command line over env and ini")
        << QStringList{"--vm-id", "1"} << QStringList{"ZEL_VM_ID=2"} << QVariantMap{{"vm_id", 3}} << "vm_id"
        << "1";
    QTest::newRow("joined by =") << QStringList{"--vm-id=9"} << QStringList{} << QVariantMap{} << "vm_id"
                                 << "9";
    QTest::newRow("single dash") << QStringList{"-vm-protocol", "rdp"} << QStringList{} << QVariantMap{}
                                 << "vm_protocol"
                                 << "rdp";
    QTest::newRow("env over ini") << QStringList{} << QStringList{"ZEL_VM_ID=2"} << QVariantMap{{"vm_id", 3}} << "vm_id"
                                  << "2";
    QTest::newRow("ini number as decimal text")
        << QStringList{} << QStringList{} << QVariantMap{{"vm_id", 30}} << "vm_id"
        << "30";
    QTest::newRow("value that did not convert still counts")
        << QStringList{"--vm-id", "abc"} << QStringList{} << QVariantMap{} << "vm_id"
        << "abc";
    QTest::newRow("nowhere") << QStringList{} << QStringList{} << QVariantMap{} << "host"
                             << "";
}

void TestCommandLineParser::lookupLooksAtTheSources()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, env);
    QFETCH(QVariantMap, ini);
    QFETCH(QString, key);

    prepareSources(env, ini);
    Parser parser;
    parser.setArguments(QStringList{QStringLiteral("ZEL_Client")} + options);
    ZELConnectionParameters parameters;
    NXErrorCommandData nx;
    Parser::MiscParameters misc;
    QCOMPARE(parser.parse(&parameters, nx, misc), 0);
    QTEST(parser.lookupParameterValue(key), "expected");
}

// Checks the fixed parts of the help: the heading, synopsis, description, priority list, paths,
// exit status and the INI-only settings that end it, then the syntax blocks in key order.
void TestCommandLineParser::helpFixedSections()
{
    Parser parser;
    const QString help = parser.getHelp();

    QVERIFY(help.startsWith("ZEL_Client - ZEL Client\n"));
    QVERIFY(help.endsWith("=[true|false]\n\n"));
    QVERIFY(help.contains("SYNOPSIS:"));
    QVERIFY(help.contains("ZEL_Client zelclient://<username>:<password>@<host>:<port>/"));
    QVERIFY(help.contains("DESCRIPTION:"));
    QVERIFY(help.contains("ZEL_Client is a Qt-based client for ZEL virtual desktop infrastructure."));

    const int priority = help.indexOf("Parameter priority (highest wins)");
    QVERIFY(priority > 0);
    // Each entry is searched from the previous match and must lie strictly after it, so the four
    // appear in this order.
    int previous = priority;
    for (const char *entry : {".ini file", "Environment variables", "zelclient:// URI (if used as the only argument)",
                              "Command line options (if not using zelclient:// URI)"}) {
        const int at = help.indexOf(QLatin1String(entry), previous);
        QVERIFY2(at > previous, entry);
        previous = at;
    }

    // The settings path comes from the temporary home, which is why this text depends on
    // initTestCase().
    QVERIFY(help.contains(QStringLiteral("  INI file location: %1\n").arg(m_home.settingsFile())));
    // This process never opened a log file.
    QVERIFY(help.contains("  Log file location: (not set)\n"));
    QVERIFY(help.contains("Each parameter can be set in the .ini file, as an environment variable, as a command "
                          "line option, or in a zelclient:// URI."));
    QVERIFY(help.contains("EXAMPLES:"));
    QVERIFY(help.contains("I am alive!"));

    // Exact text running from the exit codes into the OPTIONS heading, so nothing may appear
    // between them.
    const QString exitStatus =
        "EXIT STATUS\n\n  The exit status is:\n    0  if the operation completed successfully\n    1  if there was "
        "a general error (e.g., invalid parameters, authentication failure, VM not found)\n    2  if there was a "
        "socket or network error\n    3  if the connection was aborted due to SSL certificate errors\n    129, 130, "
        "143  if the program was asked to end by SIGHUP, SIGINT (Ctrl+C) or SIGTERM (128 plus the signal's number); a "
        "connection it held is closed first\n\n\nOPTIONS:\n\n";
    QVERIFY(help.contains(exitStatus));
    QVERIFY(help.contains("\n\nOPTIONS SYNTAX\n\n  This is the exact syntax for each options depending if you "
                          "specify it in the .ini, command line, zelclient uri or environment variable:\n\n\n"));

    const QString iniOnly =
        ".INI-ONLY SETTINGS (GUI / INTERNAL)\n\n  These settings do not have command-line / environment / URI "
        "forms. They live in groups inside the INI file and tune UI / auxiliary behaviour.\n\n  Group [UI]\n"
        "    - settingsTabVisible: Show/hide the Settings tab in the main window. Default is true. (group: UI)\n"
        "        .ini: settingsTabVisible=[true|false]\n"
        "    - versionTabVisible: Show/hide the Version tab in the main window. Default is true. (group: UI)\n"
        "        .ini: versionTabVisible=[true|false]\n"
        "    - rememberPasswordVisible: Show/hide the Remember Password checkbox. Default is true. (group: UI)\n"
        "        .ini: rememberPasswordVisible=[true|false]\n"
        "    - restartSessionVisible: Show/hide the Restart Session button. Default is true. (group: UI)\n"
        "        .ini: restartSessionVisible=[true|false]\n\n  Group [Connection]\n"
        "    - remember_password: Remember the user's password between sessions (stored base64-encoded, not "
        "encrypted). Default is false. (group: Connection)\n"
        "        .ini: remember_password=[true|false]\n"
        "    - enable_usb_redirection: Enable USB device redirection by default. Default is false. (group: "
        "Connection)\n"
        "        .ini: enable_usb_redirection=[true|false]\n\n";
    // The help must end with exactly this section, so it is also the last section.
    QVERIFY(help.endsWith(iniOnly));

    // Every parameter has its syntax block, in key order.
    int block = help.indexOf("OPTIONS SYNTAX");
    // Each key is searched after the previous key's block, starting at the heading, so the blocks
    // must follow allParameterKeys() order.
    for (const QString &key : ZELConnectionParameters::allParameterKeys()) {
        const int at = help.indexOf(QStringLiteral("\n  - %1: ").arg(key), block);
        QVERIFY2(at > block, qPrintable(key));
        block = at;
    }
}

// Only the generated part, from the OPTIONS heading to the syntax section, is searched, so names
// in the examples or the syntax blocks cannot satisfy it.
void TestCommandLineParser::helpOptionOrder()
{
    Parser parser;
    const QString help = parser.getHelp();
    const int options = help.indexOf("\nOPTIONS:\n");
    const int syntax = help.indexOf("OPTIONS SYNTAX");
    QVERIFY(options > 0 && syntax > options);
    const QString generated = help.mid(options, syntax - options);

    int previous = 0;
    // The trailing blank in "--audio " and "--local " matches those options alone, not a longer
    // option that starts the same way.
    for (const char *option : {"--audio ",
                               "--connection-speed <connection_speed>",
                               "--geometry <geometry>",
                               "--vm-protocol <vm_protocol>",
                               "--xfreerdp-extra-args <xfreerdp_extra_args>",
                               "--experimental",
                               "--dialog <dialog type>",
                               "--caption <caption>",
                               "--window <window>",
                               "--message <message>",
                               "--local ",
                               "--parent <pid>",
                               "--display <display>",
                               "--list-vms",
                               "--list-applications",
                               "--connect-to-vm",
                               "--ping",
                               "--stop-vm",
                               "--authenticate-user",
                               "--create-auth-token",
                               "--help",
                               "--help-all",
                               "--version"}) {
        // Each option must come strictly after the one before it.
        const int at = generated.indexOf(QLatin1String(option), previous);
        QVERIFY2(at > previous, option);
        previous = at;
    }
    QVERIFY(generated.contains("Enable experimental features"));
    QVERIFY(generated.contains("Dialog - nagent's PID"));
}

// One full block per value type. A flag shows [true|false]; uint and speed show <int>, although
// speed also takes names; size shows <width>x<height>. A string list shows each source's own
// separator: ", " in the file, ':' in the environment, and repetition on the command line and in
// the URI. The device list shows no placeholder at all.
void TestCommandLineParser::helpSyntaxBlocks_data()
{
    QTest::addColumn<QString>("block");

    QTest::newRow("bool") << "  - fullscreen: Fullscreen mode\n      .ini: fullscreen=[true|false]\n      env: "
                             "ZEL_FULLSCREEN=[true|false]\n      cli: --fullscreen [true|false]\n      uri: "
                             "fullscreen=[true|false]\n\n";
    QTest::newRow("uint") << "  - port: Server port\n      .ini: port=<int>\n      env: ZEL_PORT=<int>\n      cli: "
                             "--port <int>\n      uri: port=<int>\n\n";
    QTest::newRow("speed is an int")
        << "  - connection_speed: Connection speed (modem, isdn, adsl, wan, lan, local)\n      .ini: "
           "connection_speed=<int>\n      env: ZEL_CONNECTION_SPEED=<int>\n      cli: --connection-speed <int>\n   "
           "   uri: connection_speed=<int>\n\n";
    QTest::newRow("string") << "  - host: Server host to connect to\n      .ini: host=<string>\n      env: "
                               "ZEL_HOST=<string>\n      cli: --host <string>\n      uri: host=<string>\n\n";
    QTest::newRow("size") << "  - geometry: Window geometry (e.g. 1024x768)\n      .ini: geometry=<width>x<height>\n "
                             "     env: ZEL_GEOMETRY=<width>x<height>\n      cli: --geometry <width>x<height>\n      "
                             "uri: geometry=<width>x<height>\n\n";
    QTest::newRow("string list")
        << "  - shared_folders: Shared folders\n      .ini: shared_folders=val1, val2, ...\n      env: "
           "ZEL_SHARED_FOLDERS=val1:val2:...\n      cli: --shared-folders val1 --shared-folders val2 ...\n      uri: "
           "shared_folders=val1&shared_folders=val2 ...\n\n";
    QTest::newRow("device list")
        << "  - shared_usb_devices: Shared USB devices (format: vvvv:pppp[@serial]); repeat or comma-separate. "
           "Example: --shared-usb-devices 047f:c056 --shared-usb-devices 27c6:633c@UID123\n      .ini: "
           "shared_usb_devices\n      env: ZEL_SHARED_USB_DEVICES\n      cli: --shared-usb-devices\n      uri: "
           "shared_usb_devices\n\n";
}

void TestCommandLineParser::helpSyntaxBlocks()
{
    QFETCH(QString, block);
    Parser parser;
    // Each block must appear verbatim, including the blank line after it.
    QVERIFY2(parser.getHelp().contains(block), qPrintable(block));
}

// The help as users read it today (the manual page and the completion are made from it), with the
// program's name as it was called and the two paths that depend on the home as placeholders.
void TestCommandLineParser::wholeHelpText()
{
    // The reference text is read through the path given by the ZEL_SOURCE_DIR macro.
    QFile file(QStringLiteral(ZEL_SOURCE_DIR "/tests/client/data/help.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString expected = QString::fromUtf8(file.readAll());
    // Argument 0 as this test was called, since the help prints the program's name in that form.
    expected.replace(QLatin1String("@PROGRAM@"), QCoreApplication::arguments().constFirst());
    expected.replace(QLatin1String("@SETTINGS_FILE@"), m_home.settingsFile());
    // This process never opened a log file.
    expected.replace(QLatin1String("@LOG_FILE@"), QLatin1String("(not set)"));

    const QString help = Parser().getHelp();
    // On a mismatch the lines are compared first, so the failure points at the first differing
    // line; the final comparison then catches extra lines at the end.
    if (help != expected) {
        const QStringList lines = help.split(QLatin1Char('\n'));
        const QStringList expectedLines = expected.split(QLatin1Char('\n'));
        for (int i = 0; i < qMin(lines.size(), expectedLines.size()); ++i)
            QCOMPARE(lines.at(i), expectedLines.at(i));
    }
    QCOMPARE(help, expected);
}

// "enough" is appended after the command to satisfy it; "alone" is the error when the single-dash
// command is given by itself.
void TestCommandLineParser::declaredCommands_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("needsDisplay");
    QTest::addColumn<QStringList>("enough"); // options that satisfy the requirements
    QTest::addColumn<QString>("alone"); // the error of the command given alone, no other source

    const QString credentials = "Error: This command requires either --username and --password, or --token. If all "
                                "three are present, username and password take precedence.";
    const QStringList user = {"--username", "alice", "--password", "pw"};

    // Of the seven rows, only connect-to-vm is marked as needing a display.
    QTest::newRow("list-vms") << "list-vms" << 5 << false << QStringList{"--host", "h", "--token", "t"} << credentials;
    QTest::newRow("list-applications") << "list-applications" << 10 << false << QStringList{"--host", "h"} + user
                                       << credentials;
    QTest::newRow("connect-to-vm") << "connect-to-vm" << 6 << true
                                   << QStringList{"--host", "h", "--vm-id", "2", "--vm-protocol", "nx", "--token", "t"}
                                   << credentials;
    QTest::newRow("ping") << "ping" << 7 << false << QStringList{"--host", "h"}
                          << "--ping requires --host (via CLI, .ini, or ZEL_ env vars).";
    QTest::newRow("stop-vm") << "stop-vm" << 8 << false << QStringList{"--host", "h", "--vm-id", "2"} + user
                             << credentials;
    QTest::newRow("authenticate-user") << "authenticate-user" << 9 << false << QStringList{"--host", "h"} + user
                                       << credentials;
    QTest::newRow("create-auth-token")
        << "create-auth-token" << 11 << false << QStringList{"--host", "h"} + user
        << "--create-auth-token requires --username, --password, and --host (via CLI, .ini, or ZEL_ env vars).";
}

// What the program does with each command: the code the command line returns, the message when
// nothing else is given, and whether the run needs a display.
void TestCommandLineParser::declaredCommands()
{
    QFETCH(QString, option);
    QFETCH(int, code);
    QFETCH(bool, needsDisplay);
    QFETCH(QStringList, enough);
    QFETCH(QString, alone);

    ZELConnectionParameters parameters;
    NXErrorCommandData nx;
    Parser::MiscParameters misc;
    QString error;
    // With enough options, the row's code and no error.
    QCOMPARE(parse(QStringList{"--" + option} + enough, parameters, nx, misc, &error), code);
    QCOMPARE(error, QString());
    // Given alone with a single dash, the result is ParseError with the row's message, since
    // init() left the environment and the file empty.
    QCOMPARE(parse({"-" + option}, parameters, nx, misc, &error), int(Parser::ParseError));
    QCOMPARE(error, alone);

    // The registry finds the same description by code and by option name, knows the code, and
    // reports the row's display need.
    const CommandDescription *command = CommandRegistry::find(code);
    QVERIFY(command);
    QCOMPARE(command->option(), option);
    QCOMPARE(CommandRegistry::find(option), command);
    QCOMPARE(CommandRegistry::contains(code), true);
    QCOMPARE(CommandRegistry::needsDisplay(code), needsDisplay);
}

// Each command in the registry must have exactly one line in the generated options, in registry
// order, starting with its option and the first two words of its help.
void TestCommandLineParser::declaredCommandsInHelpOnceInOrder()
{
    const QString help = Parser().getHelp();
    const int options = help.indexOf("\nOPTIONS:\n");
    const int syntax = help.indexOf("OPTIONS SYNTAX");
    QVERIFY(options > 0 && syntax > options);
    const QString generated = help.mid(options, syntax - options);

    int previous = 0;
    for (const CommandDescription *command : CommandRegistry::commands()) {
        // escape() makes the option text match literally; the leading newline with two blanks and
        // the trailing blank make it match only a line that starts with this option.
        const QRegularExpression line(QStringLiteral("\n  --%1 ").arg(QRegularExpression::escape(command->option())));
        QCOMPARE(generated.count(line), 1);
        const int at = generated.indexOf(line, previous);
        QVERIFY2(at > previous, qPrintable(command->option()));
        // The first words of its help line follow on the same line.
        const QString firstWords = command->help.section(QLatin1Char(' '), 0, 1);
        // mid(at + 1) drops the newline before the line, and simplified() folds the column padding
        // to single blanks so the line compares with "--option words".
        const QString shown = generated.mid(at + 1).section(QLatin1Char('\n'), 0, 0).simplified();
        QVERIFY2(shown.startsWith(QStringLiteral("--%1 %2").arg(command->option(), firstWords)), qPrintable(shown));
        previous = at;
    }
    // After the last command come Qt's own options.
    const QString rest = generated.mid(previous + 1);
    // The first option line after the last command is Qt's help line, so no other option sits
    // between them.
    QCOMPARE(rest.indexOf("\n  -h, --help "), rest.indexOf("\n  -"));
}

// Every option name may belong to one thing only: the parser's own options, a parameter's
// command-line name, or one command. No command code may reuse the parser's fixed codes or another
// command's code.
void TestCommandLineParser::optionBelongsToOneCommand()
{
    QStringList taken = {"experimental", "dialog", "caption",  "window",  "message", "local", "parent",
                         "display",      "help",   "help-all", "version", "h",       "v"};
    const auto &meta = ZELConnectionParameters::parameterMeta();
    for (auto it = meta.cbegin(); it != meta.cend(); ++it)
        taken << it.value().cliOption;

    QSet<int> codes = {Parser::NoCommand, Parser::ParseError, Parser::VersionCommand, Parser::HelpCommand,
                       Parser::HelpAllCommand};
    for (const CommandDescription *command : CommandRegistry::commands()) {
        QVERIFY2(!taken.contains(command->option()), qPrintable(command->option()));
        taken << command->option();
        QVERIFY2(!codes.contains(command->code()), qPrintable(command->option()));
        codes << command->code();
    }
}

// All 21 pairs of the seven commands, each typed later one first, while the message must still
// list them in the table's order.
void TestCommandLineParser::onlyOneCommand_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("specified");

    // The message names the commands in its own order: --ping first, then as in the help.
    const QStringList order = {"ping",    "list-vms",          "list-applications", "connect-to-vm",
                               "stop-vm", "authenticate-user", "create-auth-token"};
    for (int i = 0; i < order.size(); ++i) {
        for (int j = i + 1; j < order.size(); ++j) {
            const QString specified = order.at(i) + ", " + order.at(j);
            // The row is named after the pair as typed, later command first.
            QTest::addRow("%s %s", qPrintable(order.at(j)), qPrintable(order.at(i)))
                << order.at(j) << order.at(i) << specified;
        }
    }
}

// Each pair, given with options enough for any single command, must still fail with ParseError and
// the conflict message.
void TestCommandLineParser::onlyOneCommand()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, specified);

    ZELConnectionParameters parameters;
    NXErrorCommandData nx;
    Parser::MiscParameters misc;
    QString error;
    // Enough for every command, so the conflict is the only error left.
    const QStringList all = {"--host", "h",          "--vm-id", "2",          "--vm-protocol",
                             "nx",     "--username", "alice",   "--password", "pw"};
    QCOMPARE(parse(QStringList{"--" + first, "--" + second} + all, parameters, nx, misc, &error),
             int(Parser::ParseError));
    QCOMPARE(error,
             "Error: Only one of the following options can be used at a time: ping, list-vms, "
             "list-applications, connect-to-vm, stop-vm, authenticate-user, create-auth-token. You "
             "specified: "
                 + specified);
}

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestCommandLineParser)
#include "tst_commandlineparser.moc"
