#pragma once

#include "demobrokerprocess.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>

class TempHome;

// One run of the built ZEL_Client with its output collected. What it wrote is kept with the
// test's output when the run ends.
struct ClientRun
{
    TestChildProcess process;
    QByteArray out;
    QByteArray err;

    ~ClientRun();
    void start(const QStringList &args, const QStringList &environment);
    // True once the program has ended (within `timeoutMs`).
    bool finished(int timeoutMs = 120000);

    // The home's environment for a run that draws on `display` (no ZEL_ variables of the caller).
    static QStringList environment(const TempHome &home, const QString &display);
    // Ends the display program `program` of a running client with SIGTERM, as a user closing the
    // desktop would; false when no client runs one.
    static bool closeDesktop(const QString &program);
    // Marks the certificates with these SHA-1 hashes as accepted for 127.0.0.1 on the ports paired
    // with them in the program's settings file; false when the file could not be written.
    static bool acceptCertificates(const QString &settingsFile, const QList<QPair<quint16, QString>> &portsAndSha1s);
};
