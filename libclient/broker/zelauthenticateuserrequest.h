#pragma once

#include "broker/zelbrokerrequest.h"

/*
 * Checks the credentials at the broker ("/zel/authenticate_user"). userAuthInfo() holds what the
 * broker told about the user when hasUserAuthInfo(); an answer without a JSON object carries
 * none and is no error, so the caller decides by httpStatus().
 */
class ZELCLIENT_EXPORT ZELAuthenticateUserRequest : public ZELBrokerRequest
{
    Q_OBJECT
public:
    explicit ZELAuthenticateUserRequest(ZELBrokerConnection *connection, QObject *parent = nullptr);

    bool hasUserAuthInfo() const;
    ZELClient::UserAuthInfo userAuthInfo() const;

protected:
    void readAnswer(ZELNetworkReply &reply) override;

private:
    bool m_hasInfo = false;
    ZELClient::UserAuthInfo m_info;
};
