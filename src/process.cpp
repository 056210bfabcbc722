#include "process.h"

#include <cstdio>

// The library passes null for a text it does not have (it does for a port
// that is already taken); the line stays well formed either way.
void report_server_error(int number, const char *message, const char *where)
{
    std::printf("liblo server error %d in path %s: %s\n", number,
                where != nullptr ? where : "(none)", message != nullptr ? message : "(none)");
    std::fflush(stdout);
}
