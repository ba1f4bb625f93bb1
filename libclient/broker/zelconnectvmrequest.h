#pragma once

#include "broker/zelbrokerrequest.h"

#include <QPointer>

class ZELConnectionParameters;

/*
 * Asks the broker to connect this very connection to a machine ("/zel/connect_to_vm") with the
 * client's description (keyboard, geometry, resources, link, time zone). The broker sends
 * interim answers while the machine starts and then switches protocols: once result() reports
 * no error, the connection's socket is a raw tunnel to the machine, and slaveKey() holds the key
 * for the machine's slave channel when the broker gave one. The parameter set is borrowed.
 */
class ZELCLIENT_EXPORT ZELConnectVmRequest : public ZELBrokerRequest
{
    Q_OBJECT
public:
    ZELConnectVmRequest(ZELBrokerConnection *connection, int id, ZELConnectionParameters *parameters,
                        QObject *parent = nullptr);

    int id() const;
    bool hasSlaveKey() const;
    QString slaveKey() const;

protected:
    QUrlQuery query() const override;
    void addHeaders(QNetworkRequest &request) const override;
    void readAnswer(ZELNetworkReply &reply) override;

private:
    int m_id;
    QPointer<ZELConnectionParameters> m_parameters;
    bool m_hasSlaveKey = false;
    QString m_slaveKey;
};
