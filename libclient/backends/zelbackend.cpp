#include "backends/zelbackend.h"

#include "backends/pathtools.h"
#include "backends/portallocator.h"
#include "backends/socketforwarder.h"
#include "localpeer.h"
#include "parameters/zelconnectionparameters.h"
#include "zellogging.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <random>

namespace {

void registerTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<ZELBackend::Statistics>("ZELBackend::Statistics");
        qRegisterMetaType<ZELBackend::TrafficData>("ZELBackend::TrafficData");
        qRegisterMetaType<ZELBackend::NXChannel>("ZELBackend::NXChannel");
        qRegisterMetaType<ZELBackend::BackendError>("ZELBackend::BackendError");
        qRegisterMetaType<ZELBackend::State>("ZELBackend::State");
        qRegisterMetaType<QProcess::ExitStatus>();
        qRegisterMetaType<QProcess::ProcessError>();
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace

ZELBackend::ZELBackend(QObject *parent)
    : QObject(parent)
{
    registerTypes();
    connect(&m_listener, &QTcpServer::newConnection, this, &ZELBackend::connectionAccepted);
    connect(&m_process, &QProcess::started, this, &ZELBackend::processStarted);
    // The end of the process is handled once QProcess has finished its own bookkeeping: ending
    // the session closes the process, which must not happen inside its death notification.
    connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ZELBackend::processFinished, Qt::QueuedConnection);
    connect(&m_process, &QProcess::errorOccurred, this, &ZELBackend::processError, Qt::QueuedConnection);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &ZELBackend::processStdoutReady);
    connect(&m_process, &QProcess::readyReadStandardError, this, &ZELBackend::processStderrReady);
    connect(&m_launcher, &XServerLauncher::running, this, &ZELBackend::launcherRunning);
    connect(&m_launcher, &XServerLauncher::failed, this, &ZELBackend::XServerLaunchFailed);
}

ZELBackend::ZELBackend(const QString &program, const QString &title, const QString &clientVariable, QObject *parent)
    : ZELBackend(parent)
{
    m_program = program;
    m_title = title;
    m_clientVariable = clientVariable;
    m_programPath = PathTools::findBin(program, {});
    setSlavePort(PortAllocator::findAvailablePort());
}

ZELBackend::~ZELBackend()
{
    // No end from a process or launcher that dies with us.
    m_process.disconnect(this);
    m_launcher.disconnect(this);
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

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

QString ZELBackend::programPath() const
{
    return m_programPath;
}

void ZELBackend::setProgramPath(const QString &path)
{
    m_programPath = path;
}

XServerLauncher *ZELBackend::launcher()
{
    return &m_launcher;
}

QString ZELBackend::protocolName() const
{
    return {};
}

ZELBackend::State ZELBackend::state() const
{
    return m_state;
}

void ZELBackend::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    qCDebug(lcBackend) << "Backend state" << state;
    emit stateChanged(state);
}

QTcpSocket *ZELBackend::tunnel() const
{
    return m_tunnel.data();
}

bool ZELBackend::programAttached() const
{
    return m_attached;
}

qint64 ZELBackend::bytesRead()
{
    return m_forwarder ? m_forwarder->getBytesAtoB() : 0;
}

qint64 ZELBackend::bytesWritten()
{
    return m_forwarder ? m_forwarder->getBytesBtoA() : 0;
}

void ZELBackend::start(QTcpSocket *socket)
{
    startSession(socket);
}

void ZELBackend::startBeforeTunnel()
{
    if (m_program.isEmpty())
        return;
    qCInfo(lcBackend).noquote() << "Starting " + m_title + QStringLiteral(" while the tunnel is asked for");
    startSession(nullptr);
}

bool ZELBackend::awaitsTunnel() const
{
    return m_awaitingTunnel && (m_state == StartingXServer || m_state == StartingProgram);
}

void ZELBackend::startSession(QTcpSocket *socket)
{
    if (m_state != Idle && m_state != Ended) {
        qCWarning(lcBackend) << "Backend already started, state" << m_state << "; start ignored";
        return;
    }
    qCDebug(lcBackend) << "Backend starting";
    m_tunnel = socket;
    m_awaitingTunnel = socket == nullptr;
    m_restartForTunnel = false;
    m_relaunchForTunnel = false;
    ++m_session;
    m_stopRequested = false;
    m_programRan = false;
    m_attached = false;
    setState(StartingXServer);
    m_launcher.start();
}

void ZELBackend::stop()
{
    const bool inSession =
        m_state == StartingXServer || m_state == StartingProgram || m_state == Running || m_state == Detached;
    if (m_waitingConnection) {
        m_waitingConnection->abort();
        m_waitingConnection->deleteLater();
        m_waitingConnection = nullptr;
    }
    if (inSession) {
        m_stopRequested = true;
        setState(Stopping);
    }
    m_awaitingTunnel = false;
    m_restartForTunnel = false;
    m_relaunchForTunnel = false;
    // A running program ends through its death notification; without one the session ends from
    // the event loop, so that stop() never emits the end to its own caller.
    const bool programRunning = m_process.state() != QProcess::NotRunning;
    if (m_process.isOpen())
        m_process.close();
    if (inSession && !programRunning)
        QMetaObject::invokeMethod(
            this,
            [this, session = m_session] {
                if (session == m_session)
                    end(nullptr);
            },
            Qt::QueuedConnection);
    delete m_forwarder;
    m_forwarder = nullptr;
    if (m_programConnection) {
        m_programConnection->abort();
        m_programConnection->deleteLater();
        m_programConnection = nullptr;
    }
    if (m_listener.isListening())
        m_listener.close();
}

bool ZELBackend::programMayEnd() const
{
    // Only a session that has come as far as its program ends by the program's notifications; a
    // late one from an earlier session's program is not this session's end, nor is the program
    // ended for a lost tunnel.
    return !m_ending
        && (m_state == StartingProgram || m_state == Running || m_state == Stopping
            || (m_state == Detached && m_keepProgram));
}

bool ZELBackend::deferredToTunnel(const Failure *failure)
{
    if (!m_awaitingTunnel || m_stopRequested || m_state != StartingProgram)
        return false;
    if (m_restartForTunnel)
        return true; // another report of the same end
    // Nothing of the early start is reported before the broker has answered: a refused request
    // is what the user hears about then, and otherwise the program is started again for the
    // tunnel, where a failure of its own is reported as it would have been. A program that
    // connected had only waited for the machine longer than it would.
    qCInfo(lcBackend).noquote() << m_title + QStringLiteral(" ended before the tunnel came")
                                << (failure ? "(" + failure->description + ")" : QString())
                                << "; it starts again when the tunnel is there";
    m_restartForTunnel = true;
    if (m_waitingConnection) {
        m_waitingConnection->abort();
        m_waitingConnection->deleteLater();
        m_waitingConnection = nullptr;
    }
    if (m_process.isOpen())
        m_process.close();
    if (m_programRan) {
        m_programRan = false;
        programEnded();
    }
    if (m_listener.isListening())
        m_listener.close();
    return true;
}

bool ZELBackend::programLeftTunnel() const
{
    return m_programLeftTunnel;
}

bool ZELBackend::programLostPeer() const
{
    return m_peerLost;
}

void ZELBackend::notePeerLost()
{
    if (!m_peerLost)
        qCWarning(lcBackend).noquote() << m_title + QStringLiteral(" heard nothing from the machine and gave up");
    m_peerLost = true;
}

bool ZELBackend::programOutlivesTunnel() const
{
    return false;
}

void ZELBackend::detachTunnel()
{
    if (m_state != Running && m_state != StartingProgram)
        return;
    delete m_forwarder;
    m_forwarder = nullptr;
    m_tunnel = nullptr;
    if (m_programConnection) {
        m_programConnection->abort();
        m_programConnection->deleteLater();
        m_programConnection = nullptr;
    }
    m_attached = false;
    m_keepProgram = programOutlivesTunnel() && m_process.state() != QProcess::NotRunning;
    setState(Detached);
    if (m_keepProgram) {
        qCInfo(lcBackend).noquote() << "Tunnel lost; " + m_title + QStringLiteral(" waits for a new one");
        return;
    }
    qCInfo(lcBackend).noquote() << "Tunnel lost; " + m_title + QStringLiteral(" ends until a new one comes");
    if (m_process.isOpen())
        m_process.close();
    if (m_programRan) {
        m_programRan = false;
        programEnded();
    }
    if (m_listener.isListening())
        m_listener.close();
}

void ZELBackend::attachTunnel(QTcpSocket *socket)
{
    if (m_awaitingTunnel && (m_state == StartingXServer || m_state == StartingProgram)) {
        m_awaitingTunnel = false;
        m_tunnel = socket;
        if (m_relaunchForTunnel) {
            m_relaunchForTunnel = false;
            qCInfo(lcBackend) << "Tunnel ready; starting the X server again";
            m_launcher.start();
            return;
        }
        if (m_restartForTunnel) {
            m_restartForTunnel = false;
            qCInfo(lcBackend).noquote() << "Tunnel ready; starting " + m_title + QStringLiteral(" again");
            XServerReady();
            return;
        }
        QTcpSocket *held = m_waitingConnection;
        m_waitingConnection = nullptr;
        if (!held) {
            // The program connects to the listener later and is joined to the tunnel then.
            qCInfo(lcBackend).noquote() << "Tunnel ready before " + m_title + QStringLiteral(" connected");
            return;
        }
        qCInfo(lcBackend).noquote() << "Tunnel ready; joining " + m_title + QStringLiteral(" to it");
        if (held->state() == QAbstractSocket::ConnectedState)
            acceptConnection(held);
        else
            held->deleteLater();
        return;
    }
    if (m_state != Detached) {
        start(socket);
        return;
    }
    m_tunnel = socket;
    setState(StartingProgram);
    if (!m_keepProgram) {
        qCInfo(lcBackend).noquote() << "New tunnel; starting " + m_title + QStringLiteral(" again");
        XServerReady();
        return;
    }
    qCInfo(lcBackend).noquote() << "New tunnel for " + m_title;
    if (m_waitingConnection) {
        QTcpSocket *connection = m_waitingConnection;
        m_waitingConnection = nullptr;
        if (connection->state() == QAbstractSocket::ConnectedState)
            acceptConnection(connection);
        else
            connection->deleteLater();
    }
}

void ZELBackend::launcherRunning()
{
    if (m_state != StartingXServer) {
        qCDebug(lcBackend) << "X server running while the backend is" << m_state << "; ignored";
        return;
    }
    setState(StartingProgram);
    XServerReady();
}

void ZELBackend::XServerReady()
{
    if (m_state != StartingProgram)
        return;
    m_startRefusal.clear();
    QStringList arguments = programArguments();
    if (!m_startRefusal.isEmpty()) {
        qCCritical(lcBackend).noquote() << m_startRefusal;
        failAndEnd(StartFailure, m_startRefusal);
        return;
    }
    const quint16 port = setUpListener();
    if (port == 0) {
        failAndEnd(StartFailure, QStringLiteral("Could not open the local listener"));
        return;
    }

    qCInfo(lcBackend).noquote().nospace()
        << "Starting process " << m_programPath << " with arguments " << loggableArguments(arguments)
        << " against display on " << m_launcher.displayName();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString self = QCoreApplication::applicationFilePath();
    qCInfo(lcBackend).noquote().nospace() << "Passing " << self << " as " << m_clientVariable;
    environment.insert(m_clientVariable, self);
    adjustEnvironment(environment);

    arguments << listenerAddress(port);
    const QString display = environment.value(QStringLiteral("DISPLAY"));
    qCInfo(lcBackend).noquote() << "DISPLAY = " + (display.isEmpty() ? QStringLiteral("[none]") : display);
    qCInfo(lcBackend).noquote() << m_program + QStringLiteral("_args = ") + loggableArguments(arguments);

    m_linkingError = false;
    m_attached = false;
    m_peerLost = false;
    m_errorLines = LineBuffer();
    m_process.setProcessEnvironment(environment);
    m_process.start(m_programPath, arguments, QIODevice::ReadWrite);
    // Buffered by QProcess until the program runs; the closed channel tells it there is no more.
    const QByteArray input = programInput();
    if (!input.isNull() && m_process.state() != QProcess::NotRunning) {
        m_process.write(input);
        m_process.closeWriteChannel();
    }
    programLaunched();
}

void ZELBackend::XServerLaunchFailed(QString error)
{
    if (m_state != StartingXServer) {
        qCInfo(lcBackend).noquote() << "X server failed while the backend was not waiting for it (ignored): " + error;
        return;
    }
    if (m_awaitingTunnel && !m_stopRequested) {
        // As any early failure: reported, if still so, once the tunnel is there (deferredToTunnel()).
        qCInfo(lcBackend).noquote() << "X server not ready before the tunnel came (" + error
                + QStringLiteral("); tried again when the tunnel is there");
        m_relaunchForTunnel = true;
        return;
    }
    qCCritical(lcBackend).noquote() << "X server failed: " + error;
    // The one end without finished(): the caller learns it from failed() and keeps the tunnel.
    setState(Ended);
    emit failed(XServerFailed, error);
}

void ZELBackend::connectionAccepted()
{
    while (QTcpSocket *connection = m_listener.nextPendingConnection())
        acceptConnection(connection);
}

void ZELBackend::acceptConnection(QTcpSocket *connection)
{
    connection->setParent(this);
    if (m_state != StartingProgram && m_state != Running && !(m_state == Detached && m_keepProgram)) {
        refuseConnection(connection, QStringLiteral("the session is not running"));
        return;
    }
    // Every local user can reach a loopback port: only the session's own display program may
    // have the tunnel, and only one connection at a time, so that nobody can take it over.
    if (!LocalPeer::isOwnUser(*connection)) {
        // A peer that is gone already has no entry left to tell its owner by.
        refuseConnection(connection,
                         LocalPeer::ownerUid(*connection) == LocalPeer::unknownUid
                             ? QStringLiteral("its owner cannot be told")
                             : QStringLiteral("it belongs to another user"));
        return;
    }
    if (m_programConnection && m_programConnection->state() == QAbstractSocket::ConnectedState) {
        refuseConnection(connection, QStringLiteral("the display program is already connected"));
        return;
    }
    if (m_awaitingTunnel) {
        qCInfo(lcBackend).noquote() << m_title
                + QStringLiteral(" connected before the tunnel exists; held until it does");
        holdConnection(connection);
        return;
    }
    qCDebug(lcBackend).noquote() << m_title + QStringLiteral(" connected to listener, starting forwarder");
    delete m_forwarder;
    m_forwarder = nullptr;
    if (m_state == Detached) {
        // The program came back before the new tunnel: it is joined to it once it is there.
        qCInfo(lcBackend).noquote() << m_title + QStringLiteral(" connected again; waiting for the new tunnel");
        holdConnection(connection);
        return;
    }
    if (!m_tunnel || m_tunnel->state() != QAbstractSocket::ConnectedState) {
        // Without a tunnel there is nothing to join the program to; a program that tries again
        // after the machine closed the tunnel learns at once that nobody is there.
        qCWarning(lcBackend) << "Display program connected without a tunnel; closing its connection";
        connection->abort();
        connection->deleteLater();
        return;
    }
    m_attached = true;
    setState(Running);
    m_programConnection = connection;
    m_forwarder = new SocketForwarder(this, *connection, *m_tunnel);
    m_programLeftTunnel = false;
    connect(m_forwarder, &SocketForwarder::firstClosed, this, [this](bool program) { m_programLeftTunnel = program; });
    connect(m_forwarder, &SocketForwarder::dataTransferred, this, &ZELBackend::forwarderTransferred);
    emit started();
}

void ZELBackend::holdConnection(QTcpSocket *connection)
{
    if (m_waitingConnection && m_waitingConnection != connection) {
        m_waitingConnection->abort();
        m_waitingConnection->deleteLater();
    }
    // What the program sends meanwhile stays in its socket, beyond this much in the kernel's
    // buffers: flow control holds the program back. The forwarder moves it once it exists.
    connection->setReadBufferSize(SocketForwarder::writeQueueLimit);
    m_waitingConnection = connection;
}

void ZELBackend::refuseConnection(QTcpSocket *connection, const QString &reason)
{
    const qint64 uid = LocalPeer::ownerUid(*connection);
    qCWarning(lcBackend).noquote().nospace()
        << "Refused a connection to the display listener from uid "
        << (uid == LocalPeer::unknownUid ? QStringLiteral("unknown") : QString::number(uid)) << ", port "
        << connection->peerPort() << ": " << reason;
    connection->abort();
    connection->deleteLater();
}

void ZELBackend::forwarderTransferred(qint64 a_to_b, qint64 b_to_a)
{
    addTotalTraffic(b_to_a, a_to_b);
}

void ZELBackend::processStarted()
{
    m_programRan = true;
    qCInfo(lcBackend).noquote() << m_title + QStringLiteral(" started");
}

void ZELBackend::processStdoutReady()
{
    const QByteArray data = m_process.readAllStandardOutput();
    qCInfo(lcBackend).noquote() << "Proxy OUT: " + QString::fromLocal8Bit(data);
    emit standardOutput(data);
}

void ZELBackend::processStderrReady()
{
    const QByteArray data = m_process.readAllStandardError();
    m_errorLines.add(data);
    while (m_errorLines.hasLine()) {
        const QString line = m_errorLines.getLine();
        logErrorLine(line);
        parseReportLine(line);
        noteLinkingError(line);
    }
    emit standardError(data);
}

void ZELBackend::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qCInfo(lcBackend).noquote().nospace() << m_title << " exited with code " << exitCode << ", status " << exitStatus;
    if (!programMayEnd()) {
        qCDebug(lcBackend) << "No session of this program to end";
        return;
    }
    if (exitIsFailure(exitCode, exitStatus)) {
        const Failure failure = m_linkingError ? Failure{LinkingError, QStringLiteral("Linking error detected")}
                                               : Failure{UnknownError, failureDescription(exitCode)};
        end(&failure);
        return;
    }
    end(nullptr);
}

void ZELBackend::processError(QProcess::ProcessError error)
{
    qCInfo(lcBackend).noquote() << "Error running " + m_title + QStringLiteral(": ") << error;
    if (!programMayEnd()) {
        qCDebug(lcBackend) << "No session of this program to end";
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
        // Only the program's standard input is written: a program that did not take it (it needs
        // none, it ended or it never started) is judged by its exit or its start failure, which
        // end the session once.
        qCWarning(lcBackend).noquote() << m_title + QStringLiteral(" did not take its standard input");
        break;
    case QProcess::UnknownError:
        failAndEnd(UnknownError, QStringLiteral("Proxy process failed"));
        break;
    }
}

QStringList ZELBackend::programArguments()
{
    return {};
}

QString ZELBackend::listenerAddress(quint16 port) const
{
    // The literal address the listener is bound to: a name could lead the program to another
    // address family, where another user may be listening on the same port.
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

void ZELBackend::adjustEnvironment(QProcessEnvironment &environment)
{
    Q_UNUSED(environment)
}

QString ZELBackend::loggableArguments(const QStringList &arguments) const
{
    return arguments.join(QLatin1Char(' '));
}

QByteArray ZELBackend::programInput() const
{
    return {};
}

void ZELBackend::programLaunched() { }

bool ZELBackend::exitIsFailure(int exitCode, QProcess::ExitStatus exitStatus) const
{
    return exitCode != 0 || exitStatus != QProcess::NormalExit;
}

QString ZELBackend::failureDescription(int exitCode) const
{
    return QStringLiteral("Process exited with code %1").arg(exitCode);
}

void ZELBackend::logErrorLine(const QString &line)
{
    qCInfo(lcBackend).noquote() << "Proxy ERR Line: " + line;
}

void ZELBackend::programEnded() { }

quint16 ZELBackend::setUpListener()
{
    qCInfo(lcBackend) << "Starting listener at localhost";
    m_listener.listen(QHostAddress::LocalHost, m_firstListenPort);
    quint16 port = m_listener.isListening() ? m_listener.serverPort() : 0;
    if (port <= portOffset) {
        qCWarning(lcBackend).noquote().nospace()
            << "Tried listening on random port, got port " << port << ", below for " << m_program << " offset "
            << portOffset << ", applying workaround";
        m_listener.close();
        // A fixed generator with its default seed: the candidates come in the same order every time.
        std::minstd_rand generator;
        std::uniform_int_distribution<int> distribution(portOffset + 1, 65535);
        // Bounded, so that a loopback interface that refuses every port cannot hang the session.
        for (int attempt = 0; attempt < maxListenAttempts && !m_listener.isListening(); ++attempt) {
            const quint16 candidate = quint16(distribution(generator));
            qCDebug(lcBackend) << "Trying port" << candidate;
            const bool ok = m_listener.listen(QHostAddress::LocalHost, candidate);
            qCDebug(lcBackend).noquote() << "Listening" << (ok ? "successful" : "failed, will try again.");
        }
        if (!m_listener.isListening()) {
            qCCritical(lcBackend) << "Could not listen on the loopback interface after" << maxListenAttempts
                                  << "attempts";
            return 0;
        }
        port = m_listener.serverPort();
    }
    qCInfo(lcBackend).nospace() << "Listening at port " << port;
    return port;
}

void ZELBackend::parseReportLine(const QString &line)
{
    Q_UNUSED(line)
}

void ZELBackend::refuseStart(const QString &description)
{
    if (m_startRefusal.isEmpty())
        m_startRefusal = description;
}

void ZELBackend::failAndEnd(BackendError error, const QString &description)
{
    const Failure failure{error, description};
    end(&failure);
}

void ZELBackend::end(const Failure *failure)
{
    if (m_state == Ended || m_state == Idle || m_ending) {
        // A second cause of the same end: the first one was reported.
        if (failure)
            qCInfo(lcBackend).noquote() << "After the end of the session (not reported):" << failure->description;
        return;
    }
    if (deferredToTunnel(failure))
        return;
    m_ending = true;
    setState(Stopping);
    if (failure && !m_stopRequested)
        emit failed(failure->error, failure->description);
    else if (failure)
        qCInfo(lcBackend).noquote() << "After stop (not reported as a failure):" << failure->description;
    if (m_programRan) {
        m_programRan = false;
        programEnded();
    }
    stop();
    setState(Ended);
    m_ending = false;
    emit finished();
    emit processExited();
}

void ZELBackend::noteLinkingError(const QString &line)
{
    // The macOS loader's report, and the Linux loader's equivalent.
    if (line.contains(QLatin1String("dyld: Library not loaded"))
        || line.contains(QLatin1String("error while loading shared libraries"))) {
        qCCritical(lcBackend).noquote() << "Linking error detected in" << m_program;
        m_linkingError = true;
    }
}
