/*
 * Holds one session's slave clients and its sound relay. openAudioPort() opens the relay first so
 * that its port can be handed on. start() then creates one slave client per shared folder, USB
 * device and USB bus id, plus one for sound when the relay listens. A client's failure becomes
 * resourceFailed() with its name. A finished client removes itself from the list, and stop()
 * schedules the deletion of the rest.
 */
#include "slave/sessionshares.h"

#include "audio/audiorelay.h"
#include "parameters/zelconnectionparameters.h"
#include "slave/zelslaveclient.h"
#include "slave/zelslavecommand.h"
#include "zellogging.h"

SessionShares::SessionShares(QObject *parent)
    : QObject(parent)
{ }

SessionShares::~SessionShares()
{
    // The clients have no parent, so they are deleted here; the relay is a child and is deleted
    // with this object.
    qDeleteAll(m_slaveClients);
}

quint16 SessionShares::openAudioPort()
{
    // The port must be ours before the display program is told it, and for the whole session.
    delete m_audioRelay;
    m_audioRelay = new AudioRelay(this);
    if (m_audioRelay->listen())
        return m_audioRelay->port();
    qCCritical(lcBroker).noquote() << "No port for the session's sound: " + m_audioRelay->errorString();
    emit resourceFailed(Sound, QString());
    // With no port, the relay does not listen, so a later start() creates no sound client.
    return 0;
}

void SessionShares::start(quint16 port, const QString &key, const ZELConnectionParameters &p)
{
    // Each resource gets a slave client of its own; a slave client runs exactly one command.
    const QStringList folders = p.sharedFolders();
    for (const QString &folder : folders) {
        qCInfo(lcBroker).noquote() << "Sharing folder " + folder + " with VM";
        createSlaveClient(port, key, Folder, folder)->shareFolderWithVM(folder);
    }
    if (p.usb_forwarding()) {
        const QList<USBDevice> devices = p.sharedUsbDevices();
        for (const USBDevice &device : devices) {
            qCInfo(lcBroker) << "Sharing USB device " << device;
            createSlaveClient(port, key, UsbDevice, device.serialize())->shareUsbWithVM(device);
        }
        const QStringList busIds = p.sharedUsbBusids();
        for (const QString &busId : busIds) {
            qCInfo(lcBroker).noquote() << "Sharing USB busid " + busId;
            createSlaveClient(port, key, UsbDevice, busId)->shareUsbBusIdWithVM(busId);
        }
    }
    // Sound needs audio, compression, and a relay from an openAudioPort() that succeeded before
    // start().
    if (p.audio() && p.audioCompression() && m_audioRelay && m_audioRelay->isListening()) {
        qCInfo(lcBroker) << "Starting compressed audio";
        createSlaveClient(port, key, Sound, QString())->connectCompressedAudio(m_audioRelay, p.microphone());
    }
}

void SessionShares::stop()
{
    for (QObject *slave : qAsConst(m_slaveClients)) {
        qCDebug(lcBroker).nospace() << "Stopping slave " << slave;
        // Deleted later, not at once; the cleared list means slaveDone() no longer finds them.
        slave->deleteLater();
    }
    m_slaveClients.clear();
    if (m_audioRelay)
        m_audioRelay->deleteLater();
    m_audioRelay = nullptr;
}

int SessionShares::count() const
{
    return m_slaveClients.size();
}

ZELSlaveClient *SessionShares::createSlaveClient(quint16 port, const QString &key, Resource resource,
                                                 const QString &name)
{
    auto *client = new ZELSlaveClient(port, key);
    connect(client, &ZELSlaveClient::commandSuccessful, this,
            [](ZELSlaveCommand *command) { qCInfo(lcBroker) << "Slave command" << command << "completed"; });
    // Capturing resource and name lets a failure report which folder, device or bus id it
    // concerned.
    connect(client, &ZELSlaveClient::commandFailed, this, [this, resource, name](ZELSlaveCommand *command) {
        qCInfo(lcBroker) << "Slave command" << command << "failed";
        emit resourceFailed(resource, name);
    });
    connect(client, &ZELSlaveClient::finished, this, &SessionShares::slaveDone);
    m_slaveClients.append(client);
    return client;
}

void SessionShares::slaveDone()
{
    // sender() is null on a direct call, so this works only as a slot.
    auto *client = qobject_cast<ZELSlaveClient *>(sender());
    if (!client) {
        qCCritical(lcBroker) << "slave_done called not from a ZELSlaveClient!";
        return;
    }
    // Removing the client keeps count() to the clients that are still running.
    m_slaveClients.removeAll(client);
    client->deleteLater();
}
