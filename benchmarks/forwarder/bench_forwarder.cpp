// The roles of one forwarder measurement, each run as its own process by run.py so that the
// relay's memory and CPU are measured alone. Sender, reader and pinger are plain blocking loops
// (OpenSSL and POSIX sockets, large reads and writes): on a small machine they share the cores with
// the relay, and a heavier harness would limit the rate instead of the relay under test.
//   bench_forwarder sender <cert> <key> <bytes>   TLS server ("the broker"): prints its port, sends
//                                                  <bytes> to the first client, then closes; with
//                                                  "echo" instead of a count it echoes what it gets
//   bench_forwarder relay <tls-port> [naive]      the relay under test: listens on loopback (prints
//                                                  its port), and once the reader connected joins it
//                                                  to a TLS connection to the sender with a
//                                                  SocketForwarder, or with a read-all-write-all pump
//   bench_forwarder broker <cert> <key> <bytes>   like sender, but first answers one HTTP request
//                                                  (the client's connect request) with "101"
//   bench_forwarder reader <port> [bytes/s] [pid] "the display program": reads everything, at most
//                                                  the given rate, and prints bytes and seconds; with
//                                                  a pid also that process's CPU seconds while the
//                                                  bytes flowed and its peak resident KiB
//   bench_forwarder pinger <port> <count>         sends 64-byte messages one at a time through an
//                                                  echoing sender; prints median and 99th percentile
//                                                  round trip in microseconds
//   bench_forwarder qtget <port>                  the least a Qt program does for one HTTPS request:
//                                                  a QSslSocket to 127.0.0.1:<port>, "GET /", the
//                                                  answer's status line printed (the floor of --ping)
//   bench_forwarder display <nxproxy arguments>   stands in for nxproxy under the client: connects
//                                                  to the "localhost:N" its last argument names (port
//                                                  N + 4000), reads (ZEL_BENCH_MODE=read[:bytes/s])
//                                                  or pings (ping:<count>) like reader and pinger
//                                                  with the client (its parent) as the watched
//                                                  process, and writes its line to ZEL_BENCH_RESULT

#include "backends/socketforwarder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

void printLine(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

void setNoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A loopback listener on a free port; prints the port.
int listenLoopback()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    printLine(QString::number(ntohs(address.sin_port)));
    return fd;
}

int connectLoopback(quint16 port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return -1;
    setNoDelay(fd);
    return fd;
}

int runSender(const QString &certFile, const QString &keyFile, qint64 total, bool echo, bool upgrade)
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, qPrintable(certFile)) != 1
        || SSL_CTX_use_PrivateKey_file(context, qPrintable(keyFile), SSL_FILETYPE_PEM) != 1)
        return 2;
    const int server = listenLoopback();
    if (server < 0)
        return 2;
    const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    close(server);
    if (fd < 0)
        return 2;
    setNoDelay(fd);
    SSL *ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1)
        return 2;

    std::vector<char> buffer(256 * 1024, 'x');
    if (upgrade) {
        // The client's connect request: answered with the upgrade, then the tunnel carries the
        // bytes. The request's header ends with an empty line; the client ends lines with LF alone.
        std::string request;
        while (request.find("\n\r\n") == std::string::npos && request.find("\n\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer.data(), 4096);
            if (n <= 0)
                return 2;
            request.append(buffer.data(), size_t(n));
        }
        const char answer[] = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: ZEL/1.0\r\n\r\n";
        SSL_write(ssl, answer, int(sizeof answer - 1));
        std::fill(buffer.begin(), buffer.end(), 'x');
    }
    if (echo) {
        for (;;) {
            const int n = SSL_read(ssl, buffer.data(), int(buffer.size()));
            if (n <= 0 || SSL_write(ssl, buffer.data(), n) != n)
                break;
        }
    } else {
        for (qint64 sent = 0; sent < total;) {
            const int n = SSL_write(ssl, buffer.data(), int(qMin<qint64>(qint64(buffer.size()), total - sent)));
            if (n <= 0)
                break;
            sent += n;
        }
    }
    // Closes only the sending side, then waits for the peer: closing with unread bytes would reset
    // the connection and could drop what is still on its way.
    SSL_shutdown(ssl);
    shutdown(fd, SHUT_WR);
    while (read(fd, buffer.data(), buffer.size()) > 0) { }
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    return 0;
}

int runRelay(quint16 tlsPort, bool naive)
{
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost, 0))
        return 2;
    printLine(QString::number(listener.serverPort()));

    QSslSocket tunnel;
    tunnel.setPeerVerifyMode(QSslSocket::VerifyNone);
    QTcpSocket *program = nullptr;
    SocketForwarder *forwarder = nullptr;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        program = listener.nextPendingConnection();
        listener.close();
        tunnel.connectToHostEncrypted(QStringLiteral("127.0.0.1"), tlsPort);
    });
    QObject::connect(&tunnel, &QSslSocket::encrypted, [&] {
        if (naive) {
            // Read everything, write everything: no watermark anywhere.
            QObject::connect(&tunnel, &QSslSocket::readyRead, [&] { program->write(tunnel.readAll()); });
            QObject::connect(program, &QTcpSocket::readyRead, [&] { tunnel.write(program->readAll()); });
            tunnel.write(program->readAll()); // what the reader sent before the tunnel was up
            QObject::connect(&tunnel, &QSslSocket::disconnected, [&] {
                program->write(tunnel.readAll());
                program->disconnectFromHost();
            });
        } else {
            forwarder = new SocketForwarder(qApp, *program, tunnel);
        }
        QObject::connect(program, &QTcpSocket::disconnected, qApp, &QCoreApplication::quit);
    });
    return QCoreApplication::exec();
}

// CPU seconds and peak resident KiB of a process, read from /proc.
struct ProcessUsage
{
    double cpuSeconds = 0;
    qint64 peakKiB = 0;
};

ProcessUsage usageOf(qint64 pid)
{
    ProcessUsage usage;
    if (pid <= 0)
        return usage;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        // The fields after the command name, which is in parentheses and may hold spaces.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // utime and stime are fields 14 and 15 of the whole line.
        if (fields.size() > 12)
            usage.cpuSeconds = double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / sysconf(_SC_CLK_TCK);
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                usage.peakKiB = line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return usage;
}

int runReader(quint16 port, qint64 rate, qint64 watched = 0, QString *result = nullptr)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return 2;
    const ProcessUsage before = usageOf(watched);
    QElapsedTimer clock;
    clock.start();
    std::vector<char> buffer(1024 * 1024);
    qint64 received = 0;
    if (rate > 0) {
        // A slow display program: reads at most rate bytes per second in 10 ms steps.
        const qint64 step = qMax<qint64>(1, rate / 100);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (bool open = true; open;) {
            for (qint64 quota = step; quota > 0;) {
                const ssize_t n = read(fd, buffer.data(), size_t(qMin<qint64>(quota, qint64(buffer.size()))));
                if (n <= 0) {
                    open = false;
                    break;
                }
                received += n;
                quota -= n;
            }
            next.tv_nsec += 10 * 1000 * 1000;
            if (next.tv_nsec >= 1000 * 1000 * 1000) {
                next.tv_nsec -= 1000 * 1000 * 1000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    } else {
        for (;;) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            received += n;
        }
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    QString line = QStringLiteral("%1 %2").arg(received).arg(seconds, 0, 'f', 3);
    if (watched > 0) {
        const ProcessUsage after = usageOf(watched);
        line += QStringLiteral(" %1 %2").arg(after.cpuSeconds - before.cpuSeconds, 0, 'f', 2).arg(after.peakKiB);
    }
    close(fd);
    if (result)
        *result = line;
    else
        printLine(line);
    return 0;
}

int runPinger(quint16 port, int count, QString *result = nullptr)
{
    const int fd = connectLoopback(port);
    if (fd < 0 || count <= 0)
        return 2;
    const std::string message(64, 'p');
    char answer[64];
    QVector<qint64> samples;
    samples.reserve(count);
    QElapsedTimer clock;
    while (samples.size() < count) {
        clock.start();
        if (write(fd, message.data(), message.size()) != ssize_t(message.size()))
            return 2;
        for (size_t got = 0; got < sizeof answer;) {
            const ssize_t n = read(fd, answer + got, sizeof answer - got);
            if (n <= 0)
                return 2;
            got += size_t(n);
        }
        samples << clock.nsecsElapsed() / 1000;
    }
    close(fd);
    std::sort(samples.begin(), samples.end());
    const QString line =
        QStringLiteral("%1 %2").arg(samples.at(samples.size() / 2)).arg(samples.at(samples.size() * 99 / 100));
    if (result)
        *result = line;
    else
        printLine(line);
    return 0;
}

int runQtGet(quint16 port)
{
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    QByteArray answer;
    QObject::connect(&socket, &QSslSocket::encrypted,
                     [&] { socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"); });
    QObject::connect(&socket, &QSslSocket::readyRead, [&] {
        answer += socket.readAll();
        if (answer.contains("\r\n\r\n")) {
            printLine(QString::fromLatin1(answer.left(answer.indexOf('\r'))));
            QCoreApplication::quit();
        }
    });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, [&] { QCoreApplication::exit(2); });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    return QCoreApplication::exec();
}

// nxproxy's stand-in: the client starts it with the listener's address as "host:N" meaning port
// N + 4000, and the mode and result file in its environment.
int runDisplay(const QStringList &args)
{
    const QString address = args.value(args.size() - 1);
    const quint16 port = quint16(address.section(QLatin1Char(':'), -1).toUInt() + 4000);
    const QString mode = qEnvironmentVariable("ZEL_BENCH_MODE", QStringLiteral("read"));
    QString result;
    int status;
    if (mode.startsWith(QLatin1String("ping:")))
        status = runPinger(port, mode.section(QLatin1Char(':'), 1).toInt(), &result);
    else
        status = runReader(port, mode.section(QLatin1Char(':'), 1).toLongLong(), qint64(getppid()), &result);
    QFile out(qEnvironmentVariable("ZEL_BENCH_RESULT"));
    if (out.open(QIODevice::WriteOnly))
        out.write(result.toUtf8() + '\n');
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString role = args.value(1);
    if (role == QLatin1String("sender") && args.size() == 5)
        return runSender(args.at(2), args.at(3), args.at(4).toLongLong(), args.at(4) == QLatin1String("echo"), false);
    if (role == QLatin1String("broker") && args.size() == 5)
        return runSender(args.at(2), args.at(3), args.at(4).toLongLong(), args.at(4) == QLatin1String("echo"), true);
    if (role == QLatin1String("display"))
        return runDisplay(args);
    if (role == QLatin1String("qtget") && args.size() == 3)
        return runQtGet(quint16(args.at(2).toUInt()));
    if (role == QLatin1String("pinger") && args.size() == 4)
        return runPinger(quint16(args.at(2).toUInt()), args.at(3).toInt());
    if (role == QLatin1String("relay") && args.size() >= 3)
        return runRelay(quint16(args.at(2).toUInt()), args.value(3) == QLatin1String("naive"));
    if (role == QLatin1String("reader") && args.size() >= 3)
        return runReader(quint16(args.at(2).toUInt()), args.value(3).toLongLong(), args.value(4).toLongLong());
    QTextStream(stderr) << "usage: bench_forwarder sender|broker <cert> <key> <bytes|echo> | relay <tls-port> [naive] "
                           "| reader <port> [bytes/s] [pid] | pinger <port> <count> | qtget <port> "
                           "| display <nxproxy arguments>\n";
    return 1;
}
