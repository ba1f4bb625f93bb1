/*
 * Builds the broker request that connects to one machine: query() describes the client from the
 * parameter set, or from fixed defaults when there is none; addHeaders() asks for the protocol
 * switch; and readAnswer() keeps the slave channel key of a successful answer for hasSlaveKey()
 * and slaveKey().
 */
#include "broker/zelconnectvmrequest.h"

#include "broker/zelnetworkreply.h"
#include "parameters/zelconnectionparameters.h"
#include "zellogging.h"

#include <QSysInfo>

namespace {

// Encodes a boolean as the broker's query flag: true gives "1" and false gives "0".
QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

ZELConnectVmRequest::ZELConnectVmRequest(ZELBrokerConnection *connection, int id, ZELConnectionParameters *parameters,
                                         QObject *parent)
    : ZELBrokerRequest(connection, QStringLiteral("/zel/connect_to_vm"), parent)
    , m_id(id)
    , m_parameters(parameters)
{
    setLogsUrl(true);
}

int ZELConnectVmRequest::id() const
{
    return m_id;
}

bool ZELConnectVmRequest::hasSlaveKey() const
{
    return m_hasSlaveKey;
}

QString ZELConnectVmRequest::slaveKey() const
{
    return m_slaveKey;
}

QUrlQuery ZELConnectVmRequest::query() const
{
    // p is null when no parameter set was given or it has since been deleted. Every item then
    // falls back to an empty string, a "0" flag or a 1024x768 geometry.
    const ZELConnectionParameters *p = m_parameters;
    QUrlQuery query;
    // Empty values still go out as "key=", so every item has the same form on the wire.
    const auto addItem = [&query](const QString &key, const QString &value) {
        query.addQueryItem(key, value.isNull() ? QStringLiteral("") : value);
    };
    addItem(QStringLiteral("id"), QString::number(m_id));
    addItem(QStringLiteral("zel.client.type"), QStringLiteral("qt"));
    addItem(QStringLiteral("zel.client.keyboard"), p ? p->keyboard() : QString());
    addItem(QStringLiteral("zel.client.os"), QSysInfo::kernelType());
    addItem(QStringLiteral("zel.client.nxagent.extra_args"), p ? p->nxagent_extra_args() : QString());
    const QSize geometry = p ? p->geometry() : QSize(1024, 768);
    // Width and height are joined by "x", so a 1920 by 1080 geometry goes out as
    // zel.client.geometry=1920x1080.
    addItem(QStringLiteral("zel.client.geometry"),
            QStringLiteral("%1x%2").arg(geometry.width()).arg(geometry.height()));
    addItem(QStringLiteral("zel.client.fullscreen"), flag(p && p->fullscreen()));
    addItem(QStringLiteral("zel.client.printing.enabled"), flag(p && p->printing()));
    addItem(QStringLiteral("zel.client.usb.enabled"), flag(p && p->usb_forwarding()));
    addItem(QStringLiteral("zel.client.usb.implementation"), QStringLiteral("USBIP"));
    addItem(QStringLiteral("zel.client.link"), p ? speedToString(p->connectionSpeed()) : QString());
    addItem(QStringLiteral("zel.client.audio.sound.enable"), flag(p && p->audio()));
    addItem(QStringLiteral("zel.client.audio.microphone.enable"), flag(p && p->microphone()));
    addItem(QStringLiteral("zel.client.audio.compression.enable"), flag(p && p->audioCompression()));
    addItem(QStringLiteral("zel.client.timezone"), p ? p->timezone() : QString());
    return query;
}

void ZELConnectVmRequest::addHeaders(QNetworkRequest &request) const
{
    // ZELNetworkReply tells its parser that an upgrade was requested exactly when an Upgrade
    // header is present, so this header is what lets the answer turn the socket into the tunnel.
    request.setRawHeader("Connection", "Upgrade");
    request.setRawHeader("Upgrade", "ZEL/1.0");
}

void ZELConnectVmRequest::readAnswer(ZELNetworkReply &reply)
{
    qCInfo(lcBroker).nospace() << "VM connected! Status " << statusOf(reply);
    // When the status check fails, hasSlaveKey() stays false and slaveKey() stays empty.
    if (!checkStatus(reply))
        return;
    // Header names are matched exactly here, unlike HTTP's usual case-insensitive lookup.
    if (reply.rawHeaderList().contains(QByteArrayLiteral("X-ZEL-Slave-Key"))) {
        // A header that is present but empty still makes hasSlaveKey() true, with an empty key.
        m_hasSlaveKey = true;
        m_slaveKey = QString::fromUtf8(reply.rawHeader("X-ZEL-Slave-Key"));
        qCInfo(lcBroker) << "Server provided a slave channel key: ********";
    }
}
