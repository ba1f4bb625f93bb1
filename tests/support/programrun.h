#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// One headless run of the built ZEL_Client, waited for on the caller's event loop. Nothing of
// the caller's environment steers it: no display, no ZEL_ variables, no proxy variables; `set`
// adds what the test wants. What the program wrote is kept with the test's output.
struct ProgramRun
{
    int status = -1; // the exit code; -2 for a crash, -1 when it did not end in time
    QByteArray out;
    QByteArray err;

    static ProgramRun run(const QStringList &arguments, const QMap<QString, QString> &set = {}, int timeoutMs = 120000);
};
