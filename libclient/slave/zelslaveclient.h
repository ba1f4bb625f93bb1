#pragma once

#include "zelclient_export.h"

#include <QException>
#include <QObject>
#include <QString>
#include <QTcpSocket>

class AudioRelay;
class USBDevice;
class ZELSlaveCommand;

/*
 * One connection to the machine's slave service through the local port that the display
 * program offers, running exactly one command (a shared folder, a USB device, compressed audio).
 * The command runs once, as soon as both the connection and the command exist, in whichever
 * order they come. A failed command, or a connection that cannot be opened, ends with
 * commandFailed() and finished(); a successful one keeps its connection until the client is
 * destroyed, which stops the command first.
 */
class ZELCLIENT_EXPORT ZELSlaveClient : public QObject
{
    Q_OBJECT
public:
    // Thrown by a command starter when the client already has a command.
    class ZELCLIENT_EXPORT BusyException : public QException
    {
    public:
        void raise() const override { throw *this; }
        BusyException *clone() const override { return new BusyException(*this); }
    };

    ZELSlaveClient(quint16 port, const QString &slaveKey);
    ~ZELSlaveClient() override;

    quint16 port() const;
    QString slaveKey() const;
    ZELSlaveCommand *command() const;

    void shareFolderWithVM(const QString &folder);
    void shareUsbWithVM(const USBDevice &device);
    void shareUsbBusIdWithVM(const QString &busId);
    void connectCompressedAudio(quint16 port);
    // Compressed audio behind the session's relay (not owned), with or without the microphone.
    void connectCompressedAudio(AudioRelay *relay, bool microphone);
    void stopCommand();

signals:
    void commandSuccessful(ZELSlaveCommand *command);
    void commandFailed(ZELSlaveCommand *command);
    void finished();

private slots:
    void socket_connected();
    void command_successful();
    void command_failed();

private:
    void setCommand(ZELSlaveCommand *command);
    void runCommand();
    void socketError(QAbstractSocket::SocketError error);

    quint16 m_port;
    QString m_slaveKey;
    ZELSlaveCommand *m_command = nullptr;
    bool m_commandRun = false;
    bool m_connectFailed = false;
    bool m_failureReported = false;
    QTcpSocket m_socket;
};
