#include "connecttovmcommand.h"

#include "clientlogging.h"

#include "backends/zelbackend.h"
#include "backends/zelnxbackend.h"
#include "backends/zelxfreerdpbackend.h"
#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"

ConnectToVmCommand::ConnectToVmCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runConnectToVM"), parent)
{
    if (parameters)
        qCDebug(lcClient) << "Connect-to-VM parameters:" << *parameters;
    else
        qCDebug(lcClient) << "Connect-to-VM parameters: none";

    const QString protocol = parameters ? parameters->vmProtocol().toLower() : QStringLiteral("nx");
    if (protocol == QLatin1String("rdp"))
        m_backend = new ZELXfreerdpBackend(client());
    else
        m_backend = new ZELNXBackend(client());
    // Borrowed: the caller's set outlives this run.
    m_backend->setParameters(parameters);
    client()->setBackend(m_backend);

    connect(client(), &ZELClient::vmConnected, this, [this](int) {
        if (m_announced || isDecided())
            return;
        m_announced = true;
        out() << "VM connection established." << Qt::endl;
    });
    // Once the display program is attached to the tunnel, a quiet desktop is no reason to end the
    // session, and the tunnel's end (the machine ending the session, or the network failing)
    // reaches the program, whose end decides the status.
    connect(m_backend, &ZELBackend::started, this, [this] {
        stopIdleLimit();
        m_sessionRunning = true;
    });
    // Queued: a failure the backend reports on its way out is decided first.
    connect(
        m_backend, &ZELBackend::processExited, this, [this] { finish(ExitStatus::Done); }, Qt::QueuedConnection);

    m_sessionGrace.setSingleShot(true);
    m_sessionGrace.setInterval(sessionGraceMs);
    connect(&m_sessionGrace, &QTimer::timeout, this,
            [this] { fail(ExitStatus::SocketError, QStringLiteral("Socket error: ") + m_sessionSocketError); });
}

ConnectToVmCommand::~ConnectToVmCommand()
{
    const int status = int(exitStatus());
    if (exitStatus() == ExitStatus::CertificateRefused)
        qCDebug(lcClient) << "returning after SSL error, exitCode:" << status;
    else
        qCDebug(lcClient) << "returning, exitCode:" << status;
}

void ConnectToVmCommand::established()
{
    client()->connectToVM(parameters() ? parameters()->vmId() : 0);
}

void ConnectToVmCommand::socketErrorOccurred(const QString &text)
{
    if (m_sessionRunning) {
        qCInfo(lcClient).noquote() << "Tunnel ended during the session, waiting for the display program:" << text;
        if (!m_sessionGrace.isActive()) {
            m_sessionSocketError = text;
            m_connectionLost = m_announced && m_backend && m_backend->statistics().totalIn > 0;
            m_sessionGrace.start();
        }
        return;
    }
    CommandRun::socketErrorOccurred(text);
    if (m_backend)
        m_backend->deleteLater();
    qCDebug(lcClient) << "Quitting event loop after socket error";
}

void ConnectToVmCommand::connectionErrorOccurred(int error, const QString &text)
{
    if (error == ZELClient::BackendFailure && m_connectionLost) {
        qCInfo(lcClient).noquote() << "The display program failed after the tunnel broke:" << text;
        fail(ExitStatus::SocketError, QStringLiteral("Socket error: ") + m_sessionSocketError);
        return;
    }
    CommandRun::connectionErrorOccurred(error, text);
}

const CommandDescription &ConnectToVmCommand::description()
{
    static const CommandDescription description{
        {QStringLiteral("connect-to-vm"),
         6, // command code
         true, // credentials: user name and password, or a token
         {QStringLiteral("host"), QStringLiteral("vm_id"), QStringLiteral("vm_protocol")},
         QStringLiteral("--connect-to-vm requires (--username, --password | --token), --host, --vm-id, and "
                        "--vm-protocol (via CLI, .ini, or ZEL_ env vars)."),
         [](const QMap<QString, QString> &values, QString &error) {
             const QString protocol = values.value(QStringLiteral("vm_protocol")).trimmed().toLower();
             if (protocol == QLatin1String("nx") || protocol == QLatin1String("rdp"))
                 return true;
             error = QStringLiteral("--connect-to-vm: --vm-protocol must be either 'nx' or 'rdp'.");
             return false;
         }},
        QString(), // a flag, no value
        QStringLiteral("Connects to the specified VM. Endpoint /zel/connect_to_vm to the specified VM, requires "
                       "the use of the --vm-id option and --vm-protocol option (it uses nx if vm-protocol is not "
                       "specified)"),
        "ConnectToVM", // in the log
        true, // needs a display
        CommandDescription::make<ConnectToVmCommand>,
    };
    return description;
}
