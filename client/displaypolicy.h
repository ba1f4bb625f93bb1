#pragma once

#include "backends/xserverlauncher.h"

#include <QStringList>

class GuiFrontEnd;

/*
 * Which runs need an X display, and what happens without one. The policy follows the X server
 * profile of the platform (XServerProfile): the XQuartz profile (macOS) asks for XQuartz before
 * anything runs; the session profile (Linux) uses the session's display and needs one only for the
 * window, desktop connections and the NX dialog. Help, version, parse errors and the broker commands
 * then run without a display, the GUI library or any Qt platform.
 */
class DisplayPolicy
{
public:
    explicit DisplayPolicy(const XServerProfile &profile = XServerProfile::platformDefault());

    // True when the command (a command code of CommandLineParser) shows something on an X display.
    static bool commandNeedsDisplay(int commandCode);

    // What a run needs from Qt.
    enum class RunKind {
        Headless, // help, version, parse errors and the broker commands: the core application only
        Connection, // desktop connections (the command or a zelclient:// URI): the core application until
                    // something must be shown
        Display, // the NX dialog, and every run on the XQuartz profile
        Window, // the window
    };

    // Decided from the argument list (program name first) before any application object exists.
    // Headless runs need no display and load no GUI; a desktop connection needs the display for
    // its display program, not for itself. Every run on the XQuartz profile needs the GUI, which
    // may ask for XQuartz in a message box.
    RunKind runKind(const QStringList &arguments) const;

    // True for the session profile, where only some runs need the display.
    bool usesSessionDisplay() const;

    // Called before the application object exists: without DISPLAY the session profile runs on Qt's
    // offscreen platform, so that help, version, errors and broker commands work without a display.
    // With DISPLAY set and no platform chosen by the user, it asks for the X display and falls back
    // to the offscreen platform when that display does not answer.
    void selectPlatformForDisplay() const;

    // Who asks for XQuartz on that profile. Without one the question goes to standard error.
    void setFrontEnd(GuiFrontEnd *frontEnd);

    // Returns false when the run may go on. Otherwise the user has been told (message box or
    // standard error) and the run must end with *exitStatus.
    bool checkMacXQuartz(int commandCode, int *exitStatus) const;

    // The NX dialog mode shows a message box: on the session profile it needs the display as the
    // window does (without one the box could never be answered). The XQuartz profile shows it
    // before its XQuartz check. Same contract as checkMacXQuartz().
    bool checkDisplayForNxDialog(int *exitStatus) const;

private:
    XServerProfile m_profile;
    GuiFrontEnd *m_frontEnd = nullptr;
};
