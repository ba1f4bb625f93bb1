#pragma once

#include "broker/zelbrokerrequest.h"

/*
 * Asks the broker to stop a machine ("/zel/stop_vm?id=..."). The broker may answer with
 * interim answers while the machine shuts down; a refusal is an error, not a stopped machine.
 */
class ZELCLIENT_EXPORT ZELStopVmRequest : public ZELBrokerRequest
{
    Q_OBJECT
public:
    ZELStopVmRequest(ZELBrokerConnection *connection, int id, QObject *parent = nullptr);

    int id() const;

protected:
    QUrlQuery query() const override;
    void addHeaders(QNetworkRequest &request) const override;
    void readAnswer(ZELNetworkReply &reply) override;

private:
    int m_id;
};
