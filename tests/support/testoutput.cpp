/*
 * Gathers what a test program leaves behind for inspection under one root folder. rootDirectory
 * picks that folder, directory adds the running program's short name, and keep, keepTree and
 * keepCapture write files beneath it. registerSecret appends one "kind, program, base64 value"
 * line per new value to a list that every program using the same root shares.
 */
#include "testoutput.h"

#include <QAtomicInt>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <cerrno>

namespace {

// Larger files are no logs; copying them would only fill the disk.
constexpr qint64 kLargestKeptFile = 8 * 1024 * 1024;

QString programName()
{
    // glibc's short invocation name, the last component of argv[0], so each test binary gets its
    // own output folder.
    return QString::fromLocal8Bit(program_invocation_short_name);
}

} // namespace

QString TestOutput::rootDirectory()
{
    const QString configured = qEnvironmentVariable("ZEL_TEST_OUTPUT_DIR");
    // An unset and an empty variable both fall back to the folder in the build tree.
    return configured.isEmpty() ? QStringLiteral(ZEL_BUILD_DIR "/test-output") : configured;
}

QString TestOutput::directory()
{
    return rootDirectory() + QLatin1Char('/') + programName();
}

QString TestOutput::secretsFile()
{
    return rootDirectory() + QStringLiteral("/secrets.list");
}

void TestOutput::keepTree(const QString &path, const QString &name, const QStringList &skip)
{
    const QDir source(path);
    if (!source.exists())
        return;
    const QString target = directory() + QLatin1Char('/') + name;
    // Hidden and System are included so dot files count too; the isFile test below then drops the
    // sockets, pipes and devices that System lets through.
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = source.relativeFilePath(file);
        bool skipped = false;
        // A prefix "logs" skips "logs" and "logs/a.txt" but not "logs2/a.txt": it must match a
        // whole path component.
        for (const QString &prefix : skip)
            skipped = skipped || relative == prefix || relative.startsWith(prefix + QLatin1Char('/'));
        if (skipped || !info.isFile() || info.isSymLink() || info.size() > kLargestKeptFile)
            continue;
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            continue;
        const QString copy = target + QLatin1Char('/') + relative;
        // Each copy's parent folder is created on demand, so the target tree mirrors only the
        // folders that hold kept files.
        QDir().mkpath(QFileInfo(copy).path());
        QFile out(copy);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(in.readAll());
    }
}

void TestOutput::keep(const QString &name, const QByteArray &bytes)
{
    const QString file = directory() + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(file).path());
    QFile out(file);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        out.write(bytes);
}

void TestOutput::keepCapture(const QByteArray &out, const QByteArray &err)
{
    static QAtomicInt count;
    // fetchAndAddOrdered returns the old value, so the first call in a process writes captured/001
    // and the tenth captured/010; the counter is shared by every caller, and from 1000 on the name
    // is simply wider.
    const QString name = QStringLiteral("captured/%1").arg(count.fetchAndAddOrdered(1) + 1, 3, 10, QLatin1Char('0'));
    keep(name + QStringLiteral(".stdout"), out);
    keep(name + QStringLiteral(".stderr"), err);
}

void TestOutput::registerSecret(const QString &kind, const QByteArray &value)
{
    // Short values are dropped before any locking or file access.
    if (value.size() < minimumSecretLength)
        return;
    static QMutex mutex;
    static QSet<QByteArray> known;
    const QMutexLocker locker(&mutex);
    // Duplicates are filtered only within this process; another test program may still list the
    // same value.
    if (known.contains(value))
        return;
    known.insert(value);
    QDir().mkpath(rootDirectory());
    QFile list(secretsFile());
    // One append of one line: programs running side by side (ctest -j) never mix their lines.
    if (!list.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return;
    // Base64 keeps tabs and newlines inside a value from breaking the tab-separated,
    // one-line-per-secret format.
    list.write(kind.toUtf8() + '\t' + programName().toUtf8() + '\t' + value.toBase64() + '\n');
}
