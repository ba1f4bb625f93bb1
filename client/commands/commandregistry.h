#pragma once

#include "commanddescription.h"
#include "commandrun.h"

#include <QVector>

#include <memory>

/*
 * The headless commands: the one list of their descriptions, in the order the help shows their
 * options. The command line builds its options and checks from it, main() asks here for the run of
 * the command code the command line chose, and the display policy whether that run needs an X
 * display. A new command is one CommandRun subclass with its description() and one entry here.
 */
class CommandRegistry
{
public:
    static const QVector<const CommandDescription *> &commands();

    // The command chosen by this code or option name (without dashes), or null.
    static const CommandDescription *find(int commandCode);
    static const CommandDescription *find(const QString &option);

    // The run of the command, or null when the code names no headless command.
    static std::unique_ptr<CommandRun> create(int commandCode, ZELConnectionParameters *parameters);
    static bool contains(int commandCode);
    // True when the command shows something on an X display (a desktop connection does).
    static bool needsDisplay(int commandCode);
};
