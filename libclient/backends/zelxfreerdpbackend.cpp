#include "backends/zelxfreerdpbackend.h"

#include "backends/pathtools.h"
#include "backends/portallocator.h"
#include "backends/socketforwarder.h"
#include "parameters/usbdevice.h"
#include "zellogging.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTcpSocket>

namespace {

// The argument list as it may be logged: the password is replaced.
QString maskedArguments(const QStringList &arguments)
{
    QStringList masked;
    masked.reserve(arguments.size());
    for (const QString &argument : arguments) {
        if (argument.startsWith(QLatin1String("/p:")))
            masked << QStringLiteral("/p:********");
        else
            masked << argument;
    }
    return masked.join(QLatin1Char(' '));
}

QString hex4(int id)
{
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')).toLower();
}

} // namespace

QString connectionSpeedToXfreerdpNetwork(ZELConnectionParameters::ConnectionSpeed speed)
{
    switch (speed) {
    case ZELConnectionParameters::Modem:
    case ZELConnectionParameters::ISDN:
        return QStringLiteral("modem");
    case ZELConnectionParameters::ADSL:
        return QStringLiteral("broadband");
    case ZELConnectionParameters::WAN:
        return QStringLiteral("wan");
    case ZELConnectionParameters::LAN:
    case ZELConnectionParameters::Local:
        break;
    }
    return QStringLiteral("lan");
}

ZELXfreerdpBackend::ZELXfreerdpBackend(QObject *parent)
    : ZELBackend(parent)
{
    qRegisterMetaType<QProcess::ExitStatus>();
    qRegisterMetaType<QProcess::ProcessError>();

    connect(&m_listener, &QTcpServer::newConnection, this, &ZELXfreerdpBackend::connectionAccepted);
    connect(&m_process, &QProcess::started, this, &ZELXfreerdpBackend::processStarted);
    // Handled once QProcess has finished its own bookkeeping (see the NX backend).
    connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ZELXfreerdpBackend::processFinished, Qt::QueuedConnection);
    connect(&m_process, &QProcess::errorOccurred, this, &ZELXfreerdpBackend::processError, Qt::QueuedConnection);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &ZELXfreerdpBackend::processStdoutReady);
    connect(&m_process, &QProcess::readyReadStandardError, this, &ZELXfreerdpBackend::processStderrReady);
    connect(&m_launcher, &XServerLauncher::running, this, &ZELXfreerdpBackend::XServerReady);
    connect(&m_launcher, &XServerLauncher::failed, this, &ZELXfreerdpBackend::XServerFailed);

    m_xfreerdpPath = PathTools::findBin(QStringLiteral("xfreerdp"), {});
    setSlavePort(PortAllocator::findAvailablePort());
}

ZELXfreerdpBackend::~ZELXfreerdpBackend()
{
    m_process.disconnect(this);
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

void ZELXfreerdpBackend::setParameters(ZELConnectionParameters *parameters)
{
    ZELConnectionParameters *held = ZELBackend::parameters();
    if (!held) {
        ZELBackend::setParameters(parameters);
        return;
    }
    if (parameters && parameters != held)
        held->fromVariantMap(parameters->toVariantMap());
}

ZELConnectionParameters *ZELXfreerdpBackend::parameters() const
{
    return ZELBackend::parameters();
}

QString ZELXfreerdpBackend::xfreerdpBinary()
{
    return m_xfreerdpPath;
}

void ZELXfreerdpBackend::setXfreerdpBinary(const QString &path)
{
    m_xfreerdpPath = path;
}

XServerLauncher *ZELXfreerdpBackend::launcher()
{
    return &m_launcher;
}

void ZELXfreerdpBackend::start(QTcpSocket *socket)
{
    qCDebug(lcBackend) << "Backend starting";
    m_tunnel = socket;
    m_launcher.start();
}

void ZELXfreerdpBackend::XServerReady()
{
    qCInfo(lcBackend) << "Starting XServerReady";
    const ZELConnectionParameters *params = parameters();

    QStringList arguments{QStringLiteral("/cert:ignore")};
    const QString username = params ? params->username() : QString();
    arguments << QStringLiteral("/u:%1").arg(username.section(QLatin1Char('@'), 0, 0));
    arguments << QStringLiteral("/p:%1").arg(params ? params->password() : QString());

    const bool printing = params && params->printing();
    qCInfo(lcBackend) << "Printing:" << (printing ? "true" : "false");
    if (params && params->audio()) {
        qCInfo(lcBackend) << "Audio enabled";
        arguments << QStringLiteral("/audio");
    }
    if (params && params->microphone()) {
        qCInfo(lcBackend) << "Microphone enabled";
        arguments << QStringLiteral("/microphone");
    }
    if (params && params->fullscreen()) {
        qCInfo(lcBackend) << "Fullscreen enabled";
        arguments << QStringLiteral("/f");
    }
    qCInfo(lcBackend) << "Clipboard enabled";
    arguments << QStringLiteral("/clipboard");
    qCInfo(lcBackend) << "Using dynamic resolution";
    arguments << QStringLiteral("/dynamic-resolution");
    if (printing) {
        qCInfo(lcBackend) << "Printing enabled";
        arguments << QStringLiteral("/printer");
    }

    const QString network = params ? connectionSpeedToXfreerdpNetwork(params->connectionSpeed()) : QString();
    qCInfo(lcBackend).noquote().nospace()
        << "Setting connection speed in xfreerdp from " << (params ? int(params->connectionSpeed()) : -1)
        << " to xfreerdp network type " << network;
    arguments << QStringLiteral("/network:%1").arg(network);

    if (params) {
        const QStringList folders = params->sharedFolders();
        for (int i = 0; i < folders.size(); ++i) {
            // The base name stops at the first dot; a path ending in "/" has none.
            const QString base = QFileInfo(folders.at(i)).baseName();
            const QString drive =
                base.isEmpty() ? QStringLiteral("shared%1").arg(i) : QStringLiteral("%1_%2").arg(base).arg(i);
            arguments << QStringLiteral("/drive:%1,%2").arg(drive, folders.at(i));
        }
        const QList<USBDevice> devices = params->sharedUsbDevices();
        for (const USBDevice &device : devices)
            arguments << QStringLiteral("/usb:id,dev:%1:%2").arg(hex4(device.vendorId()), hex4(device.productId()));
        const QString extra = params->xfreerdp_extra_args();
        if (!extra.isEmpty())
            arguments << extra.split(QLatin1Char(','));
    }

    const quint16 port = setUpListener(m_listener, m_portOffset, QStringLiteral("xfreerdp"));
    if (port == 0) {
        failAndEnd(StartFailure, QStringLiteral("Could not open the local listener"));
        return;
    }

    qCInfo(lcBackend).noquote().nospace()
        << "Starting process " << m_xfreerdpPath << " with arguments " << maskedArguments(arguments)
        << " against display on " << m_launcher.displayName();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString self = QCoreApplication::applicationFilePath();
    qCInfo(lcBackend).noquote().nospace() << "Passing " << self << " as XFREERDP_CLIENT";
    environment.insert(QStringLiteral("XFREERDP_CLIENT"), self);

    arguments << QStringLiteral("/v:127.0.0.1:%1").arg(port);

    const QString display = environment.value(QStringLiteral("DISPLAY"));
    qCInfo(lcBackend).noquote() << "DISPLAY = " + (display.isEmpty() ? QStringLiteral("[none]") : display);
    qCInfo(lcBackend).noquote() << "xfreerdp_args = " + maskedArguments(arguments);

    m_linkingError = false;
    m_stopRequested = false;
    m_errorLines = LineBuffer();
    m_process.setProcessEnvironment(environment);
    m_process.start(m_xfreerdpPath, arguments, QIODevice::ReadWrite);
    emit connectionEstablished();
}

void ZELXfreerdpBackend::XServerFailed(QString error)
{
    reportXServerFailure(error);
}

void ZELXfreerdpBackend::connectionAccepted()
{
    qCDebug(lcBackend) << "Xfreerdp connected to listener, starting forwarder";
    m_forwarder = acceptConnection(m_listener, m_tunnel, m_forwarder);
    if (!m_forwarder)
        return;
    connect(m_forwarder, &SocketForwarder::dataTransferred, this, &ZELXfreerdpBackend::forwarderTransferred);
    emit started();
}

void ZELXfreerdpBackend::forwarderTransferred(qint64 a_to_b, qint64 b_to_a)
{
    addTotalTraffic(b_to_a, a_to_b);
}

void ZELXfreerdpBackend::processStarted()
{
    qCInfo(lcBackend) << "Xfreerdp started";
}

void ZELXfreerdpBackend::processStdoutReady()
{
    readProcessOutput(m_process);
}

void ZELXfreerdpBackend::processStderrReady()
{
    readProcessErrors(m_process, m_errorLines, QStringLiteral("xfreerdp"));
}

void ZELXfreerdpBackend::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qCInfo(lcBackend).nospace() << "Xfreerdp exited with code " << exitCode << ", status " << exitStatus;
    const bool failure = exitStatus != QProcess::NormalExit || (exitCode != 0 && exitCode != 12);
    if (failure && !m_stopRequested)
        reportAbnormalExit(exitCode);
    emit connectionTerminated();
    endSequence();
}

void ZELXfreerdpBackend::processError(QProcess::ProcessError error)
{
    qCInfo(lcBackend) << "Error running Xfreerdp: " << error;
    handleProcessError(error);
}

void ZELXfreerdpBackend::stop()
{
    qCInfo(lcBackend) << "Stopping xfreerdp";
    if (m_process.isOpen()) {
        if (m_process.state() != QProcess::NotRunning)
            m_stopRequested = true;
        m_process.close();
    }
    delete m_forwarder;
    m_forwarder = nullptr;
    if (m_listener.isListening())
        m_listener.close();
}

qint64 ZELXfreerdpBackend::bytesRead()
{
    return m_forwarder ? m_forwarder->getBytesAtoB() : 0;
}

qint64 ZELXfreerdpBackend::bytesWritten()
{
    return m_forwarder ? m_forwarder->getBytesBtoA() : 0;
}
