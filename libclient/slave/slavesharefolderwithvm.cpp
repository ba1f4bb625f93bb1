#include "slave/slavesharefolderwithvm.h"

#include "backends/pathtools.h"
#include "broker/zelhttp.h"
#include "broker/zelnetworkreply.h"
#include "slave/childreaper.h"
#include "zellogging.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QSettings>
#include <QTcpSocket>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// A small file in memory that bubblewrap places into the sandbox; -1 on failure.
int memoryFile(const char *name, const QByteArray &content)
{
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    qsizetype done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += n;
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// sftp-server looks its own user up at start; the sandbox knows that one user only.
QByteArray passwdLine(const QByteArray &home)
{
    QByteArray name = "zel";
    if (const passwd *entry = ::getpwuid(::getuid()))
        name = entry->pw_name;
    const QByteArray safeHome = (home.contains(':') || home.contains('\n')) ? QByteArray("/") : home;
    return name + ":x:" + QByteArray::number(::getuid()) + ':' + QByteArray::number(::getgid()) + "::" + safeHome
        + ":/usr/sbin/nologin\n";
}

bool allowUnconfined()
{
    return QSettings().value(QStringLiteral("Sharing/allow_unconfined_folders"), false).toBool();
}

} // namespace

SlaveShareFolderWithVM::SlaveShareFolderWithVM(const QString &folder)
    : m_folder(folder)
{ }

SlaveShareFolderWithVM::~SlaveShareFolderWithVM()
{
    qCWarning(lcSlave) << "Destroying SlaveShareFolderWithVM";
}

QString SlaveShareFolderWithVM::folder() const
{
    return m_folder;
}

qint64 SlaveShareFolderWithVM::serverPid() const
{
    return m_serverPid;
}

void SlaveShareFolderWithVM::describe(QDebug &dbg) const
{
    dbg << "SlaveShareFolderWithVM(folder = " << m_folder << ")";
}

void SlaveShareFolderWithVM::run()
{
    QUrl url(QStringLiteral("http://localhost"));
    url.setPath(QStringLiteral("/shares/") + m_folder, QUrl::DecodedMode);
    QNetworkRequest request = createRequest(url);
    request.setRawHeader("Connection", "Upgrade");
    request.setRawHeader("Upgrade", "zel:sftp/1.0");

    m_sftpServerPath = PathTools::findBin(QStringLiteral("sftp-server"));
    qCInfo(lcSlave).noquote() << "My sftp_server is in " + m_sftpServerPath;

    // A slave service that hangs up instead of answering ends the share as well.
    connect(socket(), &QTcpSocket::disconnected, this, [this] {
        if (!m_answered)
            fail(QStringLiteral("Slave connection closed before the share of %1 was answered").arg(m_folder));
    });
    QNetworkReply *reply = http()->put(request, nullptr);
    connect(reply, &QNetworkReply::finished, this, &SlaveShareFolderWithVM::http_finished);
}

void SlaveShareFolderWithVM::fail(const QString &message)
{
    m_answered = true;
    qCWarning(lcSlave).noquote() << message;
    emit commandFailed();
}

void SlaveShareFolderWithVM::http_finished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        qCCritical(lcSlave) << "Not a QNetworkReply!";
        return;
    }
    m_answered = true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qCInfo(lcSlave) << "Reply from the VM: " << status;
    if (status != m_acceptedStatus) {
        qCWarning(lcSlave) << "Non-successful result: " << status;
        emit commandFailed();
        return;
    }
    if (startServer())
        emit commandSuccessful();
    else
        emit commandFailed();
}

bool SlaveShareFolderWithVM::startServer()
{
    ChildReaper *reaper = ChildReaper::instance();

    const QFileInfo server(m_sftpServerPath);
    if (m_sftpServerPath.isEmpty() || !server.isFile()) {
        qCWarning(lcSlave).noquote() << QStringLiteral("Cannot share %1: sftp-server was not found").arg(m_folder);
        return false;
    }
    if (!server.isExecutable()) {
        qCWarning(lcSlave).noquote()
            << QStringLiteral("Cannot share %1: %2 is not executable").arg(m_folder, m_sftpServerPath);
        return false;
    }
    const QFileInfo folderInfo(m_folder);
    const QString folder = folderInfo.canonicalFilePath();
    if (folder.isEmpty() || !folderInfo.isDir()) {
        qCWarning(lcSlave).noquote() << QStringLiteral("Cannot share %1: the folder does not exist").arg(m_folder);
        return false;
    }
    if (::access(QFile::encodeName(folder).constData(), R_OK | X_OK) != 0) {
        qCWarning(lcSlave).noquote() << QStringLiteral("Cannot share %1: the folder cannot be entered (%2)")
                                            .arg(m_folder, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }

    QStringList arguments;
    QString program = m_sftpServerPath;
    int passwdFd = -1;
    const QString bwrap = PathTools::findBin(QStringLiteral("bwrap"));
    if (bwrap.isEmpty()) {
        if (!allowUnconfined()) {
            qCWarning(lcSlave).noquote()
                << QStringLiteral("Cannot share %1: bubblewrap (bwrap) is not installed, so sftp-server cannot be "
                                  "confined to the folder; install bubblewrap or allow unconfined sharing in the "
                                  "settings (Sharing/allow_unconfined_folders)")
                       .arg(m_folder);
            return false;
        }
        qCWarning(lcSlave).noquote() << "Sharing" << m_folder
                                     << "without confinement: the machine can reach every file of the user";
        arguments << m_sftpServerPath << QStringLiteral("-e");
    } else {
        passwdFd = memoryFile("zel-passwd", passwdLine(QFile::encodeName(folder)));
        if (passwdFd < 0) {
            qCWarning(lcSlave).noquote() << QStringLiteral(
                                                "Cannot share %1: the confinement could not be prepared (%2)")
                                                .arg(m_folder, QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        program = bwrap;
        arguments << bwrap << QStringLiteral("--die-with-parent") << QStringLiteral("--unshare-all")
                  << QStringLiteral("--new-session") << QStringLiteral("--cap-drop") << QStringLiteral("ALL")
                  << QStringLiteral("--ro-bind") << QStringLiteral("/usr") << QStringLiteral("/usr");
        // Merged-/usr systems keep /bin, /lib... as links into /usr; others as directories.
        for (const char *top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
            const QString path = QString::fromLatin1(top);
            const QFileInfo info(path);
            if (info.isSymLink())
                arguments << QStringLiteral("--symlink") << info.symLinkTarget() << path;
            else if (info.isDir())
                arguments << QStringLiteral("--ro-bind") << path << path;
        }
        arguments << QStringLiteral("--ro-bind-try") << QStringLiteral("/etc/ld.so.cache")
                  << QStringLiteral("/etc/ld.so.cache") << QStringLiteral("--ro-bind-try")
                  << QStringLiteral("/etc/localtime") << QStringLiteral("/etc/localtime") << QStringLiteral("--dev")
                  << QStringLiteral("/dev") << QStringLiteral("--ro-bind-data") << QString::number(passwdFd)
                  << QStringLiteral("/etc/passwd") << QStringLiteral("--bind") << folder << folder
                  << QStringLiteral("--chdir") << folder << m_sftpServerPath << QStringLiteral("-e");
    }
    qCInfo(lcSlave).noquote().nospace() << "Will run " << program << " with args " << arguments.join(QLatin1Char(' '));

    // Everything the child needs is prepared before the fork: it may only make system calls.
    const QByteArray programBytes = QFile::encodeName(program);
    const QByteArray folderBytes = QFile::encodeName(folder);
    QList<QByteArray> argumentBytes;
    for (const QString &argument : qAsConst(arguments))
        argumentBytes.append(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    socket()->flush();
    const int fd = int(socket()->socketDescriptor());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            dprintf(2, "calling fcntl: %s\n", strerror(errno));
            ::_exit(101);
        }
        if (passwdFd >= 0 && ::fcntl(passwdFd, F_SETFD, 0) < 0) {
            dprintf(2, "calling fcntl: %s\n", strerror(errno));
            ::_exit(101);
        }
        if (::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0) {
            dprintf(2, "calling dup2: %s\n", strerror(errno));
            ::_exit(101);
        }
        if (::chdir(folderBytes.constData()) != 0) {
            dprintf(2, "calling chdir: %s\n", strerror(errno));
            ::_exit(102);
        }
        ::execv(programBytes.constData(), argv.data());
        dprintf(2, "execv failed: %s\n", strerror(errno));
        ::_exit(100);
    }
    if (passwdFd >= 0)
        ::close(passwdFd);
    if (pid < 0) {
        qCCritical(lcSlave) << "fork failed!" << strerror(errno);
        return false;
    }
    qCInfo(lcSlave) << "Started sftp-server with PID" << pid;
    m_serverPid = pid;
    reaper->watch(pid, QStringLiteral("sftp-server"));
    // The server holds its own copies of the connection.
    socket()->close();
    return true;
}
