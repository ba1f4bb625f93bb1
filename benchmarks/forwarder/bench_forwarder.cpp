// The roles of one forwarder measurement, each run as its own process by run.py so that the
// relay's memory and CPU are measured alone:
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
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

void printLine(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

class TlsServer : public QTcpServer
{
public:
    QSslConfiguration configuration;
    QSslSocket *client = nullptr;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (client) {
            QTcpSocket refused;
            refused.setSocketDescriptor(descriptor);
            return;
        }
        client = new QSslSocket(this);
        client->setSslConfiguration(configuration);
        client->setSocketDescriptor(descriptor);
        addPendingConnection(client);
        client->startServerEncryption();
    }
};

int runSender(const QString &certFile, const QString &keyFile, qint64 total, bool echo, bool upgrade)
{
    QFile cert(certFile), key(keyFile);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return 2;
    TlsServer server;
    server.configuration = QSslConfiguration::defaultConfiguration();
    server.configuration.setLocalCertificate(QSslCertificate(cert.readAll()));
    server.configuration.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
    server.configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 2;
    printLine(QString::number(server.serverPort()));

    const QByteArray chunk(1024 * 1024, 'x');
    qint64 sent = 0;
    QByteArray request;
    auto serve = [&](QSslSocket *socket) {
        if (echo) {
            QObject::connect(socket, &QSslSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
            socket->write(socket->readAll());
            return;
        }
        // Keeps a few chunks queued: enough to saturate the link, bounded in memory.
        auto fill = [&, socket] {
            while (sent < total && socket->bytesToWrite() + socket->encryptedBytesToWrite() < 4 * chunk.size()) {
                const qint64 n = qMin<qint64>(chunk.size(), total - sent);
                socket->write(chunk.constData(), n);
                sent += n;
            }
            if (sent >= total && socket->bytesToWrite() + socket->encryptedBytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, fill);
        fill();
    };
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QSslSocket *socket = server.client;
        QObject::connect(socket, &QSslSocket::disconnected, qApp, &QCoreApplication::quit);
        if (!upgrade) {
            QObject::connect(socket, &QSslSocket::encrypted, socket, [&, socket] { serve(socket); });
            return;
        }
        // The client's connect request: answered with the upgrade, then the tunnel carries the bytes.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(socket, &QSslSocket::readyRead, socket, [&, socket, connection] {
            request += socket->readAll();
            // The request's header ends with an empty line; the client ends lines with LF alone.
            if (!request.contains("\n\r\n") && !request.contains("\n\n"))
                return;
            QObject::disconnect(*connection);
            socket->write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: ZEL/1.0\r\n\r\n");
            serve(socket);
        });
    });
    return QCoreApplication::exec();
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
    ProcessUsage before;
    QTcpSocket socket;
    QElapsedTimer clock;
    qint64 received = 0;
    QTimer pacer;
    if (rate > 0) {
        // A slow display program: reads at most rate bytes per second in 10 ms steps.
        socket.setReadBufferSize(qMax<qint64>(64 * 1024, rate / 100));
        pacer.setInterval(10);
        QObject::connect(&pacer, &QTimer::timeout, [&] { received += socket.read(rate / 100).size(); });
    } else {
        QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll().size(); });
    }
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        before = usageOf(watched);
        clock.start();
        if (rate > 0)
            pacer.start();
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] {
        received += socket.readAll().size();
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        QString line = QStringLiteral("%1 %2").arg(received).arg(seconds, 0, 'f', 3);
        if (watched > 0) {
            const ProcessUsage after = usageOf(watched);
            line += QStringLiteral(" %1 %2").arg(after.cpuSeconds - before.cpuSeconds, 0, 'f', 2).arg(after.peakKiB);
        }
        if (result)
            *result = line;
        else
            printLine(line);
        QCoreApplication::quit();
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
    return QCoreApplication::exec();
}

int runPinger(quint16 port, int count, QString *result = nullptr)
{
    QTcpSocket socket;
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray message(64, 'p');
    QVector<qint64> samples;
    samples.reserve(count);
    QElapsedTimer clock;
    QByteArray pending;
    auto ping = [&] {
        clock.start();
        socket.write(message);
    };
    QObject::connect(&socket, &QTcpSocket::connected, ping);
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        pending += socket.readAll();
        if (pending.size() < message.size())
            return;
        samples << clock.nsecsElapsed() / 1000;
        pending.remove(0, message.size());
        if (samples.size() < count) {
            ping();
            return;
        }
        std::sort(samples.begin(), samples.end());
        const QString line =
            QStringLiteral("%1 %2").arg(samples.at(samples.size() / 2)).arg(samples.at(samples.size() * 99 / 100));
        if (result)
            *result = line;
        else
            printLine(line);
        socket.disconnectFromHost();
        QCoreApplication::quit();
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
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
    if (role == QLatin1String("pinger") && args.size() == 4)
        return runPinger(quint16(args.at(2).toUInt()), args.at(3).toInt());
    if (role == QLatin1String("relay") && args.size() >= 3)
        return runRelay(quint16(args.at(2).toUInt()), args.value(3) == QLatin1String("naive"));
    if (role == QLatin1String("reader") && args.size() >= 3)
        return runReader(quint16(args.at(2).toUInt()), args.value(3).toLongLong(), args.value(4).toLongLong());
    QTextStream(stderr) << "usage: bench_forwarder sender|broker <cert> <key> <bytes|echo> | relay <tls-port> [naive] "
                           "| reader <port> [bytes/s] [pid] | pinger <port> <count> | display <nxproxy arguments>\n";
    return 1;
}
