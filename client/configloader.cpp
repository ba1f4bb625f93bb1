/*
 * Fills a new parameter set from the settings file by walking the parameter table. Each key
 * present in the file is stored as read, with two exceptions: the password comes from the
 * settings' own reader, and the types convertedOnLoad() names go through ParameterConverter first
 * and are dropped with a warning when they fail.
 */
#include "configloader.h"

#include "clientlogging.h"
#include "clientsettings.h"
#include "parameters/parameterconverter.h"
#include "parameters/zelconnectionparameters.h"

namespace {

// Values that a hand-written or older file may hold in a form the parameter cannot keep as is.
bool convertedOnLoad(const ZELConnectionParameters::ParameterMeta &meta)
{
    return meta.type == QVariant::Size || meta.type == QVariant::List || meta.type == QVariant::StringList
        || meta.name == QLatin1String("connection_speed");
}

} // namespace

ZELConnectionParameters *ConfigLoader::loadConnectionParameters()
{
    qCDebug(lcClient) << "Loading settings";
    auto *parameters = new ZELConnectionParameters(nullptr);
    const auto &table = ZELConnectionParameters::parameterMeta();

    const ClientSettings settings;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const ZELConnectionParameters::ParameterMeta &meta = it.value();
        // Keys absent from the file are not touched.
        if (!settings.containsParameter(meta.name))
            continue;
        const QVariant value = settings.storedParameter(meta.name);

        // Taken from ClientSettings::password(), not from the stored value read above.
        if (meta.name == QLatin1String("password")) {
            parameters->setPassword(settings.password());
            continue;
        }
        if (!convertedOnLoad(meta)) {
            parameters->fromVariantMap({{meta.name, value}});
            continue;
        }

        const ParameterConverter::Result result =
            ParameterConverter::convert(meta, value, ParameterConverter::Origin::SettingsFile);
        for (const QString &item : result.rejected)
            qCWarning(lcClient).noquote()
                << "Ignoring invalid list item in the settings file:" << meta.name << "=" << item;
        // A list can lose some items and still convert. An invalid result whose items were already
        // reported, or an empty stored value, gets no second warning.
        if (result.value.isValid())
            parameters->fromVariantMap({{meta.name, result.value}});
        else if (result.rejected.isEmpty() && !value.toString().isEmpty())
            qCWarning(lcClient).noquote()
                << "Ignoring invalid value in the settings file:" << meta.name << "=" << value.toString();
    }
    return parameters;
}
