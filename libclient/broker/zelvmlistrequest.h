#pragma once

#include "broker/zelbrokerrequest.h"

#include <QList>

/*
 * The list of the user's machines ("/zel/list_of_vm") or of the applications offered
 * ("/zel/list_of_applications"): both answer with the same JSON list, read into vmList().
 */
class ZELCLIENT_EXPORT ZELVmListRequest : public ZELBrokerRequest
{
    Q_OBJECT
public:
    enum Kind { Machines, Applications };
    Q_ENUM(Kind)

    ZELVmListRequest(ZELBrokerConnection *connection, Kind kind, QObject *parent = nullptr);

    Kind kind() const;
    QList<ZELClient::VMInfo> vmList() const;

protected:
    void readAnswer(ZELNetworkReply &reply) override;

private:
    Kind m_kind;
    QList<ZELClient::VMInfo> m_vmList;
};
