// Calls one report and ends at once with _exit, which flushes nothing: what
// the parent reads from this process's standard output (a pipe, so fully
// buffered) is only what the report flushed itself.
#include "methods.h"
#include "server.h"

#include <cstring>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "quit") == 0)
        handle_quit("/quit", "", nullptr, 0, nullptr, nullptr);
    else if (argc > 1 && std::strcmp(argv[1], "error") == 0)
        report_server_error(9904, "cannot find free port", "/a");
    _exit(0);
}
