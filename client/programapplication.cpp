#include "programapplication.h"

#include "clientlogging.h"
#include "guifrontend.h"
#include "signalquit.h"

#include <QCoreApplication>

ProgramApplication::ProgramApplication(DisplayPolicy &displayPolicy, int &argc, char **argv)
    : m_displayPolicy(displayPolicy)
    , m_argc(argc)
    , m_argv(argv)
{ }

ProgramApplication::~ProgramApplication()
{
    // The signal pipe's notifier belongs to the application's event dispatcher.
    m_signalQuit.reset();
    m_application.reset();
}

bool ProgramApplication::start(DisplayPolicy::RunKind runKind, QString *error)
{
    m_runKind = runKind;
    const bool gui = runKind == DisplayPolicy::RunKind::Window || runKind == DisplayPolicy::RunKind::Display;
    if (gui) {
        m_frontEnd = GuiFrontEnd::load(error);
        if (!m_frontEnd)
            return false;
        m_displayPolicy.setFrontEnd(m_frontEnd);
    }
    createApplication(gui);
    return true;
}

QCoreApplication &ProgramApplication::application() const
{
    return *m_application;
}

GuiFrontEnd *ProgramApplication::frontEnd()
{
    if (m_frontEnd)
        return m_frontEnd;
    QString error;
    m_frontEnd = GuiFrontEnd::load(&error);
    if (!m_frontEnd)
        return nullptr;
    m_displayPolicy.setFrontEnd(m_frontEnd);
    qCDebug(lcClient) << "Moving to the GUI application to show something";
    // The event dispatcher goes with the application object, and the signal notifier with it.
    m_signalQuit.reset();
    m_application.reset();
    createApplication(true);
    return m_frontEnd;
}

void ProgramApplication::createApplication(bool gui)
{
    qCDebug(lcClient) << "Application object:" << (gui ? "GUI" : "core");
    // Qt's own event loop serves the tunnel with fewer system calls per turn than the GLib loop,
    // which the window keeps for the desktop's dialogs (the folder chooser of a GTK theme).
    const bool plainLoop = m_runKind != DisplayPolicy::RunKind::Window && !qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (plainLoop)
        qputenv("QT_NO_GLIB", "1");
    m_application.reset(gui ? m_frontEnd->createApplication(m_argc, m_argv) : new QCoreApplication(m_argc, m_argv));
    if (plainLoop)
        qunsetenv("QT_NO_GLIB"); // the display programs and helpers start with the user's environment
    // Asked to end, the program ends its session as closing it would.
    m_signalQuit = std::make_unique<SignalQuit>();
}
