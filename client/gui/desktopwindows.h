#pragma once

#include <QtGlobal>

/*
 * The display program's windows on the local X display, found by the process id they carry
 * (_NET_WM_PID). Full screen is asked of the window manager (_NET_WM_STATE), as a desktop's own
 * window menu does, so the display program goes on without a restart. The window manager may
 * refuse, and a display program may take its window back: callers look at the state afterwards.
 */
class DesktopWindows
{
public:
    // Asks the window manager to switch full screen on or off for every top-level window of the
    // process. Returns how many windows were asked; 0 without an X display, a window manager that
    // lists its windows, or a window of the process.
    static int toggleFullScreen(qint64 pid);
    // Whether any top-level window of the process is shown in full screen.
    static bool isFullScreen(qint64 pid);
};
