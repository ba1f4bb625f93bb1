#pragma once

#include <QString>
#include <QVersionNumber>

// What the build is: version, commit identifier (none built in) and build number.
class VersionInfo
{
public:
    static QVersionNumber getVersion();
    static QString getFullVersion();
    static QString getCommit();
    static int getBuild();
    static bool isRunningFromSource();
};
