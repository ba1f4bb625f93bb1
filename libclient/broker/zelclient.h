#pragma once

#include "backends/zelbackend.h"
#include "zelclient_export.h"

#include <QAbstractSocket>
#include <QList>
#include <QMetaType>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class AudioRelay;
class QNetworkReply;
class QSslSocket;
class QUrl;
class ZELConnectionParameters;
class ZELHTTP;
class ZELSlaveClient;
class ZELSlaveCommand;

/*
 * The library's one entry point to the broker. connectToZEL() opens a TLS connection to the
 * host and port of the parameter set; once connectionEstablished() arrives the front end sends
 * requests on that connection (machine and application lists, authentication, tokens, ping,
 * stop, connect) and hears every answer as a signal carrying a small record. Certificate
 * problems are put to the front end through sslErrors(), whose flag it sets to go on. The
 * connect request turns the same connection into the display tunnel, which is handed to the
 * backend given by setBackend(). Errors arrive as connectionError(); every teardown ends with
 * connectionTerminated(). The parameter set and the backend are borrowed, never owned.
 *
 * Nothing here blocks: connectToZEL() returns at once, and a connection that is not made within
 * connectTimeout() is reported as socketError(QAbstractSocket::SocketTimeoutError). Every signal
 * except sslErrors() is delivered queued, in the order the events happened, once the handler that
 * noticed them has returned; a slot may therefore run a modal dialog or a nested event loop and
 * send the next request from there, and its answer still arrives inside that loop. sslErrors()
 * is emitted directly, because the receiver's answer is needed before the handshake goes on.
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

private slots:
    void zel_sslErrors(const QList<QSslError> &errors);
    void zel_connectionEstablished();
    void zel_vmListDownloaded();
    void zel_vmProcessing();
    void zel_vmPoweredDown(QNetworkReply *reply, int id);
    void zel_vmConnected();
    void zel_authTokenReceived();
    void zel_userAuthInfoReceived();
    void zel_pong();
    void zel_socketError(QAbstractSocket::SocketError error);
    void zel_hostFound();
    void zel_socketStateChanged(QAbstractSocket::SocketState state);
    void zel_connectTimedOut();
    void zel_requestTimedOut();
    void zel_sessionTimedOut();
    void backend_listeningOnTcp(ZELBackend::NXChannel channel, quint16 port);
    void backend_connectionEstablished();
    void backend_failed(ZELBackend::BackendError error, const QString &description);
    void slave_success(ZELSlaveCommand *command);
    void slave_failure(ZELSlaveCommand *command);
    void slave_done();

private:
    // Emits from the event loop after the current handler has returned, keeping the order of calls.
    void deliver(std::function<void()> emission);
    QNetworkRequest createRequest(const QUrl &url) const;
    static QUrl brokerUrl(const QString &path);
    // Sends a GET on the current connection; null (and a log line) when there is none.
    QNetworkReply *sendGet(const QNetworkRequest &request);
    bool checkReply(QNetworkReply *reply);
    // Reports an answer the HTTP layer could not use (too large, contradictory, unasked upgrade,
    // request refused before sending) as a protocol error and tears down; true when it did.
    bool reportUnusableAnswer(QNetworkReply *reply);
    // Reports an answer whose JSON has the wrong shape, and tears down.
    void reportBadJson(const QString &prefix, const QString &problem);
    // Why the parameter set's credentials cannot be sent; empty when they can.
    QString credentialsRefusal() const;
    void startRequestDeadline(QNetworkReply *reply, bool untilSession);
    // Detaches a handled reply from the socket at once and deletes it later.
    void releaseReply(QNetworkReply *reply);
    ZELSlaveClient *createSlaveClient();

    QPointer<ZELConnectionParameters> m_parameters;
    QPointer<QSslSocket> m_socket;
    QPointer<ZELHTTP> m_http;
    QPointer<ZELBackend> m_backend;
    QTimer m_connectTimer;
    int m_connectTimeoutMs = connectTimeoutMs;
    QTimer m_requestTimer;
    int m_requestTimeoutMs;
    QTimer m_sessionTimer;
    int m_sessionTimeoutMs = sessionTimeoutMs;
    bool m_forwardEnvironment = true;
    bool m_upgraded = false; // the connect request's answer switched the connection to the tunnel
    // One per shared resource, created without parent and released here.
    QList<ZELSlaveClient *> m_slaveClients;
    QString m_slaveKey;
    quint16 m_slavePort = 0;
    // The session's sound port for compressed audio: a free port per session, own user only.
    QPointer<AudioRelay> m_audioRelay;
};

Q_DECLARE_METATYPE(ZELClient::VMInfo)
Q_DECLARE_METATYPE(ZELClient::UserAuthInfo)
Q_DECLARE_METATYPE(ZELClient::AuthToken)
