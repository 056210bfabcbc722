#include "driver.h"

#include "run_state.h"
#include "server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

extern "C" void cut_short(int /* signal_number */) {}

// liblo 0.31 can wait with no timeout after it accepts a peer that has
// not sent yet, as the program's server thread can; a timer ends such a
// wait, as the program's stop does.
void arm_wake(bool on)
{
    struct itimerval timer = {};
    timer.it_value.tv_usec = on ? 50'000 : 0;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

} // namespace

// One set-up for every target.
extern "C" int LLVMFuzzerInitialize(int * /* argc */, char *** /* argv */)
{
    fuzz_initialize();
    return 0;
}

void fuzz_initialize()
{
    // The methods' lines go nowhere; libFuzzer reports on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = cut_short;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
}

void fuzz_reset()
{
    stop_requested.store(0);
    messages_seen = 0;
    // As once the program's stop has begun: messages take no pause.
    stop_begun.store(true);
}

lo_server fuzz_server()
{
    fuzz_reset();
    lo_server server = lo_server_new_with_proto(nullptr, LO_TCP, report_server_error);
    if (server == nullptr)
        fuzz_fail("no server");
    prepare_server(server);
    return server;
}

int fuzz_connect(lo_server server)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Room for every echo, so that the server's sends never wait on us.
    const int room = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(lo_server_get_port(server)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool fuzz_drain(lo_server server)
{
    // In the program's server thread errno is only ever what liblo and the
    // methods left there, and liblo reads it stale: keep it so here, out of
    // reach of this harness's own calls.
    static int server_errno = 0;
    int idle = 0;
    int idle_while_ready = 0;
    for (int turn = 0; turn < 100'000; ++turn) {
        arm_wake(true);
        errno = server_errno;
        const int handled = lo_server_recv_noblock(server, 0);
        int ready = 0;
        if (handled <= 0)
            ready = lo_server_wait(server, 0);
        server_errno = errno;
        arm_wake(false);
        if (handled > 0) {
            idle = 0;
            idle_while_ready = 0;
        } else if (ready == 0) {
            // Twice quiet: a last read may have been cut from a frame.
            if (++idle >= 2)
                return true;
        } else if (++idle_while_ready > 1000) {
            return false;
        }
    }
    return false;
}

void fuzz_send(lo_server server, int fd, const std::uint8_t *data, std::size_t size)
{
    std::size_t sent = 0;
    for (int turn = 0; sent < size; ++turn) {
        const ssize_t now = send(fd, data + sent, size - sent, 0);
        if (now > 0) {
            sent += static_cast<std::size_t>(now);
        } else if (now < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return; // the server closed or reset this peer
        } else if (turn > 1000 || !fuzz_drain(server)) {
            fuzz_fail("the server stopped reading a peer");
        }
    }
}

void fuzz_read_available(int fd, bytes &into)
{
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return;
        into.insert(into.end(), chunk, chunk + got);
    }
}

int fuzz_open_descriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

void fuzz_fail(const char *what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
