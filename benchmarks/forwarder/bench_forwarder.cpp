// The roles of one forwarder measurement, each run as its own process by run.py so that the
// relay's memory and CPU are measured alone:
//   bench_forwarder sender <cert> <key> <bytes>   TLS server ("the broker"): prints its port, sends
//                                                  <bytes> to the first client, then closes; with
//                                                  "echo" instead of a count it echoes what it gets
//   bench_forwarder relay <tls-port> [naive]      the relay under test: listens on loopback (prints
//                                                  its port), and once the reader connected joins it
//                                                  to a TLS connection to the sender with a
//                                                  SocketForwarder, or with a read-all-write-all pump
//   bench_forwarder reader <port> [bytes/s]       "the display program": reads everything, at most
//                                                  the given rate, and prints bytes and seconds
//   bench_forwarder pinger <port> <count>         sends 64-byte messages one at a time through an
//                                                  echoing sender; prints median and 99th percentile
//                                                  round trip in microseconds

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

int runSender(const QString &certFile, const QString &keyFile, qint64 total, bool echo)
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
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QSslSocket *socket = server.client;
        QObject::connect(socket, &QSslSocket::disconnected, qApp, &QCoreApplication::quit);
        if (echo) {
            QObject::connect(socket, &QSslSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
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
        QObject::connect(socket, &QSslSocket::encrypted, socket, fill);
        QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, fill);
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

int runReader(quint16 port, qint64 rate)
{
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
        clock.start();
        if (rate > 0)
            pacer.start();
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] {
        received += socket.readAll().size();
        printLine(QStringLiteral("%1 %2").arg(received).arg(double(clock.nsecsElapsed()) / 1e9, 0, 'f', 3));
        QCoreApplication::quit();
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
    return QCoreApplication::exec();
}

int runPinger(quint16 port, int count)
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
        printLine(
            QStringLiteral("%1 %2").arg(samples.at(samples.size() / 2)).arg(samples.at(samples.size() * 99 / 100)));
        socket.disconnectFromHost();
        QCoreApplication::quit();
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString role = args.value(1);
    if (role == QLatin1String("sender") && args.size() == 5)
        return runSender(args.at(2), args.at(3), args.at(4).toLongLong(), args.at(4) == QLatin1String("echo"));
    if (role == QLatin1String("pinger") && args.size() == 4)
        return runPinger(quint16(args.at(2).toUInt()), args.at(3).toInt());
    if (role == QLatin1String("relay") && args.size() >= 3)
        return runRelay(quint16(args.at(2).toUInt()), args.value(3) == QLatin1String("naive"));
    if (role == QLatin1String("reader") && args.size() >= 3)
        return runReader(quint16(args.at(2).toUInt()), args.value(3).toLongLong());
    QTextStream(stderr) << "usage: bench_forwarder sender <cert> <key> <bytes> | relay <tls-port> [naive] | "
                           "reader <port> [bytes/s] | pinger <port> <count>\n";
    return 1;
}
