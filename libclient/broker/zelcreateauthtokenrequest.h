#pragma once

#include "broker/zelbrokerrequest.h"

/*
 * Asks the broker for a bearer token ("/zel/create_auth_token"). token() holds it when
 * hasToken(); an answer without a JSON object carries none and is no error, so the caller
 * decides by httpStatus().
 */
class ZELCLIENT_EXPORT ZELCreateAuthTokenRequest : public ZELBrokerRequest
{
    Q_OBJECT
public:
    explicit ZELCreateAuthTokenRequest(ZELBrokerConnection *connection, QObject *parent = nullptr);

    bool hasToken() const;
    ZELClient::AuthToken token() const;

protected:
    void readAnswer(ZELNetworkReply &reply) override;

private:
    bool m_hasToken = false;
    ZELClient::AuthToken m_token;
};
