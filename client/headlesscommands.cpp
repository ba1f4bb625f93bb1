#include "headlesscommands.h"

#include <cstdio>

// Stand-ins until the broker commands are built: say so plainly and fail.
namespace {
int notAvailable(const char *option)
{
    std::fprintf(stderr, "ZEL_Client: %s is not available in this build.\n", option);
    return 1;
}
} // namespace

int runListVMs(ZELConnectionParameters *)
{
    return notAvailable("--list-vms");
}

int runPing(ZELConnectionParameters *)
{
    return notAvailable("--ping");
}

int runStopVm(ZELConnectionParameters *)
{
    return notAvailable("--stop-vm");
}

int runAuthenticateUser(ZELConnectionParameters *)
{
    return notAvailable("--authenticate-user");
}

int runListApplications(ZELConnectionParameters *)
{
    return notAvailable("--list-applications");
}

int runCreateAuthToken(ZELConnectionParameters *)
{
    return notAvailable("--create-auth-token");
}
