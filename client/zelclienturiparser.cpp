#include "zelclienturiparser.h"

#include "clientlogging.h"
#include "parameters/zelconnectionparameters.h"

#include <QUrl>
#include <QUrlQuery>
#include <QVariantMap>

void ZelClientUriParser::parse(const QString &uri, ZELConnectionParameters *parameters)
{
    if (!parameters)
        return;

    const QUrl url(uri, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != QLatin1String("zelclient")) {
        qCWarning(lcClient).noquote() << "Invalid ZEL client URI:" << uri;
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
