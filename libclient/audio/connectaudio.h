#pragma once

#include "slave/zelslavecommand.h"
#include "zelclient_export.h"

#include <QPointer>
#include <QStringList>

class AudioRelay;
class PulseAudio;

/*
 * Compressed audio for a session. The user's own daemon is found through its runtime directory;
 * then a private PulseAudio daemon is started with a generated script that loads everything it
 * will ever need: a tunnel sink ("ZEL") to the user's default sink over the user's Unix socket
 * (authenticated with the user's cookie), a tunnel source from the user's default source only when
 * the microphone is on, the native protocol on a Unix socket and the command-line interface, both
 * inside a private directory (mode 0700). The daemon refuses to load modules after that, so what
 * the machine sends cannot make it load code. The machine's sound reaches it through the session's
 * AudioRelay, which accepts only the user's own connections (the display program's); the relay's
 * port is the session's audio port. The private directory is removed when the private daemon ends
 * or the command is destroyed.
 */
class ZELCLIENT_EXPORT ConnectAudio : public ZELSlaveCommand
{
    Q_OBJECT
public:
    // How long both daemons may take to answer before the command fails.
    static constexpr int startTimeoutMs = 30000;

    // The command opens a relay of its own on audioPort (0: a free port) unless setRelay() gives it one.
    explicit ConnectAudio(quint16 audioPort);
    ~ConnectAudio() override;

    void run() override;
    void stop() override;
    void describe(QDebug &dbg) const override;

    quint16 audioPort() const;
    void setAudioPort(const quint16 &port);
    quint16 secondaryAudioPort() const;
    void setSecondaryAudioPort(const quint16 &port);
    bool microphone() const;
    void setMicrophone(bool on);
    // The session's relay, already listening; not owned. Its port becomes the audio port.
    void setRelay(AudioRelay *relay);
    AudioRelay *relay() const;

    PulseAudio *systemDaemon() const;
    PulseAudio *privateDaemon() const;
    // How long both daemons may take to answer (startTimeoutMs unless changed).
    void setStartTimeoutMs(int ms);
    // The private directory holding the generated script and the daemon's sockets; empty before run().
    QString privateDirectory() const;
    // The private daemon's sound socket, which the relay connects to.
    QString soundSocketPath() const;

public slots:
    void pulseStarted();
    void pulseStopped();
    void pulseError(QString err);

private:
    QString startScript(QString *error) const;
    void finishSetUp();
    void removePrivateDirectory();

    PulseAudio *m_systemDaemon;
    PulseAudio *m_privateDaemon;
    QStringList m_filesToRemove;
    quint16 m_audioPort = 4731;
    quint16 m_secondaryAudioPort = 0;
    bool m_microphone = false;
    bool m_setUp = false;
    bool m_settingUp = false;
    bool m_stopping = false;
    bool m_failed = false;
    QPointer<AudioRelay> m_relay;
    int m_startTimeoutMs = startTimeoutMs;
    QString m_privateDirectory;
};
