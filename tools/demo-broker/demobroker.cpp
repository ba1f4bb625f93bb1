/*
 * Runs the broker's shared state behind the TLS listener: each accepted socket gets a
 * BrokerConnection, which calls back here to authenticate users, look up machines, log requests
 * and slave keys, and get session directories. Machines whose tunnel dropped are held in m_kept,
 * one entry per login and machine id with its own grace timer. A connection later takes one back
 * with takeKeptSession; otherwise dropKeptSession stops it when the timer fires or the session
 * ends. supersedeTunnels lets a new connection make older connections of the same user give up
 * their machine, so that it is kept for the new one.
 */
#include "demobroker.h"

#include "brokerconnection.h"
#include "demologging.h"
#include "machinesession.h"

#include <QDir>
#include <QFile>
#include <QSslSocket>
#include <QTimer>

DemoBroker::DemoBroker(const DemoConfig &config, const QSslCertificate &certificate, const QSslKey &key,
                       const QString &stateDir, QObject *parent)
    : QTcpServer(parent)
    , m_config(config)
    , m_certificate(certificate)
    , m_key(key)
    , m_stateDir(stateDir)
    , m_slaveLog(stateDir + QStringLiteral("/slave.log"))
{ }

void DemoBroker::setRequestLog(const QString &path)
{
    m_requestLog = path;
}

void DemoBroker::setSlaveLog(const QString &path)
{
    m_slaveLog = path;
}

void DemoBroker::setSecretLog(const QString &path)
{
    m_secretLog = path;
}

void DemoBroker::logSecret(const QByteArray &kind, const QByteArray &value)
{
    if (m_secretLog.isEmpty())
        return;
    QFile f(m_secretLog);
    // One write of one line: other programs of a test run may append to the same file.
    if (f.open(QIODevice::Append | QIODevice::Unbuffered)) {
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // The key goes in Base64 so that a byte such as a newline inside it cannot split the line.
        f.write(kind + "\tzel-demo-broker\t" + value.toBase64() + '\n');
    }
}

DemoUser *DemoBroker::authenticate(const QByteArray &authorization)
{
    if (authorization.startsWith("Basic ")) {
        // The Base64 part is split at the first colon, so a login cannot hold a colon while the
        // secret can.
        const QByteArray decoded = QByteArray::fromBase64(authorization.mid(6).trimmed());
        const int colon = decoded.indexOf(':');
        if (colon < 0)
            return nullptr;
        const QString login = QString::fromLocal8Bit(decoded.left(colon));
        const QString secret = QString::fromLocal8Bit(decoded.mid(colon + 1));
        for (DemoUser &u : m_config.users) {
            // The secret is the password with the second factor appended: alice of the defaults
            // must send "wonderland123456", while a user without a second factor sends the bare
            // password.
            if (u.login == login && secret == u.password + u.secondFactor)
                return &u;
        }
        return nullptr;
    }
    if (authorization.startsWith("Bearer ")) {
        const QString token = QString::fromLocal8Bit(authorization.mid(7).trimmed());
        // An empty token is refused before the search, so it never matches an empty entry in a
        // token list.
        if (token.isEmpty())
            return nullptr;
        // The first user whose list holds the token wins.
        for (DemoUser &u : m_config.users) {
            if (u.tokens.contains(token))
                return &u;
        }
    }
    return nullptr;
}

DemoMachine *DemoBroker::machine(int id)
{
    // Machines are searched before applications, so an id used in both finds the machine.
    for (DemoMachine &m : m_config.machines) {
        if (m.id == id)
            return &m;
    }
    for (DemoMachine &m : m_config.applications) {
        if (m.id == id)
            return &m;
    }
    return nullptr;
}

void DemoBroker::logRequest(const QByteArray &raw)
{
    if (m_requestLog.isEmpty())
        return;
    QFile f(m_requestLog);
    // The requests carry credentials: the file is the user's alone.
    if (f.open(QIODevice::Append)) {
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        f.write(raw);
    }
}

QString DemoBroker::newSessionDir()
{
    // The counter is pre-incremented, so the first directory is session-1 and no number is used
    // twice while the broker runs.
    const QString dir = QStringLiteral("%1/session-%2").arg(m_stateDir).arg(++m_sessions);
    QDir().mkpath(dir);
    return dir;
}

void DemoBroker::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    // A descriptor that cannot be taken over is dropped: the socket is deleted and no connection
    // is served.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    // The client is not asked for a certificate.
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // The connection object exists before startServerEncryption, so it is in place from the first
    // byte of the handshake.
    new BrokerConnection(socket, this);
    socket->startServerEncryption();
}

void DemoBroker::keepSession(const QString &login, int machineId, MachineSession *session)
{
    // Without a grace period the session is deleted at once, so no reconnect can find it.
    if (m_config.reconnectGraceS <= 0) {
        delete session;
        return;
    }
    // One kept machine per user and machine id: an older one cannot be reached any more.
    if (MachineSession *older = takeKeptSession(login, machineId))
        delete older;
    session->setParent(this);
    // Both the grace timer and the session's own end lead to dropKeptSession, whichever comes
    // first; the default 120 s becomes a 120000 ms timer.
    auto *grace = new QTimer(this);
    grace->setSingleShot(true);
    connect(grace, &QTimer::timeout, this, [this, session, machineId] {
        qCInfo(lcDemo) << "Machine" << machineId << "grace over: stopping it";
        dropKeptSession(session);
    });
    connect(session, &MachineSession::ended, this, [this, session, machineId] {
        qCInfo(lcDemo) << "Kept machine" << machineId << "ended by itself";
        dropKeptSession(session);
    });
    m_kept.append({login, machineId, session, grace});
    grace->start(m_config.reconnectGraceS * 1000);
    qCInfo(lcDemo) << "Machine" << machineId << "kept for" << m_config.reconnectGraceS << "s for a reconnect of"
                   << login;
}

MachineSession *DemoBroker::takeKeptSession(const QString &login, int machineId)
{
    for (int i = 0; i < m_kept.size(); ++i) {
        // The entry is copied before removeAt, so its pointers stay usable after the list changes.
        const KeptSession k = m_kept.at(i);
        if (k.login != login || k.machineId != machineId)
            continue;
        m_kept.removeAt(i);
        delete k.grace;
        // Deleting the timer cancels the grace stop and disconnecting removes the ended handler,
        // so the caller gets a session the broker no longer touches or owns.
        k.session->disconnect(this);
        k.session->setParent(nullptr);
        return k.session;
    }
    return nullptr;
}

void DemoBroker::supersedeTunnels(const QString &login, int machineId, const QObject *asking)
{
    // Superseding without a grace period would make keepSession stop the machine instead of
    // keeping it for the asking connection.
    if (m_config.reconnectGraceS <= 0)
        return;
    const auto connections = findChildren<BrokerConnection *>(QString(), Qt::FindDirectChildrenOnly);
    for (BrokerConnection *connection : connections) {
        // The asking connection is skipped so that it does not give up its own request.
        if (connection != asking && connection->pipesMachine(login, machineId))
            connection->supersede();
    }
}

void DemoBroker::dropKeptSession(MachineSession *session)
{
    for (int i = 0; i < m_kept.size(); ++i) {
        if (m_kept.at(i).session != session)
            continue;
        const KeptSession k = m_kept.takeAt(i);
        // deleteLater rather than delete: this may run inside this very timer's timeout.
        k.grace->deleteLater();
        // Called from the session's own signals: it goes once they have returned.
        k.session->disconnect(this);
        k.session->stop();
        k.session->deleteLater();
        return;
    }
}
