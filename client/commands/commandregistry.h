#pragma once

#include "commandrun.h"

#include <memory>

/*
 * The headless commands by their command code (CommandLineParser::CommandCode): main() asks here
 * for the run of the code the command line chose, and the display policy whether it needs an X
 * display. A new command is one CommandRun subclass, one row in this table, and its option and
 * requirements in the command line.
 */
class CommandRegistry
{
public:
    // The run of the command, or null when the code names no headless command.
    static std::unique_ptr<CommandRun> create(int commandCode, ZELConnectionParameters *parameters);
    static bool contains(int commandCode);
    // True when the command shows something on an X display (a desktop connection does).
    static bool needsDisplay(int commandCode);
};
