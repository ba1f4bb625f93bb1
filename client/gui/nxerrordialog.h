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
// performs the chosen button's action on the request's parent process. Returns the pressed button
// (NoButton for the added "Suspend" button).
QMessageBox::StandardButton showNxDialog(const NXErrorCommandData &data,
                                         QMap<QMessageBox::StandardButton, Action> &actions);

// Shows the NX agent's dialog request, performs the chosen button's action and ends the process
// with status 0.
[[noreturn]] void handleNxError(const NXErrorCommandData &data, QMap<QMessageBox::StandardButton, Action> &actions);
