#include "networkfault.h"

#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kTable = QStringLiteral("zelfault");

bool writeFile(const char *path, const QByteArray &content)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Runs a program to its end; false with its output in `error` when it failed.
bool run(const QString &program, const QStringList &arguments, QString *error)
{
    // The administrator's programs may be missing from a user's search path.
    QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(program, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (path.isEmpty()) {
        const QString text = program + QStringLiteral(" is not installed");
        if (error)
            *error = text;
        else
            qWarning().noquote() << text;
        return false;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString text = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + (process.error() == QProcess::FailedToStart ? process.errorString()
                                                          : QString::fromLocal8Bit(process.readAll()).trimmed());
        if (error)
            *error = text;
        else
            qWarning().noquote() << text;
        return false;
    }
    return true;
}

} // namespace

QString NetworkFault::enterPrivateNetwork()
{
    // A private mount namespace as well: X servers name their sockets in the network namespace's
    // abstract space, but also as files in /tmp/.X11-unix, which is shared. An X server started in
    // here would take a number that is free in here and replace the file of a server outside that
    // has the same number (and one outside would do the same to ours). A folder of our own keeps
    // both sides apart.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        if (errno != EPERM)
            return QStringLiteral("no private network namespace: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        // Without the right to do it alone: a user namespace in which this user is root.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
            return QStringLiteral("no private network namespace: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        if (!writeFile("/proc/self/setgroups", "deny")
            || !writeFile("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1")
            || !writeFile("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1"))
            return QStringLiteral("no user namespace for the private network");
    }
    ::mkdir("/tmp/.X11-unix", 01777);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return QStringLiteral("no private X socket folder: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    return {};
}

QString NetworkFault::prepare()
{
    QString error;
    if (!run(QStringLiteral("ip"),
             {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, &error))
        return QStringLiteral("cannot bring loopback up (iproute2): ") + error;
    if (!nft({QStringLiteral("add"), QStringLiteral("table"), QStringLiteral("inet"), kTable}, &error)
        || !nft({QStringLiteral("add"), QStringLiteral("chain"), QStringLiteral("inet"), kTable,
                 QStringLiteral("input"), QStringLiteral("{ type filter hook input priority 0 ; policy accept ; }")},
                &error))
        return QStringLiteral("no nftables: ") + error;
    return {};
}

bool NetworkFault::drop(quint16 port)
{
    const QString p = QString::number(port);
    const QStringList rule{QStringLiteral("add"),   QStringLiteral("rule"), QStringLiteral("inet"), kTable,
                           QStringLiteral("input"), QStringLiteral("tcp")};
    return nft(rule + QStringList{QStringLiteral("dport"), p, QStringLiteral("drop")})
        && nft(rule + QStringList{QStringLiteral("sport"), p, QStringLiteral("drop")});
}

bool NetworkFault::reset(quint16 port)
{
    const QString p = QString::number(port);
    const QStringList rule{QStringLiteral("add"),   QStringLiteral("rule"), QStringLiteral("inet"), kTable,
                           QStringLiteral("input"), QStringLiteral("tcp")};
    // The resets themselves pass: both peers hear them.
    const QStringList reject{QStringLiteral("tcp"),    QStringLiteral("flags & rst != rst"),
                             QStringLiteral("reject"), QStringLiteral("with"),
                             QStringLiteral("tcp"),    QStringLiteral("reset")};
    return nft(rule + QStringList{QStringLiteral("dport"), p} + reject)
        && nft(rule + QStringList{QStringLiteral("sport"), p} + reject);
}

bool NetworkFault::restore()
{
    return nft(
        {QStringLiteral("flush"), QStringLiteral("chain"), QStringLiteral("inet"), kTable, QStringLiteral("input")});
}

bool NetworkFault::nft(const QStringList &arguments, QString *error)
{
    return run(QStringLiteral("nft"), arguments, error);
}
