#pragma once

#include "zelclient_export.h"

#include <QNetworkProxy>
#include <QProcessEnvironment>
#include <QString>

/*
 * How the broker connection reaches the broker: straight, through an HTTP proxy that opens a
 * tunnel with CONNECT, or through a SOCKS5 proxy. The `proxy` parameter decides when it is set
 * ("direct" for no proxy, or a proxy URL); when it is empty, https_proxy and no_proxy of the
 * environment decide, read as curl reads them (the lower-case name first). TLS always runs end to
 * end with the broker inside the tunnel. Pure functions over text; nothing here opens a socket.
 */
class ZELCLIENT_EXPORT BrokerProxy
{
public:
    // The `proxy` value that means "no proxy, whatever the environment says".
    static QString directValue();

    struct Choice
    {
        QNetworkProxy proxy{QNetworkProxy::NoProxy};
        // Why the proxy cannot be used; empty when it can (or when there is none).
        QString error;
        // The proxy URL with its password masked, for the log; empty for a direct connection.
        QString maskedUrl;
        // Where the choice came from: "proxy" (the parameter), "https_proxy", "HTTPS_PROXY",
        // "no_proxy", "NO_PROXY" (a bypass) or empty (nothing asked for a proxy).
        QString source;
    };

    // The way to `host`:`port` for the `proxy` parameter's value `setting` and `environment`.
    static Choice choose(const QString &setting, const QString &host, quint16 port,
                         const QProcessEnvironment &environment);
    // A proxy URL read as curl reads one: without a scheme it is an HTTP proxy, the default port
    // is 1080; credentials are percent-decoded.
    static Choice fromUrl(const QString &url);
    // Whether a no_proxy list exempts `host`:`port`: "*" for all, names matching themselves and
    // their subdomains (a leading dot is ignored), IP literals and CIDR ranges, an entry with a
    // port only for that port. Entries are separated by commas or white space.
    static bool bypasses(const QString &noProxy, const QString &host, quint16 port);

    // The request that asks an HTTP proxy for a tunnel to `host`:`port`, with the proxy's
    // credentials sent at once (Basic) when it has a user.
    static QByteArray connectRequest(const QString &host, quint16 port, const QNetworkProxy &proxy);

    // The proxy's answer to the tunnel request, read from the start of `bytes`.
    struct ConnectReply
    {
        enum Status { Incomplete, Established, Refused, Invalid };
        Status status = Incomplete;
        int code = 0; // the HTTP status code
        // "403 Access violation": the status line without the version, control characters
        // replaced and cut to a length fit for a message; the reason when refused or invalid.
        QString reason;
        int length = 0; // bytes of the answer, header end included; the tunnel's data follows
    };
    static constexpr int maximumConnectReplySize = 16384;
    static ConnectReply parseConnectReply(const QByteArray &bytes);
};
