#pragma once

#include <QProcess>

/*
 * A process of the machine side. It runs in a process group of its own, so that stopping it
 * also ends what it started (nxproxy forks one slave handler per slave connection), and it is
 * told to end when the broker dies, so that a killed broker leaves nothing behind.
 */
class MachineProcess : public QProcess
{
    Q_OBJECT
public:
    explicit MachineProcess(QObject *parent = nullptr);
    ~MachineProcess() override;

    // SIGTERM to the whole group, without waiting.
    void terminateGroup();
    // SIGTERM to the whole group, then SIGKILL if it is still there after a grace period.
    void stopGroup();

protected:
    void setupChildProcess() override;
};
