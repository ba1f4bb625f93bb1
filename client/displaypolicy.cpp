#include "displaypolicy.h"

#include "clientlogging.h"
#include "commandlineparser.h"
#include "commands/commandregistry.h"
#include "commands/urilaunch.h"
#include "guifrontend.h"
#include "nxerrorcommanddata.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

#include <dlfcn.h>
#include <xcb/xcb.h>

namespace {

QString displayVariable()
{
    return qEnvironmentVariable("DISPLAY");
}

// Set when the program chose "the display, else offscreen" itself.
bool &displayFallbackChosen()
{
    static bool chosen = false;
    return chosen;
}

// What the X platform would find at start: a display that accepts a connection with our
// credentials. libxcb is loaded for the question only, so that the headless commands, which never
// ask it, do not carry it.
bool displayAnswers()
{
    void *library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        qCWarning(lcClient).noquote() << "Cannot load libxcb to reach the X display:" << dlerror();
        return false;
    }
    const auto connect = reinterpret_cast<decltype(&xcb_connect)>(dlsym(library, "xcb_connect"));
    const auto hasError =
        reinterpret_cast<decltype(&xcb_connection_has_error)>(dlsym(library, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<decltype(&xcb_disconnect)>(dlsym(library, "xcb_disconnect"));
    bool answers = false;
    if (connect && hasError && disconnect) {
        xcb_connection_t *connection = connect(nullptr, nullptr);
        answers = hasError(connection) == 0;
        disconnect(connection);
    }
    dlclose(library);
    return answers;
}

} // namespace

DisplayPolicy::DisplayPolicy(const XServerProfile &profile)
    : m_profile(profile)
{ }

void DisplayPolicy::setFrontEnd(GuiFrontEnd *frontEnd)
{
    m_frontEnd = frontEnd;
}

bool DisplayPolicy::usesSessionDisplay() const
{
    return m_profile.kind == XServerProfile::SessionDisplay;
}

DisplayPolicy::RunKind DisplayPolicy::runKind(const QStringList &arguments) const
{
    if (UriLaunch::applies(arguments))
        return usesSessionDisplay() ? RunKind::Connection : RunKind::Display;
    // A parser of its own: the program's parser is built once the translation is installed, which
    // needs the application object.
    CommandLineParser parser;
    parser.setArguments(arguments);
    NXErrorCommandData nxData;
    CommandLineParser::MiscParameters misc;
    const int code = parser.parse(nullptr, nxData, misc);
    if (nxData.isComplete())
        return RunKind::Display;
    if (!CommandRegistry::contains(code) && commandNeedsDisplay(code))
        return RunKind::Window; // any unknown code opens it too
    if (!usesSessionDisplay())
        return RunKind::Display;
    if (commandNeedsDisplay(code))
        return RunKind::Connection; // the registry's commands that show something are desktop connections
    return RunKind::Headless;
}

bool DisplayPolicy::commandNeedsDisplay(int commandCode)
{
    if (CommandRegistry::contains(commandCode))
        return CommandRegistry::needsDisplay(commandCode);
    switch (commandCode) {
    case CommandLineParser::ParseError:
    case CommandLineParser::VersionCommand:
    case CommandLineParser::HelpCommand:
    case CommandLineParser::HelpAllCommand:
        return false;
    default: // the window (any unknown code opens it too)
        return true;
    }
}

void DisplayPolicy::selectPlatformForDisplay() const
{
    if (!usesSessionDisplay())
        return;
    if (displayVariable().isEmpty()) {
        qCInfo(lcClient) << "DISPLAY is not set, using the offscreen platform";
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // A display that does not answer (a stale DISPLAY in a remote shell) must not stop the functions
        // that need none; checkMacXQuartz() tells the others.
        qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
        displayFallbackChosen() = true;
    }
}

bool DisplayPolicy::checkMacXQuartz(int commandCode, int *exitStatus) const
{
    const QString display = displayVariable();
    if (usesSessionDisplay()) {
        if (!commandNeedsDisplay(commandCode))
            return false;
        if (display.isEmpty()) {
            qCWarning(lcClient) << "DISPLAY is not set, the window and desktop connections need an X display";
            QTextStream err(stderr, QIODevice::WriteOnly);
            err << QCoreApplication::translate("Startup",
                                               "ZEL_Client: this function needs an X display, but DISPLAY is not set.")
                << '\n';
            *exitStatus = 1;
            return true;
        }
        // The GUI application's platform; a desktop connection's core application has none and asks
        // the display itself.
        const QCoreApplication *application = QCoreApplication::instance();
        const bool guiApplication = application && application->inherits("QGuiApplication");
        const QString platform = guiApplication ? application->property("platformName").toString() : QString();
        if (displayFallbackChosen() && (guiApplication ? platform == QLatin1String("offscreen") : !displayAnswers())) {
            qCWarning(lcClient).noquote() << "Cannot connect to the X display" << display;
            QTextStream err(stderr, QIODevice::WriteOnly);
            err << QCoreApplication::translate("Startup", "ZEL_Client: cannot connect to the X display %1.")
                       .arg(display)
                << '\n';
            *exitStatus = 1;
            return true;
        }
        qCInfo(lcClient).noquote().nospace() << "DISPLAY is set to " << display << ", all good.";
        return false;
    }

    if (display.isEmpty()) {
        qCWarning(lcClient) << "DISPLAY is not set, XQuartz is missing";
        if (m_frontEnd) {
            *exitStatus = m_frontEnd->askForXQuartz();
        } else {
            QTextStream err(stderr, QIODevice::WriteOnly);
            err << QCoreApplication::translate("Startup",
                                               "ZEL_Client: this function needs an X display, but DISPLAY is not set.")
                << '\n';
            *exitStatus = 1;
        }
        return true;
    }
    qCInfo(lcClient).noquote().nospace() << "Running on MacOS, DISPLAY is set to " << display << ", all good.";
    return false;
}

bool DisplayPolicy::checkDisplayForNxDialog(int *exitStatus) const
{
    if (!usesSessionDisplay())
        return false;
    return checkMacXQuartz(CommandLineParser::NoCommand, exitStatus);
}
