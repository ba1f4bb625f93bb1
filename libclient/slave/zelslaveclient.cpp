#include "slave/zelslaveclient.h"

#include "audio/connectaudio.h"
#include "parameters/usbdevice.h"
#include "slave/shareusbdevice.h"
#include "slave/slavesharefolderwithvm.h"
#include "slave/zelslavecommand.h"
#include "zellogging.h"

#include <QHostAddress>
#include <QTimer>

namespace {

bool hasControlCharacters(const QString &text)
{
    for (const QChar c : text) {
        // Code points below 0x20 and DEL count; everything else, non-ASCII included, does not.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

} // namespace

ZELSlaveClient::ZELSlaveClient(quint16 port, const QString &slaveKey)
    : m_port(port)
    , m_slaveKey(slaveKey)
    , m_socket(this)
{
    // Registration lets command pointers travel through queued signal connections.
    qRegisterMetaType<ZELSlaveCommand *>();
    connect(&m_socket, &QTcpSocket::connected, this, &ZELSlaveClient::socket_connected);
    connect(&m_socket, &QAbstractSocket::errorOccurred, this, &ZELSlaveClient::socketError);
    // nxproxy's slave listener is bound to 127.0.0.1. The name "localhost" resolves to ::1 first,
    // where another local user may listen on the same port and would receive the slave key.
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port, QIODevice::ReadWrite);
}

ZELSlaveClient::~ZELSlaveClient()
{
    if (m_command) {
        m_command->stop();
        // Disconnected so that signals the command emits while stopping or being deleted no longer
        // reach this client.
        disconnect(m_command, nullptr, this, nullptr);
        m_command->deleteLater();
        m_command = nullptr;
    }
    m_socket.close();
}

quint16 ZELSlaveClient::port() const
{
    return m_port;
}

QString ZELSlaveClient::slaveKey() const
{
    return m_slaveKey;
}

ZELSlaveCommand *ZELSlaveClient::command() const
{
    return m_command;
}

void ZELSlaveClient::setCommand(ZELSlaveCommand *command)
{
    if (m_command) {
        // The client owns a command passed in even when it refuses it: the command is deleted
        // before the exception.
        delete command;
        throw BusyException();
    }
    m_command = command;
    connect(command, &ZELSlaveCommand::commandSuccessful, this, &ZELSlaveClient::command_successful);
    connect(command, &ZELSlaveCommand::commandFailed, this, &ZELSlaveClient::command_failed);
    // Runs the command now if the socket is connected; otherwise socket_connected() or
    // socketError() triggers it later.
    runCommand();
}

void ZELSlaveClient::shareFolderWithVM(const QString &folder)
{
    // Checked before the command is created, so a busy client allocates nothing.
    if (m_command)
        throw BusyException();
    setCommand(new SlaveShareFolderWithVM(folder));
}

void ZELSlaveClient::shareUsbWithVM(const USBDevice &device)
{
    if (m_command)
        throw BusyException();
    setCommand(new ShareUSBDevice(device));
}

void ZELSlaveClient::shareUsbBusIdWithVM(const QString &busId)
{
    if (m_command)
        throw BusyException();
    setCommand(new ShareUSBDevice(busId));
}

void ZELSlaveClient::connectCompressedAudio(quint16 port)
{
    if (m_command)
        throw BusyException();
    setCommand(new ConnectAudio(port));
}

void ZELSlaveClient::connectCompressedAudio(AudioRelay *relay, bool microphone)
{
    if (m_command)
        throw BusyException();
    // Created with port 0, then given the relay and the microphone choice before setCommand runs
    // it.
    auto *command = new ConnectAudio(0);
    command->setRelay(relay);
    command->setMicrophone(microphone);
    setCommand(command);
}

void ZELSlaveClient::stopCommand()
{
    if (m_command)
        m_command->stop();
}

void ZELSlaveClient::runCommand()
{
    if (!m_command || m_commandRun)
        return;
    if (m_connectFailed) {
        // Reported from the event loop, so a starter never emits inside its caller's call.
        m_commandRun = true;
        QTimer::singleShot(0, this, &ZELSlaveClient::command_failed);
        return;
    }
    // Still connecting: the connected signal or an error will call again.
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        return;
    m_commandRun = true;
    // A key with control characters fails the command instead of reaching init().
    if (hasControlCharacters(m_slaveKey)) {
        qCWarning(lcSlave) << "Slave channel key holds control characters; not sending it";
        QTimer::singleShot(0, this, &ZELSlaveClient::command_failed);
        return;
    }
    m_command->init(&m_socket, m_slaveKey);
    m_command->run();
}

void ZELSlaveClient::socket_connected()
{
    qCDebug(lcSlave) << "Slave connection up on port" << m_port;
    runCommand();
}

void ZELSlaveClient::socketError(QAbstractSocket::SocketError error)
{
    // Errors once the connection is up, or once the command has run, are left to the command; this
    // handles only a failed attempt to connect.
    if (m_socket.state() == QAbstractSocket::ConnectedState || m_commandRun)
        return;
    qCWarning(lcSlave).noquote().nospace()
        << "Slave connection to local port " << m_port << " could not be opened: " << m_socket.errorString() << " ("
        << error << ")";
    m_connectFailed = true;
    runCommand();
}

void ZELSlaveClient::command_successful()
{
    emit commandSuccessful(m_command);
}

void ZELSlaveClient::command_failed()
{
    // Reports only the first failure, so commandFailed() and finished() are emitted at most once.
    if (m_failureReported)
        return;
    m_failureReported = true;
    emit commandFailed(m_command);
    emit finished();
}
