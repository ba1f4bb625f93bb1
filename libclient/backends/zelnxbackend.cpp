#include "backends/zelnxbackend.h"

#include "parameters/zelconnectionparameters.h"
#include "zellogging.h"

#include <QTcpSocket>

ZELNXBackend::ZELNXBackend(QObject *parent)
    : ZELBackend(QStringLiteral("nxproxy"), QStringLiteral("NXproxy"), QStringLiteral("NX_CLIENT"), parent)
{ }

ZELConnectionParameters *ZELNXBackend::getParameters() const
{
    return parameters();
}

QString ZELNXBackend::nxproxyBinary()
{
    return programPath();
}

void ZELNXBackend::setNxproxyBinary(const QString &path)
{
    setProgramPath(path);
}

QStringList ZELNXBackend::programArguments()
{
    ZELConnectionParameters *params = parameters();
    if (!params) {
        // Nothing to read the session's options from: start with a set of defaults of our own.
        qCWarning(lcBackend) << "No connection parameters set, using the defaults";
        params = new ZELConnectionParameters(this);
        setParameters(params);
    }

    qCInfo(lcBackend) << "Printing:" << (params->printing() ? "true" : "false");
    QStringList arguments{QStringLiteral("-S"), QStringLiteral("slave=%1").arg(slavePort())};
    if (params->printing())
        arguments << QStringLiteral("cups=%1").arg(cupsPort());
    if (params->audio())
        arguments << QStringLiteral("media=%1").arg(audioPort());
    const QString extra = params->nxproxy_extra_args();
    if (!extra.isEmpty())
        arguments << extra.split(QLatin1Char(','));
    return arguments;
}

QString ZELNXBackend::listenerAddress(quint16 port) const
{
    return QStringLiteral("localhost:%1").arg(int(port) - portOffset);
}

void ZELNXBackend::adjustEnvironment(QProcessEnvironment &environment)
{
    // nxproxy draws into the launcher's X server, whatever the user's own environment says.
    environment.insert(QStringLiteral("DISPLAY"), launcher()->displayName());
}

void ZELNXBackend::stop()
{
    qCInfo(lcBackend) << "Stopping NXProxy";
    ZELBackend::stop();
    if (tunnel())
        tunnel()->abort();
    launcher()->stop();
}
