/*
 * Requests a bearer token from the broker and keeps what the decoder finds, for hasToken() and
 * token().
 */
#include "broker/zelcreateauthtokenrequest.h"

#include "broker/brokerdecoders.h"
#include "broker/zelnetworkreply.h"
#include "zellogging.h"

ZELCreateAuthTokenRequest::ZELCreateAuthTokenRequest(ZELBrokerConnection *connection, QObject *parent)
    : ZELBrokerRequest(connection, QStringLiteral("/zel/create_auth_token"), parent)
{ }

bool ZELCreateAuthTokenRequest::hasToken() const
{
    return m_hasToken;
}

ZELClient::AuthToken ZELCreateAuthTokenRequest::token() const
{
    return m_token;
}

void ZELCreateAuthTokenRequest::readAnswer(ZELNetworkReply &reply)
{
    if (rejectUnusable(reply))
        return;
    // The decoder gets the body and whether the status was 200. A decoding failure becomes a
    // ProtocolError with the decoder's text; otherwise hasToken() stays false when no token was
    // present.
    const auto decoded = BrokerDecoders::decodeAuthToken(reply.readAll(), statusOf(reply) == 200);
    if (!decoded.ok()) {
        qCWarning(lcBroker).noquote() << decoded.error;
        setError(ZELClient::ProtocolError, decoded.error);
        return;
    }
    m_hasToken = decoded.present;
    m_token = decoded.value;
}
