#include "backends/zelbackend.h"

#include "backends/linebuffer.h"
#include "backends/socketforwarder.h"
#include "parameters/zelconnectionparameters.h"
#include "zellogging.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <random>

namespace {

ZELBackend::NXChannel str_to_channel(const QString &name)
{
    const QString n = name.toLower().trimmed();
    if (n == QLatin1String("x11"))
        return ZELBackend::X11;
    if (n == QLatin1String("auxiliary x11"))
        return ZELBackend::X11Aux;
    if (n == QLatin1String("cups"))
        return ZELBackend::CUPS;
    if (n == QLatin1String("smb"))
        return ZELBackend::SMB;
    if (n == QLatin1String("http"))
        return ZELBackend::HTTP;
    if (n == QLatin1String("font"))
        return ZELBackend::Font;
    if (n == QLatin1String("file"))
        return ZELBackend::File;
    if (n == QLatin1String("slave"))
        return ZELBackend::Slave;
    return ZELBackend::Unknown;
}

void registerTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<ZELBackend::Statistics>("ZELBackend::Statistics");
        qRegisterMetaType<ZELBackend::TrafficData>("ZELBackend::TrafficData");
        qRegisterMetaType<ZELBackend::NXChannel>("ZELBackend::NXChannel");
        qRegisterMetaType<ZELBackend::BackendError>("ZELBackend::BackendError");
        return true;
    }();
    Q_UNUSED(registered)
}

void warnUnparsedPort(const QString &kind, const QString &line)
{
    qCWarning(lcBackend).noquote() << "Failed to parse port type: '" + kind + "'. Line was: " + line;
}

} // namespace

ZELBackend::ZELBackend(QObject *parent)
    : QObject(parent)
{
    registerTypes();
}

ZELBackend::~ZELBackend() = default;

ZELConnectionParameters *ZELBackend::parameters() const
{
    return m_parameters.data();
}

void ZELBackend::setParameters(ZELConnectionParameters *parameters)
{
    m_parameters = parameters;
}

quint16 ZELBackend::cupsPort() const
{
    return m_cupsPort;
}

void ZELBackend::setCupsPort(const quint16 &port)
{
    m_cupsPort = port;
}

quint16 ZELBackend::smbPort() const
{
    return m_smbPort;
}

void ZELBackend::setSmbPort(const quint16 &port)
{
    m_smbPort = port;
}

quint16 ZELBackend::slavePort() const
{
    return m_slavePort;
}

void ZELBackend::setSlavePort(const quint16 &port)
{
    m_slavePort = port;
}

quint16 ZELBackend::audioPort() const
{
    return m_audioPort;
}

void ZELBackend::setAudioPort(const quint16 &port)
{
    m_audioPort = port;
}

const ZELBackend::Statistics &ZELBackend::statistics() const
{
    return m_statistics;
}

void ZELBackend::addStat(NXChannel chan, qint64 in, qint64 out)
{
    auto it = m_statistics.channels.find(chan);
    if (it != m_statistics.channels.end()) {
        it->in += in;
        it->out += out;
    } else {
        m_statistics.channels.insert(chan, TrafficData{in, out});
    }
    emit statisticsUpdated(m_statistics);
    emit channelStatIncrement(chan, in, out);
}

void ZELBackend::addTotalTraffic(qint64 in, qint64 out)
{
    m_statistics.totalIn += in;
    m_statistics.totalOut += out;
    emit statisticsUpdated(m_statistics);
    emit totalTrafficIncrement(in, out);
}

quint16 ZELBackend::firstListenPort() const
{
    return m_firstListenPort;
}

void ZELBackend::setFirstListenPort(quint16 port)
{
    m_firstListenPort = port;
}

qint64 ZELBackend::bytesRead()
{
    return 0;
}

qint64 ZELBackend::bytesWritten()
{
    return 0;
}

quint16 ZELBackend::setUpListener(QTcpServer &listener, int offset, const QString &programName)
{
    qCInfo(lcBackend) << "Starting listener at localhost";
    listener.listen(QHostAddress::LocalHost, m_firstListenPort);
    quint16 port = listener.isListening() ? listener.serverPort() : 0;
    if (port <= offset) {
        qCWarning(lcBackend).noquote().nospace()
            << "Tried listening on random port, got port " << port << ", below for " << programName << " offset "
            << offset << ", applying workaround";
        listener.close();
        // A fixed generator with its default seed: the candidates come in the same order every time.
        std::minstd_rand generator;
        std::uniform_int_distribution<int> distribution(offset + 1, 65535);
        // Bounded, so that a loopback interface that refuses every port cannot hang the session.
        for (int attempt = 0; attempt < maxListenAttempts && !listener.isListening(); ++attempt) {
            const quint16 candidate = quint16(distribution(generator));
            qCDebug(lcBackend) << "Trying port" << candidate;
            const bool ok = listener.listen(QHostAddress::LocalHost, candidate);
            qCDebug(lcBackend).noquote() << "Listening" << (ok ? "successful" : "failed, will try again.");
        }
        if (!listener.isListening()) {
            qCCritical(lcBackend) << "Could not listen on the loopback interface after" << maxListenAttempts
                                  << "attempts";
            return 0;
        }
        port = listener.serverPort();
    }
    qCInfo(lcBackend).nospace() << "Listening at port " << port;
    return port;
}

SocketForwarder *ZELBackend::acceptConnection(QTcpServer &listener, QTcpSocket *tunnel, SocketForwarder *current)
{
    QTcpSocket *connection = listener.nextPendingConnection();
    if (!connection)
        return current;
    delete current;
    if (!tunnel) {
        // Without a tunnel there is nothing to join the program to.
        qCWarning(lcBackend) << "Display program connected without a tunnel; closing its connection";
        connection->abort();
        connection->deleteLater();
        return nullptr;
    }
    return new SocketForwarder(this, *connection, *tunnel);
}

void ZELBackend::parseReportLine(const QString &line, const QString &programName)
{
    static const QRegularExpression forwarding(
        QStringLiteral("Forwarding (.*?) connections to (port|display) '(.*?)'"));
    static const QRegularExpression listening(QStringLiteral("Listening to (.*?) connections on port '(.*?)'"));

    const QRegularExpressionMatch forwardMatch = forwarding.match(line);
    if (forwardMatch.hasMatch()) {
        const NXChannel channel = str_to_channel(forwardMatch.captured(1));
        const QStringList fields = forwardMatch.captured(3).split(QLatin1Char(':'));
        if (forwardMatch.captured(2) == QLatin1String("port")) {
            if (fields.value(0) == QLatin1String("tcp") && fields.size() >= 3) {
                qCInfo(lcBackend).noquote().nospace() << "Backend is forwarding " << channel << " connections to TCP "
                                                      << fields.at(1) << ":" << fields.at(2);
                emit forwardingRemoteConnectionsToTcpPort(channel, fields.at(1), fields.at(2).toUShort());
            } else if (fields.value(0) == QLatin1String("unix") && fields.size() >= 2) {
                qCInfo(lcBackend).noquote().nospace()
                    << "Backend is forwarding " << channel << " connections to UNIX socket " << fields.at(1);
                emit forwardingRemoteConnectionsToUnixSocket(channel, fields.at(1));
            } else {
                warnUnparsedPort(fields.value(0), line);
            }
        } else if (fields.size() >= 2) {
            qCInfo(lcBackend).noquote().nospace()
                << "Backend is forwarding " << channel << " connections to X11 display " << fields.at(0) << ":"
                << fields.at(1);
            emit forwardingRemoteConnectionsToDisplay(channel, fields.at(0), fields.at(1).toUInt());
        } else {
            warnUnparsedPort(fields.value(0), line);
        }
    }

    const QRegularExpressionMatch listenMatch = listening.match(line);
    if (listenMatch.hasMatch()) {
        const NXChannel channel = str_to_channel(listenMatch.captured(1));
        const QStringList fields = listenMatch.captured(2).split(QLatin1Char(':'));
        if (fields.value(0) == QLatin1String("tcp") && fields.size() >= 3) {
            qCInfo(lcBackend).noquote().nospace()
                << "Backend is forwarding " << channel << " connections to TCP port " << fields.at(2);
            emit listeningOnTcpPort(channel, fields.at(2).toUInt());
        } else if (fields.value(0) == QLatin1String("unix") && fields.size() >= 2) {
            qCInfo(lcBackend).noquote().nospace()
                << "Backend is forwarding " << channel << " connections to UNIX socket " << fields.at(1);
            emit listeningOnUnixSocket(channel, fields.at(1));
        } else {
            warnUnparsedPort(fields.value(0), line);
        }
    }

    if (line.contains(QLatin1String("Established X server connection"))) {
        qCInfo(lcBackend) << "Backend has established the connection";
        emit connectionEstablished();
    }
    if (line.contains(QLatin1String("Session: Session terminated"))) {
        qCInfo(lcBackend) << "Connection terminated";
        emit connectionTerminated();
    }
    // The macOS loader's report, and the Linux loader's equivalent.
    if (line.contains(QLatin1String("dyld: Library not loaded"))
        || line.contains(QLatin1String("error while loading shared libraries"))) {
        qCCritical(lcBackend).noquote() << "Linking error detected in" << programName;
        m_linkingError = true;
    }
}

void ZELBackend::failAndEnd(BackendError error, const QString &description)
{
    emit failed(error, description);
    endSequence();
}

void ZELBackend::endSequence()
{
    stop();
    emit finished();
    emit processExited();
}

void ZELBackend::reportXServerFailure(const QString &error)
{
    qCCritical(lcBackend).noquote() << "X server failed: " + error;
    emit failed(XServerFailed, error);
}

void ZELBackend::readProcessOutput(QProcess &process)
{
    const QByteArray data = process.readAllStandardOutput();
    qCInfo(lcBackend).noquote() << "Proxy OUT: " + QString::fromLocal8Bit(data);
    emit standardOutput(data);
}

void ZELBackend::readProcessErrors(QProcess &process, LineBuffer &lines, const QString &programName)
{
    const QByteArray data = process.readAllStandardError();
    lines.add(data);
    while (lines.hasLine()) {
        const QString line = lines.getLine();
        qCInfo(lcBackend).noquote() << "Proxy ERR Line: " + line;
        parseReportLine(line, programName);
    }
    emit standardError(data);
}

void ZELBackend::reportAbnormalExit(int exitCode)
{
    if (m_linkingError)
        emit failed(LinkingError, QStringLiteral("Linking error detected"));
    else
        emit failed(UnknownError, QStringLiteral("Process exited with code %1").arg(exitCode));
}

void ZELBackend::handleProcessError(QProcess::ProcessError error)
{
    if (m_stopRequested && error == QProcess::Crashed) {
        // Our own stop() ended it; the exit handling completes the sequence.
        return;
    }
    switch (error) {
    case QProcess::FailedToStart:
        failAndEnd(StartFailure, QStringLiteral("Proxy process failed to start"));
        break;
    case QProcess::Crashed:
        failAndEnd(Crash, QStringLiteral("Proxy process crashed"));
        break;
    case QProcess::Timedout:
        failAndEnd(CommunicationFailure, QStringLiteral("Proxy process timeout"));
        break;
    case QProcess::ReadError:
        failAndEnd(CommunicationFailure, QStringLiteral("Proxy process failed to read"));
        break;
    case QProcess::WriteError:
        failAndEnd(CommunicationFailure, QStringLiteral("Proxy process failed to write"));
        break;
    case QProcess::UnknownError:
        failAndEnd(UnknownError, QStringLiteral("Proxy process failed"));
        break;
    }
}
