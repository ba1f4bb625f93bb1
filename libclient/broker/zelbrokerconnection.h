#pragma once

#include "zelclient_export.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrlQuery>

#include <functional>

class QSslSocket;
class ZELConnectionParameters;
class ZELHTTP;

/*
 * One TLS connection to the broker and what every request on it shares: the socket and its
 * request maker, the time limit for reaching the broker, the certificate question, and the
 * building of requests with the credentials, the user agent and the forwarded environment
 * variables. Requests (ZELBrokerRequest and its kinds) are sent on it; after the broker switched
 * protocols the socket is handed to whoever carries the tunnel. Signals are emitted directly as
 * the socket reports; sslErrors() in particular must reach its receiver directly, because the
 * answer is read back before the handshake goes on. The parameter set is borrowed.
 */
class ZELCLIENT_EXPORT ZELBrokerConnection : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultConnectTimeoutMs = 20000;
    // A broker link that stops answering is given up within this time (keepalive probes while
    // it is quiet, a limit on unacknowledged data while it is not). About as soon as xfreerdp
    // gives up its own link: a reconnect takes under a second, while waiting out a short outage
    // leaves the picture to the broker's retransmission backoff, seconds after the network is back.
    static constexpr int liveLimitMs = 9000;
    static constexpr int keepAliveIdleS = 3;
    static constexpr int keepAliveIntervalS = 2;
    static constexpr int keepAliveCount = 3;

    explicit ZELBrokerConnection(QObject *parent = nullptr);
    ~ZELBrokerConnection() override;

    void setParameters(ZELConnectionParameters *parameters);
    ZELConnectionParameters *parameters() const;

    // Time limit for the name lookup, the TCP connection, a proxy's tunnel and the TLS handshake
    // of the next open().
    void setConnectTimeout(int milliseconds);
    int connectTimeout() const;

    // Whether requests carry the "Auth-..." headers of the forwarded environment variables.
    void setForwardEnvironment(bool forward);
    bool forwardsEnvironment() const;
    // Where the names of the forwarded variables come from; asked anew for every request.
    void setForwardedNames(std::function<QStringList()> names);

    // Opens a new connection to the parameter set's host and port, replacing any earlier one
    // without a report.
    void open();
    // Closes the connection and releases the socket (deferred); false when there was none.
    bool close();
    bool isOpen() const;

    QSslSocket *socket() const;
    ZELHTTP *http() const;
    // The socket after the broker switched protocols, for whoever carries the tunnel: no reply
    // reads from it any more. It stays owned here; close() still ends it, and its errors and
    // state changes are still reported.
    QSslSocket *handOff();

    // Why the parameter set's credentials cannot be sent; empty when they can.
    QString credentialsRefusal() const;
    // A request for `path` (and `query`) with the common headers, in their order.
    QNetworkRequest createRequest(const QString &path, const QUrlQuery &query = QUrlQuery()) const;
    // The URL of a broker path: only path and query reach the wire, the host is a placeholder.
    static QUrl brokerUrl(const QString &path, const QUrlQuery &query = QUrlQuery());

    // Whether the broker's host has acknowledged every byte sent so far, as the kernel knows it.
    // Always false through a proxy: the proxy's acknowledgements say nothing of the broker.
    bool peerAcknowledgedAll() const;

    // Ends the connection because a request ran out of time: the socket records `text` as its
    // error, socketError() reports it, and the socket is aborted once the report was delivered.
    void failWithTimeout(const QString &text);

signals:
    void encrypted();
    void sslErrors(QList<QSslError> errors, QList<QSslCertificate> chain, bool &continueConnection);
    // The certificate question was answered no; the connection should be torn down.
    void certificateRefused();
    void socketError(QAbstractSocket::SocketError error);
    void hostFound();
    void stateChanged(QAbstractSocket::SocketState state);
    // Bytes arrived from the broker (interim answers included); for limits on silence.
    void activity();

private:
    static void watchLiveness(QAbstractSocket &socket);
    void onSslErrors(const QList<QSslError> &errors);
    void onConnectTimedOut();
    void onSocketError(QAbstractSocket::SocketError error);
    // The HTTP proxy's answer to the tunnel request.
    void onTunnelReply();
    // Records the failure on the new socket and reports it after open() returned.
    void failEarly(QAbstractSocket::SocketError error, const QString &text);

    QPointer<ZELConnectionParameters> m_parameters;
    QPointer<QSslSocket> m_socket;
    QPointer<ZELHTTP> m_http;
    QTimer m_connectTimer;
    int m_connectTimeoutMs = defaultConnectTimeoutMs;
    bool m_forwardEnvironment = true;
    std::function<QStringList()> m_forwardedNames;
    // An HTTP proxy is asked for the tunnel; TLS with the broker starts once it stands.
    bool m_tunnelPending = false;
    bool m_viaProxy = false;
    QString m_tunnelHost;
    QByteArray m_tunnelRequest;
};
