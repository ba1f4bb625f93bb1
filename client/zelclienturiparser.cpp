#include "zelclienturiparser.h"

#include "clientlogging.h"
#include "parameters/parameterconverter.h"
#include "parameters/usbdevice.h"
#include "parameters/zelconnectionparameters.h"
#include "programlog.h"

#include <QDir>
#include <QUrl>
#include <QUrlQuery>
#include <QVariantMap>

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
    const QString user = url.userName(QUrl::FullyDecoded);
    const QString password = url.password(QUrl::FullyDecoded);
    const QString host = url.host(QUrl::FullyDecoded);
    if (!user.isEmpty())
        values.insert(QStringLiteral("username"), user);
    if (!password.isEmpty())
        values.insert(QStringLiteral("password"), password);
    if (!host.isEmpty())
        values.insert(QStringLiteral("host"), host);
    if (url.port() > 0)
        values.insert(QStringLiteral("port"), url.port());

    // Items are split before they are decoded, so that an encoded "&" or "=" stays inside its value.
    QString path = url.path(QUrl::FullyEncoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);

    QList<QPair<QString, QString>> items = QUrlQuery(path).queryItems(QUrl::FullyDecoded);
    items += QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &item : qAsConst(items)) {
        if (item.first.isEmpty() || item.second.isEmpty())
            continue;
        const auto existing = values.constFind(item.first);
        if (existing == values.constEnd()) {
            values.insert(item.first, item.second);
            continue;
        }
        QStringList list = existing->userType() == QMetaType::QStringList ? existing->toStringList()
                                                                          : QStringList{existing->toString()};
        list << item.second;
        values.insert(item.first, list);
    }

    if (!values.isEmpty())
        parameters->fromVariantMap(values);
}

namespace {

// The value a link gives for key, read as the parameter set reads what it stores.
QVariant linkValue(const QString &key, const QVariant &value)
{
    return ParameterConverter::convert(key, value, ParameterConverter::Origin::Stored).value;
}

} // namespace

QVariantMap ZelClientUriParser::restrictToUserChoices(const QVariantMap &linkValues,
                                                      const ZELConnectionParameters &user)
{
    QVariantMap kept = linkValues;

    for (const QString &key : {QStringLiteral("xfreerdp_extra_args"), QStringLiteral("nxproxy_extra_args")}) {
        if (kept.remove(key) > 0)
            qCWarning(lcClient).noquote() << "Ignoring" << key
                                          << "from a zelclient:// link: a link cannot add arguments to the display "
                                             "program.";
    }

    const QString foldersKey = QStringLiteral("shared_folders");
    if (kept.contains(foldersKey)) {
        QStringList allowed;
        for (const QString &folder : user.sharedFolders())
            allowed << QDir::cleanPath(folder);
        QStringList folders;
        for (const QString &folder : linkValue(foldersKey, kept.value(foldersKey)).toStringList()) {
            if (allowed.contains(QDir::cleanPath(folder)))
                folders << folder;
            else
                qCWarning(lcClient).noquote()
                    << "Ignoring shared folder" << folder
                    << "from a zelclient:// link: it is not shared in the user's own settings.";
        }
        kept.remove(foldersKey);
        if (!folders.isEmpty())
            kept.insert(foldersKey, folders);
    }

    const QString devicesKey = QStringLiteral("shared_usb_devices");
    if (kept.contains(devicesKey)) {
        const QList<USBDevice> allowed = user.sharedUsbDevices();
        QList<USBDevice> devices;
        for (const USBDevice &device : linkValue(devicesKey, kept.value(devicesKey)).value<QList<USBDevice>>()) {
            if (allowed.contains(device))
                devices << device;
            else
                qCWarning(lcClient).noquote()
                    << "Ignoring USB device" << device.serialize()
                    << "from a zelclient:// link: it is not shared in the user's own settings.";
        }
        kept.remove(devicesKey);
        if (!devices.isEmpty())
            kept.insert(devicesKey, QVariant::fromValue(devices));
    }

    const QString busidsKey = QStringLiteral("shared_usb_busids");
    if (kept.contains(busidsKey)) {
        const QStringList allowed = user.sharedUsbBusids();
        QStringList busids;
        for (const QString &busid : linkValue(busidsKey, kept.value(busidsKey)).toStringList()) {
            if (allowed.contains(busid))
                busids << busid;
            else
                qCWarning(lcClient).noquote()
                    << "Ignoring USB bus id" << busid
                    << "from a zelclient:// link: it is not shared in the user's own settings.";
        }
        kept.remove(busidsKey);
        if (!busids.isEmpty())
            kept.insert(busidsKey, busids);
    }

    const QString noCertCheckKey = QStringLiteral("ssl_no_cert_check");
    if (kept.contains(noCertCheckKey) && linkValue(noCertCheckKey, kept.value(noCertCheckKey)).toBool())
        qCWarning(lcClient).noquote() << "A zelclient:// link turns certificate checks off: the broker's identity "
                                         "is not verified.";
    return kept;
}
