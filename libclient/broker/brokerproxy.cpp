/*
 * Chooses how the broker is reached, using only strings and the process environment. choose()
 * looks at the setting first: "direct", or a URL that is handed to fromUrl(). Otherwise it reads
 * https_proxy. It checks the host against no_proxy through bypasses() and entryMatches(). Only
 * then does it parse the environment's URL. For an HTTP proxy the caller builds the CONNECT
 * request with connectRequest() and reads the answer with parseConnectReply(). That parser judges
 * the status line only once the header's blank line has arrived.
 */
#include "broker/brokerproxy.h"

#include "parameters/zelconnectionparameters.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace {

constexpr quint16 kDefaultProxyPort = 1080;

bool hasControlCharacter(const QString &text)
{
    // Counts the C0 controls and DEL; characters from 0x80 up are not counted.
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// The lower-case variable wins, as with curl; an empty one counts as unset.
QString environmentValue(const QProcessEnvironment &environment, const QString &lower, QString *name)
{
    const QString upper = lower.toUpper();
    const QString lowerValue = environment.value(lower).trimmed();
    // With https_proxy holding only spaces and HTTPS_PROXY a URL, the upper-case one is used
    // because the trimmed lower value is empty; when both are empty, name reports the upper-case
    // variable.
    if (!lowerValue.isEmpty()) {
        *name = lower;
        return lowerValue;
    }
    *name = upper;
    return environment.value(upper).trimmed();
}

QString normalisedName(QString name)
{
    // Host names compare without case or trailing dots: "Host.Lan." becomes "host.lan".
    name = name.toLower();
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name;
}

// One no_proxy entry against the host; `hostAddress` is null when the host is a name.
bool entryMatches(QString entry, const QString &host, const QHostAddress &hostAddress, quint16 port)
{
    // An optional port: "name:port", "1.2.3.4:port", "[v6]:port"; a bare IPv6 literal has none.
    int entryPort = -1;
    // "[::1]:8443" gives ::1 with port 8443, and "[fd00::]/8" becomes "fd00::/8". A missing ']',
    // or other text after it, never matches.
    if (entry.startsWith(QLatin1Char('['))) {
        const int close = entry.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        const QString inner = entry.mid(1, close - 1);
        const QString rest = entry.mid(close + 1);
        if (rest.startsWith(QLatin1Char(':'))) {
            bool ok = false;
            // "[::1]:" or a non-numeric port makes toInt fail, and the entry is skipped.
            entryPort = rest.mid(1).toInt(&ok);
            if (!ok)
                return false;
            entry = inner;
        } else if (rest.isEmpty() || rest.startsWith(QLatin1Char('/'))) {
            entry = inner + rest;
        } else {
            return false;
        }
    } else if (entry.count(QLatin1Char(':')) == 1) {
        const int colon = entry.indexOf(QLatin1Char(':'));
        bool ok = false;
        entryPort = entry.mid(colon + 1).toInt(&ok);
        if (!ok)
            return false;
        entry = entry.left(colon);
    }
    // An entry without a port matches every port; a port above 65535 can never equal a quint16 and
    // so never matches.
    if (entryPort >= 0 && entryPort != port)
        return false;

    // A range applies only when the host is an address; a host name never falls in a range, and an
    // unparsable range matches nothing.
    if (entry.contains(QLatin1Char('/'))) {
        const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(entry);
        return !hostAddress.isNull() && !subnet.first.isNull() && hostAddress.isInSubnet(subnet);
    }
    const QHostAddress entryAddress(entry);
    // StrictConversion keeps an IPv4 entry from matching the same address written as IPv4-mapped
    // IPv6.
    if (!entryAddress.isNull())
        return !hostAddress.isNull() && entryAddress.isEqual(hostAddress, QHostAddress::StrictConversion);
    // An address host never matches a name entry.
    if (!hostAddress.isNull())
        return false;

    QString name = normalisedName(entry);
    // ".lan" and "lan" both match "lan" and "a.lan". Neither matches "xlan", because the suffix
    // test needs the dot.
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    // An entry of only dots, such as ".", would otherwise match every host through the suffix
    // test.
    if (name.isEmpty())
        return false;
    return host == name || host.endsWith(QLatin1Char('.') + name);
}

} // namespace

QString BrokerProxy::directValue()
{
    return QStringLiteral("direct");
}

BrokerProxy::Choice BrokerProxy::fromUrl(const QString &text)
{
    Choice choice;
    // Masked before any check, so that every error text below can quote it.
    choice.maskedUrl = maskedProxyUrl(text);
    // Checked on the raw text before QUrl parses it.
    if (hasControlCharacter(text)) {
        choice.error = QStringLiteral("The proxy contains a control character; it was not used.");
        return choice;
    }
    const QString withScheme = text.contains(QLatin1String("://")) ? text : QStringLiteral("http://") + text;
    const QUrl url(withScheme, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()) {
        choice.error = QStringLiteral("Invalid proxy URL: %1").arg(choice.maskedUrl);
        return choice;
    }

    QNetworkProxy proxy;
    if (scheme == QLatin1String("http")) {
        proxy.setType(QNetworkProxy::HttpProxy);
        // CONNECT tunnels only: no caching, no requests sent in the proxy's own words.
        proxy.setCapabilities(QNetworkProxy::TunnelingCapability | QNetworkProxy::HostNameLookupCapability);
    } else if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h")) {
        proxy.setType(QNetworkProxy::Socks5Proxy);
        // socks5h: the proxy resolves the broker's name; socks5: it gets the address looked up here.
        QNetworkProxy::Capabilities capabilities = QNetworkProxy::TunnelingCapability;
        if (scheme == QLatin1String("socks5h"))
            capabilities |= QNetworkProxy::HostNameLookupCapability;
        proxy.setCapabilities(capabilities);
    } else {
        choice.error = QStringLiteral("Unsupported proxy scheme \"%1\" (use http, socks5 or socks5h): %2")
                           .arg(scheme, choice.maskedUrl);
        return choice;
    }
    proxy.setHostName(url.host(QUrl::FullyDecoded));
    // QUrl accepts only ports up to 65535, so the cast keeps the value.
    proxy.setPort(quint16(url.port(kDefaultProxyPort)));
    const QString user = url.userName(QUrl::FullyDecoded);
    const QString password = url.password(QUrl::FullyDecoded);
    // Checked after percent-decoding: "%0a" in a password becomes a line feed and is rejected.
    if (hasControlCharacter(user) || hasControlCharacter(password)) {
        choice.error = QStringLiteral("The proxy credentials contain a control character; they were not sent.");
        return choice;
    }
    proxy.setUser(user);
    proxy.setPassword(password);
    // Only reached without an error; every failure above leaves proxy as NoProxy.
    choice.proxy = proxy;
    return choice;
}

BrokerProxy::Choice BrokerProxy::choose(const QString &setting, const QString &host, quint16 port,
                                        const QProcessEnvironment &environment)
{
    const QString value = setting.trimmed();
    // "DIRECT" with surrounding spaces also counts; a source of "proxy" with no proxy keeps the
    // environment from being read.
    if (value.compare(directValue(), Qt::CaseInsensitive) == 0) {
        Choice choice;
        choice.source = QStringLiteral("proxy");
        return choice;
    }
    if (!value.isEmpty()) {
        // A proxy URL given as the setting is never checked against no_proxy.
        Choice choice = fromUrl(value);
        choice.source = QStringLiteral("proxy");
        return choice;
    }

    QString proxyName;
    const QString proxyUrl = environmentValue(environment, QStringLiteral("https_proxy"), &proxyName);
    // no_proxy is read only when https_proxy names a proxy.
    if (proxyUrl.isEmpty())
        return {};
    QString noProxyName;
    const QString noProxy = environmentValue(environment, QStringLiteral("no_proxy"), &noProxyName);
    // On a bypass, source names the no_proxy variable that exempted the host.
    if (bypasses(noProxy, host, port)) {
        Choice choice;
        choice.source = noProxyName;
        return choice;
    }
    Choice choice = fromUrl(proxyUrl);
    // An invalid environment URL keeps fromUrl's error and reports the variable it came from.
    choice.source = proxyName;
    return choice;
}

bool BrokerProxy::bypasses(const QString &noProxy, const QString &host, quint16 port)
{
    QString name = host;
    // "[::1]" loses its brackets so that QHostAddress can parse it; a name gives a null address.
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    const QHostAddress address(name);
    name = normalisedName(name);

    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QStringList entries = noProxy.split(separators, Qt::SkipEmptyParts);
    return std::any_of(entries.begin(), entries.end(), [&](const QString &entry) {
        // Only an entry that is exactly "*" exempts every host.
        return entry == QLatin1String("*") || entryMatches(entry, name, address, port);
    });
}

QByteArray BrokerProxy::connectRequest(const QString &host, quint16 port, const QNetworkProxy &proxy)
{
    // The host reaches the request line: white space or a control character there would end it.
    if (host.isEmpty()
        || std::any_of(host.begin(), host.end(), [](QChar c) { return c.unicode() <= 0x20 || c.unicode() == 0x7f; }))
        return {};
    QByteArray name;
    // An IPv6 literal is bracketed ("::1" becomes "[::1]"); a name is converted to its ASCII form.
    if (host.contains(QLatin1Char(':')))
        name = host.startsWith(QLatin1Char('[')) ? host.toLatin1() : '[' + host.toLatin1() + ']';
    else
        name = QUrl::toAce(host);
    // An empty result tells the caller that the host cannot be sent.
    if (name.isEmpty())
        return {};
    // The same "host:port" target goes into the request line and the Host header.
    const QByteArray target = name + ':' + QByteArray::number(port);
    QByteArray request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // The user "u" with the password "p" is encoded as "u:p", which gives "Proxy-Authorization:
    // Basic dTpw".
    if (!proxy.user().isEmpty()) {
        const QByteArray credentials = (proxy.user() + QLatin1Char(':') + proxy.password()).toUtf8();
        request += "Proxy-Authorization: Basic " + credentials.toBase64() + "\r\n";
    }
    request += "User-Agent: ZELClient Qt/0.01 (Linux)\r\n\r\n";
    return request;
}

BrokerProxy::ConnectReply BrokerProxy::parseConnectReply(const QByteArray &bytes)
{
    ConnectReply reply;
    // The answer is judged only once its header is complete; bytes after the blank line belong to
    // the tunnel.
    const int end = bytes.indexOf("\r\n\r\n");
    const int lineEnd = bytes.indexOf("\r\n");
    if (end < 0) {
        // An unfinished header stays Incomplete until 16384 bytes have come without its end, and
        // is then Invalid.
        if (bytes.size() >= maximumConnectReplySize) {
            reply.status = ConnectReply::Invalid;
            reply.reason = QStringLiteral("answer too long");
        }
        return reply;
    }
    // "HTTP/1.1 200 OK\r\n\r\n" has its end at 15, so length is 19.
    reply.length = end + 4;
    const QByteArray line = bytes.left(lineEnd);
    // "HTTP/1.1 200 Connection established"
    const int space = line.indexOf(' ');
    // Without a space in the line, rest is empty and the check below marks the answer Invalid.
    QString rest = QString::fromLatin1(space < 0 ? QByteArray() : line.mid(space + 1));
    // Non-ASCII bytes are replaced too, so the reason holds only printable ASCII.
    for (QChar &c : rest) {
        if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            c = QLatin1Char('?');
    }
    reply.reason = rest.left(120);
    bool ok = false;
    reply.code = rest.left(3).toInt(&ok);
    // Needs the "HTTP/1." prefix and three digits followed by a space or by nothing: "HTTP/1.1
    // 407" passes, but "HTTP/1.1 2000 x" and "HTTP/2 200" fail.
    if (!line.startsWith("HTTP/1.") || !ok || rest.size() < 3 || (rest.size() > 3 && rest.at(3) != QLatin1Char(' '))) {
        reply.status = ConnectReply::Invalid;
        reply.code = 0;
        reply.reason = QStringLiteral("not an HTTP answer");
        return reply;
    }
    // Any 2xx opens the tunnel; every other code, such as 407, is a refusal.
    reply.status = reply.code >= 200 && reply.code < 300 ? ConnectReply::Established : ConnectReply::Refused;
    return reply;
}
