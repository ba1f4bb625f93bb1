// zel-demo-slave: the machine's slave service of the demo. The machine's nxproxy starts one per
// slave connection, with the connection on standard input and output. It reads one request,
// checks the slave key (ZEL_DEMO_SLAVE_KEY) sent as Basic authorization, logs the request to
// ZEL_DEMO_SLAVE_LOG and answers it, then acts as the machine would:
//  - PUT /shares/<folder> (upgrade zel:sftp/1.0): answers "101" and runs OpenSSH's `sftp` over
//    the stream with the batch of ZEL_DEMO_SFTP_BATCH (default: pwd, ls -l). With
//    ZEL_DEMO_SFTP_WORK set, sftp works in a directory named after the folder below it and writes
//    its transcript there (transcript.txt, exit status in status.txt); otherwise the transcript
//    goes to the slave log and to the desktop notes (ZEL_DEMO_DESKTOP_LOG), which the machine
//    shows on its desktop.
//  - POST /usbip (upgrade zel:usbip/1.0): answers "101", reads and logs the device line (also
//    into the desktop notes), then counts the stream until the client ends it.
// `sftp -D` reaches the stream through this program started again as "--relay <name>", which
// connects to an abstract Unix socket of the handler (sftp closes every inherited descriptor).
#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void appendTo(const char *variable, const QByteArray &bytes)
{
    const QString path = qEnvironmentVariable(variable);
    if (path.isEmpty())
        return;
    QFile f(path);
    if (f.open(QIODevice::Append))
        f.write(bytes);
}

void logLine(const QByteArray &line)
{
    appendTo("ZEL_DEMO_SLAVE_LOG",
             QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + " [" + QByteArray::number(getpid())
                 + "] " + line + '\n');
}

// What the machine's desktop shows about the client's resources.
void desktopNote(const QByteArray &text)
{
    appendTo("ZEL_DEMO_DESKTOP_LOG", text.endsWith('\n') ? text : text + '\n');
}

bool writeAllTo(int fd, const char *data, qsizetype size)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool writeAll(const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(1, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

void answer(int status, const QByteArray &reason, const QByteArray &body)
{
    writeAll("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
             + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
             + body);
}

// Ends the writing direction of a stream: a socket is shut down, anything else closed.
void endWriting(int fd)
{
    if (::shutdown(fd, SHUT_WR) != 0)
        ::close(fd);
}

// Copies aIn to bOut and bIn to aOut until both directions reached their end; returns the
// number of bytes that went from aIn to bOut. `pending` is written to bOut first.
qint64 pump(int aIn, int aOut, int bIn, int bOut, const QByteArray &pending = {})
{
    qint64 total = pending.size();
    if (!pending.isEmpty() && !writeAllTo(bOut, pending.constData(), pending.size()))
        return total;
    bool aOpen = true;
    bool bOpen = true;
    char chunk[16384];
    while (aOpen || bOpen) {
        pollfd fds[2] = {{aOpen ? aIn : -1, POLLIN, 0}, {bOpen ? bIn : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (aOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(aIn, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !writeAllTo(bOut, chunk, n)) {
                aOpen = false;
                endWriting(bOut);
            } else {
                total += n;
            }
        }
        if (bOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(bIn, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !writeAllTo(aOut, chunk, n)) {
                bOpen = false;
                endWriting(aOut);
            }
        }
    }
    return total;
}

sockaddr_un abstractAddress(const QByteArray &name, socklen_t *length)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const int size = qMin(name.size(), int(sizeof address.sun_path) - 2);
    memcpy(address.sun_path + 1, name.constData(), size_t(size));
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size);
    return address;
}

// "--relay <name>": sftp's server end; joins sftp's pipes to the handler's socket.
int relay(const QByteArray &name)
{
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(name, &length);
    if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        perror("zel-demo-slave relay: connect");
        return 1;
    }
    pump(0, 1, s, s);
    return 0;
}

QByteArray safeName(const QByteArray &path)
{
    QByteArray name;
    for (const char c : path)
        name += (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return name;
}

// Runs `sftp` against the client's sftp-server on the stream (fd 0 and 1); returns its exit status.
int runSftp(const QByteArray &folder, const QByteArray &pending)
{
    QByteArray batch = "pwd\nls -l\n";
    const QString batchPath = qEnvironmentVariable("ZEL_DEMO_SFTP_BATCH");
    if (!batchPath.isEmpty()) {
        QFile f(batchPath);
        if (f.open(QIODevice::ReadOnly))
            batch = f.readAll();
    }
    QByteArray workDir;
    const QByteArray work = qgetenv("ZEL_DEMO_SFTP_WORK");
    if (!work.isEmpty()) {
        workDir = work + '/' + safeName(folder);
        ::mkdir(workDir.constData(), 0700);
    }

    const QByteArray name = "zel-demo-slave-" + QByteArray::number(getpid());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(name, &length);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr *>(&address), length) != 0
        || ::listen(listener, 1) != 0) {
        logLine("cannot open the relay socket: " + QByteArray(strerror(errno)));
        return -1;
    }
    int batchPipe[2];
    if (::pipe2(batchPipe, O_CLOEXEC) != 0)
        return -1;

    const QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
    const QByteArray direct = self + " --relay " + name;
    // Without a work directory the transcript is kept in memory for the log and the desktop.
    const int captured = workDir.isEmpty() ? ::memfd_create("sftp-transcript", MFD_CLOEXEC) : -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!workDir.isEmpty() && ::chdir(workDir.constData()) != 0)
            ::_exit(120);
        const QByteArray transcript = workDir + "/transcript.txt";
        const int out = !workDir.isEmpty() ? ::open(transcript.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600)
            : captured >= 0                ? captured
                                           : ::open("/dev/null", O_WRONLY);
        ::dup2(batchPipe[0], 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        execlp("sftp", "sftp", "-b", "-", "-D", direct.constData(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(batchPipe[0]);
    writeAllTo(batchPipe[1], batch.constData(), batch.size());
    ::close(batchPipe[1]);

    // sftp starts the relay at once; a sftp that ends before that never will.
    int connection = -1;
    while (connection < 0) {
        pollfd fd = {listener, POLLIN, 0};
        if (::poll(&fd, 1, 100) > 0) {
            connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            logLine("sftp ended before reaching the share");
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
    }
    ::close(listener);
    pump(0, 1, connection, connection, pending);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (captured >= 0) {
        QByteArray text;
        char part[4096];
        ssize_t n;
        off_t offset = 0;
        while ((n = ::pread(captured, part, sizeof part, offset)) > 0 && text.size() < 64 * 1024) {
            text.append(part, int(n));
            offset += n;
        }
        ::close(captured);
        appendTo("ZEL_DEMO_SLAVE_LOG", text);
        QByteArray indented;
        for (const QByteArray &line : text.trimmed().split('\n'))
            indented += "  " + line + '\n';
        desktopNote("Shared folder " + folder + ", as the machine lists it:\n" + indented);
    } else {
        desktopNote("Shared folder " + folder + ": the machine's sftp session ended with status "
                    + QByteArray::number(code));
    }
    if (!workDir.isEmpty()) {
        QFile f(QFile::decodeName(workDir + "/status.txt"));
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray::number(code) + '\n');
    }
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && qstrcmp(argv[1], "--relay") == 0)
        return relay(argv[2]);
    // The connection may come with the non-blocking mode of whoever accepted it; this handler
    // waits in read() for the request.
    for (const int fd : {0, 1}) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK))
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    QByteArray buffer;
    int end = -1;
    char chunk[4096];
    while (end < 0) {
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            logLine("connection closed before a whole request");
            return 1;
        }
        buffer.append(chunk, static_cast<int>(n));
        const int lf = buffer.indexOf("\n\n");
        const int crlf = buffer.indexOf("\r\n\r\n");
        if (lf >= 0 && (crlf < 0 || lf < crlf))
            end = lf + 2;
        else if (crlf >= 0)
            end = crlf + 4;
        if (buffer.size() > 64 * 1024) {
            logLine("request too large");
            return 1;
        }
    }
    const QByteArray head = buffer.left(end);
    QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
    QByteArray authorization;
    QByteArray upgrade;
    for (const QByteArray &l : qAsConst(lines)) {
        const int colon = l.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = l.left(colon).trimmed().toLower();
        const QByteArray value = l.mid(colon + 1).trimmed();
        if (name == "authorization")
            authorization = value;
        else if (name == "upgrade")
            upgrade = value;
    }
    const QByteArray method = requestLine.value(0);
    const QByteArray path = requestLine.value(1);
    const bool keyOk = authorization == "Basic " + qgetenv("ZEL_DEMO_SLAVE_KEY");
    // The key itself stays out of the log.
    logLine("request " + method + ' ' + path + " upgrade=" + upgrade + " key=" + (keyOk ? "valid" : "invalid"));
    if (!keyOk) {
        answer(401, "Unauthorized", "Bad slave key\n");
        return 1;
    }
    if (method == "PUT" && path.startsWith("/shares/") && upgrade == "zel:sftp/1.0") {
        writeAll("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: zel:sftp/1.0\r\n\r\n");
        const QByteArray folder = QByteArray::fromPercentEncoding(path.mid(8));
        const int code = runSftp(folder, buffer.mid(end));
        logLine("share " + folder + " sftp exited with " + QByteArray::number(code));
        return 0;
    }
    if (method == "POST" && path == "/usbip" && upgrade == "zel:usbip/1.0") {
        writeAll("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: zel:usbip/1.0\r\n\r\n");
        QByteArray stream = buffer.mid(end);
        while (!stream.contains('\n') && stream.size() < 256) {
            const ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            stream.append(chunk, int(n));
        }
        const int lineEnd = stream.indexOf('\n');
        if (lineEnd < 0) {
            logLine("usbip stream ended without a device line");
            return 1;
        }
        logLine("usbip device line: " + stream.left(lineEnd));
        desktopNote("USB device offered by the client: " + stream.left(lineEnd));
        qint64 total = stream.size() - lineEnd - 1;
        for (;;) {
            const ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            total += n;
        }
        logLine("usbip stream closed after " + QByteArray::number(total) + " bytes");
        return 0;
    }
    answer(404, "Not Found", "Unknown slave request\n");
    return 0;
}
