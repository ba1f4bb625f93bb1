#include "nxerrordialog.h"

#include <cstdio>
#include <cstdlib>

// Stand-in until the NX dialog mode is built: say so plainly and fail.
void handleNxError(const NXErrorCommandData &, QMap<QMessageBox::StandardButton, Action> &)
{
    std::fputs("ZEL_Client: the NX dialog mode is not available in this build.\n", stderr);
    std::exit(1);
}
