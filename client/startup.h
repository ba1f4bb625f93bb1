#pragma once

#include "commandlineparser.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

class NXErrorCommandData;
class QCoreApplication;
class QTranslator;
class ZELConnectionParameters;

/*
 * Start-up services of the program: the log file and its message handler, the masked record of the
 * command line, the translation loader, the display policy and the command-line step of main().
 * The display policy is chosen at run time from a small profile: the macOS profile asks for XQuartz,
 * the session profile (Linux) uses the session's X display and needs one only for the window and for
 * desktop connections.
 */

// Directories searched for "ZEL_Client_<locale>.qm", relative to the current directory.
extern const QStringList TRANSLATION_DIRS;

// Opens "zel.log" in the log directory (falling back to the home directory) and installs LogHandler.
void setupLogging();

// Full path of the open log file, or an empty string when there is none.
QString logFileName();

// Appends one line per message to the log file: timestamp, level tag, [file:line], text.
void LogHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The argument list with passwords, tokens and second factors replaced by "********".
QStringList maskCommandLine(const QStringList &arguments);

// Logs "ZELClient invocation:" with the masked argument list.
void logMaskedCommandLine(int argc, char *argv[]);

// Looks for the current locale's translation in TRANSLATION_DIRS and then in "i18n" next to the
// executable; installs the first one found. Returns true when a translation was installed.
bool loadTranslations(QTranslator &translator, QCoreApplication &application);

enum class DisplayProfile {
    MacXQuartz, // XQuartz must be running; every run needs it
    SessionDisplay, // the session's X display; only the window and desktop connections need it
};

// The profile of the platform the program was built for.
DisplayProfile defaultDisplayProfile();

// True when the command (a command code of CommandLineParser) shows something on an X display.
bool commandNeedsDisplay(int commandCode);

// Called before the application object exists: without DISPLAY the session profile runs on Qt's
// offscreen platform, so that help, version, errors and broker commands work without a display. With
// DISPLAY set and no platform chosen by the user, it asks for the X display and falls back to the
// offscreen platform when that display does not answer.
void selectPlatformForDisplay(DisplayProfile profile = defaultDisplayProfile());

// Returns false when the run may go on. Otherwise the user has been told (message box or standard
// error) and the run must end with *exitStatus.
bool checkMacXQuartz(int commandCode, int *exitStatus, DisplayProfile profile = defaultDisplayProfile());

// The NX dialog mode shows a message box: on the session profile it needs the display as the window
// does (without one the box could never be answered). The macOS profile shows it before its XQuartz
// check. Same contract as checkMacXQuartz().
bool checkDisplayForNxDialog(int *exitStatus, DisplayProfile profile = defaultDisplayProfile());

// Parses the command line into the parameter set, the NX dialog request and the misc parameters;
// returns the command code.
int handleCommandLine(ZELConnectionParameters *parameters, NXErrorCommandData &nxData,
                      CommandLineParser::MiscParameters &misc, CommandLineParser &parser);
