#include "versioninfo.h"

QVersionNumber VersionInfo::getVersion()
{
    return QVersionNumber(ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR, ZEL_VERSION_PATCH);
}

QString VersionInfo::getFullVersion()
{
    return getVersion().toString();
}

QString VersionInfo::getCommit()
{
    // Found when the build was configured; empty for a build outside a git checkout.
    return QStringLiteral(ZEL_GIT_COMMIT);
}

int VersionInfo::getBuild()
{
    return 0;
}

bool VersionInfo::isRunningFromSource()
{
    return getVersion().majorVersion() == 0;
}
