#pragma once

#include "backends/linebuffer.h"
#include "backends/xserverlauncher.h"
#include "zelclient_export.h"

#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTcpServer>

class QTcpSocket;
class SocketForwarder;
class ZELConnectionParameters;

/*
 * Common base of the display backends. A backend turns the tunnel that the broker hands over
 * after the HTTP upgrade into a desktop: it makes sure an X server runs, opens a loopback
 * listener, starts its display program against that listener and joins the program's connection
 * to the tunnel with a SocketForwarder. Everything it learns travels as signals: the program's
 * reports of forwarded and listening channels, the connection state, failures with a
 * BackendError, and traffic (bytes from the tunnel to the program count as incoming, bytes from
 * the program to the tunnel as outgoing).
 *
 * The base owns that plumbing (the X server launcher, the listener, the program's process and
 * the forwarder) and runs the session through explicit states; a concrete backend names its
 * program and supplies its arguments, environment, report-line parsing and exit classification
 * through the protected hooks.
 *
 * Every start ends once. The launcher's failure ends it with failed(XServerFailed) alone (the
 * tunnel is left to the caller). Every other end emits failed() at most once (the first cause;
 * later causes are only logged, and after stop() none is reported), then finished() and
 * processExited(), once each. stop() before the end ends the session without a failure, from the
 * event loop (stop() itself emits none of them); stop() after the end, a second stop() and the
 * destructor emit nothing. A new start() is taken once the session has ended, not before.
 *
 * The parameter set given to setParameters() is borrowed: the backend never deletes it, reads
 * it as it is when the display program starts, and stops reading it once its owner destroys it.
 * Sets a backend creates for itself are its children.
 */
class ZELCLIENT_EXPORT ZELBackend : public QObject
{
    Q_OBJECT
public:
    enum NXChannel {
        Unknown = 0,
        X11 = 1,
        X11Aux = 2,
        CUPS = 3,
        Multimedia = 4,
        SMB = 5,
        HTTP = 6,
        Font = 7,
        File = 8,
        Slave = 9
    };
    Q_ENUM(NXChannel)

    enum BackendError {
        UnknownError = 0,
        NotFound = 1,
        LinkingError = 2,
        Crash = 3,
        Abort = 4,
        StartFailure = 5,
        CommunicationFailure = 6,
        XServerFailed = 7
    };
    Q_ENUM(BackendError)

    // Where a started session is. Running means the display program is joined to the tunnel.
    // Detached: the tunnel was lost and a new one is awaited (the session goes on).
    enum State { Idle, StartingXServer, StartingProgram, Running, Stopping, Ended, Detached };
    Q_ENUM(State)

    // Traffic of one channel.
    struct TrafficData
    {
        qint64 in = 0;
        qint64 out = 0;
    };

    struct Statistics
    {
        QHash<NXChannel, TrafficData> channels;
        qint64 totalIn = 0; // received from the virtual machine
        qint64 totalOut = 0; // sent to the virtual machine
    };

    // A backend without a display program of its own, such as a stand-in that emits the signals itself.
    explicit ZELBackend(QObject *parent = nullptr);
    ~ZELBackend() override;

    // The set read when the display program starts; null when none is held or its owner
    // destroyed it.
    ZELConnectionParameters *parameters() const;
    // Borrows the set as given (not copied, never deleted).
    void setParameters(ZELConnectionParameters *parameters);

    quint16 cupsPort() const;
    void setCupsPort(const quint16 &port);
    quint16 smbPort() const;
    void setSmbPort(const quint16 &port);
    quint16 slavePort() const;
    void setSlavePort(const quint16 &port);
    quint16 audioPort() const;
    void setAudioPort(const quint16 &port);

    const Statistics &statistics() const;
    void addStat(NXChannel chan, qint64 in, qint64 out);
    void addTotalTraffic(qint64 in, qint64 out);

    // The port the listener asks for first; 0 (the default) lets the system choose. A port at or
    // below the program's offset is re-chosen as for a system-chosen one.
    quint16 firstListenPort() const;
    void setFirstListenPort(quint16 port);

    // How many random ports the listener tries before the start is given up.
    static constexpr int maxListenAttempts = 100;

    // The display program's path, found on the search path at construction.
    QString programPath() const;
    void setProgramPath(const QString &path);

    // The local X server; its profile decides which display the program draws into.
    XServerLauncher *launcher();

    // The session's state; stateChanged() tells each change.
    State state() const;

    // The display protocol the backend speaks ("NX", "RDP"); empty for a backend of no protocol.
    virtual QString protocolName() const;

    // Whether the session was started by startBeforeTunnel() and waits for its first tunnel.
    bool awaitsTunnel() const;

public slots:
    // Starts the session over the given tunnel (borrowed) and returns at once: the X server
    // first, then on its running() the listener and the display program.
    virtual void start(QTcpSocket *socket);
    // Starts the session while the tunnel is still being asked for, so that the display program's
    // start overlaps the broker's answer: its connection to the listener is held, read no further
    // than a small buffer, until attachTunnel() brings the tunnel. Nothing fails before that: an X
    // server or a program that fails or ends meanwhile is started again for the tunnel, and only
    // a failure then is reported. stop() ends it all. A backend without a display program of its
    // own starts nothing here.
    virtual void startBeforeTunnel();
    // Ends the display program, the forwarder and the listener. Every backend says what more its
    // stop means; the base's part is the common one.
    virtual void stop() = 0;
    // The tunnel was lost and the session waits for a new one: the program's connection is
    // closed, and a program that cannot wait for a new tunnel is ended without ending the session.
    virtual void detachTunnel();
    // The new tunnel of a detached session, or the first one of a session that awaits it (of an
    // idle or ended backend: start()).
    virtual void attachTunnel(QTcpSocket *socket);
    // Whether the display program hung up on the tunnel (rather than the tunnel going away first)
    // since it was last joined to one.
    bool programLeftTunnel() const;
    // Whether the display program gave up because nothing came from the machine for its own
    // no-data limit: the link died under it, although the tunnel socket may not know yet.
    bool programLostPeer() const;
    // The display program's process id while it runs, else 0 (its windows carry it for the desktop).
    qint64 programProcessId() const { return m_process.processId(); }
    // Bytes moved from the display program to the tunnel, and from the tunnel to the program.
    virtual qint64 bytesRead();
    virtual qint64 bytesWritten();

signals:
    void started();
    void processExited();
    void standardOutput(const QByteArray &data);
    void standardError(const QByteArray &data);
    void forwardingRemoteConnectionsToTcpPort(ZELBackend::NXChannel channel, const QString &host, uint port);
    void forwardingRemoteConnectionsToUnixSocket(ZELBackend::NXChannel channel, const QString &unix_socket);
    void forwardingRemoteConnectionsToDisplay(ZELBackend::NXChannel channel, const QString &host, uint display);
    void listeningOnTcpPort(ZELBackend::NXChannel channel, uint local_port);
    void listeningOnUnixSocket(ZELBackend::NXChannel channel, const QString &unix_socket);
    void connectionEstablished();
    void connectionTerminated();
    void failed(ZELBackend::BackendError error, const QString &description);
    void finished();
    void statisticsUpdated(const ZELBackend::Statistics &stats);
    void channelStatIncrement(ZELBackend::NXChannel chan, qint64 in, qint64 out);
    void totalTrafficIncrement(qint64 in, qint64 out);
    void stateChanged(ZELBackend::State state);

protected:
    // A backend for the display program "program" (looked up on the search path; also the name
    // in the listener warning and the linking-error report), called "title" in the process log
    // lines, that learns the client program's path from the environment variable
    // "clientVariable". Chooses a free slave port.
    ZELBackend(const QString &program, const QString &title, const QString &clientVariable, QObject *parent);

    // The hooks of a concrete backend.
    // The program's arguments, without the listener's address.
    virtual QStringList programArguments();
    // For programArguments(): the program is not started, and the session fails with StartFailure
    // and this description (the first one given).
    void refuseStart(const QString &description);
    // The last argument: where the program finds the listener at "port".
    virtual QString listenerAddress(quint16 port) const;
    // Changes to the inherited environment beyond the client variable.
    virtual void adjustEnvironment(QProcessEnvironment &environment);
    // The arguments as the log may show them.
    virtual QString loggableArguments(const QStringList &arguments) const;
    // What the program reads on its standard input; the channel is closed once it is written. A
    // null array leaves the channel open and unwritten. Secrets travel here, never as arguments.
    virtual QByteArray programInput() const;
    // Runs right after the program was started.
    virtual void programLaunched();
    // Whether an exit the backend did not ask for is a failure.
    virtual bool exitIsFailure(int exitCode, QProcess::ExitStatus exitStatus) const;
    // What failed() says about such a failure (a missing library aside).
    virtual QString failureDescription(int exitCode) const;
    // Logs one line of the program's error output.
    virtual void logErrorLine(const QString &line);
    // Whether the program outlives a lost tunnel and connects to the listener again by itself;
    // otherwise a new program is started for the new tunnel.
    virtual bool programOutlivesTunnel() const;
    // Runs at the end of a session whose program had started, after failed() and before stop().
    virtual void programEnded();
    // One line of the program's error output, for the backend's own reports; the base has none.
    virtual void parseReportLine(const QString &line);

    // The tunnel given to start(), while it exists.
    QTcpSocket *tunnel() const;
    // Whether the program has connected to the listener since it was started.
    bool programAttached() const;
    // Ends the session with a failure: failed() (unless the session already ends or was
    // stopped), then stop(), finished() and processExited().
    void failAndEnd(BackendError error, const QString &description);
    // For a backend that runs its session itself (a stand-in without a program of its own).
    void setState(State state);
    // For parseReportLine(): the program reported that the machine's side fell silent.
    void notePeerLost();

    static constexpr int portOffset = 4000;

protected slots:
    // The X server runs: opens the listener and starts the display program. A backend that must
    // prepare the display first does so here and calls the base when it is done; the base does
    // nothing when the session was stopped meanwhile.
    virtual void XServerReady();

private slots:
    void launcherRunning();
    void connectionAccepted();
    void processStarted();
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processError(QProcess::ProcessError error);
    void processStdoutReady();
    void processStderrReady();
    // Not XServerFailed: that name is the BackendError value.
    void XServerLaunchFailed(QString error);
    void forwarderTransferred(qint64 a_to_b, qint64 b_to_a);

private:
    struct Failure
    {
        BackendError error;
        QString description;
    };
    // The single end of a session: failed() for a failure, the program's end, stop(), finished(),
    // processExited(). Later calls are only logged.
    void end(const Failure *failure);
    void noteLinkingError(const QString &line);
    bool programMayEnd() const;
    // An end (a failure or not) of the program started before its first tunnel, while that is
    // awaited: noted, and the program is started again for the tunnel. False for any other end.
    bool deferredToTunnel(const Failure *failure);

    // Opens the loopback listener. Returns the port, or 0 when no port could be bound within
    // maxListenAttempts.
    quint16 setUpListener();
    void acceptConnection(QTcpSocket *connection);
    // Keeps the program's connection until there is a tunnel to join it to.
    void holdConnection(QTcpSocket *connection);
    void startSession(QTcpSocket *socket);
    // Closes a connection that may not have the tunnel, and says so in the log.
    void refuseConnection(QTcpSocket *connection, const QString &reason);

    Statistics m_statistics;
    QPointer<ZELConnectionParameters> m_parameters;
    quint16 m_cupsPort = 631;
    quint16 m_smbPort = 445;
    quint16 m_slavePort = 63640;
    quint16 m_audioPort = 4713;
    quint16 m_firstListenPort = 0;
    State m_state = Idle;
    bool m_linkingError = false;
    bool m_attached = false;
    // Set by stop() during a session: what ends it then is no failure.
    bool m_stopRequested = false;
    // Whether the program of this session has started, so that its end is reported.
    bool m_programRan = false;
    // Set while end() runs, so that a slot that turns the event loop cannot end the session twice.
    bool m_ending = false;
    // Counts the starts, so that an end queued for one session never ends the next.
    quint64 m_session = 0;
    QString m_startRefusal;

    QString m_program;
    QString m_title;
    QString m_clientVariable;
    QString m_programPath;
    QPointer<QTcpSocket> m_tunnel;
    QPointer<SocketForwarder> m_forwarder;
    // The display program's connection to the listener, joined to the tunnel.
    QPointer<QTcpSocket> m_programConnection;
    // While detached: the program kept running, and its connection that waits for the new tunnel.
    bool m_keepProgram = false;
    bool m_programLeftTunnel = false;
    bool m_peerLost = false;
    QPointer<QTcpSocket> m_waitingConnection;
    // Started before the tunnel existed, and none was given yet.
    bool m_awaitingTunnel = false;
    // What ended or failed before the tunnel came is started again for it.
    bool m_restartForTunnel = false;
    bool m_relaunchForTunnel = false;
    QTcpServer m_listener;
    XServerLauncher m_launcher;
    LineBuffer m_errorLines;
    QProcess m_process;
};

Q_DECLARE_METATYPE(ZELBackend::Statistics)
Q_DECLARE_METATYPE(ZELBackend::TrafficData)
