// The harness's driving of a server and its peers: the one set-up, the
// drain, the sends, the failure records, and the count of what the
// admission hid.
#include "driver.h"
#include "delivery.h"

#include "admission.h"
#include "run_state.h"
#include "server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sanitizer/asan_interface.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

extern "C" void cut_short(int /* signal_number */) {}

// libFuzzer's -timeout runs on SIGALRM and an interval timer of its own,
// so the wake has a timer and a signal of its own.
timer_t wake_timer;

// In the program's server thread errno is only ever what liblo and the
// methods left there, and liblo reads it stale: the drain keeps it so, out
// of reach of this harness's own calls. Each input starts as a new server
// thread does, with 0, so that what an input finds does not hang on the
// inputs run before it.
int server_errno = 0;

// What the peers have sent the server in this input. liblo reads a
// stream a frame or a few bytes at a time, rejected frames among them, so
// a server that reports work but handles nothing may still be reading:
// only one that does so for more turns than there are bytes to read, and
// a thousand more, spins. OSC_ECHO_FUZZ_SPIN_TURNS fixes the bound instead,
// for the runner to tell a check that fired too soon.
std::size_t bytes_sent = 0;

std::size_t spin_turns()
{
    static const char *fixed = std::getenv("OSC_ECHO_FUZZ_SPIN_TURNS");
    return fixed != nullptr ? std::strtoul(fixed, nullptr, 10) : 1000 + bytes_sent;
}

// The input being run. Where the runner asks for it (FUZZ_RECORDS, a
// folder), a failure leaves its report and its input there: libFuzzer's
// fork mode keeps only the input, and the runner sorts findings by what
// was seen when they were found.
const std::uint8_t *input_data = nullptr;
std::size_t input_size = 0;

void write_file(const char *path, const void *data, std::size_t size)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    for (std::size_t done = 0; done < size;) {
        const ssize_t wrote = write(fd, static_cast<const char *>(data) + done, size - done);
        if (wrote <= 0)
            break;
        done += static_cast<std::size_t>(wrote);
    }
    close(fd);
}

extern "C" void record_failure(const char *report)
{
    const char *folder = std::getenv("FUZZ_RECORDS");
    if (folder == nullptr)
        return;
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    char path[4096];
    // The report last: the runner reads a record once its report is there.
    std::snprintf(path, sizeof path, "%s/%d-%lld-%ld.input", folder, static_cast<int>(getpid()),
                  static_cast<long long>(now.tv_sec), now.tv_nsec);
    write_file(path, input_data, input_size);
    std::snprintf(path, sizeof path, "%s/%d-%lld-%ld.report", folder, static_cast<int>(getpid()),
                  static_cast<long long>(now.tv_sec), now.tv_nsec);
    write_file(path, report, std::strlen(report));
}

// liblo 0.31 can wait with no timeout after it accepts a peer that has
// not sent yet, as the program's server thread can; a timer ends such a
// wait, as the program's stop does.
void arm_wake(bool on)
{
    struct itimerspec timer = {};
    timer.it_value.tv_nsec = on ? 50'000'000 : 0;
    timer_settime(wake_timer, 0, &timer, nullptr);
}

// Waits until the kernel has handed over all that the peers and the
// server have sent. A drain that went on before would read another stream
// than the input's, or none: on a loaded machine a peer's whole connection
// could still be on its way when the drain found the server quiet.
void await_delivery()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const time_t deadline = now.tv_sec + 10;
    while (!fuzz_delivered()) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline)
            fuzz_fail("the kernel held the connections' traffic for 10 s");
        const timespec pause = {0, 100'000};
        nanosleep(&pause, nullptr);
    }
}

// The admission seen from outside it, for the campaigns' tallies: the
// targets link liblo's calls to poll() here (-Wl,--wrap=poll), on their
// way to the program's own. A wait that holds the listening socket, while
// a peer waits to be accepted, and does not report it ready was one the
// admission hid the socket from: with the table full, or at a burst's end.
int listening_fd = -1;
int connection_bound = 0;
struct tally {
    unsigned long inputs = 0;
    unsigned long full = 0;
    unsigned long burst_ended = 0;
} tallies;
bool input_full = false;
bool input_burst_ended = false;

void count_input()
{
    ++tallies.inputs;
    tallies.full += input_full ? 1 : 0;
    tallies.burst_ended += input_burst_ended ? 1 : 0;
    input_full = false;
    input_burst_ended = false;
}

// Where the runner asks for them (OSC_ECHO_FUZZ_TALLY, a folder), each
// process leaves its tallies there as it ends.
extern "C" void write_tallies()
{
    count_input();
    const char *folder = std::getenv("OSC_ECHO_FUZZ_TALLY");
    if (folder == nullptr || tallies.inputs <= 1)
        return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%d", folder, static_cast<int>(getpid()));
    char line[256];
    const int length = std::snprintf(line, sizeof line, "%lu\t%lu\t%lu\n", tallies.inputs - 1,
                                     tallies.full, tallies.burst_ended);
    write_file(path, line, static_cast<std::size_t>(length));
}

} // namespace

extern "C" int __real_poll(pollfd *fds, nfds_t count, int timeout);

namespace {

// liblo 0.31 and 0.32 can wait for their peers with no timeout (row n),
// most often while the admission hides the listening socket from a full
// table of silent peers; the wake would end such a wait 50 ms later, cut
// short. One ends so at once instead, once a look finds nothing ready:
// the outcome liblo sees is the same, without the wait.
int wait_or_cut_short(pollfd *fds, nfds_t count, int timeout)
{
    if (timeout >= 0)
        return __real_poll(fds, count, timeout);
    const int ready = __real_poll(fds, count, 0);
    if (ready != 0)
        return ready;
    errno = EINTR;
    return -1;
}

} // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_poll(pollfd *fds, nfds_t count, int timeout)
{
    pollfd *listening = nullptr;
    for (nfds_t i = 0; i < count && listening_fd >= 0; ++i) {
        if (fds[i].fd == listening_fd)
            listening = &fds[i];
    }
    if (listening == nullptr)
        return __real_poll(fds, count, timeout);
    // ppoll(), which the admission leaves alone, asks of the socket itself.
    pollfd probe = {listening_fd, POLLIN, 0};
    const timespec now = {0, 0};
    const bool waiting = ppoll(&probe, 1, &now, nullptr) > 0;
    const int ready = wait_or_cut_short(fds, count, timeout);
    if (waiting && ready >= 0 && (listening->revents & POLLIN) == 0) {
        if (count - 1 >= static_cast<nfds_t>(connection_bound))
            input_full = true;
        else
            input_burst_ended = true;
    }
    return ready;
}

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
    // Before any input, so that every input's count of descriptors has it.
    fuzz_delivery_begin();
    // No SA_RESTART: the wake must cut a wait short.
    struct sigaction action = {};
    action.sa_handler = cut_short;
    sigemptyset(&action.sa_mask);
    sigaction(SIGRTMIN, &action, nullptr);
    struct sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    if (timer_create(CLOCK_MONOTONIC, &event, &wake_timer) != 0)
        fuzz_fail("no timer for the wake");
    __asan_set_error_report_callback(record_failure);
    std::atexit(write_tallies);
}

void fuzz_begin(const std::uint8_t *data, std::size_t size)
{
    input_data = data;
    input_size = size;
}

void fuzz_reset()
{
    count_input();
    reset_run_state();
    server_errno = 0;
    bytes_sent = 0;
    fuzz_forget_peers();
    // As once the program's stop has begun: messages take no pause.
    begin_stop();
}

lo_server fuzz_server(int connections, int accepts_per_wait)
{
    fuzz_reset();
    // Port 0: the kernel's choice, of a port nothing else holds. liblo's
    // own choice, at random among a few thousand, can meet a port that
    // another socket still holds (0.32 then leaks the socket it tried).
    lo_server server = lo_server_new_with_proto("0", LO_TCP, report_server_error);
    if (server == nullptr)
        fuzz_fail("no server");
    // liblo keeps a server whose listen() failed, bound and deaf: its
    // peers would be refused, or reach whatever else listens there.
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(lo_server_get_socket_fd(server), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) !=
            0 ||
        listening == 0)
        fuzz_fail("the server's socket does not listen");
    prepare_server(server);
    add_methods(server);
    admit_at_most(server, connections, accepts_per_wait);
    listening_fd = lo_server_get_socket_fd(server);
    connection_bound = connections;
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
    // liblo reports the port it was given, 0; the socket knows the kernel's.
    sockaddr_in to = {};
    socklen_t length = sizeof to;
    if (getsockname(lo_server_get_socket_fd(server), reinterpret_cast<sockaddr *>(&to), &length) !=
            0 ||
        to.sin_family != AF_INET)
        fuzz_fail("the server's socket has no IPv4 address");
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without waiting in connect(): a handshake the kernel retries (a port
    // reused while an old connection to it lingers) takes a second, and
    // libFuzzer's alarm, every few seconds, would cut the call short.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int error = 0;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        error = errno;
        pollfd connecting = {fd, POLLOUT, 0};
        while (error == EINPROGRESS || error == EINTR) {
            const int ready = poll(&connecting, 1, -1);
            socklen_t size = sizeof error;
            if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
            else if (ready < 0)
                error = errno == EINTR ? EINPROGRESS : errno;
        }
    }
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    fuzz_connected(fd, to);
    return fd;
}

namespace {

// Serves until the server is twice quiet; false if it kept reporting
// work without doing any.
bool serve_until_quiet(lo_server server)
{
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
            fuzz_traffic(); // an echo
            idle = 0;
            idle_while_ready = 0;
        } else if (ready == 0) {
            // Twice quiet in a row: a last read may have been cut from a
            // frame, and the wait that ends a burst of accepts finds
            // nothing though more peers wait.
            if (++idle >= 2)
                return true;
        } else {
            idle = 0;
            if (static_cast<std::size_t>(++idle_while_ready) > spin_turns())
                return false;
        }
    }
    return false;
}

} // namespace

bool fuzz_drain(lo_server server)
{
    // What the peers sent, and their closes, before the server reads.
    // Only a message sends while it serves, and what it sends (an echo,
    // the server's close of a connection) is its peer's to read, not the
    // server's: once at the end is enough.
    await_delivery();
    const bool quiet = serve_until_quiet(server);
    await_delivery();
    return quiet;
}

void fuzz_send(lo_server server, int fd, const std::uint8_t *data, std::size_t size)
{
    std::size_t sent = 0;
    for (int turn = 0; sent < size; ++turn) {
        const ssize_t now = send(fd, data + sent, size - sent, 0);
        if (now > 0) {
            sent += static_cast<std::size_t>(now);
            bytes_sent += static_cast<std::size_t>(now);
            fuzz_traffic();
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
    char report[4096];
    std::snprintf(report, sizeof report, "fuzz check failed: %s\n", what);
    std::fputs(report, stderr);
    record_failure(report);
    std::abort();
}
