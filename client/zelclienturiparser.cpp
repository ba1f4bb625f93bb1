#include "zelclienturiparser.h"

#include "clientlogging.h"
#include "parameters/parameterconverter.h"
#include "parameters/usbdevice.h"
#include "parameters/zelconnectionparameters.h"
#include "programlog.h"

#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QVariantMap>

#include <functional>

void ZelClientUriParser::parse(const QString &uri, ZELConnectionParameters *parameters)
{
    if (!parameters)
        return;

    const QUrl url(uri, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != QLatin1String("zelclient")) {
        qCWarning(lcClient).noquote() << "Invalid ZEL client URI:" << ProgramLog::maskUnreadableLink(uri);
        return;
    }

    QVariantMap values;
    // Fully decoded, so percent-escapes in the authority arrive as literal characters: a password
    // written p%40ss is stored as p@ss.
    const QString user = url.userName(QUrl::FullyDecoded);
    const QString password = url.password(QUrl::FullyDecoded);
    const QString host = url.host(QUrl::FullyDecoded);
    // Authority parts enter the map first, so a later "host" or "port" item turns them into lists
    // whose first value is the authority's.
    if (!user.isEmpty())
        values.insert(QStringLiteral("username"), user);
    if (!password.isEmpty())
        values.insert(QStringLiteral("password"), password);
    if (!host.isEmpty())
        values.insert(QStringLiteral("host"), host);
    // QUrl::port() gives -1 when the link has no port, and a port of 0 is skipped too.
    if (url.port() > 0)
        values.insert(QStringLiteral("port"), url.port());

    // Items are split before they are decoded, so that an encoded "&" or "=" stays inside its value.
    QString path = url.path(QUrl::FullyEncoded);
    // Without this the first item of "/audio=0" would have the key "/audio".
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);

    QList<QPair<QString, QString>> items = QUrlQuery(path).queryItems(QUrl::FullyDecoded);
    items += QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &item : qAsConst(items)) {
        // Items without a key or a value add nothing: "a=" and a bare "b" are skipped.
        if (item.first.isEmpty() || item.second.isEmpty())
            continue;
        const auto existing = values.constFind(item.first);
        if (existing == values.constEnd()) {
            values.insert(item.first, item.second);
            continue;
        }
        // A second value turns a single string into a two-item list; a third extends that list.
        QStringList list = existing->userType() == QMetaType::QStringList ? existing->toStringList()
                                                                          : QStringList{existing->toString()};
        list << item.second;
        values.insert(item.first, list);
    }

    // An empty map leaves the parameter set untouched.
    if (!values.isEmpty())
        parameters->fromVariantMap(values);
}

namespace {

// The value a link gives for key, read as the parameter set reads what it stores.
QVariant linkValue(const QString &key, const QVariant &value)
{
    // The link's text is converted as if it came from stored settings, so keepAllowed and the flag
    // checks read lists and booleans in the parameter set's own form.
    return ParameterConverter::convert(key, value, ParameterConverter::Origin::Stored).value;
}

// One value of the link's address, given by the authority and repeated by items: all must agree.
bool settleOne(QVariantMap *values, const QString &key,
               const std::function<bool(const QString &, const QString &)> &same, QString *error)
{
    const auto it = values->find(key);
    // An absent key or a single value has nothing to settle; only repeated items make a list.
    if (it == values->end() || it->userType() != QMetaType::QStringList)
        return true;
    const QStringList given = it->toStringList();
    // Every value is compared with the first, which is the authority's when the link has one: host
    // Example.org with host=example.org passes, host=other.org fails and the error names both
    // values.
    for (const QString &other : given) {
        if (!same(given.first(), other)) {
            *error = QStringLiteral("zelclient:// link: %1=%2 contradicts the link's address (%1 %3); nothing was "
                                    "sent.")
                         .arg(key, other, given.first());
            return false;
        }
    }
    // The list collapses to its first value, so later code sees one string.
    it.value() = it->toStringList().first();
    return true;
}

// Keeps of the link's items under `key` those the user allows: `refusal` answers why an item is
// not allowed (empty: it is, and it may rewrite the item into the form passed on).
template<typename List>
void keepAllowed(QVariantMap &kept, const QString &key,
                 const std::function<QString(typename List::value_type &)> &refusal,
                 const std::function<QString(const typename List::value_type &)> &name,
                 const std::function<void(const QString &)> &warn)
{
    const auto it = kept.constFind(key);
    if (it == kept.constEnd())
        return;
    List allowed;
    // QVariant::value yields an empty list when the value cannot be read as List, and the key is
    // then dropped without a warning.
    const List offered = linkValue(key, it.value()).template value<List>();
    // Each item is a copy so that refusal may rewrite it; the rewritten form is what is kept.
    for (typename List::value_type item : offered) {
        const QString reason = refusal(item);
        if (reason.isEmpty())
            allowed << item;
        else
            warn(QStringLiteral("Ignoring %1 from a zelclient:// link: %2").arg(name(item), reason));
    }
    // The key is removed and put back only with the allowed items, so a key whose items are all
    // refused disappears.
    kept.remove(key);
    if (!allowed.isEmpty())
        kept.insert(key, QVariant::fromValue(allowed));
}

} // namespace

bool ZelClientUriParser::settleAddress(QVariantMap *linkValues, QString *error)
{
    const auto sameHost = [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; };
    // Ports match as numbers after trimming, so "443" and " 0443" agree; a value that is not a
    // number matches nothing, not even itself, so a list holding one fails.
    const auto samePort = [](const QString &a, const QString &b) {
        bool okA = false;
        bool okB = false;
        const uint portA = a.trimmed().toUInt(&okA);
        const uint portB = b.trimmed().toUInt(&okB);
        return okA && okB && portA == portB;
    };
    // The port is checked only when the host settled; on a host contradiction the error names the
    // host.
    return settleOne(linkValues, QStringLiteral("host"), sameHost, error)
        && settleOne(linkValues, QStringLiteral("port"), samePort, error);
}

QVariantMap ZelClientUriParser::restrictToUserChoices(const QVariantMap &linkValues,
                                                      const ZELConnectionParameters &user, const QStringList &forwarded,
                                                      QStringList *warnings)
{
    QVariantMap kept = linkValues;
    const auto warn = [warnings](const QString &text) {
        qCWarning(lcClient).noquote() << text;
        if (warnings)
            *warnings << text;
    };
    // Warns only when the key was there to drop.
    const auto drop = [&kept, &warn](const QString &key, const QString &reason) {
        if (kept.remove(key) > 0)
            warn(QStringLiteral("Ignoring %1 from a zelclient:// link: %2").arg(key, reason));
    };

    const QString noArguments = QStringLiteral("a link cannot add arguments to the display program.");
    drop(QStringLiteral("xfreerdp_extra_args"), noArguments);
    drop(QStringLiteral("nxproxy_extra_args"), noArguments);
    drop(QStringLiteral("nxagent_extra_args"), QStringLiteral("a link cannot add arguments to the agent."));
    // Where the user's traffic goes is the user's choice, not a web page's.
    drop(QStringLiteral("proxy"), QStringLiteral("a link cannot choose the proxy."));

    // Trust is the user's to give: the command line, the environment and the settings file may turn
    // checks off or save a certificate, a web page may not.
    for (const QString &key : {QStringLiteral("ssl_no_cert_check"), QStringLiteral("ssl_save_cert")}) {
        // A switch the link sets to false is removed silently first, so only a link that tries to
        // turn one on is warned about.
        if (kept.contains(key) && !linkValue(key, kept.value(key)).toBool())
            kept.remove(key);
    }
    drop(QStringLiteral("ssl_no_cert_check"), QStringLiteral("a link cannot turn certificate checks off."));
    drop(QStringLiteral("ssl_save_cert"), QStringLiteral("a link cannot save a certificate."));

    // A link may switch a resource off, never on.
    const QList<QPair<QString, bool>> flags = {
        {QStringLiteral("audio"), user.audio()},
        {QStringLiteral("audio_compression"), user.audioCompression()},
        {QStringLiteral("fullscreen"), user.fullscreen()},
        {QStringLiteral("microphone"), user.microphone()},
        {QStringLiteral("printing"), user.printing()},
        {QStringLiteral("usb_forwarding"), user.usb_forwarding()},
    };
    // The value becomes a plain bool: link audio=1 with the user's audio off stores false and
    // warns, audio=0 stores false without a warning, audio=1 with audio on stores true.
    for (const auto &flag : flags) {
        const auto it = kept.find(flag.first);
        if (it == kept.end())
            continue;
        const bool wanted = linkValue(flag.first, it.value()).toBool();
        it.value() = wanted && flag.second;
        if (wanted && !flag.second)
            warn(QStringLiteral("Ignoring %1=1 from a zelclient:// link: it is off in the user's own settings.")
                     .arg(flag.first));
    }

    const QString notShared = QStringLiteral("it is not shared in the user's own settings.");

    // A link must not make the client send other local environment values to the broker.
    QStringList forwardedNames = user.environmentVariables() + forwarded;
    // Names are compared case-sensitively with the user's forwarded variables and those passed in.
    keepAllowed<QStringList>(
        kept, QStringLiteral("environment_variables"),
        [&forwardedNames](QString &name) {
            return forwardedNames.contains(name) ? QString()
                                                 : QStringLiteral("it is not forwarded in the user's own settings.");
        },
        [](const QString &name) { return QStringLiteral("environment variable ") + name; }, warn);

    // Folders are compared and passed on by their real path: a link, "..", or a folder replaced
    // after the check cannot lead outside what the user shares.
    QStringList allowedFolders;
    // A shared folder that does not exist has no real path and is left out, so no folder from a
    // link can match it.
    for (const QString &folder : user.sharedFolders()) {
        const QString real = QFileInfo(folder).canonicalFilePath();
        if (!real.isEmpty())
            allowedFolders << real;
    }
    keepAllowed<QStringList>(
        kept, QStringLiteral("shared_folders"),
        [&allowedFolders, &notShared](QString &folder) {
            const QFileInfo info(folder);
            const QString real = info.canonicalFilePath();
            if (real.isEmpty() || !info.isDir())
                return QStringLiteral("it is not an existing folder.");
            if (!allowedFolders.contains(real))
                return notShared;
            // The link's text is replaced by the real path, e.g. /srv/share/../share becomes
            // /srv/share.
            folder = real;
            return QString();
        },
        [](const QString &folder) { return QStringLiteral("shared folder ") + folder; }, warn);

    // Devices match by USBDevice's equality against the devices the user shares.
    const QList<USBDevice> allowedDevices = user.sharedUsbDevices();
    keepAllowed<QList<USBDevice>>(
        kept, QStringLiteral("shared_usb_devices"),
        [&allowedDevices, &notShared](USBDevice &device) {
            return allowedDevices.contains(device) ? QString() : notShared;
        },
        [](const USBDevice &device) { return QStringLiteral("USB device ") + device.serialize(); }, warn);

    const QStringList allowedBusids = user.sharedUsbBusids();
    keepAllowed<QStringList>(
        kept, QStringLiteral("shared_usb_busids"),
        [&allowedBusids, &notShared](QString &busid) { return allowedBusids.contains(busid) ? QString() : notShared; },
        [](const QString &busid) { return QStringLiteral("USB bus id ") + busid; }, warn);

    return kept;
}
