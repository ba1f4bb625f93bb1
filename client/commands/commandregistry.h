#pragma once

#include "commandrun.h"

#include <memory>

/*
 * The headless commands by their command code (CommandLineParser::CommandCode): main() asks here
 * for the run of the code the command line chose. A new command is one CommandRun subclass and one
 * row in this table.
 */
class CommandRegistry
{
public:
    // The run of the command, or null when the code names no headless command.
    static std::unique_ptr<CommandRun> create(int commandCode, ZELConnectionParameters *parameters);
    static bool contains(int commandCode);
};
