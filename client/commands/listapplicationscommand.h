#pragma once

#include "commanddescription.h"
#include "commandrun.h"

#include "broker/zelclient.h"

#include <QJsonObject>

/*
 * --list-applications: prints the user's applications as one JSON array, the state as its number.
 */
class ListApplicationsCommand : public CommandRun
{
    Q_OBJECT

public:
    explicit ListApplicationsCommand(ZELConnectionParameters *parameters, QObject *parent = nullptr);

    static const CommandDescription &description();

    // One record as printed: "blocked", "id", "name", "protocol" and the numeric "state".
    static QJsonObject recordObject(const ZELClient::VMInfo &record);

protected:
    void established() override;
};
