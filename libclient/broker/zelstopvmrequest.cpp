/*
 * Builds the stop request for one machine: the id goes into the query, the headers ask for an
 * upgrade to "ZEL/1.0", and the answer is judged only through checkStatus.
 */
#include "broker/zelstopvmrequest.h"

#include "broker/zelnetworkreply.h"
#include "zellogging.h"

ZELStopVmRequest::ZELStopVmRequest(ZELBrokerConnection *connection, int id, QObject *parent)
    : ZELBrokerRequest(connection, QStringLiteral("/zel/stop_vm"), parent)
    , m_id(id)
{
    setLogsUrl(true);
}

int ZELStopVmRequest::id() const
{
    return m_id;
}

QUrlQuery ZELStopVmRequest::query() const
{
    QUrlQuery query;
    // The id is written in decimal, e.g. 42 gives "id=42".
    query.addQueryItem(QStringLiteral("id"), QString::number(m_id));
    return query;
}

void ZELStopVmRequest::addHeaders(QNetworkRequest &request) const
{
    request.setRawHeader("Connection", "Upgrade");
    request.setRawHeader("Upgrade", "ZEL/1.0");
}

void ZELStopVmRequest::readAnswer(ZELNetworkReply &reply)
{
    qCInfo(lcBroker) << "Powerdown completed";
    checkStatus(reply);
}
