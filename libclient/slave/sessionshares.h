#pragma once

#include "zelclient_export.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class AudioRelay;
class ZELConnectionParameters;
class ZELSlaveClient;
class ZELSlaveCommand;

/*
 * What one session offers the machine over the display program's slave channel: one slave
 * client per shared folder, USB device, USB bus id and compressed-audio link, each running its
 * one command, and the session's sound port that compressed audio is relayed through. The port
 * is opened before the display program starts (it is told the port); the slave clients start
 * when the display program reports its slave listener. stop() releases all of them, which
 * undoes what their commands set up.
 */
class ZELCLIENT_EXPORT SessionShares : public QObject
{
    Q_OBJECT
public:
    enum Resource { Folder, UsbDevice, Sound };
    Q_ENUM(Resource)

    explicit SessionShares(QObject *parent = nullptr);
    ~SessionShares() override;

    // Opens the session's sound port for compressed audio, replacing an earlier one; 0 (and a
    // log line) when no port could be opened.
    quint16 openAudioPort();
    // Starts one slave client per resource the parameter set shares, on the slave channel at
    // `port` with `key`.
    void start(quint16 port, const QString &key, const ZELConnectionParameters &parameters);
    // Releases every slave client and the sound port.
    void stop();

    // Slave clients still running.
    int count() const;

signals:
    // A resource could not be offered to the machine (the log tells why): the folder's path, the
    // USB device or bus id, or no name for the sound.
    void resourceFailed(SessionShares::Resource resource, const QString &name);

private:
    ZELSlaveClient *createSlaveClient(quint16 port, const QString &key, Resource resource, const QString &name);
    void slaveDone();

    // Created without parent and released here.
    QList<ZELSlaveClient *> m_slaveClients;
    QPointer<AudioRelay> m_audioRelay;
};
