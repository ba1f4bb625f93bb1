#pragma once

#include "zelclient_export.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QString>

class QIODevice;
class QNetworkRequest;

/*
 * The bytes an HTTP/1.1 request is sent as on a connection this program opened itself: the
 * request line, "Host" first, then the caller's headers in the order they were set, single line
 * feeds and no body. It also says when a request cannot be sent at all: a control character in a
 * header or the host would end a line early and let the rest pass for a request of its own, so
 * such a request is refused instead of written.
 */
class ZELCLIENT_EXPORT HttpRequestWriter
{
public:
    // The bytes of `request`; `host` (when not empty) goes out as the Host header, replacing one
    // the request holds.
    static QByteArray requestBytes(const QNetworkRequest &request, QNetworkAccessManager::Operation operation,
                                   const QByteArray &host = QByteArray());

    // The Host of a request on `device`: the request's own when it has one, otherwise the name
    // the device is connected to (hostHeaderFor).
    static QByteArray hostFor(const QNetworkRequest &request, const QIODevice &device);

    // The value of the Host header for a connection to `host` on `port`: an IPv6 literal goes in
    // brackets, an international name in its ASCII form, and the port is left out when it is the
    // default of the connection's scheme (443 over TLS, 80 in the clear).
    static QByteArray hostHeader(const QString &host, quint16 port, quint16 defaultPort);
    // The Host header of requests on `device`: the name the socket was connected to, or empty
    // when the device is no socket.
    static QByteArray hostHeaderFor(const QIODevice &device);

    // Why the request cannot be sent as it is (a header name that is no token, a control
    // character in a header value); empty when it can.
    static QString refusalReason(const QNetworkRequest &request);
    // The same, and also for the Host value `host` the request would go out with.
    static QString refusalReason(const QNetworkRequest &request, const QByteArray &host);
};
