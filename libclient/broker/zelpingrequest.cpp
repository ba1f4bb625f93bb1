/*
 * Sends the broker's ping with only the common headers, and keeps the decoded body as the answer
 * only when the status is 200.
 */
#include "broker/zelpingrequest.h"

#include "broker/brokerdecoders.h"
#include "broker/zelnetworkreply.h"

ZELPingRequest::ZELPingRequest(ZELBrokerConnection *connection, QObject *parent)
    : ZELBrokerRequest(connection, QStringLiteral("/zel/ping"), parent)
{ }

QString ZELPingRequest::answer() const
{
    return m_answer;
}

void ZELPingRequest::addHeaders(QNetworkRequest &) const
{
    // The ping carries the common headers only.
}

void ZELPingRequest::readAnswer(ZELNetworkReply &reply)
{
    if (rejectUnusable(reply))
        return;
    const QString text = BrokerDecoders::decodePing(reply.readAll());
    // The body is decoded for every status that gets this far, then dropped unless the status is
    // 200.
    m_answer = statusOf(reply) == 200 ? text : QString();
}
