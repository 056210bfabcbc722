// The library's waits for its peers, through a poll() of the program's own.
//
// Why: liblo learns that a peer is waiting to connect only from what poll()
// says of its listening socket, and accepts whenever it hears so. Each of
// its waits takes stack for every connection it accepts, a poll array of
// its whole table at each; and a table that takes every descriptor makes
// liblo index it with -1 or retry the accept for ever. Its idle waits, of
// 10 ms, cost much of a core with thousands of idle peers.
//
// How: this file defines poll() with C linkage. The linker exports it from
// the executable, since liblo, linked against it, refers to poll(); and the
// dynamic loader binds every library's poll() to the executable's first.
// So liblo's calls come here, and so do those of every other caller of
// poll() in the process; the system's poll(), found once with
// dlsym(RTLD_NEXT), does the waiting. A wait that does not hold
// the server's listening socket is passed on unchanged. One that does is
// shaped by three policies, each a function below:
// - the connection bound: a full table hides the listening socket and
//   waits for its peers alone, for one of them leaving is what lets the
//   next in; the peer waits in the kernel's queue meanwhile;
// - the burst's end: once one of liblo's waits has accepted its share, the
//   next hides the listening socket and returns at once, so that liblo
//   serves the connections it holds before it accepts more;
// - the idle wait: liblo's timeout is lengthened to a second, which the
//   stop's wakes cut short, except right after a message.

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
int burst_accepts = max_accepts_per_wait;
// Only the server thread waits on the listening socket, and only it
// handles messages: these two are its own.
int accepts_in_wait = 0;
bool message_read_since_idle = false;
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

// The connection bound. This assumes what every liblo release does: its
// server's array holds the listening socket and one entry per connection,
// so that count - 1 is its table. The end-to-end test that reads liblo's
// waits (test_the_library_waits_as_the_bound_assumes) goes red on a
// release where that is not so, and so do those that want exactly the
// bound held.
bool table_is_full(nfds_t count)
{
    return count - 1 >= connection_bound;
}

// The burst's end. This assumes that liblo accepts one connection for each
// of its waits that finds the listening socket ready, and waits again at
// once while more are pending, so that a run of such waits is what one
// wait of liblo's own accepts. The same test goes red on a release that
// takes several accepts in one wait.
bool burst_is_taken()
{
    return accepts_in_wait >= burst_accepts;
}

void count_accepts(int ready, const struct pollfd &listening)
{
    const bool accepting = ready > 0 && (listening.revents & POLLIN) != 0;
    accepts_in_wait = accepting ? accepts_in_wait + 1 : 0;
}

void end_burst()
{
    accepts_in_wait = 0;
}

// The idle wait: as long as the stop's wakes allow, for they end it at
// once. After a message, the library's own timeout, until a wait finds
// nothing: liblo may hold more of that peer's messages, read in the same
// call, and looks at them only once a wait has ended. A wait that must not
// block still does not.
int idle_timeout(int timeout)
{
    return !message_read_since_idle && timeout > 0 && timeout < server_wait_ms ? server_wait_ms
                                                                               : timeout;
}

// A wait that found nothing has let the library look at what it holds.
int note_wait_outcome(int ready)
{
    if (ready == 0)
        message_read_since_idle = false;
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

void keep_library_timeout_until_idle()
{
    message_read_since_idle = true;
}

void bound_connections(lo_server server)
{
    admit_at_most(server, static_cast<int>(bound_for_descriptors()), max_accepts_per_wait);
}

void admit_at_most(lo_server server, int connections, int accepts_per_wait)
{
    listening_fd = lo_server_get_socket_fd(server);
    connection_bound = static_cast<nfds_t>(connections);
    burst_accepts = accepts_per_wait;
    accepts_in_wait = 0;
    message_read_since_idle = false;
}

bool system_poll_found()
{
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
    const bool full = table_is_full(count);
    if (!full && !burst_is_taken()) {
        const int ready = note_wait_outcome(system_poll()(fds, count, idle_timeout(timeout)));
        count_accepts(ready, *listening);
        return ready;
    }
    // Hidden, the listening socket is one poll() passes over.
    const int fd = listening->fd;
    listening->fd = -1;
    const int ready =
        note_wait_outcome(system_poll()(fds, count, full ? idle_timeout(timeout) : 0));
    listening->fd = fd;
    listening->revents = 0;
    end_burst();
    return ready;
}
