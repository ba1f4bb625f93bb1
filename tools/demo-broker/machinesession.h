#pragma once

#include "democonfig.h"

#include <QList>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QStringList>
#include <QTimer>

class MachineProcess;
class QFileSystemWatcher;

/*
 * The machine side of one session, started on loopback when a client connects.
 * NX: nxagent is the X server of a free display; X clients on that display draw through it to the
 * client's nxproxy, and the slave handler serves the slave channel. When the proxy link drops the
 * agent suspends the session and its clients stay; a new client proxy resumes it (reattach()).
 * Without nxagent installed, "nxproxy -C" impersonates the display instead, and the machine ends
 * with its first link. When the
 * client asks for sound, the machine plays a short chime into the session's media channel (the
 * proxy's "media" port), as a program on the machine would. What the machine does with the
 * client's resources (a shared folder's listing, the chime, a USB device) is written to the
 * session's desktop notes, which an xterm on the machine's display shows.
 * RDP: an Xvfb with X clients, shared by freerdp-shadow-cli, which takes any number of connections
 * one after the other.
 * ready() gives the TCP port that the tunnel is piped to. Everything started is stopped when
 * the session is destroyed.
 */
class MachineSession : public QObject
{
    Q_OBJECT
public:
    MachineSession(const DemoMachine &machine, const QString &workDir, const QString &slaveKey, const QString &slaveLog,
                   const QSize &screen, QObject *parent = nullptr);
    ~MachineSession() override;

    // The one account an RDP machine lets in, checked by its RDP server; without one (a user who
    // logged in with a token) the server lets anyone in.
    void setRdpAccount(const QString &user, const QString &password);
    // The client asked for sound: the machine plays its chime once the session runs.
    void setSound(bool on);
    void start();
    void stop();
    // The tunnel is open: arms the machine's scripted death, if any.
    void tunnelOpened();
    // A client comes back after its tunnel dropped: ready() once the machine takes a new link.
    void reattach();
    // The client that came back went away again before its tunnel opened.
    void detach();
    QString slaveKey() const { return m_slaveKey; }
    // Whether the machine's display server still runs: a closed link alone does not end it (an
    // NX agent suspends when its link stays silent).
    bool alive() const;

signals:
    void ready(quint16 port);
    void failed(const QString &reason);
    // The machine side went away by itself.
    void ended();

private:
    void startNx();
    void startNxAgent();
    void startNxProxy();
    void resumeNxAgent();
    QProcessEnvironment nxEnvironment() const;
    QStringList nxTransportOptions() const;
    void startRdp();
    void startClients(int display);
    void playChime();
    void chimeEnded(int exitCode, QProcess::ExitStatus status);
    void addDesktopNote(const QByteArray &note);
    void showDesktopNotes();
    QString desktopNotesPath() const;
    void nxStderr();
    void wakeNxProxy();
    void probeDisplay();
    void startShadow();
    void pollRdpPort();
    MachineProcess *newProcess(const QString &what);
    void processEnded(const QString &what);

    DemoMachine m_machine;
    QString m_workDir;
    QString m_slaveKey;
    QString m_slaveLog;
    QSize m_screen;
    QString m_rdpUser;
    QString m_rdpPassword;
    QList<MachineProcess *> m_processes;
    MachineProcess *m_main = nullptr; // nxproxy -C or Xvfb
    MachineProcess *m_shadow = nullptr;
    QByteArray m_stderr;
    int m_display = -1;
    quint16 m_port = 0;
    int m_attempts = 0;
    bool m_ready = false;
    bool m_agent = false; // the NX display is nxagent's (else nxproxy -C's)
    bool m_listening = false; // the machine's port takes a new link now
    bool m_readyPending = false; // a reattached client waits for the port to listen again
    bool m_suspended = false; // the agent's session waits for SIGHUP to take a new link
    bool m_clientsStarted = false;
    bool m_stopping = false;
    QTimer m_pollTimer;
    // Wakes the machine's nxproxy until its X clients are through (see nxStderr).
    QTimer m_wakeTimer;
    int m_wakes = 0;
    bool m_sound = false;
    quint16 m_mediaPort = 0;
    MachineProcess *m_player = nullptr;
    QTimer m_chimeTimer;
    int m_chimesPlayed = 0;
    int m_chimeAttempts = 0;
    bool m_notesShown = false;
    QFileSystemWatcher *m_notesWatcher = nullptr;
    int m_polls = 0;
    int m_probes = 0;
};
