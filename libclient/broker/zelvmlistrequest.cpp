/*
 * Fetches either list with one class: the kind picks the path once, in the constructor, and
 * readAnswer decodes the body into vmList() once checkStatus lets it through.
 */
#include "broker/zelvmlistrequest.h"

#include "broker/brokerdecoders.h"
#include "broker/zelnetworkreply.h"
#include "zellogging.h"

ZELVmListRequest::ZELVmListRequest(ZELBrokerConnection *connection, Kind kind, QObject *parent)
    : ZELBrokerRequest(
        connection, kind == Machines ? QStringLiteral("/zel/list_of_vm") : QStringLiteral("/zel/list_of_applications"),
        parent)
    , m_kind(kind)
{ }

ZELVmListRequest::Kind ZELVmListRequest::kind() const
{
    return m_kind;
}

QList<ZELClient::VMInfo> ZELVmListRequest::vmList() const
{
    return m_vmList;
}

void ZELVmListRequest::readAnswer(ZELNetworkReply &reply)
{
    if (!checkStatus(reply))
        return;
    const auto decoded = BrokerDecoders::decodeVmList(reply.readAll());
    // A body that does not decode is a ProtocolError, and vmList() keeps what it held before.
    if (!decoded.ok()) {
        qCWarning(lcBroker).noquote() << decoded.error;
        setError(ZELClient::ProtocolError, decoded.error);
        return;
    }
    m_vmList = decoded.value;
}
