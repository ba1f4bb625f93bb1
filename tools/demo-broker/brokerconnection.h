#pragma once

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QTimer>

class DemoBroker;
class MachineSession;
class QIODevice;
class QSslSocket;
class QTcpSocket;
class QUrlQuery;
struct DemoMachine;
struct DemoUser;

/*
 * One client connection to the demo broker. It reads requests (line ends of LF or CR LF),
 * answers the broker API, and on a connect request sends "102" while a stopped machine starts
 * (none for a running one), then "101" with the slave key, and from then on pipes the connection to the machine's port.
 * When the client's side of the tunnel goes away first, the machine is handed to the broker to be
 * kept for a reconnect; a connect request that finds it kept is piped to it again, under the
 * slave key it was started with. A connect request of the same user for a machine that another
 * connection still pipes (a link that died without a word to either side) takes it over the same way.
 */
class BrokerConnection : public QObject
{
    Q_OBJECT
public:
    BrokerConnection(QSslSocket *socket, DemoBroker *broker);
    ~BrokerConnection() override;

    // Whether this connection pipes a tunnel, or waits for one, to the user's machine.
    bool holds(const QString &login, int machineId) const;
    // Gives the connection up for a newer one of the same user: its machine is kept for that one.
    void supersede();

private:
    void readRequests();
    void handleRequest(const QByteArray &method, const QByteArray &target,
                       const QHash<QByteArray, QByteArray> &headers);
    void connectToMachine(DemoMachine *machine, const QUrlQuery &query);
    void startMachine(const DemoMachine &machine, const QUrlQuery &query);
    void watchSession();
    void machineReady(quint16 port);
    void openTunnel();
    void sendResponse(int status, const QByteArray &reason, const QByteArray &body,
                      const QByteArray &contentType = "text/plain",
                      const QList<QPair<QByteArray, QByteArray>> &extraHeaders = {});
    void sendProcessing();
    void pump(QIODevice *from, QIODevice *to);
    void finish();

    DemoBroker *m_broker;
    QSslSocket *m_socket;
    QByteArray m_buffer;
    QTimer m_processingTimer;
    MachineSession *m_session = nullptr;
    QTcpSocket *m_machineSocket = nullptr;
    int m_machineId = 0;
    QString m_login;
    QByteArray m_slaveKey;
    QByteArray m_slaveKeyHeader;
    // The account an RDP machine lets in: the user who logged in with a password (none with a token).
    QString m_rdpUser;
    QString m_rdpPassword;
    bool m_busy = false; // a connect request is being served: no further requests
    bool m_tunnel = false;
    bool m_reattaching = false; // the session is a kept one, handed back by the broker
    bool m_sessionEnded = false; // the machine side failed or went away by itself
    bool m_finished = false;
    bool m_superseded = false;
};
