#pragma once

#include "slave/zelslavecommand.h"
#include "zelclient_export.h"

#include <QStringList>

class PulseAudio;

/*
 * Compressed audio for a session. A private PulseAudio daemon is started with a generated script
 * that listens for the machine's sound on 127.0.0.1 at the session's audio port; the user's own
 * daemon is found through its runtime directory. Once both answer, the private daemon gets a
 * tunnel sink ("ZEL") to the user's default sink over the user's Unix socket, authenticated with
 * the user's cookie, and makes it its default. The script lives in a private temporary directory
 * (mode 0700) that is removed when the private daemon ends or the command is destroyed.
 */
class ZELCLIENT_EXPORT ConnectAudio : public ZELSlaveCommand
{
    Q_OBJECT
public:
    // How long both daemons may take to answer before the command fails.
    static constexpr int startTimeoutMs = 30000;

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

    PulseAudio *systemDaemon() const;
    PulseAudio *privateDaemon() const;
    // How long both daemons may take to answer (startTimeoutMs unless changed).
    void setStartTimeoutMs(int ms);
    // The private directory holding the generated script; empty before run().
    QString privateDirectory() const;

public slots:
    void pulseStarted();
    void pulseStopped();
    void pulseError(QString err);

private:
    void removePrivateDirectory();

    PulseAudio *m_systemDaemon;
    PulseAudio *m_privateDaemon;
    QStringList m_filesToRemove;
    quint16 m_audioPort = 4731;
    quint16 m_secondaryAudioPort = 0;
    bool m_microphone = false;
    bool m_setUp = false;
    bool m_failed = false;
    int m_startTimeoutMs = startTimeoutMs;
    QString m_privateDirectory;
};
