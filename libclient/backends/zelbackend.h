#pragma once

#include "zelclient_export.h"

#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>

class LineBuffer;
class QTcpServer;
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
 * The parameter set given to setParameters() is borrowed: the backend never deletes it and stops
 * reading it once its owner destroys it. Sets a backend creates for itself are its children.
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

public slots:
    // Starts the session over the given tunnel (borrowed) and returns at once.
    virtual void start(QTcpSocket *socket) = 0;
    virtual void stop() = 0;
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

protected:
    // Opens the loopback listener for a display program that is told "port - offset" or the
    // port itself. Returns the port, or 0 when no port could be bound within maxListenAttempts.
    quint16 setUpListener(QTcpServer &listener, int offset, const QString &programName);
    // Joins the listener's next pending connection to the tunnel, destroying the current
    // forwarder. Returns the new forwarder (a child of the backend), or null without a connection
    // or tunnel.
    SocketForwarder *acceptConnection(QTcpServer &listener, QTcpSocket *tunnel, SocketForwarder *current);
    // Parses one line of the display program's error output and emits the matching reports.
    void parseReportLine(const QString &line, const QString &programName);
    // Emits failed(), then runs stop(), finished() and processExited().
    void failAndEnd(BackendError error, const QString &description);
    void endSequence();

    // The plumbing the display backends share around their program's process.
    // Logs the X server launcher's failure and passes it on; no end sequence follows.
    void reportXServerFailure(const QString &error);
    // Reads and logs the program's standard output, then emits standardOutput().
    void readProcessOutput(QProcess &process);
    // Reads the program's error output into lines, logs and parses each, then emits
    // standardError() with the whole chunk.
    void readProcessErrors(QProcess &process, LineBuffer &lines, const QString &programName);
    // Emits failed() for an abnormal exit: a linking error if one was seen, otherwise the exit code.
    void reportAbnormalExit(int exitCode);
    // Emits failed() for a process error and runs the end sequence; a crash caused by our own
    // stop() is left to the exit handling.
    void handleProcessError(QProcess::ProcessError error);

    bool m_linkingError = false;
    // Set while stop() ends a running display program, so that its death is not reported as a
    // failure.
    bool m_stopRequested = false;

private:
    Statistics m_statistics;
    QPointer<ZELConnectionParameters> m_parameters;
    quint16 m_cupsPort = 631;
    quint16 m_smbPort = 445;
    quint16 m_slavePort = 63640;
    quint16 m_audioPort = 4713;
    quint16 m_firstListenPort = 0;
};

Q_DECLARE_METATYPE(ZELBackend::Statistics)
Q_DECLARE_METATYPE(ZELBackend::TrafficData)
