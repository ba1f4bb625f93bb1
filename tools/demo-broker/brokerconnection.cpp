/*
 * Serves one client of the demo broker over TLS. It starts as a small HTTP/1.1 server that answers
 * GET commands under /zel/, and becomes a byte tunnel to a machine session after connect_to_vm.
 * readRequests splits header blocks and hands each to handleRequest. A connect runs through
 * connectToMachine, then either startMachine or a kept session, then watchSession, machineReady
 * and openTunnel, which sends the 101 and switches readRequests to pumping. pump moves bytes
 * between the two sockets under a high-water bound. finish runs once: it hands the session back to
 * the broker to keep or deletes it, then schedules this object's deletion.
 */
#include "brokerconnection.h"

#include "demobroker.h"
#include "demologging.h"
#include "machinesession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSize>
#include <QSslSocket>
#include <QUrl>
#include <QUrlQuery>

namespace {

// Flow control of the tunnel: stop reading a side while the other has this much unsent.
constexpr qint64 kHighWater = 1024 * 1024;
// pump reads at most this many bytes per read, so it can stop soon after the destination passes
// kHighWater.
constexpr qint64 kChunk = 64 * 1024;

// Each byte comes from the system generator; 16 bytes give 32 hex characters.
QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        raw[i] = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return raw.toHex();
}

QJsonArray machineList(const QList<DemoMachine> &machines)
{
    QJsonArray list;
    for (const DemoMachine &m : machines) {
        list.append(QJsonObject{{QStringLiteral("id"), m.id},
                                {QStringLiteral("name"), m.name},
                                {QStringLiteral("blocked"), m.blocked},
                                {QStringLiteral("state"), m.state},
                                {QStringLiteral("protocol"), m.protocol}});
    }
    return list;
}

QByteArray json(const QJsonDocument &doc)
{
    return doc.toJson(QJsonDocument::Compact) + '\n';
}

// "1280x800" gives 1280×800. "200x100", "abc" or an empty string fall back to 1024×768; the
// accepted range is 320–4096 wide and 240–4096 high.
QSize screenFrom(const QString &geometry)
{
    const QStringList wh = geometry.split(QLatin1Char('x'));
    if (wh.size() == 2) {
        const int w = wh.at(0).toInt();
        const int h = wh.at(1).toInt();
        if (w >= 320 && w <= 4096 && h >= 240 && h <= 4096)
            return QSize(w, h);
    }
    return QSize(1024, 768);
}

} // namespace

BrokerConnection::BrokerConnection(QSslSocket *socket, DemoBroker *broker)
    : QObject(broker)
    , m_broker(broker)
    , m_socket(socket)
{
    // Reparenting makes the socket die with this connection. The read buffer limit means a client
    // that sends faster than the machine reads is held back at the socket instead of growing
    // memory here.
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kHighWater);
    // The tunnel carries interactive traffic (input events, small drawing requests): no Nagle delay.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_socket, &QSslSocket::readyRead, this, &BrokerConnection::readRequests);
    // Once the client has drained some output, the machine-to-client direction that pump paused
    // can resume.
    connect(m_socket, &QSslSocket::bytesWritten, this, [this] {
        if (m_tunnel && m_machineSocket)
            pump(m_machineSocket, m_socket);
    });
    // Every disconnect ends in finish, which the supersede path also calls; finish guards against
    // running twice.
    connect(m_socket, &QSslSocket::disconnected, this, &BrokerConnection::finish);
    connect(m_socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            [](const QList<QSslError> &errors) { qCWarning(lcDemo) << "TLS errors" << errors; });
    connect(m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (e != QAbstractSocket::RemoteHostClosedError)
            qCInfo(lcDemo) << "Client connection error" << m_socket->errorString();
    });
    connect(&m_processingTimer, &QTimer::timeout, this, &BrokerConnection::sendProcessing);
    qCInfo(lcDemo) << "Client connected from" << m_socket->peerAddress().toString();
}

BrokerConnection::~BrokerConnection()
{
    // Only a session still owned here is deleted; finish leaves m_session null after keeping or
    // deleting it.
    delete m_session;
}

void BrokerConnection::readRequests()
{
    // Once tunnelling, bytes from the client are no longer parsed as HTTP; they go straight to the
    // machine.
    if (m_tunnel) {
        if (m_machineSocket)
            pump(m_socket, m_machineSocket);
        return;
    }
    m_buffer += m_socket->readAll();
    // m_busy is set when a connect is accepted. From then on, further client bytes stay in
    // m_buffer and openTunnel later hands them to the machine.
    while (!m_busy && !m_finished) {
        // The header block ends at the first empty line; the client ends its lines with LF alone.
        int pos = 0;
        int end = -1;
        // For "GET /zel/ping HTTP/1.1\nHost: x\n\n", the empty line after "Host: x" sets end just
        // past the final newline; lines may end in CRLF or LF.
        while (pos < m_buffer.size()) {
            const int nl = m_buffer.indexOf('\n', pos);
            if (nl < 0)
                break;
            QByteArray line = m_buffer.mid(pos, nl - pos);
            if (line.endsWith('\r'))
                line.chop(1);
            pos = nl + 1;
            if (line.isEmpty()) {
                end = pos;
                break;
            }
        }
        if (end < 0) {
            // With no empty line within 64 KiB, the client gets 431 and the connection is closed;
            // with less, the loop waits for more data.
            if (m_buffer.size() > 64 * 1024) {
                sendResponse(431, "Request Header Fields Too Large", "Request too large\n");
                m_socket->disconnectFromHost();
            }
            return;
        }
        const QByteArray raw = m_buffer.left(end);
        m_buffer.remove(0, end);
        m_broker->logRequest(raw);

        QList<QByteArray> lines = raw.split('\n');
        // A valid line such as "GET /zel/ping HTTP/1.1" splits into exactly three parts.
        QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
        QHash<QByteArray, QByteArray> headers;
        for (const QByteArray &l : qAsConst(lines)) {
            const int colon = l.indexOf(':');
            // Lines without a colon, or starting with one, are ignored. Names are lowercased, and
            // a repeated name keeps its last value because QHash::insert replaces.
            if (colon > 0)
                headers.insert(l.left(colon).trimmed().toLower(), l.mid(colon + 1).trimmed());
        }
        if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
            sendResponse(400, "Bad Request", "Bad request\n");
            m_socket->disconnectFromHost();
            return;
        }
        // The loop goes on with any pipelined request already buffered, unless this one set
        // m_busy.
        handleRequest(requestLine.at(0), requestLine.at(1), headers);
    }
}

void BrokerConnection::handleRequest(const QByteArray &method, const QByteArray &target,
                                     const QHash<QByteArray, QByteArray> &headers)
{
    const QUrl url(QString::fromUtf8(target));
    const QString path = url.path();
    const QUrlQuery query(url);
    qCInfo(lcDemo).noquote() << "Request" << QString::fromLatin1(method) << path;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // Forwarded environment variables arrive as Auth-<hex of the name>: show the names only.
        if (it.key().startsWith("auth-")) {
            qCInfo(lcDemo).noquote() << "  forwarded variable"
                                     << QString::fromLatin1(QByteArray::fromHex(it.key().mid(5)));
        }
    }

    // Order of checks: only GET is served, ping needs no credentials, and every other /zel/
    // command needs a user from authenticate.
    if (method != "GET") {
        sendResponse(405, "Method Not Allowed", "Only GET is served\n");
        return;
    }
    if (path == QLatin1String("/zel/ping")) {
        sendResponse(200, "OK", "I am alive!\n");
        return;
    }
    if (!path.startsWith(QLatin1String("/zel/"))) {
        sendResponse(404, "Not Found", "No such command\n");
        return;
    }
    DemoUser *user = m_broker->authenticate(headers.value("authorization"));
    if (!user) {
        qCInfo(lcDemo) << "  refused: no valid credentials";
        sendResponse(401, "Unauthorized", "Incorrect username or password\n");
        return;
    }
    qCInfo(lcDemo) << "  user" << user->login;

    if (path == QLatin1String("/zel/list_of_vm")) {
        sendResponse(200, "OK", json(QJsonDocument(machineList(m_broker->machines()))), "application/json");
    } else if (path == QLatin1String("/zel/list_of_applications")) {
        sendResponse(200, "OK", json(QJsonDocument(machineList(m_broker->applications()))), "application/json");
    } else if (path == QLatin1String("/zel/authenticate_user")) {
        sendResponse(200, "OK", json(QJsonDocument(QJsonObject{{QStringLiteral("login"), user->login}})),
                     "application/json");
    } else if (path == QLatin1String("/zel/create_auth_token")) {
        // The new token is appended to the user's tokens, presumably so the broker can accept it
        // later.
        const QString token = QString::fromLatin1(randomHex(16));
        user->tokens << token;
        const QJsonObject o{{QStringLiteral("auth_token"), token},
                            {QStringLiteral("auth_params_id"), m_broker->nextAuthParamsId()}};
        sendResponse(200, "OK", json(QJsonDocument(o)), "application/json");
    } else if (path == QLatin1String("/zel/stop_vm")) {
        DemoMachine *m = m_broker->machine(query.queryItemValue(QStringLiteral("id")).toInt());
        if (!m) {
            sendResponse(404, "Not Found", "No such machine\n");
            return;
        }
        // One 102 interim answer goes out before the final response when interim answers are
        // enabled.
        if (m_broker->processingIntervalMs() > 0)
            sendProcessing();
        m->state = QStringLiteral("stopped");
        const QJsonObject o{{QStringLiteral("id"), m->id}, {QStringLiteral("state"), m->state}};
        sendResponse(200, "OK", json(QJsonDocument(o)), "application/json");
    } else if (path == QLatin1String("/zel/connect_to_vm")) {
        DemoMachine *m = m_broker->machine(query.queryItemValue(QStringLiteral("id")).toInt());
        if (!m) {
            sendResponse(404, "Not Found", "No such machine\n");
            return;
        }
        // Only Basic credentials give the machine an RDP account. Other schemes leave whatever an
        // earlier request on this connection set, which is empty on a fresh connection.
        if (headers.value("authorization").startsWith("Basic ")) {
            m_rdpUser = user->login;
            m_rdpPassword = user->password;
        }
        m_login = user->login;
        connectToMachine(m, query);
    } else {
        sendResponse(404, "Not Found", "No such command\n");
    }
}

void BrokerConnection::connectToMachine(DemoMachine *machine, const QUrlQuery &query)
{
    const auto items = query.queryItems(QUrl::FullyDecoded);
    for (const auto &item : items)
        qCInfo(lcDemo).noquote() << "  " << item.first << "=" << item.second;
    if (machine->blocked) {
        sendResponse(503, "Service Unavailable", "Machine blocked\n");
        return;
    }
    // Status 0 proceeds normally. 200 answers without upgrading, 302 redirects, and any other
    // value becomes the status of a "Refused" answer, for example "403 Refused".
    switch (machine->connectStatus) {
    case 0:
        break;
    case 200:
        // A broker that answers without upgrading: the body, then the connection ends.
        sendResponse(200, "OK", "Not upgrading\n");
        m_socket->disconnectFromHost();
        return;
    case 302:
        sendResponse(302, "Found", "Moved\n", "text/plain", {{"Location", "https://localhost/elsewhere"}});
        return;
    default:
        sendResponse(machine->connectStatus, "Refused", "Refused as configured\n");
        return;
    }

    m_busy = true;
    m_machineId = machine->id;
    // The user's client is back while an older connection still holds the machine: that link
    // died silently, and the broker was never told.
    const QList<BrokerConnection *> others =
        m_broker->findChildren<BrokerConnection *>(QString(), Qt::FindDirectChildrenOnly);
    for (BrokerConnection *other : others) {
        if (other != this && other->holds(m_login, machine->id))
            other->supersede();
    }
    // A kept session reuses its slave key and is reattached. Its ready signal then reaches
    // machineReady through watchSession, just as a new session's would.
    if (MachineSession *kept = m_broker->takeKeptSession(m_login, machine->id)) {
        qCInfo(lcDemo) << "Machine" << machine->id << "reattached for" << m_login;
        m_slaveKeyHeader = machine->slaveKeyHeader.toLatin1();
        m_slaveKey = kept->slaveKey().toLatin1();
        m_session = kept;
        m_reattaching = true;
        watchSession();
        m_session->reattach();
        return;
    }
    // A running machine gets its "101" without interim answers first: a reverse proxy such as
    // nginx does not pass "102" on, so a broker behind one must not need them for ready machines.
    if (machine->state == QLatin1String("running")) {
        startMachine(*machine, query);
        return;
    }
    // Without interim answers (interval 0, for a broker behind such a proxy) the client simply
    // waits for the "101" while the machine starts.
    if (m_broker->processingIntervalMs() > 0) {
        sendProcessing();
        // Intervals below 100 ms are raised to 100 ms.
        m_processingTimer.start(qMax(100, m_broker->processingIntervalMs()));
    }
    machine->state = QStringLiteral("starting");
    // startMachine gets a copy of the machine's values as they are now. Because this object is the
    // context of the timer, the call is dropped if this object is deleted first.
    const DemoMachine copy = *machine;
    QTimer::singleShot(machine->bootMs, this, [this, copy, query] { startMachine(copy, query); });
}

void BrokerConnection::startMachine(const DemoMachine &machine, const QUrlQuery &query)
{
    // A client that left while the machine was booting gets no session started.
    if (m_finished)
        return;
    m_slaveKey = randomHex(16);
    m_broker->logSecret("slave key", m_slaveKey);
    m_slaveKeyHeader = machine.slaveKeyHeader.toLatin1();
    const QSize screen = screenFrom(query.queryItemValue(QStringLiteral("zel.client.geometry")));
    // This object owns the session through a raw pointer until finish keeps it or deletes it.
    m_session = new MachineSession(machine, m_broker->newSessionDir(), QString::fromLatin1(m_slaveKey),
                                   m_broker->slaveLog(), screen);
    m_session->setRdpAccount(m_rdpUser, m_rdpPassword);
    // A machine plays sound only for a client that wants it.
    m_session->setSound(query.queryItemValue(QStringLiteral("zel.client.audio.sound.enable")) == QLatin1String("1"));
    watchSession();
    m_session->start();
}

void BrokerConnection::watchSession()
{
    connect(m_session, &MachineSession::ready, this, &BrokerConnection::machineReady);
    connect(m_session, &MachineSession::failed, this, [this](const QString &reason) {
        qCWarning(lcDemo).noquote() << "Machine side failed:" << reason;
        // Marking the session ended stops finish from keeping it for a later reattach.
        m_sessionEnded = true;
        m_processingTimer.stop();
        sendResponse(500, "Internal Server Error", "Machine failed: " + reason.toUtf8() + '\n');
        m_socket->disconnectFromHost();
    });
    connect(m_session, &MachineSession::ended, this, [this] {
        qCInfo(lcDemo) << "Machine side ended, closing the tunnel";
        m_sessionEnded = true;
        if (m_machineSocket)
            m_machineSocket->abort();
        if (m_socket->state() == QAbstractSocket::ConnectedState)
            m_socket->disconnectFromHost();
    });
}

void BrokerConnection::machineReady(quint16 port)
{
    // The tunnel opens only once this local connection succeeds; its read buffer is bounded like
    // the client's.
    m_machineSocket = new QTcpSocket(this);
    m_machineSocket->setReadBufferSize(kHighWater);
    connect(m_machineSocket, &QTcpSocket::connected, this, &BrokerConnection::openTunnel);
    connect(m_machineSocket, &QTcpSocket::readyRead, this, [this] {
        if (m_tunnel)
            pump(m_machineSocket, m_socket);
    });
    connect(m_machineSocket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_tunnel)
            pump(m_socket, m_machineSocket);
    });
    // Before the upgrade, a closing machine yields a 500; after it, bytes still readable from the
    // machine are flushed to the client before the disconnect.
    connect(m_machineSocket, &QTcpSocket::disconnected, this, [this] {
        if (!m_tunnel) {
            sendResponse(500, "Internal Server Error", "Machine closed the connection\n");
        } else {
            pump(m_machineSocket, m_socket);
        }
        qCInfo(lcDemo) << "Machine closed the tunnel";
        m_socket->disconnectFromHost();
    });
    m_machineSocket->connectToHost(QHostAddress::LocalHost, port);
}

void BrokerConnection::openTunnel()
{
    m_processingTimer.stop();
    m_machineSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (DemoMachine *m = m_broker->machine(m_machineId))
        m->state = QStringLiteral("running");
    // With a slave key header name configured, the client also gets the key, for example
    // "<header>: <32 hex chars>".
    QList<QPair<QByteArray, QByteArray>> headers{{"Connection", "Upgrade"}, {"Upgrade", "ZEL/1.0"}};
    if (!m_slaveKeyHeader.isEmpty())
        headers.append({m_slaveKeyHeader, m_slaveKey});
    QByteArray head = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto &h : qAsConst(headers))
        head += h.first + ": " + h.second + "\r\n";
    m_socket->write(head + "\r\n");
    qCInfo(lcDemo) << "Upgraded: tunnel to machine" << m_machineId;
    // The flag is set after the 101 is queued, so the client never sees machine bytes ahead of the
    // upgrade answer.
    m_tunnel = true;
    m_session->tunnelOpened();
    if (DemoMachine *m = m_broker->machine(m_machineId); m && m->closeAfterUpgrade) {
        qCInfo(lcDemo) << "Closing the tunnel at once as configured";
        m_machineSocket->abort();
        m_socket->disconnectFromHost();
        return;
    }
    // Whatever the client sent right behind its request belongs to the machine already.
    if (!m_buffer.isEmpty()) {
        m_machineSocket->write(m_buffer);
        m_buffer.clear();
    }
    // Both directions start at once, because data may already be waiting on either socket.
    pump(m_socket, m_machineSocket);
    pump(m_machineSocket, m_socket);
}

void BrokerConnection::pump(QIODevice *from, QIODevice *to)
{
    // Stops when nothing is left to read or the destination holds 1 MiB or more unsent. With 3 MiB
    // available and an empty destination, about sixteen 64 KiB chunks are written; the rest waits
    // for a later bytesWritten or readyRead.
    while (from->bytesAvailable() > 0 && to->bytesToWrite() < kHighWater) {
        const QByteArray data = from->read(kChunk);
        if (data.isEmpty())
            break;
        to->write(data);
    }
}

void BrokerConnection::sendProcessing()
{
    // An interim answer with no headers and no body; the final response follows later on the same
    // connection.
    m_socket->write("HTTP/1.1 102 Processing\r\n\r\n");
}

void BrokerConnection::sendResponse(int status, const QByteArray &reason, const QByteArray &body,
                                    const QByteArray &contentType,
                                    const QList<QPair<QByteArray, QByteArray>> &extraHeaders)
{
    qCInfo(lcDemo) << "  answer" << status;
    // Content-Length comes from the body's size, and contentType is written as given.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto &h : extraHeaders)
        out += h.first + ": " + h.second + "\r\n";
    out += "\r\n" + body;
    m_socket->write(out);
}

bool BrokerConnection::holds(const QString &login, int machineId) const
{
    // True only for an unfinished connection whose live session belongs to this login and machine.
    return !m_finished && m_session && !m_sessionEnded && m_login == login && m_machineId == machineId;
}

void BrokerConnection::supersede()
{
    qCInfo(lcDemo) << "Machine" << m_machineId << "asked for again by" << m_login
                   << "over a new connection: dropping the old one";
    m_superseded = true;
    // abort drops the client at once without flushing. finish then keeps the session because
    // m_superseded is set.
    m_socket->abort();
    finish();
}

void BrokerConnection::finish()
{
    // Both the disconnected signal and supersede call finish, so the flag makes the second call a
    // no-op.
    if (m_finished)
        return;
    m_finished = true;
    m_processingTimer.stop();
    qCInfo(lcDemo) << "Client disconnected";
    // The client's side went first while the machine still served the tunnel: a dropped network
    // rather than an ended session, so the machine waits for the client to come back.
    // A client that came back for a kept machine and went again before its tunnel opened leaves
    // it kept as well, and so does one given up for a newer connection of its user, or one whose
    // NX agent gave up the silent link first.
    const bool dropped = m_session
        && ((m_tunnel && m_machineSocket && m_machineSocket->state() == QAbstractSocket::ConnectedState)
            || (m_reattaching && !m_tunnel && !m_sessionEnded) || (m_superseded && !m_sessionEnded)
            || (m_tunnel && !m_sessionEnded && m_session->outlivesItsLink()));
    if (m_machineSocket)
        m_machineSocket->abort();
    if (dropped) {
        // Disconnecting first keeps a kept session's later signals from reaching this object,
        // which is about to be deleted.
        m_session->disconnect(this);
        m_session->detach();
        m_broker->keepSession(m_login, m_machineId, m_session);
        m_session = nullptr;
    }
    // When the session was kept, m_session is already null, and deleting a null pointer does
    // nothing.
    delete m_session;
    m_session = nullptr;
    // A machine left "starting" by a client that went away during boot is recorded as running.
    if (DemoMachine *m = m_broker->machine(m_machineId); m && m->state == QLatin1String("starting"))
        m->state = QStringLiteral("running");
    // Deletion is deferred because finish often runs inside a signal emitted by m_socket, which
    // this object owns.
    deleteLater();
}
