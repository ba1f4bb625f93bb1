/*
 * Shares a local folder with the machine over the slave connection by running sftp-server on it,
 * confined with bubblewrap where that works. run() sends the upgrade request and, while waiting,
 * starts a trial confined run whose end ChildReaper reports; upgradeAnswered() and
 * confinementChecked() may come in either order, and whichever finds the other done calls
 * finishShare(). The accepted connection is taken from the socket as a duplicated descriptor, and
 * bytes the socket had already buffered reach the server first through a socket pair fed by
 * StreamFeeder. spawn() builds the bubblewrap or plain command line and forks the server with the
 * given descriptors as its standard streams.
 */
#include "slave/slavesharefolderwithvm.h"

#include "backends/pathtools.h"
#include "broker/zelhttp.h"
#include "broker/zelnetworkreply.h"
#include "slave/childreaper.h"
#include "slave/streamfeeder.h"
#include "zellogging.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A small file in memory that bubblewrap places into the sandbox; -1 on failure.
int memoryFile(const char *name, const QByteArray &content)
{
    // MFD_CLOEXEC keeps the file out of every child; spawn() clears the flag only in the child
    // that passes it to bubblewrap.
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    // Loops over short writes; a zero or failed write closes the file and returns -1. The offset
    // is then reset so the reader starts at the beginning.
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
    // Falls back to "zel" when the uid has no entry. A home with ':' or a newline would break the
    // line's fields, so "/" stands in; uid 1000, gid 1000 and home "/srv/share" give
    // "name:x:1000:1000::/srv/share:/usr/sbin/nologin\n".
    QByteArray name = "zel";
    if (const passwd *entry = ::getpwuid(::getuid()))
        name = entry->pw_name;
    const QByteArray safeHome = (home.contains(':') || home.contains('\n')) ? QByteArray("/") : home;
    return name + ":x:" + QByteArray::number(::getuid()) + ':' + QByteArray::number(::getgid()) + "::" + safeHome
        + ":/usr/sbin/nologin\n";
}

// One process-wide setting shared by every share command; startServer() reads it when the
// confinement is unavailable.
bool unconfinedAllowed = false;

} // namespace

void SlaveShareFolderWithVM::setAllowUnconfined(bool allow)
{
    unconfinedAllowed = allow;
}

bool SlaveShareFolderWithVM::allowUnconfined()
{
    return unconfinedAllowed;
}

SlaveShareFolderWithVM::SlaveShareFolderWithVM(const QString &folder)
    : m_folder(folder)
{ }

// Closes the check's output and the held connection if the command ends before the check or
// finishShare() took them.
SlaveShareFolderWithVM::~SlaveShareFolderWithVM()
{
    qCWarning(lcSlave) << "Destroying SlaveShareFolderWithVM";
    if (m_checkOutput >= 0)
        ::close(m_checkOutput);
    if (m_heldConnection >= 0)
        ::close(m_heldConnection);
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

// The server path is looked up on each run; an empty or unusable result skips the trial run here,
// and upgradeAnswered() tests again and fails then.
void SlaveShareFolderWithVM::run()
{
    m_sftpServerPath = PathTools::findBin(QStringLiteral("sftp-server"));
    qCInfo(lcSlave).noquote() << "My sftp_server is in " + m_sftpServerPath;

    requestUpgrade(
        "PUT", QStringLiteral("/shares/") + m_folder, "zel:sftp/1.0",
        [this](bool upgraded, int status) { upgradeAnswered(upgraded, status); },
        [this] {
            // A slave service that hangs up instead of answering ends the share as well.
            if (!m_answered)
                fail(QStringLiteral("Slave connection closed before the share of %1 was answered").arg(m_folder));
        });
    // The request leaves before the trial run below takes its time to start.
    socket()->flush();
    // While the machine answers, a trial run shows whether the server can be confined here.
    if (unusable().isEmpty())
        checkConfinement();
}

// Sets m_answered so the connection-close callback does not report a second failure after this
// one.
void SlaveShareFolderWithVM::fail(const QString &message)
{
    m_answered = true;
    qCWarning(lcSlave).noquote() << message;
    emit commandFailed();
}

// Also stores the canonical folder that spawn() binds and changes into, so a folder reached
// through links is shared at its real path.
QString SlaveShareFolderWithVM::unusable()
{
    const QFileInfo server(m_sftpServerPath);
    if (m_sftpServerPath.isEmpty() || !server.isFile())
        return QStringLiteral("Cannot share %1: sftp-server was not found").arg(m_folder);
    if (!server.isExecutable())
        return QStringLiteral("Cannot share %1: %2 is not executable").arg(m_folder, m_sftpServerPath);
    const QFileInfo folderInfo(m_folder);
    m_canonicalFolder = folderInfo.canonicalFilePath();
    if (m_canonicalFolder.isEmpty() || !folderInfo.isDir())
        return QStringLiteral("Cannot share %1: the folder does not exist").arg(m_folder);
    // access() checks read and search permission for the real user; when either is missing, the
    // message carries errno's text.
    if (::access(QFile::encodeName(m_canonicalFolder).constData(), R_OK | X_OK) != 0) {
        return QStringLiteral("Cannot share %1: the folder cannot be entered (%2)")
            .arg(m_folder, QString::fromLocal8Bit(strerror(errno)));
    }
    return QString();
}

// The trial runs the same confined command line as the real server, with /dev/null as input and
// output and stderr going to a memory file.
void SlaveShareFolderWithVM::checkConfinement()
{
    m_bwrapPath = PathTools::findBin(QStringLiteral("bwrap"));
    if (m_bwrapPath.isEmpty()) {
        confinementChecked(Unavailable, QStringLiteral("bubblewrap (bwrap) is not installed"));
        return;
    }
    // The confined server on an empty input ends at once, with status 0 when the confinement
    // works. bubblewrap's own complaint goes to a file in memory.
    m_confinement = Checking;
    m_checkOutput = ::memfd_create("zel-confinement-check", MFD_CLOEXEC);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    qCInfo(lcSlave).noquote() << QStringLiteral("Checking that sftp-server can be confined to %1").arg(m_folder);
    // pid 0 means nothing started, whether setup or spawn() failed; errno is saved at once because
    // close() may change it.
    const pid_t pid = (m_checkOutput >= 0 && input >= 0) ? spawn(input, input, m_checkOutput) : 0;
    const int spawnErrno = errno;
    if (input >= 0)
        ::close(input);
    if (pid <= 0) {
        confinementChecked(Unavailable,
                           QStringLiteral("the confinement could not be tried (%1)")
                               .arg(QString::fromLocal8Bit(strerror(spawnErrno))));
        return;
    }
    m_checkPid = pid;
    ChildReaper *reaper = ChildReaper::instance();
    // The connection lives as long as this object and filters by pid; m_checkPid is cleared on the
    // first match, so the later end of the server does not reach this handler.
    connect(reaper, &ChildReaper::reaped, this, [this](qint64 reapedPid, int status) {
        if (reapedPid != m_checkPid)
            return;
        m_checkPid = 0;
        QByteArray complaint(2048, '\0');
        // pread() from offset 0 because the child's writes moved the offset it shares with this
        // descriptor; at most 2048 bytes are kept.
        const ssize_t n = ::pread(m_checkOutput, complaint.data(), size_t(complaint.size()), 0);
        complaint.truncate(n > 0 ? int(n) : 0);
        ::close(m_checkOutput);
        m_checkOutput = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            confinementChecked(Works, QString());
            return;
        }
        // The first line names the cause; bubblewrap writes nothing else.
        const QByteArray firstLine = complaint.trimmed().split('\n').value(0).trimmed();
        if (!firstLine.isEmpty())
            confinementChecked(Unavailable, ZELNetworkReply::loggable(firstLine, 300));
        else if (WIFEXITED(status))
            confinementChecked(Unavailable, QStringLiteral("bubblewrap ended with status %1").arg(WEXITSTATUS(status)));
        else
            confinementChecked(Unavailable, QStringLiteral("bubblewrap was ended by signal %1").arg(WTERMSIG(status)));
    });
    reaper->watch(pid, QStringLiteral("confinement check"));
}

// When the connection is already held, the answer came first and the share is finished now;
// otherwise upgradeAnswered() finishes it.
void SlaveShareFolderWithVM::confinementChecked(Confinement result, const QString &cause)
{
    m_confinement = result;
    m_confinementCause = cause;
    if (m_heldConnection >= 0)
        finishShare();
}

// A refused upgrade emits commandFailed() without the server or folder checks.
void SlaveShareFolderWithVM::upgradeAnswered(bool upgraded, int status)
{
    m_answered = true;
    qCInfo(lcSlave) << "Reply from the VM: " << status;
    if (!upgraded) {
        qCWarning(lcSlave) << "Non-successful result: " << status;
        emit commandFailed();
        return;
    }
    // The server or the folder may have gone (or come) while the machine answered.
    const QString problem = unusable();
    if (!problem.isEmpty()) {
        fail(problem);
        return;
    }
    // Covers a run() where unusable() failed then but the server and folder are usable now.
    if (m_confinement == NotChecked)
        checkConfinement();
    // The connection is kept aside, out of the socket's reach, until the server takes it over:
    // nothing the machine sends meanwhile is read away from the server. What the machine sent
    // right behind the answer may already be in the socket's buffer; it goes to the server first.
    socket()->flush();
    m_earlyInput = socket()->readAll();
    // The duplicate is close-on-exec, so only the server receives it, through dup2() in spawn(),
    // which clears the flag.
    m_heldConnection = ::fcntl(int(socket()->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (m_heldConnection < 0) {
        fail(QStringLiteral("Cannot share %1: %2").arg(m_folder, QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    // Closing the socket closes only its own descriptor; the duplicate keeps the connection open.
    socket()->close();
    // While the trial is still running, confinementChecked() finishes the share once it ends.
    if (m_confinement != Checking)
        finishShare();
}

// m_heldConnection is cleared first so neither the destructor nor a later confinementChecked()
// reuses it; the parent's copy is closed once the server holds its own.
void SlaveShareFolderWithVM::finishShare()
{
    const int connection = m_heldConnection;
    m_heldConnection = -1;
    const bool started = startServer(connection);
    ::close(connection);
    if (started)
        emit commandSuccessful();
    else
        emit commandFailed();
}

bool SlaveShareFolderWithVM::startServer(int connection)
{
    // When sharing unconfined is allowed, m_confined goes off for this and any later spawn of this
    // command.
    if (m_confinement == Unavailable) {
        if (!allowUnconfined()) {
            qCWarning(lcSlave).noquote()
                << QStringLiteral("Cannot share %1: sftp-server cannot be confined to the folder: %2. Make "
                                  "bubblewrap work here or allow unconfined sharing in the settings "
                                  "(Sharing/allow_unconfined_folders)")
                       .arg(m_folder, m_confinementCause);
            return false;
        }
        qCWarning(lcSlave).noquote()
            << QStringLiteral("Sharing %1 without confinement (%2): the machine can reach every file of the user")
                   .arg(m_folder, m_confinementCause);
        m_confined = false;
    }
    // Without buffered bytes the server reads and writes the connection directly.
    if (m_earlyInput.isEmpty()) {
        const pid_t pid = spawn(connection, connection, -1);
        if (pid <= 0)
            return false;
        serverStarted(pid);
        return true;
    }

    // The server reads from a socket pair that gets the bytes read already and then the rest of
    // the connection; it writes to the connection itself.
    int pair[2] = {-1, -1};
    // The feeder gets its own duplicate because finishShare() closes the parent's connection right
    // after this returns.
    const int feederConnection = ::fcntl(connection, F_DUPFD_CLOEXEC, 0);
    if (feederConnection < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        qCWarning(lcSlave).noquote()
            << QStringLiteral("Cannot share %1: %2").arg(m_folder, QString::fromLocal8Bit(strerror(errno)));
        if (feederConnection >= 0)
            ::close(feederConnection);
        return false;
    }
    // The parent closes its copy of the server's end after the fork, so the server holds it as its
    // only reader.
    const pid_t pid = spawn(pair[0], connection, -1);
    ::close(pair[0]);
    if (pid <= 0) {
        ::close(pair[1]);
        ::close(feederConnection);
        return false;
    }
    serverStarted(pid);
    qCInfo(lcSlave) << "Feeding sftp-server the" << m_earlyInput.size() << "bytes that came with the answer";
    StreamFeeder::start(feederConnection, pair[1], m_earlyInput);
    // Cleared so the bytes are handed over once only.
    m_earlyInput.clear();
    return true;
}

// The reaper watches the server so its end is collected; the pid is kept for serverPid().
void SlaveShareFolderWithVM::serverStarted(pid_t pid)
{
    qCInfo(lcSlave) << "Started sftp-server with PID" << pid;
    m_serverPid = pid;
    ChildReaper::instance()->watch(pid, QStringLiteral("sftp-server"));
}

pid_t SlaveShareFolderWithVM::spawn(int input, int output, int errorOutput)
{
    // The reaper's handler is in place before there is a child whose end it must see.
    ChildReaper::instance();
    // m_canonicalFolder comes from unusable(), which has run before every spawn.
    const QString folder = m_canonicalFolder;
    QStringList arguments;
    QString program = m_sftpServerPath;
    int passwdFd = -1;
    // The machine may not plant links in the user's folder: a link there could lead the user's
    // own programs anywhere.
    const QStringList serverOptions{QStringLiteral("-e"), QStringLiteral("-P"), QStringLiteral("symlink,hardlink")};
    if (!m_confined) {
        arguments << m_sftpServerPath << serverOptions;
    } else {
        // The passwd line names the folder as home, the only directory of the user's files the
        // sandbox shows.
        passwdFd = memoryFile("zel-passwd", passwdLine(QFile::encodeName(folder)));
        if (passwdFd < 0) {
            qCWarning(lcSlave).noquote() << QStringLiteral(
                                                "Cannot share %1: the confinement could not be prepared (%2)")
                                                .arg(m_folder, QString::fromLocal8Bit(strerror(errno)));
            return 0;
        }
        program = m_bwrapPath;
        // Every bubblewrap option comes before the sftp-server path; what follows it goes to
        // sftp-server.
        arguments << m_bwrapPath << QStringLiteral("--die-with-parent") << QStringLiteral("--unshare-all")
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
        // --ro-bind-try skips files that are absent; the passwd data comes from the memory file's
        // descriptor number, and the folder is bound writable at its own path.
        arguments << QStringLiteral("--ro-bind-try") << QStringLiteral("/etc/ld.so.cache")
                  << QStringLiteral("/etc/ld.so.cache") << QStringLiteral("--ro-bind-try")
                  << QStringLiteral("/etc/localtime") << QStringLiteral("/etc/localtime") << QStringLiteral("--dev")
                  << QStringLiteral("/dev") << QStringLiteral("--ro-bind-data") << QString::number(passwdFd)
                  << QStringLiteral("/etc/passwd") << QStringLiteral("--bind") << folder << folder
                  << QStringLiteral("--chdir") << folder << m_sftpServerPath << serverOptions;
    }
    // Logged only for the real server, since the trial run is the only caller passing an error
    // output.
    if (errorOutput < 0)
        qCInfo(lcSlave).noquote().nospace()
            << "Will run " << program << " with args " << arguments.join(QLatin1Char(' '));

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

    // In the child, input and output are made blocking again, the passwd file loses close-on-exec
    // so bubblewrap can read it, and the streams are set; exit codes 101, 102 and 100 tell setup,
    // chdir and exec failures apart in the reaped status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const int fd : {input, output}) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
                dprintf(2, "calling fcntl: %s\n", strerror(errno));
                ::_exit(101);
            }
        }
        if (passwdFd >= 0 && ::fcntl(passwdFd, F_SETFD, 0) < 0) {
            dprintf(2, "calling fcntl: %s\n", strerror(errno));
            ::_exit(101);
        }
        if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || (errorOutput >= 0 && ::dup2(errorOutput, 2) < 0)) {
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
    // errno is saved before close() so the fork error is logged and left in errno for the caller,
    // which checkConfinement() reads.
    const int forkErrno = errno;
    if (passwdFd >= 0)
        ::close(passwdFd);
    if (pid < 0) {
        qCCritical(lcSlave) << "fork failed!" << strerror(forkErrno);
        errno = forkErrno;
        return 0;
    }
    return pid;
}
