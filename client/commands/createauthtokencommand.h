#pragma once

#include "commanddescription.h"
#include "commandrun.h"

/*
 * --create-auth-token: asks the broker for a token for the credentials and prints
 * {"auth_params_id":...,"auth_token":...}; any answer but HTTP 200 with a token fails with the HTTP code.
 */
class CreateAuthTokenCommand : public CommandRun
{
    Q_OBJECT

public:
    explicit CreateAuthTokenCommand(ZELConnectionParameters *parameters, QObject *parent = nullptr);

    static const CommandDescription &description();

protected:
    void established() override;
};
