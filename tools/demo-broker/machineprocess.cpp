#include "machineprocess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

MachineProcess::MachineProcess(QObject *parent)
    : QProcess(parent)
{ }

MachineProcess::~MachineProcess()
{
    stopGroup();
}

void MachineProcess::terminateGroup()
{
    const qint64 pid = processId();
    if (state() != QProcess::NotRunning && pid > 0)
        ::kill(-static_cast<pid_t>(pid), SIGTERM);
}

void MachineProcess::stopGroup()
{
    const qint64 pid = processId();
    if (state() == QProcess::NotRunning || pid <= 0)
        return;
    ::kill(-static_cast<pid_t>(pid), SIGTERM);
    if (!waitForFinished(3000)) {
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
        waitForFinished(3000);
    }
    // Whatever the group leader started and left behind goes as well.
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

void MachineProcess::setupChildProcess()
{
    // Runs in the child between fork and exec: only async-signal-safe calls here.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}
