#include "commandrun.h"

#include "clientlogging.h"
#include "zelapi.h"

#include "broker/zelclient.h"

#include <QJsonDocument>
#include <QSslSocket>

CommandRun::CommandRun(ZELConnectionParameters *parameters, const QString &logName, QObject *parent)
    : QObject(parent)
    , m_parameters(parameters)
    , m_logName(logName)
    , m_out(stdout)
    , m_err(stderr)
    , m_client(std::make_unique<ZELClient>())
{
    m_client->setParameters(parameters);
    ZELClient *client = m_client.get();

    connect(
        client, &ZELClient::sslErrors, this,
        [this](const QList<QSslError> &errors, const QList<QSslCertificate> &chain, bool &accept) {
            ZELAPI::handleSslErrors(m_client.get(), nullptr, &m_err, errors, chain, accept);
            if (!accept)
                finish(ExitStatus::CertificateRefused);
        },
        Qt::DirectConnection);
    connect(client, &ZELClient::connectionError, this, [this](ZELClient::ConnectionError error, const QString &text) {
        // A failing run often trips several handlers: only the first cause is shown.
        if (!isDecided())
            connectionErrorOccurred(int(error), text);
    });
    connect(client, &ZELClient::socketError, this, [this](QAbstractSocket::SocketError) {
        QSslSocket *socket = m_client->getSocket();
        const QString text = socket ? socket->errorString() : QString();
        // A broker may end an answer by closing the connection: the close is reported before the
        // answer completes, so the decision waits until what is already queued has been handled.
        // A refused certificate closes the socket on purpose, and a dropped connection may report
        // itself twice (TLS, then TCP): only the first cause counts.
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                if (isDecided())
                    return;
                qCDebug(lcClient).noquote()
                    << QStringLiteral("[%1] socketError handler called, error:").arg(m_logName) << text;
                socketErrorOccurred(text);
            },
            Qt::QueuedConnection);
    });
    connect(client, &ZELClient::connectionEstablished, this, [this] {
        restartIdleLimit();
        established();
    });

    // A broker that accepts the connection and then falls silent would otherwise hold the command
    // forever; every byte it sends (interim answers included) restarts the wait.
    m_idle.setSingleShot(true);
    m_idle.setInterval(defaultIdleLimitMs);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        fail(ExitStatus::SocketError,
             QStringLiteral("Socket error: No answer from the broker for %1 seconds")
                 .arg(QString::number(m_idle.interval() / 1000.0, 'g', 6)));
    });
    connect(client, &ZELClient::socketStateChanged, this, &CommandRun::restartIdleLimit);
    // Every byte from the broker, on this connection or a later one, restarts the idle limit.
    connect(client, &ZELClient::activity, this, &CommandRun::restartIdleLimit);
}

CommandRun::~CommandRun()
{
    m_out.flush();
    m_err.flush();
}

void CommandRun::setIdleLimit(int milliseconds)
{
    m_idle.setInterval(milliseconds);
}

int CommandRun::idleLimit() const
{
    return m_idle.interval();
}

void CommandRun::setForwardEnvironment(bool forward)
{
    m_client->setForwardEnvironment(forward);
}

void CommandRun::start()
{
    m_idle.start();
    connectBroker();
}

void CommandRun::connectBroker()
{
    m_client->connectToZEL();
}

bool CommandRun::isDecided() const
{
    return m_decided;
}

ExitStatus CommandRun::exitStatus() const
{
    return m_status;
}

ZELClient *CommandRun::client() const
{
    return m_client.get();
}

ZELConnectionParameters *CommandRun::parameters() const
{
    return m_parameters;
}

const QString &CommandRun::logName() const
{
    return m_logName;
}

QTextStream &CommandRun::out()
{
    return m_out;
}

QTextStream &CommandRun::err()
{
    return m_err;
}

void CommandRun::socketErrorOccurred(const QString &text)
{
    fail(ExitStatus::SocketError, QStringLiteral("Socket error: ") + text);
}

void CommandRun::connectionErrorOccurred(int error, const QString &text)
{
    Q_UNUSED(error)
    fail(ExitStatus::Failed, QStringLiteral("Error: ") + text);
}

bool CommandRun::finish(ExitStatus status)
{
    if (m_decided)
        return false;
    m_decided = true;
    m_status = status;
    m_idle.stop();
    m_out.flush();
    m_err.flush();
    // Queued: the client's signal that decided the outcome returns before anyone ends the run.
    QMetaObject::invokeMethod(
        this, [this] { emit finished(m_status); }, Qt::QueuedConnection);
    return true;
}

bool CommandRun::fail(ExitStatus status, const QString &message)
{
    if (m_decided)
        return false;
    m_err << message << Qt::endl;
    return finish(status);
}

int CommandRun::replyHttpStatus() const
{
    return m_client->lastHttpStatus();
}

void CommandRun::printJson(const QJsonDocument &document)
{
    // QJsonObject keeps its keys sorted, so the compact form is also key-ordered.
    m_out << QString::fromUtf8(document.toJson(QJsonDocument::Compact)) << Qt::endl;
}

void CommandRun::stopIdleLimit()
{
    m_idle.stop();
}

void CommandRun::restartIdleLimit()
{
    if (m_idle.isActive())
        m_idle.start();
}
