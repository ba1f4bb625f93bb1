#pragma once

#include "broker/zelbrokerrequest.h"

/*
 * Asks whether the broker is alive ("/zel/ping"). answer() is the broker's text for a 200
 * answer and a null string for any other status, which is no error.
 */
class ZELCLIENT_EXPORT ZELPingRequest : public ZELBrokerRequest
{
    Q_OBJECT
public:
    explicit ZELPingRequest(ZELBrokerConnection *connection, QObject *parent = nullptr);

    QString answer() const;

protected:
    void addHeaders(QNetworkRequest &request) const override;
    void readAnswer(ZELNetworkReply &reply) override;

private:
    QString m_answer;
};
