#include "versioninfo.h"

QVersionNumber VersionInfo::getVersion()
{
    return QVersionNumber(5, 1, 0);
}

QString VersionInfo::getFullVersion()
{
    return getVersion().toString();
}

QString VersionInfo::getCommit()
{
    return QString();
}

int VersionInfo::getBuild()
{
    return 0;
}

bool VersionInfo::isRunningFromSource()
{
    return getVersion().majorVersion() == 0;
}
