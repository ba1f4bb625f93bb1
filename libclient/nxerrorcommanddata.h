#pragma once

#include "zelclient_export.h"

#include <QString>

/*
 * One dialog request of nxproxy, as it arrives on the command line (--dialog, --caption,
 * --message, ...). The command-line parser fills it; the NX dialog mode shows it.
 */
class ZELCLIENT_EXPORT NXErrorCommandData
{
public:
    enum Type { None = 0, Ok = 1, Error = 2, YesNo = 3, YesNoSuspend = 4, Panic = 5, Pulldown = 6, Quit = 7 };

    NXErrorCommandData() = default;

    // Selects the type from its option value ("ok", "yesno", ...; letter case and blanks around it
    // do not matter). Returns false and keeps the type for any other text.
    bool setTypeFromQString(const QString &text);

    // A request can be shown once it has a message and a type.
    bool isComplete() const;

    QString caption;
    QString message;
    QString window;
    bool local = false;
    int parent = 0;
    QString display;
    int type = None;
};
