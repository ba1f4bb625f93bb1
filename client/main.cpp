#include "clientlogging.h"
#include "clientsettings.h"
#include "commandlineparser.h"
#include "commandlinestep.h"
#include "commands/commandregistry.h"
#include "commands/urilaunch.h"
#include "configloader.h"
#include "displaypolicy.h"
#include "envloader.h"
#include "guifrontend.h"
#include "nxerrorcommanddata.h"
#include "parameters/zelconnectionparameters.h"
#include "programapplication.h"
#include "programlog.h"
#include "singleinstance.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTextStream>

#include <memory>

namespace {

const QString PROGRAM_VERSION = QStringLiteral("5.1.0");

// Runs a headless command in the application's event loop; its outcome is the exit status.
int runToEnd(CommandRun &command)
{
    QObject::connect(&command, &CommandRun::finished, qApp,
                     [](ExitStatus status) { QCoreApplication::exit(int(status)); });
    command.start();
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    ProgramLog::setupLogging();
    QTextStream out(stdout, QIODevice::WriteOnly);
    QTextStream err(stderr, QIODevice::WriteOnly);
    // Each run's part of the log starts with the version that wrote it.
    qCInfo(lcClient).noquote() << "ZEL_Client version" << PROGRAM_VERSION;
    ProgramLog::logMaskedCommandLine(argc, argv);
    qCInfo(lcClient) << "Client started";

    qRegisterMetaType<ZELConnectionParameters::ConnectionSpeed>();
    QCoreApplication::setOrganizationName(QStringLiteral("Telmor"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("zel-client.example"));
    QCoreApplication::setApplicationName(QStringLiteral("ZEL_Client"));
    QCoreApplication::setApplicationVersion(PROGRAM_VERSION);
    QSettings::setDefaultFormat(QSettings::IniFormat);

    // Qt takes options such as -display and -geometry for itself on X11, and they are also ours: the
    // application sees only the program name and our parser reads the whole list.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    int appArgc = 1;
    char *appArgv[] = {argv[0], nullptr};
    DisplayPolicy displayPolicy;
    displayPolicy.selectPlatformForDisplay();
    // Headless runs skip the GUI library, the GUI application and its platform plugin: they start
    // as fast as a command-line tool and need no display. A desktop connection takes them on only
    // when it must show something.
    ProgramApplication program(displayPolicy, appArgc, appArgv);
    {
        QString error;
        if (!program.start(displayPolicy.runKind(arguments), &error)) {
            err << "ZEL_Client: " << error << '\n';
            return 1;
        }
    }
    QCoreApplication &app = program.application();

    {
        // Entries of earlier builds first, so that every reader below sees today's keys.
        ClientSettings settings;
        settings.migrate();
        settings.applyLibraryPolicies();
    }

    // Owned here for the whole run; the window borrows it.
    const std::unique_ptr<ZELConnectionParameters> parameters(ConfigLoader::loadConnectionParameters());
    qCDebug(lcClient) << "Loaded connection parameters (after ini):" << *parameters;
    EnvLoader::loadEnv(parameters.get());
    qCDebug(lcClient) << "Loaded connection parameters (after env):" << *parameters;

    if (UriLaunch::applies(arguments) && SingleInstance::otherCopyRunning()) {
        // The running window cannot take a link over: it comes to the front and says so.
        SingleInstance instance;
        const QByteArray answer = instance.ask("link " + arguments.at(1).toUtf8());
        err << QCoreApplication::translate("Startup",
                                           "ZEL Client is already running: the link was not opened. Close ZEL Client, "
                                           "then open the link again.")
            << '\n';
        qCInfo(lcClient).noquote() << "Exit: link not opened, another copy is running (its answer:"
                                   << (answer.isEmpty() ? QByteArray("none") : answer) + ")";
        return int(ExitStatus::Failed);
    }
    if (UriLaunch::applies(arguments)) {
        int status = 0;
        const std::unique_ptr<CommandRun> connection =
            UriLaunch::prepare(arguments.at(1), parameters.get(), &status, [&program] { return program.frontEnd(); });
        if (connection)
            status = runToEnd(*connection);
        qCDebug(lcClient) << "URI launch returned exit code:" << status;
        return status;
    }

    NXErrorCommandData nxData;
    CommandLineParser::MiscParameters misc;
    // Installs the translation before the parser builds its texts.
    CommandLineStep commandLine(app);
    const int code = commandLine.handleCommandLine(arguments, parameters.get(), nxData, misc);
    CommandLineParser &parser = commandLine.parser();
    qCDebug(lcClient) << "Params after parsing command line parameters:" << *parameters;

    int displayStatus = 0;
    if (nxData.isComplete()) {
        if (displayPolicy.checkDisplayForNxDialog(&displayStatus))
            return displayStatus;
        if (GuiFrontEnd *frontEnd = program.frontEnd())
            frontEnd->handleNxError(nxData);
        return 1;
    }

    if (displayPolicy.checkMacXQuartz(code, &displayStatus))
        return displayStatus;

    if (const std::unique_ptr<CommandRun> command = CommandRegistry::create(code, parameters.get()))
        return runToEnd(*command);

    switch (code) {
    case CommandLineParser::ParseError:
        err << parser.getError() << '\n';
        qCInfo(lcClient) << "Exit: command line parse error";
        return 1;
    case CommandLineParser::VersionCommand:
        out << QCoreApplication::applicationVersion() << '\n';
        qCInfo(lcClient) << "Exit: version command";
        return 0;
    case CommandLineParser::HelpCommand:
    case CommandLineParser::HelpAllCommand:
        out << parser.getHelp();
        qCInfo(lcClient) << "Exit: help command";
        return 0;
    default: {
        // The window keeps its own copy of the set.
        GuiFrontEnd *frontEnd = program.frontEnd();
        return frontEnd ? frontEnd->runMainWindow(parameters->clone(), misc) : 1;
    }
    }
}
