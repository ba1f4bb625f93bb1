#include "slave/zelslavecommand.h"

#include "broker/zelhttp.h"

#include <QDebug>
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

QDebug operator<<(QDebug dbg, const ZELSlaveCommand &command)
{
    QDebugStateSaver saver(dbg);
    dbg.nospace().noquote();
    command.describe(dbg);
    return dbg;
}

QDebug operator<<(QDebug dbg, const ZELSlaveCommand *command)
{
    if (!command)
        return dbg << "ZELSlaveCommand(null)";
    return dbg << *command;
}
