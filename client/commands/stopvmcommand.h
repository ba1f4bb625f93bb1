#pragma once

#include "commanddescription.h"
#include "commandrun.h"

/*
 * --stop-vm: asks the broker to power the parameter set's machine down.
 */
class StopVmCommand : public CommandRun
{
    Q_OBJECT

public:
    explicit StopVmCommand(ZELConnectionParameters *parameters, QObject *parent = nullptr);

    static const CommandDescription &description();

protected:
    void established() override;
};
