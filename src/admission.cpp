// This file defines poll(), which a fortified build of the C library's
// header defines inline as well; it calls no fortified function.
#undef _FORTIFY_SOURCE

#include "admission.h"

#include "config.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>

// The library learns that a peer is waiting to connect only from what
// poll() says of its listening socket, and it accepts whenever it hears
// so. Its wait takes stack for each connection it accepts before it
// returns, and a poll array of its whole table at each of them; a flood
// that kept the socket ready ran a wait past any stack, and a table that
// took every descriptor made the library index it with -1 or retry the
// accept for ever. So the program's own poll() stands in for the system's
// in the library, and hides the listening socket while either bound is
// reached: the peer then waits in the kernel's queue, and the wait
// returns. Everything else is the system's poll(), unchanged.

namespace {

using poll_function = int (*)(struct pollfd *, nfds_t, int);

// Set before the server thread starts, read only on it.
int listening_fd = -1;
nfds_t connection_bound = static_cast<nfds_t>(max_connections);
// Connections accepted in the current wait: only the server thread waits
// on the listening socket.
int accepts_in_wait = 0;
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

// At most what the descriptor limit leaves beside the reserved ones.
nfds_t bound_for_descriptors()
{
    const auto most = static_cast<rlim_t>(max_connections);
    const auto reserved = static_cast<rlim_t>(reserved_descriptors);
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return static_cast<nfds_t>(most);
    const rlim_t room = limit.rlim_cur > reserved + 1 ? limit.rlim_cur - reserved : 1;
    return static_cast<nfds_t>(std::min(room, most));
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
        const int ready = system_poll()(fds, count, timeout);
        const bool accepting = ready > 0 && (listening->revents & POLLIN) != 0;
        accepts_in_wait = accepting ? accepts_in_wait + 1 : 0;
        return ready;
    }
    // A burst taken ends the wait at once, so that the next one accepts
    // the rest. A full table waits for its peers alone, a second at a
    // time rather than the library's hundredth, for one of them leaving
    // is what lets the next in; the stop's wakes end the wait.
    const int fd = listening->fd;
    listening->fd = -1;
    int wait = 0;
    if (full)
        wait = timeout >= 0 && timeout < full_table_wait_ms ? full_table_wait_ms : timeout;
    const int ready = system_poll()(fds, count, wait);
    listening->fd = fd;
    listening->revents = 0;
    accepts_in_wait = 0;
    return ready;
}

// The library starts its thread with the default attributes, so the
// default is what can be set. Only reserved: pages are used as far as a
// wait goes. Where the C library cannot change the default, the system's
// stands, which the bounds fit as well.
void give_threads_their_stack()
{
#if OSC_ECHO_HAVE_DEFAULT_STACK
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    if (pthread_attr_setstacksize(&attributes, server_stack_bytes) == 0)
        pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
#endif
}
