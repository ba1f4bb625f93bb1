#pragma once

class QProcess;

/*
 * Ends a program a test started: asks it to end (SIGTERM), gives it `graceMs` to do so, then kills
 * it and waits up to `killWaitMs` for it to be gone. Nothing happens when it is not running.
 */
void endProcess(QProcess &process, int graceMs = 5000, int killWaitMs = 5000);
