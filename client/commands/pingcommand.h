#pragma once

#include "commanddescription.h"
#include "commandrun.h"

/*
 * --ping: asks the broker whether it is alive and prints its answer; an empty answer fails.
 */
class PingCommand : public CommandRun
{
    Q_OBJECT

public:
    explicit PingCommand(ZELConnectionParameters *parameters, QObject *parent = nullptr);

    static const CommandDescription &description();

protected:
    void established() override;
};
