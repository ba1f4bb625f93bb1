/*
 * Runs --connect-to-vm by handing the connection to a ZELSession instead of to the client
 * directly. connectBroker() starts the session, and the base class's established, socket-error and
 * connection-error hooks are left empty, so those paths never decide the outcome. The session's
 * state changes stop the idle limit and print the single success line. Its end is mapped to an
 * exit status in sessionEnded().
 */
#include "connecttovmcommand.h"

#include "clientlogging.h"

#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"
#include "session/zelsession.h"

// The base constructor runs first, so client() already holds the ZELClient the session is built
// on; the session is a child of this run and is deleted with it.
ConnectToVmCommand::ConnectToVmCommand(ZELConnectionParameters *parameters, QObject *parent)
    : CommandRun(parameters, QStringLiteral("runConnectToVM"), parent)
    , m_session(new ZELSession(client(), this))
{
    if (parameters)
        qCDebug(lcClient) << "Connect-to-VM parameters:" << *parameters;
    else
        qCDebug(lcClient) << "Connect-to-VM parameters: none";

    // Without a parameter set, the session is pointed at machine 0 over nx.
    m_session->setMachine(parameters ? parameters->vmId() : 0,
                          parameters ? parameters->vmProtocol() : QStringLiteral("nx"));
    // Fires for every backend the session creates, and each one gets the same borrowed set.
    connect(m_session, &ZELSession::backendCreated, this, [parameters](ZELBackend *backend) {
        // Borrowed: the caller's set outlives this run.
        backend->setParameters(parameters);
    });
    // Stopping the idle limit on either state means the base timer can no longer fail the run once
    // the display program is starting.
    connect(m_session, &ZELSession::stateChanged, this, [this](ZELSession::State state) {
        // Once the display program is attached to the tunnel, a quiet desktop is no reason to end
        // the session: the display program's end decides.
        if (state == ZELSession::StartingDisplay || state == ZELSession::Running)
            stopIdleLimit();
        // m_announced limits the line to one print even if Running is reported again, and a run
        // already decided prints nothing.
        if (state == ZELSession::Running && !m_announced && !isDecided()) {
            m_announced = true;
            out() << "VM connection established." << Qt::endl;
        }
    });
    connect(m_session, &ZELSession::reconnecting, this, [this](int attempt) {
        // Only attempt 1 prints the notice, so later attempts in the same reconnect stay silent on
        // standard error.
        if (attempt == 1)
            err() << QStringLiteral("Connection to the broker lost; reconnecting…") << Qt::endl;
    });
    connect(m_session, &ZELSession::ended, this, &ConnectToVmCommand::sessionEnded);
}

ConnectToVmCommand::~ConnectToVmCommand()
{
    // exitStatus() is Done for a run that was never decided, so a run destroyed early logs 0.
    const int status = int(exitStatus());
    if (exitStatus() == ExitStatus::CertificateRefused)
        qCDebug(lcClient) << "returning after SSL error, exitCode:" << status;
    else
        qCDebug(lcClient) << "returning, exitCode:" << status;
}

ZELSession *ConnectToVmCommand::session() const
{
    return m_session;
}

void ConnectToVmCommand::connectBroker()
{
    // Replaces the base class's direct connectToZEL(); the base start() has already started the
    // idle limit before this is called.
    m_session->start();
}

void ConnectToVmCommand::established()
{
    // The session sends the connect request itself.
}

// Left empty so the base class does not fail the run with SocketError; the error text arrives
// later through the session's NetworkFailed end.
void ConnectToVmCommand::socketErrorOccurred(const QString &)
{
    // The session decides what a socket error means at this point of the connection.
}

void ConnectToVmCommand::connectionErrorOccurred(int, const QString &)
{
    // Decided by the session's end.
}

void ConnectToVmCommand::sessionEnded()
{
    // finish() and fail() ignore a second decision, so a run already decided, for example by the
    // idle limit or a refused certificate, keeps its first status.
    switch (m_session->outcome()) {
    case ZELSession::Finished:
        finish(ExitStatus::Done);
        break;
    case ZELSession::NetworkFailed:
        fail(ExitStatus::SocketError, QStringLiteral("Socket error: ") + m_session->errorText());
        qCDebug(lcClient) << "Quitting event loop after socket error";
        break;
    case ZELSession::CertificateRefused:
        finish(ExitStatus::CertificateRefused);
        break;
    case ZELSession::Failed:
        fail(ExitStatus::Failed, QStringLiteral("Error: ") + m_session->errorText());
        break;
    case ZELSession::Cancelled:
    // Both outcomes mean the session ended without the desktop being shown, so both are reported
    // as Failed with one fixed message.
    case ZELSession::NoOutcome:
        fail(ExitStatus::Failed, QStringLiteral("Error: the connection ended before the desktop was shown"));
        break;
    }
}

const CommandDescription &ConnectToVmCommand::description()
{
    // Built on the first call and shared afterwards; a function-local static is initialized once,
    // even under concurrent calls.
    static const CommandDescription description{
        {QStringLiteral("connect-to-vm"),
         6, // command code
         true, // credentials: user name and password, or a token
         {QStringLiteral("host"), QStringLiteral("vm_id"), QStringLiteral("vm_protocol")},
         QStringLiteral("--connect-to-vm requires (--username, --password | --token), --host, --vm-id, and "
                        "--vm-protocol (via CLI, .ini, or ZEL_ env vars)."),
         [](const QMap<QString, QString> &values, QString &error) {
             // The protocol is trimmed and lowercased first, so " RDP " passes; any other value
             // sets the error text and fails the check.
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
