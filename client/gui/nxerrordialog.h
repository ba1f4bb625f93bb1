#pragma once

#include "nxerrorcommanddata.h"

#include <QMap>
#include <QMessageBox>

// What a button of an NX dialog does to the NX agent that asked for it.
enum Action {
    Suspend = 1, // SIGHUP
    Terminate = 2, // SIGTERM
};

// Shows the NX agent's dialog request modally, fills `actions` with what each button does and
// performs the chosen button's action on the request's parent process. While it shows, it watches
// that process and closes without any action when the process ends. Returns the pressed button
// (NoButton for the added "Suspend" button, Cancel when the process ended).
QMessageBox::StandardButton showNxDialog(const NXErrorCommandData &data,
                                         QMap<QMessageBox::StandardButton, Action> &actions);

// Shows the NX agent's dialog request, performs the chosen button's action and ends the process
// with status 0, also at once when the asking process has already ended. Without a screen to show
// it on, it ends at once with status 1.
[[noreturn]] void handleNxError(const NXErrorCommandData &data, QMap<QMessageBox::StandardButton, Action> &actions);
