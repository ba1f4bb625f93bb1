#pragma once

#include "broker/zelclient.h"
#include "zelclient_export.h"

#include <QDeadlineTimer>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrlQuery>

class ZELBrokerConnection;
class ZELNetworkReply;

/*
 * One request to the broker on an open ZELBrokerConnection, shaped as a job: start() sends it
 * and returns at once, result() comes exactly once when it is over, and then error(),
 * errorText() and httpStatus() tell how it went; each kind adds its typed result. The request
 * is a GET with the connection's common headers; kinds give the path, the query, their extra
 * headers and the reading of the answer. A request that is not over within timeout() ends with
 * the error Timeout. The connection is borrowed; the request is owned by whoever created it.
 */
class ZELCLIENT_EXPORT ZELBrokerRequest : public QObject
{
    Q_OBJECT
public:
    ~ZELBrokerRequest() override;

    // Sends the request, once. A request that cannot be sent (no connection, credentials or
    // values that cannot go on the wire) reports its result before start() returns.
    void start();

    ZELClient::ConnectionError error() const;
    QString errorText() const;
    // The status code of the broker's final answer; -1 when there was none.
    int httpStatus() const;
    bool isFinished() const;

    // Time limit in milliseconds for the whole request, however steadily the broker trickles
    // its answer or repeats interim answers; set before start().
    void setTimeout(int milliseconds);
    int timeout() const;
    // What is left of the time limit (for work that goes on after the answer).
    QDeadlineTimer deadline() const;

    // Stops listening to the connection without a result: what arrives later belongs to no one.
    void abandon();

    QString path() const;

signals:
    // The broker sent an interim answer.
    void processing();
    void result(ZELBrokerRequest *request);

protected:
    ZELBrokerRequest(ZELBrokerConnection *connection, const QString &path, QObject *parent);

    // The query of the request line; none by default.
    virtual QUrlQuery query() const;
    // Headers after the common ones; "Accept: application/json" by default.
    virtual void addHeaders(QNetworkRequest &request) const;
    // Reads the final answer; reports problems through setError().
    virtual void readAnswer(ZELNetworkReply &reply) = 0;

    // Whether "Making request, url ..." is logged when the request is sent.
    void setLogsUrl(bool logs);
    void setError(ZELClient::ConnectionError error, const QString &text);
    // An answer the HTTP layer could not use (too large, contradictory, unasked upgrade); true
    // when the error was set.
    bool rejectUnusable(const ZELNetworkReply &reply);
    // The full check of the answer's status: only 200 and 101 pass; the others set the error
    // that tells the user why.
    bool checkStatus(const ZELNetworkReply &reply);
    // The status code as the checks read it (0 when the answer carried none).
    static int statusOf(const ZELNetworkReply &reply);

private:
    void onFinished();
    void onTimedOut();
    void finish();
    void release();

    QPointer<ZELBrokerConnection> m_connection;
    QPointer<ZELNetworkReply> m_reply;
    QString m_path;
    QTimer m_timer;
    QDeadlineTimer m_deadline;
    int m_timeoutMs;
    bool m_logsUrl = false;
    bool m_started = false;
    bool m_finished = false;
    int m_httpStatus = -1;
    ZELClient::ConnectionError m_error = ZELClient::NoError;
    QString m_errorText;
};
