#pragma once

#include "zelclient_export.h"

#include <QString>
#include <QStringList>

/*
 * Where outside programs and the client's own directories live. Every answer is computed afresh
 * from the environment (HOME), the running program's directory and the file system; nothing is
 * created or cached. Programs are looked up by bare name in a fixed list of directories, the
 * program's own directory first; the current working directory is never searched, so a file
 * that happens to sit there (for example in a shared folder) is never started by mistake.
 */
class ZELCLIENT_EXPORT PathTools
{
public:
    PathTools() = default;

    // HOME + "/.local/share/zel-client-qt/logs"
    static QString getLogDir();
    // HOME + "/.local/share/zel-client-qt/pulseaudio"
    static QString getPulseaudioHome();
    // HOME + "/.local/share/zel-client-qt/pulseaudio-state"
    static QString getPulseaudioStateDir();
    // The first of $ZEL_PULSE_MODULES_DIR and the bundle's plug-in and framework directories that
    // holds module-cli.so or module-cli.dylib; empty when none does.
    static QString getPulseaudioModuleDir();
    // The absolute path (native separators) of the base PulseAudio script "default.pa", or empty.
    static QString getPulseaudioBaseConfig();
    // No USB name database location is built in: always empty.
    static QString getUsbDatabase();

    // Full path of the first executable file called name in binSearchPath(), or empty. The hints
    // only appear in the log.
    static QString findBin(const QString &name, QStringList hints = QStringList());
    // The directories findBin looks in, in order.
    static QStringList binSearchPath();

    // Appends the variable's value when it is set (even when empty) and says whether it was.
    static bool addFromEnv(QStringList &list, const QString &variable);
    // The first entry of dirs (as given) that is an existing directory holding at least one of
    // files (any directory when files is empty); empty when none is.
    static QString findFirstExistingDir(const QStringList &dirs, const QStringList &files);

private:
    static QString homeDir();
    static QString applicationDir();
};
