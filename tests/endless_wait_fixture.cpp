// Preloaded into a liblo server (osc-echo or bare_liblo), it brings about
// the moment at which liblo 0.31 and 0.32 go on to wait with no timeout:
// a peer waiting to be accepted when liblo reads a connection's close
// inside its own wait with no timeout. liblo's first such wait is held
// until a peer is waiting on the listening socket, the first in liblo's
// table, so that the race a peer would have to win is won every time.
// It says "endless-wait: held" on standard error when it holds one; a
// release that never waits so never gets there.
#include <cerrno>
#include <ctime>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

namespace {

using poll_function = int (*)(struct pollfd *, nfds_t, int);

// Found while the process loads, before osc-echo confines itself.
poll_function next_poll = nullptr;
bool held = false;

__attribute__((constructor)) void find_next_poll()
{
    next_poll = reinterpret_cast<poll_function>(dlsym(RTLD_NEXT, "poll"));
}

// Bounded, so that a peer that never comes cannot hang the test.
constexpr time_t most_held_s = 30;

} // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    if (timeout < 0 && !held && count > 1) {
        held = true;
        static constexpr char line[] = "endless-wait: held\n";
        if (write(STDERR_FILENO, line, sizeof line - 1) < 0)
            return -1;
        // With ppoll, not poll: a test that reads which call the thread is
        // in then tells the hold from liblo's own waits.
        struct pollfd listening = {fds[0].fd, POLLIN, 0};
        const struct timespec most = {most_held_s, 0};
        while (ppoll(&listening, 1, &most, nullptr) < 0 && errno == EINTR) {
        }
    }
    return next_poll(fds, count, timeout);
}
