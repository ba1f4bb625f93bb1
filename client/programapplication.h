#pragma once

#include "displaypolicy.h"

#include <QString>

#include <memory>

class GuiFrontEnd;
class QCoreApplication;
class SignalQuit;

/*
 * The application object of the run and the GUI front end behind it. A headless run has the core
 * application only. A desktop connection starts on the core application as well and takes the GUI
 * on when it must show something (a question for the password of a link): the core application
 * then gives way to the GUI application, which is possible only before the event loop runs. The
 * window and the NX dialog load the GUI at once. Signals that ask the program to end are served by
 * whichever application object is current.
 */
class ProgramApplication
{
public:
    // argc and argv must outlive the object.
    ProgramApplication(DisplayPolicy &displayPolicy, int &argc, char **argv);
    ProgramApplication(const ProgramApplication &) = delete;
    ProgramApplication &operator=(const ProgramApplication &) = delete;
    ~ProgramApplication();

    // Creates the application object the run needs. False with *error set when the GUI library
    // cannot be loaded.
    bool start(DisplayPolicy::RunKind runKind, QString *error);

    QCoreApplication &application() const;

    // The GUI front end, loaded on the first call; a run on the core application moves to the GUI
    // application then. Null when the library cannot be loaded (the reason is in the log).
    GuiFrontEnd *frontEnd();

private:
    void createApplication(bool gui);

    DisplayPolicy &m_displayPolicy;
    int &m_argc;
    char **m_argv;
    DisplayPolicy::RunKind m_runKind = DisplayPolicy::RunKind::Headless;
    GuiFrontEnd *m_frontEnd = nullptr;
    std::unique_ptr<SignalQuit> m_signalQuit;
    std::unique_ptr<QCoreApplication> m_application;
};
