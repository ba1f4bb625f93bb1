#pragma once

#include "broker/zelclient.h"
#include "session/linkwatchdog.h"
#include "zelclient_export.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QTimer>

#include <functional>

class QSslSocket;
class ZELBackend;

/*
 * One desktop connection from the first byte to the broker until the desktop has ended, driven
 * the same way by the window and by the headless connection. The session drives a broker client
 * (borrowed: it outlives the session) through the states below, creates the backend for the
 * machine's protocol, and ends exactly once: ended() carries the one outcome with its error and
 * text, whatever mix of socket, broker and backend reports led there. Each state change is
 * emitted once, in order; no state is entered twice in a row, and nothing follows Ended.
 *
 * Views answer the two questions a session may ask: which machine (machinesOffered(), answered
 * with chooseMachine()) and whether to trust a certificate (certificateQuestion(), answered with
 * answerCertificate()). Neither question blocks: the session waits in its state meanwhile. A
 * certificate the user accepts for this session is trusted when the session connects again.
 *
 * A desktop that worked and whose connection was cut off is rebuilt within the reconnect window
 * (Reconnecting): a new connection with the same credentials, a new tunnel for the same machine,
 * handed to the backend that waited for it. After the window the session ends as NetworkFailed.
 * A connection counts as lost when its socket fails, when the display program gives up on a
 * silent machine, or when what the program sent stays unanswered for the silence limit.
 */
class ZELCLIENT_EXPORT ZELSession : public QObject
{
    Q_OBJECT
public:
    enum State {
        Idle,
        Connecting, // TCP and TLS to the broker
        AwaitingCertificate, // the user is asked about the broker's certificate
        Authenticating, // the first request, which carries the credentials
        ChoosingMachine, // the user picks one of several machines
        StartingMachine, // the connect request is out; the broker may still be starting the machine
        StartingDisplay, // the display program is attached to the tunnel
        Running, // the display program reported the session established
        Reconnecting, // reserved: the tunnel is being rebuilt
        Ending,
        Ended
    };
    Q_ENUM(State)

    enum Outcome {
        NoOutcome, // not ended yet
        Finished, // the desktop ended the way desktops end (the user closed it, the machine ended it)
        Cancelled, // the user cancelled, or chose no machine
        Failed, // the broker or the backend reported an error (error(), errorText())
        NetworkFailed, // a socket error before the desktop was up, or the tunnel lost during it
        CertificateRefused // the broker's certificate was not accepted
    };
    Q_ENUM(Outcome)

    enum class CertificateAnswer { Accept, Refuse, Ask };
    // Decides on a certificate problem at once; Ask puts it to the user through certificateQuestion().
    using CertificatePolicy =
        std::function<CertificateAnswer(const QList<QSslError> &errors, const QList<QSslCertificate> &chain)>;
    // Makes the backend for a machine's protocol; the default is create().
    using BackendFactory = std::function<ZELBackend *(const QString &protocol, QObject *parent)>;

    // How long a tunnel that broke during the session waits for the display program to end.
    static constexpr int defaultTunnelGraceMs = 30000;
    // While reconnecting: attempts begin this far apart, and each has this limit for reaching the
    // broker (a network that is still down is not waited for long). With the limit no longer than
    // the interval, a network that comes back is tried within the interval.
    static constexpr int defaultRetryIntervalMs = 2000;
    static constexpr int reconnectConnectTimeoutMs = 2000;
    // How long a display program may take to end by itself after its tunnel closed before the
    // connection counts as lost.
    static constexpr int settleMs = 1000;

    explicit ZELSession(ZELClient *client, QObject *parent = nullptr);
    ~ZELSession() override;

    // The one rule for both front ends: "rdp" (any case) is xfreerdp, "nx" and anything else nxproxy;
    // an unknown protocol is logged.
    static ZELBackend *create(const QString &protocol, QObject *parent);

    // Without a policy the session leaves certificate problems to the client's other receivers
    // and only notes a refusal.
    void setCertificatePolicy(CertificatePolicy policy);
    void setBackendFactory(BackendFactory factory);
    // A machine known beforehand (the headless run): no list is asked for.
    void setMachine(int id, const QString &protocol);
    // Stops the chosen machine before connecting to it.
    void setRestartMachine(bool restart);
    void setTunnelGrace(int milliseconds);
    // How long a lost connection is tried again; the parameter set's reconnect window unless set.
    // 0 turns reconnecting off.
    void setReconnectWindow(int milliseconds);
    int reconnectWindow() const;
    // How far apart reconnect attempts begin, and the pause before the first one.
    void setRetryInterval(int milliseconds);
    // How long bytes the display program sent may stay unanswered under a running desktop
    // before the connection counts as lost (LinkWatchdog).
    void setSilenceLimit(int milliseconds);

    State state() const;
    Outcome outcome() const;
    ZELClient::ConnectionError error() const;
    QString errorText() const;
    // Whether the display program was attached at some point.
    bool reachedDesktop() const;
    ZELClient *client() const;
    ZELBackend *backend() const;
    // The chosen machine's name as the broker listed it, control characters removed; empty when the
    // machine was given by id.
    QString machineName() const;
    // A machine name as it may be shown: control and format characters removed, cut to a sane length.
    static QString displayableName(const QString &name);

    static QString stateName(State state);

public slots:
    void start();
    // The user's pick while ChoosingMachine; an id below 1 cancels.
    void chooseMachine(int id, const QString &protocol);
    // The user's answer while AwaitingCertificate.
    void answerCertificate(bool accept);
    void cancel();

signals:
    void stateChanged(ZELSession::State state);
    // Several machines (or none) to choose from.
    void machinesOffered(const QList<ZELClient::VMInfo> &machines);
    void certificateQuestion(const QList<QSslError> &errors, const QList<QSslCertificate> &chain);
    // The broker is still preparing the machine.
    void machineStarting();
    // The connection to the broker was lost under the desktop; attempt 1, 2, ... to get it back.
    void reconnecting(int attempt, const QString &reason);
    void backendCreated(ZELBackend *backend);
    // Once, queued, after the state became Ended; the receiver may delete the session.
    void ended(ZELSession *session);

private:
    void setState(State state);
    void onEstablished();
    void onMachineList(const QList<ZELClient::VMInfo> &machines);
    void onSslErrors(const QList<QSslError> &errors, const QList<QSslCertificate> &chain, bool &accept);
    void onSocketError();
    void onConnectionError(ZELClient::ConnectionError error, const QString &text);
    void onTerminated();
    void connectMachine();
    void beginReconnect(const QString &reason);
    void attemptReconnect();
    // An attempt failed: the next one after the retry interval, or the end when the window is over.
    void retryLater(const QString &reason);
    // Records the outcome unless one is recorded, tears everything down and emits ended() once.
    void end(Outcome outcome, ZELClient::ConnectionError error = ZELClient::NoError, const QString &text = QString());
    bool isOver() const;
    bool tunnelAlive() const;
    bool mayReconnect() const;
    // Whether the client has a live connection other than the one a report was about.
    bool newerConnection(const QSslSocket *reported) const;

    QPointer<ZELClient> m_client;
    QPointer<ZELBackend> m_backend;
    CertificatePolicy m_policy;
    BackendFactory m_factory;
    State m_state = Idle;
    Outcome m_outcome = NoOutcome;
    ZELClient::ConnectionError m_error = ZELClient::NoError;
    QString m_errorText;
    int m_machineId = 0;
    QString m_protocol;
    QString m_machineName;
    QList<ZELClient::VMInfo> m_offered;
    bool m_restart = false;
    bool m_reachedDesktop = false;
    bool m_certificateRefused = false;
    // Certificates the user accepted during this session, asked again only in a new one.
    QList<QSslCertificate> m_acceptedOnce;
    QList<QSslCertificate> m_questionChain;
    // The client tears down the connection whose certificate is put to the user.
    bool m_awaitingTeardown = false;
    // The tunnel broke while the desktop was up: the display program gets a grace period to end.
    QTimer m_tunnelGrace;
    QString m_tunnelError;
    bool m_connectionLost = false;
    QList<QMetaObject::Connection> m_connections;
    // Reconnecting.
    int m_reconnectWindowMs = -1; // -1: the parameter set's
    QTimer m_settle;
    bool m_tunnelDeadAtFailure = false;
    bool m_failureSeen = false;
    bool m_programFailedWithTunnel = false;
    QTimer m_retryTimer;
    QTimer m_reconnectDeadline;
    LinkWatchdog m_watchdog;
    QElapsedTimer m_lostSince;
    qint64 m_attemptAt = 0; // when the current attempt began, on m_lostSince's clock
    int m_retryIntervalMs = defaultRetryIntervalMs;
    int m_attempts = 0;
    int m_savedConnectTimeout = 0;
};
