#include "connecttovm.h"

#include <QString>

#include <cstdio>

// Stand-ins until the headless connection is built: say so plainly and fail.

int runConnectToVM(ZELConnectionParameters *)
{
    std::fputs("ZEL_Client: --connect-to-vm is not available in this build.\n", stderr);
    return 1;
}

int handleZelClientUriIfPresent(int argc, char *argv[], ZELConnectionParameters *)
{
    if (argc != 2 || !QString::fromLocal8Bit(argv[1]).startsWith(QLatin1String("zelclient://"), Qt::CaseInsensitive))
        return -1;
    std::fputs("ZEL_Client: zelclient:// URIs are not available in this build.\n", stderr);
    return 1;
}
