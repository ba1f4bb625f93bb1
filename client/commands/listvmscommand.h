#pragma once

#include "commanddescription.h"
#include "commandrun.h"

/*
 * --list-vms: prints the user's machines as one JSON array, the state as text ("running",
 * "starting", "stopped") and "is_application" always 0.
 */
class ListVmsCommand : public CommandRun
{
    Q_OBJECT

public:
    explicit ListVmsCommand(ZELConnectionParameters *parameters, QObject *parent = nullptr);

    static const CommandDescription &description();

protected:
    void established() override;
};
