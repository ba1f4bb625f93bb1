#pragma once

#include "commanddescription.h"
#include "commandrun.h"

/*
 * --authenticate-user: asks the broker who the credentials belong to and prints {"login":...};
 * any answer but HTTP 200 with the user's data fails with the HTTP code.
 */
class AuthenticateUserCommand : public CommandRun
{
    Q_OBJECT

public:
    explicit AuthenticateUserCommand(ZELConnectionParameters *parameters, QObject *parent = nullptr);

    static const CommandDescription &description();

protected:
    void established() override;
};
