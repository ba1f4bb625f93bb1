/*
 * Builds a scrubbed copy of the system environment and lays the caller's variables over it. It
 * then runs the client and waits on a spy for its finished signal, so the caller's event loop
 * keeps running.
 */
#include "programrun.h"

#include "testoutput.h"

#include <QProcess>
#include <QSignalSpy>

ProgramRun ProgramRun::run(const QStringList &arguments, const QMap<QString, QString> &set, int timeoutMs)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    for (const QString &name : environment.keys()) {
        // Proxy variables are matched case-insensitively, so both lower- and upper-case forms go;
        // `set` may still add any of them back afterwards.
        if (name.startsWith(QLatin1String("ZEL_")) || name.endsWith(QLatin1String("_proxy"), Qt::CaseInsensitive))
            environment.remove(name);
    }
    for (auto it = set.cbegin(); it != set.cend(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process.start(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"), arguments);
    ProgramRun result;
    // On timeout the process is killed, and the result keeps status -1 with empty output.
    if (!finished.wait(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    TestOutput::keepCapture(result.out, result.err);
    return result;
}
