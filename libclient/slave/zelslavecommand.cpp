/*
 * Holds the socket and channel key that a slave command runs on. It builds requests carrying the
 * channel's authorization and sends them through a ZELHTTP built on that socket, including
 * requests that ask the peer to switch protocols. init() must run before http() or
 * requestUpgrade(), which use the socket and the ZELHTTP object it creates. Both debug stream
 * operators print through the virtual describe(), so a subclass changes only that method.
 */
#include "slave/zelslavecommand.h"

#include "broker/zelhttp.h"
#include "broker/zelnetworkreply.h"

#include <QDebug>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QUrl>

ZELSlaveCommand::ZELSlaveCommand(QObject *parent)
    : QObject(parent)
{ }

ZELSlaveCommand::~ZELSlaveCommand()
{
    delete m_http;
}

void ZELSlaveCommand::init(QTcpSocket *socket, const QString &slaveKey)
{
    m_socket = socket;
    m_slaveKey = slaveKey;
    // init() may be called more than once: the previous ZELHTTP is deleted before a new one is
    // built on the new socket, and the destructor deletes the last one.
    delete m_http;
    m_http = new ZELHTTP(*socket, nullptr);
}

QNetworkRequest ZELSlaveCommand::createRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    // The key goes out exactly as the broker sent it.
    request.setRawHeader("Authorization", "Basic " + m_slaveKey.toUtf8());
    request.setRawHeader("User-Agent", "ZELClient Qt/0.01 (Linux)");
    return request;
}

void ZELSlaveCommand::stop() { }

QString ZELSlaveCommand::slaveKey() const
{
    return m_slaveKey;
}

void ZELSlaveCommand::describe(QDebug &dbg) const
{
    dbg << "ZELSlaveCommand";
}

QTcpSocket *ZELSlaveCommand::socket() const
{
    return m_socket;
}

ZELHTTP *ZELSlaveCommand::http() const
{
    return m_http;
}

QNetworkReply *ZELSlaveCommand::requestUpgrade(const QByteArray &verb, const QString &path, const QByteArray &protocol,
                                               std::function<void(bool upgraded, int status)> answered,
                                               std::function<void()> hungUp)
{
    QUrl url(QStringLiteral("http://localhost"));
    // DecodedMode takes the path as given, so a '%' in it is not read as the start of an escape.
    url.setPath(path, QUrl::DecodedMode);
    QNetworkRequest request = createRequest(url);
    request.setRawHeader("Connection", "Upgrade");
    request.setRawHeader("Upgrade", protocol);
    // The connection is made on every call and is not removed here, so each call adds one more
    // hungUp handler on the socket.
    connect(m_socket, &QTcpSocket::disconnected, this, std::move(hungUp));
    // Any verb other than exactly "POST" is sent as PUT.
    QNetworkReply *reply = verb == "POST" ? m_http->post(request, nullptr) : m_http->put(request, nullptr);
    connect(reply, &QNetworkReply::finished, this, [reply, answered = std::move(answered)] {
        // A reply with no status attribute yields 0, so answered gets (false, 0).
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answered(status == 101, status);
    });
    return reply;
}

QDebug operator<<(QDebug dbg, const ZELSlaveCommand &command)
{
    // The saver restores the stream's spacing and quoting once the description is written.
    QDebugStateSaver saver(dbg);
    dbg.nospace().noquote();
    command.describe(dbg);
    return dbg;
}

QDebug operator<<(QDebug dbg, const ZELSlaveCommand *command)
{
    // A null pointer prints a fixed placeholder instead of being dereferenced.
    if (!command)
        return dbg << "ZELSlaveCommand(null)";
    return dbg << *command;
}
