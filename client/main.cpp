// Placeholder entry point; the start-up sequence replaces it.
#include <cstdio>

int main()
{
    std::fputs("ZEL_Client: not built yet\n", stderr);
    return 1;
}
