#include "backends/zelnxbackend.h"

#include "backends/pathtools.h"
#include "backends/portallocator.h"
#include "backends/socketforwarder.h"
#include "parameters/zelconnectionparameters.h"
#include "zellogging.h"

#include <QCoreApplication>
#include <QTcpSocket>

ZELNXBackend::ZELNXBackend(QObject *parent)
    : ZELBackend(parent)
{
    qRegisterMetaType<QProcess::ExitStatus>();
    qRegisterMetaType<QProcess::ProcessError>();

    connect(&m_listener, &QTcpServer::newConnection, this, &ZELNXBackend::connectionAccepted);
    connect(&m_process, &QProcess::started, this, &ZELNXBackend::processStarted);
    // The end of the process is handled once QProcess has finished its own bookkeeping: ending
    // the session closes the process, which must not happen inside its death notification.
    connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ZELNXBackend::processFinished, Qt::QueuedConnection);
    connect(&m_process, &QProcess::errorOccurred, this, &ZELNXBackend::processError, Qt::QueuedConnection);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &ZELNXBackend::processStdoutReady);
    connect(&m_process, &QProcess::readyReadStandardError, this, &ZELNXBackend::processStderrReady);
    connect(&m_launcher, &XServerLauncher::running, this, &ZELNXBackend::XServerReady);
    connect(&m_launcher, &XServerLauncher::failed, this, &ZELNXBackend::XServerFailed);

    m_nxproxyPath = PathTools::findBin(QStringLiteral("nxproxy"), {});
    setSlavePort(PortAllocator::findAvailablePort());
}

ZELNXBackend::~ZELNXBackend()
{
    // No end sequence from a process that dies with us.
    m_process.disconnect(this);
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

void ZELNXBackend::setParameters(ZELConnectionParameters *parameters)
{
    if (!m_ownParameters)
        m_ownParameters = new ZELConnectionParameters(this);
    if (parameters && parameters != m_ownParameters)
        m_ownParameters->fromVariantMap(parameters->toVariantMap());
    ZELBackend::setParameters(m_ownParameters);
}

ZELConnectionParameters *ZELNXBackend::getParameters() const
{
    return parameters();
}

QString ZELNXBackend::nxproxyBinary()
{
    return m_nxproxyPath;
}

void ZELNXBackend::setNxproxyBinary(const QString &path)
{
    m_nxproxyPath = path;
}

XServerLauncher *ZELNXBackend::launcher()
{
    return &m_launcher;
}

void ZELNXBackend::start(QTcpSocket *socket)
{
    qCDebug(lcBackend) << "Backend starting";
    m_tunnel = socket;
    m_launcher.start();
}

void ZELNXBackend::XServerReady()
{
    ZELConnectionParameters *params = parameters();
    if (!params) {
        // Nothing to read the session's options from: start with the defaults.
        qCWarning(lcBackend) << "No connection parameters set, using the defaults";
        setParameters(nullptr);
        params = parameters();
    }

    qCInfo(lcBackend) << "Printing:" << (params->printing() ? "true" : "false");
    QStringList arguments{QStringLiteral("-S"), QStringLiteral("slave=%1").arg(slavePort())};
    if (params->printing())
        arguments << QStringLiteral("cups=%1").arg(cupsPort());
    if (params->audio())
        arguments << QStringLiteral("media=%1").arg(audioPort());
    const QString extra = params->nxproxy_extra_args();
    if (!extra.isEmpty())
        arguments << extra.split(QLatin1Char(','));

    const quint16 port = setUpListener(m_listener, m_portOffset, QStringLiteral("nxproxy"));
    if (port == 0) {
        failAndEnd(StartFailure, QStringLiteral("Could not open the local listener"));
        return;
    }
    arguments << QStringLiteral("localhost:%1").arg(int(port) - m_portOffset);

    qCInfo(lcBackend).noquote().nospace()
        << "Starting process " << m_nxproxyPath << " with arguments " << arguments.join(QLatin1Char(' '))
        << " against display on " << m_launcher.displayName();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString self = QCoreApplication::applicationFilePath();
    qCInfo(lcBackend).noquote().nospace() << "Passing " << self << " as NX_CLIENT";
    environment.insert(QStringLiteral("NX_CLIENT"), self);
    environment.insert(QStringLiteral("DISPLAY"), m_launcher.displayName());
    const QString display = environment.value(QStringLiteral("DISPLAY"));
    qCInfo(lcBackend).noquote() << "DISPLAY = " + (display.isEmpty() ? QStringLiteral("[none]") : display);

    m_linkingError = false;
    m_stopRequested = false;
    m_errorLines = LineBuffer();
    m_process.setProcessEnvironment(environment);
    m_process.start(m_nxproxyPath, arguments, QIODevice::ReadWrite);
}

void ZELNXBackend::XServerFailed(QString error)
{
    reportXServerFailure(error);
}

void ZELNXBackend::connectionAccepted()
{
    qCDebug(lcBackend) << "NXProxy connected to listener, starting forwarder";
    m_forwarder = acceptConnection(m_listener, m_tunnel, m_forwarder);
    if (!m_forwarder)
        return;
    connect(m_forwarder, &SocketForwarder::dataTransferred, this, &ZELNXBackend::forwarderTransferred);
    emit started();
}

void ZELNXBackend::forwarderTransferred(qint64 a_to_b, qint64 b_to_a)
{
    addTotalTraffic(b_to_a, a_to_b);
}

void ZELNXBackend::processStarted()
{
    qCInfo(lcBackend) << "NXproxy started";
}

void ZELNXBackend::processStdoutReady()
{
    readProcessOutput(m_process);
}

void ZELNXBackend::processStderrReady()
{
    readProcessErrors(m_process, m_errorLines, QStringLiteral("nxproxy"));
}

void ZELNXBackend::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qCInfo(lcBackend).nospace() << "NXproxy exited with code " << exitCode << ", status " << exitStatus;
    if (!m_stopRequested && (exitCode != 0 || exitStatus != QProcess::NormalExit))
        reportAbnormalExit(exitCode);
    endSequence();
}

void ZELNXBackend::processError(QProcess::ProcessError error)
{
    qCInfo(lcBackend) << "Error running NXproxy: " << error;
    handleProcessError(error);
}

void ZELNXBackend::stop()
{
    qCInfo(lcBackend) << "Stopping NXProxy";
    if (m_process.isOpen()) {
        if (m_process.state() != QProcess::NotRunning)
            m_stopRequested = true;
        m_process.close();
    }
    delete m_forwarder;
    m_forwarder = nullptr;
    if (m_listener.isListening())
        m_listener.close();
    if (m_tunnel)
        m_tunnel->abort();
    m_launcher.stop();
}

qint64 ZELNXBackend::bytesRead()
{
    return m_forwarder ? m_forwarder->getBytesAtoB() : 0;
}

qint64 ZELNXBackend::bytesWritten()
{
    return m_forwarder ? m_forwarder->getBytesBtoA() : 0;
}
