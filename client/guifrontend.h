#pragma once

#include "commandlineparser.h"

#include <QString>

class NXErrorCommandData;
class QCoreApplication;
class ZELConnectionParameters;

/*
 * What the program shows on a display: the GUI application object, the window, the NX dialog and
 * the question for XQuartz. The widgets live in a library of their own (libzelclientgui) that
 * only the runs needing a display load, so that headless commands start without the GUI, its
 * platform plugin and their libraries.
 */
class GuiFrontEnd
{
public:
    GuiFrontEnd() = default;
    GuiFrontEnd(const GuiFrontEnd &) = delete;
    GuiFrontEnd &operator=(const GuiFrontEnd &) = delete;
    virtual ~GuiFrontEnd() = default;

    // Loads the GUI library beside the program's own library and returns its front end, which
    // lives as long as the process; null with *error set when the library cannot be loaded.
    static GuiFrontEnd *load(QString *error);

    // The application object of a run that shows something: Qt's GUI application on the platform
    // plugin chosen before (argc must outlive it).
    virtual QCoreApplication *createApplication(int &argc, char **argv) = 0;

    // Tells the user that XQuartz is missing and offers its web site. Returns the exit status.
    virtual int askForXQuartz() = 0;

    // Asks for the password of `user` at the broker host:port, showing both; a null string when
    // the user cancels.
    virtual QString askPassword(const QString &user, const QString &host, quint16 port) = 0;

    // Shows the NX agent's dialog request, performs the chosen button's action and ends the process.
    [[noreturn]] virtual void handleNxError(const NXErrorCommandData &data) = 0;

    // Shows the window with the parameter set (the window takes it over) and runs it until it
    // closes. Returns the event loop's result.
    virtual int runMainWindow(ZELConnectionParameters *parameters, const CommandLineParser::MiscParameters &misc) = 0;
};
