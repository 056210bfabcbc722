// The program's own poll() stands in for the system's in liblo, which
// learns that a peer is waiting to connect only from what poll() says of
// its listening socket and accepts whenever it hears so. Each wait takes
// stack for every connection it accepts, a poll array of its whole table
// at each; and a table that takes every descriptor makes liblo index it
// with -1 or retry the accept for ever. So the listening socket is hidden
// from liblo while the wait has accepted its share, or the table holds
// as many connections as the free descriptors and the stack allow: the
// peer then waits in the kernel's queue. The same poll() lengthens liblo's
// idle waits. Every other call is the system's poll(), unchanged.

// This file defines poll(), which a fortified build of the C library's
// header defines inline as well; it calls no fortified function.
#undef _FORTIFY_SOURCE

#include "admission.h"

#include "config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

namespace {

using poll_function = int (*)(struct pollfd *, nfds_t, int);

// Set before the server thread starts, read only on it.
int listening_fd = -1;
nfds_t connection_bound = static_cast<nfds_t>(max_connections);
// Connections accepted in the current wait, and whether a message was
// handled since the last: only the server thread waits on the listening
// socket, and only it handles messages.
int accepts_in_wait = 0;
bool handled_since_wait = false;
// Found once, by whichever call comes first; every thread finds the same.
std::atomic<poll_function> next_poll{nullptr};

poll_function system_poll()
{
    poll_function next = next_poll.load(std::memory_order_relaxed);
    if (next == nullptr) {
        next = reinterpret_cast<poll_function>(dlsym(RTLD_NEXT, "poll"));
        next_poll.store(next, std::memory_order_relaxed);
    }
    return next;
}

// The descriptor numbers below the limit that nothing holds yet: each
// accept takes the lowest, and a parent may have left any of them open.
// Counted only as far as the bound and the reserve need.
rlim_t free_descriptors(rlim_t limit, rlim_t wanted)
{
    rlim_t free = 0;
    for (rlim_t fd = 0; fd < limit && free < wanted; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) < 0 && errno == EBADF)
            ++free;
    }
    return free;
}

// At most what the free descriptors leave beside the reserved ones, and
// never none: a server that may take no connection serves no one.
nfds_t bound_for_descriptors()
{
    const auto most = static_cast<rlim_t>(max_connections);
    const auto reserved = static_cast<rlim_t>(reserved_descriptors);
    struct rlimit limit = {};
    rlim_t below = most + reserved;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        below = std::min(limit.rlim_cur, static_cast<rlim_t>(INT_MAX));
    const rlim_t room = free_descriptors(below, most + reserved);
    return static_cast<nfds_t>(room > reserved + 1 ? room - reserved : 1);
}

// The server's idle waits, as long as the stop's wakes allow: they end any
// of them at once. After a message, the library's own waits, until one
// finds nothing: it may hold more of that peer's messages, read in the
// same call, and looks at them only once a wait has ended. A wait that
// must not block still does not.
int lengthened(int timeout)
{
    return !handled_since_wait && timeout > 0 && timeout < server_wait_ms ? server_wait_ms
                                                                          : timeout;
}

// The wait's result: one that found nothing has let the library look at
// what it holds.
int waited(int ready)
{
    if (ready == 0)
        handled_since_wait = false;
    return ready;
}

struct pollfd *find_listening(struct pollfd *fds, nfds_t count)
{
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd == listening_fd)
            return &fds[i];
    }
    return nullptr;
}

} // namespace

void note_message_handled()
{
    handled_since_wait = true;
}

bool bound_connections(lo_server server)
{
    listening_fd = lo_server_get_socket_fd(server);
    connection_bound = bound_for_descriptors();
    return system_poll() != nullptr;
}

// C linkage and the system's name: the library's calls to poll() come
// here. A negative descriptor is one poll() passes over. The system's
// header names the parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    struct pollfd *listening = listening_fd < 0 ? nullptr : find_listening(fds, count);
    if (listening == nullptr)
        return system_poll()(fds, count, timeout);
    const bool full = count - 1 >= connection_bound;
    const bool burst_taken = accepts_in_wait >= max_accepts_per_wait;
    if (!full && !burst_taken) {
        const int ready = waited(system_poll()(fds, count, lengthened(timeout)));
        const bool accepting = ready > 0 && (listening->revents & POLLIN) != 0;
        accepts_in_wait = accepting ? accepts_in_wait + 1 : 0;
        return ready;
    }
    // A burst taken ends the wait at once, so that the next one accepts
    // the rest. A full table waits for its peers alone, for one of them
    // leaving is what lets the next in.
    const int fd = listening->fd;
    listening->fd = -1;
    const int ready = waited(system_poll()(fds, count, full ? lengthened(timeout) : 0));
    listening->fd = fd;
    listening->revents = 0;
    accepts_in_wait = 0;
    return ready;
}
