/*
 * Finds the client's data directories, the PulseAudio modules and base script, and outside
 * programs. Answers are built from HOME and the program directory, and found by probing the file
 * system in a fixed order where the first hit wins. Every path tried is logged to the backend
 * category, with the reason it was rejected.
 */
#include "backends/pathtools.h"

#include "zellogging.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

QString PathTools::homeDir()
{
    // Empty when HOME is unset, so the directories below then start at the root, e.g.
    // "/.local/share/zel-client-qt/logs".
    return QString::fromUtf8(qgetenv("HOME"));
}

QString PathTools::applicationDir()
{
    // Without an application object there is no program directory to offer.
    if (!QCoreApplication::instance())
        return QString();
    return QCoreApplication::applicationDirPath();
}

QString PathTools::getLogDir()
{
    return homeDir() + QStringLiteral("/.local/share/zel-client-qt/logs");
}

QString PathTools::getPulseaudioHome()
{
    return homeDir() + QStringLiteral("/.local/share/zel-client-qt/pulseaudio");
}

QString PathTools::getPulseaudioStateDir()
{
    return homeDir() + QStringLiteral("/.local/share/zel-client-qt/pulseaudio-state");
}

QString PathTools::getPulseaudioModuleDir()
{
    QStringList candidates;
    // The environment variable is tried first, so when it names a directory holding the module it
    // wins over the bundled copies.
    addFromEnv(candidates, QStringLiteral("ZEL_PULSE_MODULES_DIR"));
    const QString appDir = applicationDir();
    if (!appDir.isEmpty()) {
        const QDir dir(appDir);
        // These are relative to the program directory: a program in ".../Contents/MacOS" gives
        // ".../Contents/PlugIns/pulseaudio-modules", and then the Frameworks sibling.
        candidates << dir.filePath(QStringLiteral("../PlugIns/pulseaudio-modules"))
                   << dir.filePath(QStringLiteral("../Frameworks/pulseaudio-modules"));
    }
    // Either form of the module-cli file marks a usable directory.
    return findFirstExistingDir(candidates, {QStringLiteral("module-cli.so"), QStringLiteral("module-cli.dylib")});
}

QString PathTools::getPulseaudioBaseConfig()
{
    const QString appDir = applicationDir();
    const QString fileName = QStringLiteral("default.pa");
    const QString inSubdir = QStringLiteral("pulseaudio/default.pa");

    // Only a regular file counts, returned absolute with native separators; anything else gives an
    // empty string, which the callers below test for.
    auto found = [](const QString &path) {
        const QFileInfo info(path);
        return info.isFile() ? QDir::toNativeSeparators(info.absoluteFilePath()) : QString();
    };

    // A script shipped beside the program wins over the system-wide one.
    if (!appDir.isEmpty()) {
        const QString bundled = QDir(appDir).filePath(inSubdir);
        qCDebug(lcBackend).noquote().nospace()
            << "Trying to find default.pa under " << QDir(appDir).filePath(QStringLiteral("pulseaudio"));
        const QString path = found(bundled);
        if (!path.isEmpty()) {
            qCDebug(lcBackend).noquote().nospace() << "default.pa found in " << appDir;
            return path;
        }
    }

    // The fallback order puts the system directory before the program directory, and in each one
    // the plain name before the pulseaudio subdirectory.
    QStringList dirs{QStringLiteral("/usr/lib/zel/etc")};
    if (!appDir.isEmpty())
        dirs << appDir;
    for (const QString &dirName : qAsConst(dirs)) {
        qCDebug(lcBackend).noquote().nospace() << "Trying to find default.pa under " << dirName;
        const QDir dir(dirName);
        for (const QString &file : {fileName, inSubdir}) {
            const QString path = found(dir.filePath(file));
            if (!path.isEmpty()) {
                qCDebug(lcBackend).noquote().nospace() << "default.pa found in " << dirName;
                return path;
            }
        }
    }
    qCCritical(lcBackend) << "Failed to find default.pa";
    return QString();
}

QString PathTools::getUsbDatabase()
{
    return QString();
}

QStringList PathTools::binSearchPath()
{
    QStringList dirs;
    const QString appDir = applicationDir();
    if (!appDir.isEmpty())
        dirs << appDir;
    // This order decides which copy findBin() starts when several exist: the program's own
    // directory first, then /usr/lib/zel/bin, the usual system directories, the openssh
    // directories, a copy under the home directory, and the package-manager prefixes last.
    dirs << QStringLiteral("/usr/lib/zel/bin") << QStringLiteral("/usr/bin") << QStringLiteral("/usr/local/bin")
         << QStringLiteral("/bin") << QStringLiteral("/usr/libexec/openssh") << QStringLiteral("/usr/lib/openssh")
         << QStringLiteral("/usr/lib/ssh")
         << QDir::cleanPath(homeDir() + QStringLiteral("/zellibs/nx/Contents/Resources/usr/lib/zel/bin/"))
         << QStringLiteral("/opt/local/bin") << QStringLiteral("/opt/homebrew/bin") << QStringLiteral("/usr/libexec");
    return dirs;
}

QString PathTools::findBin(const QString &name, QStringList hints)
{
    qCInfo(lcBackend).noquote() << "Searching for" << name << "in" << hints.join(QStringLiteral(", "));
    const QStringList dirs = binSearchPath();
    // The first executable in list order is returned, and later directories are not checked.
    for (const QString &dir : dirs) {
        const QString candidate = QDir(dir).filePath(name);
        qCDebug(lcBackend).noquote().nospace() << "Checking for " << candidate;
        // Only an executable file can be started; a directory or data file of that name is skipped.
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable()) {
            qCInfo(lcBackend).noquote().nospace() << "Found at " << candidate;
            return candidate;
        }
    }
    qCCritical(lcBackend).noquote().nospace()
        << "Failed to find " << name << "; looked in " << dirs.join(QStringLiteral(", "));
    return QString();
}

bool PathTools::addFromEnv(QStringList &list, const QString &variable)
{
    // The variable is looked up by its name in local 8-bit encoding, and its value is decoded as
    // UTF-8.
    const QByteArray name = variable.toLocal8Bit();
    if (!qEnvironmentVariableIsSet(name.constData())) {
        qCDebug(lcBackend).noquote().nospace() << variable << " is not set";
        return false;
    }
    const QString value = QString::fromUtf8(qgetenv(name.constData()));
    qCDebug(lcBackend).noquote().nospace() << "Adding value from " << variable << ": '" << value << "'";
    // A variable set to an empty string still adds an empty entry.
    list.append(value);
    return true;
}

QString PathTools::findFirstExistingDir(const QStringList &dirs, const QStringList &files)
{
    // Entries are tested and returned as given, so relative ones resolve against the working
    // directory; only the log shows absolute paths.
    for (const QString &d : dirs) {
        const QFileInfo info(d);
        if (!info.exists()) {
            qCDebug(lcBackend).noquote().nospace()
                << "Testing " << info.absoluteFilePath() << ": Doesn't exist, failed.";
            continue;
        }
        if (!info.isDir()) {
            qCDebug(lcBackend).noquote().nospace()
                << "Testing " << info.absoluteFilePath() << ": not a directory, failed.";
            continue;
        }
        // With no marker files to check, the first existing directory is taken.
        if (files.isEmpty()) {
            qCDebug(lcBackend).noquote().nospace()
                << "Testing " << info.absoluteFilePath() << ": Success, no file check.";
            return d;
        }
        const QDir dir(d);
        // One marker is enough, and exists() accepts any kind of entry by that name, not only a
        // file.
        for (const QString &f : files) {
            const QFileInfo file(dir.filePath(f));
            if (file.exists()) {
                qCDebug(lcBackend).noquote().nospace()
                    << "Testing " << file.absoluteFilePath() << ": success, file found.";
                return d;
            }
            qCDebug(lcBackend).noquote().nospace() << "Testing " << file.absoluteFilePath() << ": failure, not found.";
        }
    }
    qCWarning(lcBackend) << "Failed to find any of" << dirs << "with files" << files;
    return QString();
}
