#include "process.h"

#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// The library passes null for a text it does not have (it does for a port
// that is already taken); the line stays well formed either way.
void report_server_error(int number, const char *message, const char *where)
{
    std::printf("liblo server error %d in path %s: %s\n", number,
                where != nullptr ? where : "(none)", message != nullptr ? message : "(none)");
    std::fflush(stdout);
}

// The library writes an echo as two small sends, the length and then the
// packet; with Nagle's algorithm the second waits for the peer's delayed
// acknowledgement of the first, adding some 40 ms to an echo. Connections
// accepted on the listening socket inherit this option. Best effort: an
// echo is only slower without it.
void reply_without_delay(lo_server server)
{
    const int on = 1;
    setsockopt(lo_server_get_socket_fd(server), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
