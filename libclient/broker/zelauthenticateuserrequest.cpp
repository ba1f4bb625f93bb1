/*
 * Reads the broker's answer to the authentication request once rejectUnusable() lets it through.
 * It applies the status-200 rule and turns a decoding error into a protocol error.
 */
#include "broker/zelauthenticateuserrequest.h"

#include "broker/brokerdecoders.h"
#include "broker/zelnetworkreply.h"
#include "zellogging.h"

ZELAuthenticateUserRequest::ZELAuthenticateUserRequest(ZELBrokerConnection *connection, QObject *parent)
    : ZELBrokerRequest(connection, QStringLiteral("/zel/authenticate_user"), parent)
{ }

bool ZELAuthenticateUserRequest::hasUserAuthInfo() const
{
    return m_hasInfo;
}

ZELClient::UserAuthInfo ZELAuthenticateUserRequest::userAuthInfo() const
{
    return m_info;
}

void ZELAuthenticateUserRequest::readAnswer(ZELNetworkReply &reply)
{
    if (rejectUnusable(reply))
        return;
    const auto decoded = BrokerDecoders::decodeUserAuthInfo(reply.readAll(), statusOf(reply) == 200);
    if (!decoded.ok()) {
        qCWarning(lcBroker).noquote() << decoded.error;
        setError(ZELClient::ProtocolError, decoded.error);
        return;
    }
    // A failed decode returns earlier and keeps both earlier values.
    m_hasInfo = decoded.present;
    m_info = decoded.value;
}
