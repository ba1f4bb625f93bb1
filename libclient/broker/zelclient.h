#pragma once

#include "backends/zelbackend.h"
#include "slave/sessionshares.h"
#include "zelclient_export.h"

#include <QAbstractSocket>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QSslSocket;
class ZELBrokerConnection;
class ZELBrokerRequest;
class ZELConnectionParameters;

/*
 * The library's one entry point to the broker. connectToZEL() opens a TLS connection to the
 * host and port of the parameter set; once connectionEstablished() arrives the front end sends
 * requests on that connection (machine and application lists, authentication, tokens, ping,
 * stop, connect) and hears every answer as a signal carrying a small record. Certificate
 * problems are put to the front end through sslErrors(), whose flag it sets to go on. The
 * connect request turns the same connection into the display tunnel, which is handed to the
 * backend given by setBackend(); the backend starts its display program as the request goes out,
 * and the broker's answer decides what is reported. Errors arrive as connectionError(); every
 * teardown ends with connectionTerminated(). The parameter set and the backend are borrowed, never
 * owned.
 *
 * Nothing here blocks: connectToZEL() returns at once, and a connection that is not made within
 * connectTimeout() is reported as socketError(QAbstractSocket::SocketTimeoutError). Every signal
 * except sslErrors() and activity() is delivered queued, in the order the events happened, once
 * the handler that noticed them has returned; a slot may therefore run a modal dialog or a nested
 * event loop and send the next request from there, and its answer still arrives inside that loop.
 * sslErrors() is emitted directly, because the receiver's answer is needed before the handshake
 * goes on; activity() too, as the bytes arrive.
 *
 * Each request is a ZELBrokerRequest on a ZELBrokerConnection; this class turns their results
 * into the signals above. The session's shared resources are a SessionShares. One end of the
 * backend (a failure, its finish, or both) gives one connectionTerminated() and, when it failed,
 * one connectionError().
 */
class ZELCLIENT_EXPORT ZELClient : public QObject
{
    Q_OBJECT
public:
    enum ConnectionError {
        NoError = 0,
        AuthenticationError,
        Timeout,
        VMStartError,
        ProtocolError,
        ServerBlocked,
        ServerError,
        XServerError,
        BackendFailure,
        InternalError
    };
    Q_ENUM(ConnectionError)

    // One machine or application offered by the broker.
    struct VMInfo
    {
        QString name;
        qint32 id = 0;
        bool blocked = false;
        int state = 0; // 0 stopped, 1 starting, 2 running
        QString protocol = QStringLiteral("nx");
    };

    struct UserAuthInfo
    {
        QString login;
    };

    struct AuthToken
    {
        QString authToken;
        qint32 authParamsId = 0;
    };

    // How long connectToZEL() waits for the TCP connection unless setConnectTimeout() says otherwise.
    static constexpr int connectTimeoutMs = 20000;
    // How long a request may take as a whole, however steadily the broker trickles its answer or
    // repeats interim answers; for the connect request this lasts until the session is
    // established. Clients take the process-wide default when they are created.
    static constexpr int requestTimeoutMs = 300000;
    // How long the backend's display program has, from the upgrade on, to report the session
    // established unless setSessionTimeout() says otherwise.
    static constexpr int sessionTimeoutMs = 60000;

    explicit ZELClient(QObject *parent = nullptr);
    ~ZELClient() override;

    void setParameters(ZELConnectionParameters *p);
    ZELConnectionParameters *parameters() const;
    QSslSocket *getSocket() const;
    ZELBackend *getBackend() const;

    // Time limit in milliseconds for the next connectToZEL() to reach the broker.
    void setConnectTimeout(int milliseconds);
    int connectTimeout() const;
    // Total time limit in milliseconds of each request sent from now on.
    void setRequestTimeout(int milliseconds);
    int requestTimeout() const;
    static void setDefaultRequestTimeout(int milliseconds);
    static int defaultRequestTimeout();
    // Time limit in milliseconds for the display program of the next session to report the
    // session established; when it passes, the backend is stopped and connectionError()
    // reports a BackendFailure.
    void setSessionTimeout(int milliseconds);
    int sessionTimeout() const;

    // Whether requests carry the environment variables the user chose to forward ("Auth-..."
    // headers; on by default). Off for a broker other than the one the user chose them for.
    void setForwardEnvironment(bool forward);
    bool forwardsEnvironment() const;
    // The names of the variables the user chose to forward: the parameter set's environment_variables.
    QStringList forwardedEnvironmentNames() const;

    void connectToZEL();
    void requestVMList();
    void listApplications();
    void authenticateUser();
    void createAuthToken();
    void ping();
    void stopVM(int id);

    void setBackend(ZELBackend *backend);
    void connectToVM(int id);

    // What the broker's upgrade answer and the backend told about the slave channel.
    QString slaveKey() const;
    quint16 slavePort() const;

    // The status code of the broker's last final answer on this connection; -1 when none came
    // or it carried none.
    int lastHttpStatus() const;

    // The connection is taken for dead: the socket reports `reason` as its error through
    // socketError(), as when a request runs out of time, and is cut.
    void dropConnection(const QString &reason);
    // Whether the broker's host acknowledged everything sent on the connection (never through a
    // proxy): a live link, whatever the machine behind it answers.
    bool brokerAcknowledgedAll() const;

public slots:
    void disconnectFromZEL();

signals:
    void connectionEstablished();
    void vmPoweredDown(int id);
    void vmConnected(int id);
    // The broker sent an interim answer: the machine is still being prepared.
    void vmProcessing();
    void connectionError(ZELClient::ConnectionError error, QString error_text);
    void connectionTerminated();
    void vmListReceived(QList<ZELClient::VMInfo> vm_list);
    void authTokenReceived(ZELClient::AuthToken token);
    void userAuthInfoReceived(ZELClient::UserAuthInfo info);
    void socketError(QAbstractSocket::SocketError error);
    // Emitted directly, during the handshake: the receiver sets continue_connection to true to go on.
    // A queued connection would leave the flag unset and refuse the certificate.
    void sslErrors(QList<QSslError> errors, QList<QSslCertificate> cert_chain, bool &continue_connection);
    void hostFound();
    void socketStateChanged(QAbstractSocket::SocketState socketState);
    void pingReplyReceived(QString reply);
    void finished();
    // Bytes arrived from the broker (interim answers included). Emitted directly, as they arrive,
    // for limits on a broker's silence.
    void activity();
    // A shared folder, USB device or the sound could not be offered to the machine.
    void resourceFailed(SessionShares::Resource resource, const QString &name);

private:
    void zel_sslErrorsRefused();
    void zel_vmProcessing();
    void zel_vmListDownloaded(ZELBrokerRequest *request);
    void zel_userAuthInfoReceived(ZELBrokerRequest *request);
    void zel_authTokenReceived(ZELBrokerRequest *request);
    void zel_pong(ZELBrokerRequest *request);
    void zel_vmPoweredDown(ZELBrokerRequest *request);
    void zel_vmConnected(ZELBrokerRequest *request);
    void zel_upgradeTimedOut();
    void zel_sessionTimedOut();
    void backend_listeningOnTcp(ZELBackend::NXChannel channel, quint16 port);
    void backend_connectionEstablished();
    void backend_failed(ZELBackend::BackendError error, const QString &description);
    void backend_finished();

    // Emits from the event loop after the current handler has returned, keeping the order of calls.
    void deliver(std::function<void()> emission);
    // Starts a request on the connection; `handler` hears its result.
    void send(ZELBrokerRequest *request, void (ZELClient::*handler)(ZELBrokerRequest *));
    // Takes a finished request back and reports its error; true when it ended without one.
    bool takeResult(ZELBrokerRequest *request);
    // Requests still waiting stop listening, without a result.
    void abandonRequests();
    // The connection ran out of time: the socket reports `text` as its error and is cut.
    void timedOut(const QString &text);
    // The backend's session is over; false when it was already.
    bool endSession();
    // Gives the backend what its display program needs: the parameter set and the sound port.
    void prepareBackend();

    QPointer<ZELConnectionParameters> m_parameters;
    ZELBrokerConnection *m_connection;
    SessionShares *m_shares;
    QPointer<ZELBackend> m_backend;
    QList<QPointer<ZELBrokerRequest>> m_requests;
    int m_requestTimeoutMs;
    // What is left of the connect request's time limit once the protocol switched: the request
    // lasts until the backend reports the session.
    QTimer m_upgradeTimer;
    int m_upgradeTimeoutMs = 0;
    QTimer m_sessionTimer;
    int m_sessionTimeoutMs = sessionTimeoutMs;
    // The backend was given or got the tunnel and has not ended since, nor was the connection
    // torn down: its end is reported once.
    bool m_sessionRunning = false;
    QString m_slaveKey;
    quint16 m_slavePort = 0;
    // A slave listener reported before the broker's answer, started once the key is known.
    quint16 m_pendingSlavePort = 0;
    int m_lastHttpStatus = -1;
};

Q_DECLARE_METATYPE(ZELClient::VMInfo)
Q_DECLARE_METATYPE(ZELClient::UserAuthInfo)
Q_DECLARE_METATYPE(ZELClient::AuthToken)
