/*
 * The kill step runs only when the grace wait times out; a process already finished returns at
 * once.
 */
#include "endprocess.h"

#include <QProcess>

void endProcess(QProcess &process, int graceMs, int killWaitMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(killWaitMs);
    }
}
