#pragma once

#include "backends/linebuffer.h"
#include "zelclient_export.h"

#include <QLocalSocket>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <QVersionNumber>

/*
 * Controls one PulseAudio sound server: a private daemon started as a child with a script chosen
 * by the owner (start()), or the user's running daemon found through its runtime directory
 * (connectExisting()). A private daemon refuses to load modules once its script has run. Unless
 * that script opened it, the daemon is asked by SIGUSR2 to open its command-line socket ("cli" in
 * the runtime directory); started() follows once that interface has answered, and
 * sendCommand() then exchanges commands with it. stop() ends a private daemon; stopped() is
 * emitted when its process ends; error() carries a description of what went wrong.
 */
class ZELCLIENT_EXPORT PulseAudio : public QObject
{
    Q_OBJECT
public:
    // How long sendCommand() waits in all for the prompt.
    static constexpr int commandTimeoutMs = 5000;

    PulseAudio();
    ~PulseAudio() override;

    virtual void connectExisting(const QString &dir);
    virtual void start();
    virtual void activateSocket();
    virtual QString sendCommand(const QString &command);
    virtual void stop();
    virtual bool isZelPulseaudioInstalled();
    virtual bool isOpusSupported();
    virtual bool isRunning();
    virtual QString getPulseModuleExtension();
    virtual QString getPulseSocketPath();
    virtual QString getPulseModulePath();

    QString getZelPulseaudioConfig() const;
    void setZelPulseaudioConfig(const QString &config);
    QString getZelPulseaudioPath() const;
    void setZelPulseaudioPath(const QString &path);
    QString getPulseaudioHome() const;
    void setPulseaudioHome(const QString &home);
    QString getPulseaudioStatePath() const;
    void setPulseaudioStatePath(const QString &path);
    QVersionNumber version() const;
    // Process id of the daemon: the child's, or the one read from an existing daemon's pid file.
    qint64 daemonPid() const;

    QStringList getLines(QString &buffer, const QString &data);

signals:
    void started();
    void stopped();
    void error(const QString &error);

public slots:
    void processError(QProcess::ProcessError error);
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processStarted();
    void processReadyReadOutput();
    void processReadyReadError();
    void connectionTimerTick();
    void socketConnected();
    void socketDisconnected();
    void socketError(QLocalSocket::LocalSocketError err);

private:
    QString readAnswer(const QString &command);
    void endProcess();

    QString prompt = QStringLiteral(">>> ");
    bool existing = false;
    int pid = 0;
    QTimer connectionTimer;
    QLocalSocket socket;
    QString m_programPath;
    QString m_home;
    QString m_statePath;
    QString m_configuration;
    QVersionNumber m_version;
    LineBuffer m_errorLines;
    // The daemon reported its command-line module loaded (by its script, or after SIGUSR2).
    bool m_cliLoaded = false;
    QProcess process;
};
