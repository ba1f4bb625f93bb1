/*
 * Builds the raw bytes of a request line and its headers for a connection this program opened. It
 * works out a Host value from the request or from the connected socket, and it checks that no
 * header name, header value or host could break a line. requestBytes itself checks nothing, so a
 * caller relies on refusalReason before writing. hostHeaderFor feeds hostHeader with the socket's
 * peer and the default port of its scheme.
 */
#include "http/httprequestwriter.h"

#include "http/httplogtext.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QUrl>

#include <algorithm>

namespace {

bool isControlOrBlank(char c)
{
    return HttpLogText::isControl(c) || c == ' ';
}

// A raw blank would end the request target early and a raw line end would end the request line
// (a shared folder's name may hold either); every other character goes out as the URL shows it.
QByteArray withEncodedSpaces(const QByteArray &text)
{
    QByteArray encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes up to the blank, and delete, become percent escapes in capitals, e.g. a line feed
        // gives "%0A" and a blank "%20".
        if (byte <= 0x20 || byte == 0x7f)
            encoded += '%' + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        else
            encoded += c;
    }
    return encoded;
}

} // namespace

QByteArray HttpRequestWriter::requestBytes(const QNetworkRequest &request, QNetworkAccessManager::Operation operation,
                                           const QByteArray &host)
{
    QByteArray bytes;
    switch (operation) {
    case QNetworkAccessManager::HeadOperation:
        bytes += "HEAD ";
        break;
    case QNetworkAccessManager::GetOperation:
        bytes += "GET ";
        break;
    case QNetworkAccessManager::PutOperation:
        bytes += "PUT ";
        break;
    case QNetworkAccessManager::PostOperation:
        bytes += "POST ";
        break;
    case QNetworkAccessManager::DeleteOperation:
        bytes += "DELETE ";
        break;
    default:
        break;
    }
    const QUrl url = request.url();
    // The path is taken fully decoded, so an escaped blank in the URL arrives here as a blank and
    // is escaped again by withEncodedSpaces.
    bytes += withEncodedSpaces(url.path(QUrl::FullyDecoded).toUtf8());
    const QString query = url.query(QUrl::PrettyDecoded);
    if (!query.isEmpty())
        bytes += '?' + withEncodedSpaces(query.toUtf8());
    bytes += " HTTP/1.1\n";
    // HTTP/1.1 servers and proxies refuse a request without Host; it comes first, as is usual.
    if (!host.isEmpty())
        bytes += "Host: " + host + '\n';
    const QList<QByteArray> names = request.rawHeaderList();
    for (const QByteArray &name : names) {
        // With a host given, any Host the caller set is skipped so that only one goes out; without
        // it, the caller's Host, if any, is written among the other headers.
        if (!host.isEmpty() && name.compare("Host", Qt::CaseInsensitive) == 0)
            continue;
        bytes += name + ": " + request.rawHeader(name) + '\n';
    }
    // The empty line ends the headers; no body is ever written here.
    bytes += '\n';
    return bytes;
}

QByteArray HttpRequestWriter::hostFor(const QNetworkRequest &request, const QIODevice &device)
{
    // A Host set by the caller is sent as it is; otherwise the connection's own name is.
    return request.hasRawHeader("Host") ? request.rawHeader("Host") : hostHeaderFor(device);
}

QByteArray HttpRequestWriter::hostHeader(const QString &host, quint16 port, quint16 defaultPort)
{
    QByteArray name;
    QHostAddress address;
    // Only a string QHostAddress reads as IPv6 is bracketed, e.g. "fe80::1%eth0" gives
    // "[fe80::1%25eth0]".
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv6Protocol) {
        // The zone of a link-local address is written as "%25" plus its name, as in a URL.
        QString literal = address.toString();
        literal.replace(QLatin1Char('%'), QLatin1String("%25"));
        name = '[' + literal.toLatin1() + ']';
    } else if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        name = host.toUtf8();
    } else {
        // toAce gives the ASCII form of an international name; when it gives nothing, the name
        // goes out as its UTF-8 bytes.
        name = QUrl::toAce(host);
        if (name.isEmpty())
            name = host.toUtf8();
    }
    // E.g. port 8443 with default 443 gives "name:8443", while port 443 leaves the name alone.
    if (port != defaultPort)
        name += ':' + QByteArray::number(port);
    return name;
}

QByteArray HttpRequestWriter::hostHeaderFor(const QIODevice &device)
{
    const auto *socket = qobject_cast<const QAbstractSocket *>(&device);
    if (!socket)
        return {};
    // The name the socket was asked to connect to takes precedence over its address.
    QString host = socket->peerName();
    if (host.isEmpty())
        host = socket->peerAddress().toString();
    const auto *tls = qobject_cast<const QSslSocket *>(socket);
    // Only a TLS socket that is not in unencrypted mode takes 443 as the port to leave out.
    const bool encrypted = tls && tls->mode() != QSslSocket::UnencryptedMode;
    return hostHeader(host, socket->peerPort(), encrypted ? 443 : 80);
}

QString HttpRequestWriter::refusalReason(const QNetworkRequest &request)
{
    const QList<QByteArray> names = request.rawHeaderList();
    for (const QByteArray &name : names) {
        // A name that is empty or holds a colon, a blank or a control byte could not be read back
        // as one header name.
        if (name.isEmpty() || name.contains(':') || std::any_of(name.begin(), name.end(), isControlOrBlank))
            return QStringLiteral("the header name %1 is not a valid token").arg(HttpLogText::loggable(name, 64));
        const QByteArray value = request.rawHeader(name);
        // Any control byte is refused in a value, tab included, since a carriage return or line
        // feed would start a new line.
        if (std::any_of(value.begin(), value.end(), HttpLogText::isControl))
            return QStringLiteral("the value of the header %1 holds a control character")
                .arg(QString::fromLatin1(name));
    }
    return {};
}

QString HttpRequestWriter::refusalReason(const QNetworkRequest &request, const QByteArray &host)
{
    const QString reason = refusalReason(request);
    // The host is checked only when the request itself passes, so the reason reported is always
    // the first one found.
    if (reason.isEmpty() && std::any_of(host.begin(), host.end(), isControlOrBlank))
        return QStringLiteral("the host name %1 cannot be sent").arg(HttpLogText::loggable(host, 256));
    return reason;
}
