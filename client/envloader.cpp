/*
 * Walks the parameter table and handles each parameter that has an environment variable set to a
 * non-empty value: it converts the text by the parameter's type and stores the result only if it
 * is valid.
 */
#include "envloader.h"

#include "clientlogging.h"
#include "parameters/parameterconverter.h"
#include "parameters/zelconnectionparameters.h"

void EnvLoader::loadEnv(ZELConnectionParameters *parameters)
{
    if (!parameters)
        return;

    const auto &table = ZELConnectionParameters::parameterMeta();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const ZELConnectionParameters::ParameterMeta &meta = it.value();
        if (meta.envVar.isEmpty())
            continue;
        const QByteArray raw = qgetenv(meta.envVar.toUtf8().constData());
        if (raw.isEmpty())
            continue;

        const ParameterConverter::Result result =
            ParameterConverter::convert(meta, QString::fromUtf8(raw), ParameterConverter::Origin::Environment);
        // The warning text is chosen by type alone: rejected items of a List parameter are called
        // device specs, and those of any other type are called bus IDs.
        const char *rejectedText = meta.type == QVariant::List ? "Ignoring invalid USB device spec from env "
                                                               : "Ignoring invalid USB busid from env ";
        for (const QString &item : result.rejected)
            qCWarning(lcClient).noquote().nospace() << rejectedText << meta.envVar << ": " << item;
        if (result.value.isValid())
            parameters->fromVariantMap({{meta.name, result.value}});
    }
}
