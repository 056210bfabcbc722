#include "fuzz_harness.h"

#include "run_state.h"
#include "server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr std::uint8_t slip_end = 0xC0;

// Whether the release has the fault of that row of the fault table.
bool release_has(char row)
{
    return std::strchr(FUZZ_LIBLO_FAULTS, row) != nullptr;
}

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

std::uint32_t big_endian_at(const bytes &data, std::size_t at)
{
    return static_cast<std::uint32_t>(data[at]) << 24U |
           static_cast<std::uint32_t>(data[at + 1]) << 16U |
           static_cast<std::uint32_t>(data[at + 2]) << 8U | data[at + 3];
}

// The length of the padded OSC string at, or 0 when it does not end
// within size with zero padding.
std::size_t padded_string(const bytes &data, std::size_t at, std::size_t size)
{
    std::size_t end = at;
    while (end < size && data[end] != 0)
        ++end;
    if (end >= size)
        return 0;
    const std::size_t padded = (end - at + 4) / 4 * 4;
    if (at + padded > size)
        return 0;
    for (std::size_t i = end; i < at + padded; ++i) {
        if (data[i] != 0)
            return 0;
    }
    return padded;
}

bool plain_path(const std::string &path)
{
    if (path.size() < 2 || path.front() != '/' || path.back() == '/')
        return false;
    char previous = 0;
    for (const char c : path) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word && !(c == '/' && previous != '/'))
            return false;
        previous = c;
    }
    return true;
}

// Whether a message's arguments, walked as liblo validates them, reach a
// blob with no room for its size (row a).
bool blob_without_size(const bytes &packet)
{
    const std::size_t path = padded_string(packet, 0, packet.size());
    if (path == 0 || path >= packet.size() || packet[path] != ',')
        return false;
    const std::size_t tags = padded_string(packet, path, packet.size());
    if (tags == 0)
        return false;
    std::size_t at = path + tags;
    for (std::size_t t = path + 1; t < packet.size() && packet[t] != 0; ++t) {
        const std::size_t left = packet.size() - at;
        switch (packet[t]) {
        case 'i':
        case 'f':
        case 'c':
        case 'r':
        case 'm':
            if (left < 4)
                return false;
            at += 4;
            break;
        case 'h':
        case 't':
        case 'd':
            if (left < 8)
                return false;
            at += 8;
            break;
        case 's':
        case 'S': {
            const std::size_t length = padded_string(packet, at, packet.size());
            if (length == 0)
                return false;
            at += length;
            break;
        }
        case 'b': {
            if (left < 4)
                return true;
            const std::uint32_t length = big_endian_at(packet, at);
            if (length > left - 4)
                return false;
            at += 4 + (length + 3U) / 4U * 4U;
            if (at > packet.size())
                return false;
            break;
        }
        case 'T':
        case 'F':
        case 'N':
        case 'I':
            break;
        default:
            return false;
        }
    }
    return false;
}

// Whether test holds for the packet or, where it is a bundle, for any
// element in it, at any depth; test gets the depth too.
template <typename Test>
bool any_part(const bytes &packet, Test test, int depth = 0)
{
    if (test(packet, depth))
        return true;
    static const char tag[] = "#bundle";
    if (depth > 8 || packet.size() < 16 || std::memcmp(packet.data(), tag, sizeof tag) != 0)
        return false;
    std::size_t at = 16;
    while (at + 4 <= packet.size()) {
        const std::uint32_t length = big_endian_at(packet, at);
        at += 4;
        if (length > packet.size() - at)
            return false;
        const bytes inner(packet.begin() + static_cast<std::ptrdiff_t>(at),
                          packet.begin() + static_cast<std::ptrdiff_t>(at + length));
        if (any_part(inner, test, depth + 1))
            return true;
        at += length;
    }
    return false;
}

// A SLIP frame with its escapes undone.
bytes slip_decoded(const bytes &frame)
{
    bytes decoded;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (frame[i] == 0xDB && i + 1 < frame.size() && frame[i + 1] == 0xDC) {
            decoded.push_back(slip_end);
            ++i;
        } else if (frame[i] == 0xDB && i + 1 < frame.size() && frame[i + 1] == 0xDD) {
            decoded.push_back(0xDB);
            ++i;
        } else {
            decoded.push_back(frame[i]);
        }
    }
    return decoded;
}

} // namespace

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
    stop_begun.store(1);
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

// A length prefix below 16 MiB opens with a zero byte; liblo may read any
// other stream as SLIP (it does one that opens with END, a path or "#").
bool fuzz_is_slip(const bytes &stream)
{
    return !stream.empty() && stream.front() != 0;
}

std::vector<bytes> fuzz_packets(const bytes &stream)
{
    return fuzz_is_slip(stream) ? fuzz_slip_frames(stream) : fuzz_frames(stream);
}

std::size_t fuzz_unfinished_tail(const bytes &stream)
{
    std::size_t whole = 0;
    if (fuzz_is_slip(stream)) {
        const auto last_end = std::find(stream.rbegin(), stream.rend(), slip_end);
        whole = static_cast<std::size_t>(stream.rend() - last_end);
    } else {
        for (const bytes &frame : fuzz_frames(stream))
            whole += 4 + frame.size();
    }
    return stream.size() - whole;
}

std::vector<bytes> fuzz_frames(const bytes &stream)
{
    std::vector<bytes> frames;
    std::size_t at = 0;
    while (at + 4 <= stream.size()) {
        const std::uint32_t length = big_endian_at(stream, at);
        if (length > stream.size() - at - 4)
            break;
        frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    return frames;
}

bool fuzz_plain_message(const bytes &packet, std::string &path, int &argc)
{
    if (packet.size() > 4096)
        return false;
    const std::size_t path_size = padded_string(packet, 0, packet.size());
    if (path_size == 0 || path_size >= packet.size() || packet[path_size] != ',')
        return false;
    path.assign(reinterpret_cast<const char *>(packet.data()));
    if (!plain_path(path))
        return false;
    const std::size_t tags_size = padded_string(packet, path_size, packet.size());
    if (tags_size == 0)
        return false;
    std::size_t at = path_size + tags_size;
    argc = 0;
    for (std::size_t t = path_size + 1; packet[t] != 0; ++t, ++argc) {
        if (packet[t] == 'i' || packet[t] == 'f') {
            if (packet.size() - at < 4)
                return false;
            at += 4;
        } else if (packet[t] == 's') {
            const std::size_t length = padded_string(packet, at, packet.size());
            if (length == 0)
                return false;
            at += length;
        } else {
            return false;
        }
    }
    return at == packet.size();
}

std::string fuzz_path_of(const bytes &packet)
{
    const std::size_t size = padded_string(packet, 0, packet.size());
    return size == 0 ? std::string() : std::string(reinterpret_cast<const char *>(packet.data()));
}

void fuzz_check_echoes(const bytes &written, const bytes &echoes)
{
    // Where liblo reads a bundle's elements otherwise than this reading
    // does, their paths are still in what was sent, escapes undone.
    bytes sent;
    for (const bytes &packet : fuzz_packets(written))
        sent.insert(sent.end(), packet.begin(), packet.end());
    if (!fuzz_is_slip(written))
        sent = written;
    const auto *begin = reinterpret_cast<const char *>(sent.data());
    const std::string_view haystack(begin, sent.size());
    for (const bytes &echo : fuzz_frames(echoes)) {
        const std::string path = fuzz_path_of(echo);
        if (!path.empty() && haystack.find(path) == std::string_view::npos)
            fuzz_fail("an echo carries a path this peer never sent");
    }
}

void fuzz_check_whole_messages(const bytes &stream, const bytes &echoes)
{
    const std::vector<bytes> echoed = fuzz_frames(echoes);
    std::size_t next = 0;
    for (const bytes &packet : fuzz_packets(stream)) {
        std::string path;
        int argc = 0;
        if (!fuzz_plain_message(packet, path, argc))
            return;
        if (path == "/quit" && argc == 0) {
            if (stop_requested.load() != 1)
                fuzz_fail("a quit did not stop the process");
            return;
        }
        if (next >= echoed.size() || echoed[next] != packet)
            fuzz_fail("a whole plain message was not echoed, or not in order");
        ++next;
    }
}

// Whether some type tag string with a blob in it ends fewer than four
// bytes before the packet does: however liblo came to read it so, the
// blob's size would lie past the data.
bool blob_tags_at_the_end(const bytes &packet)
{
    for (std::size_t at = 0; at < packet.size(); ++at) {
        if (packet[at] != ',')
            continue;
        bool blob = false;
        std::size_t end = at + 1;
        for (; end < packet.size() && packet[end] != 0; ++end)
            blob = blob || packet[end] == 'b';
        const std::size_t padded = at + (end - at + 4) / 4 * 4;
        if (blob && end < packet.size() && (padded > packet.size() || packet.size() - padded < 4))
            return true;
    }
    return false;
}

bool fuzz_skips_known_faults()
{
    static const bool skips = std::getenv("OSC_ECHO_FUZZ_UNFILTERED") == nullptr;
    return skips;
}

char fuzz_known_packet_fault(const bytes &packet)
{
    if (!fuzz_skips_known_faults())
        return 0;
    if (blob_tags_at_the_end(packet) ||
        any_part(packet, [](const bytes &part, int) { return blob_without_size(part); }))
        return 'a';
    if (any_part(packet, [](const bytes &part, int depth) { return depth > 0 && part.empty(); }))
        return 'b';
    return 0;
}

std::vector<bytes> fuzz_slip_frames(const bytes &stream)
{
    // Split at the END bytes on the wire first: an escaped END is data.
    std::vector<bytes> frames;
    bytes frame;
    for (const std::uint8_t byte : stream) {
        if (byte != slip_end) {
            frame.push_back(byte);
        } else if (!frame.empty()) {
            frames.push_back(slip_decoded(frame));
            frame.clear();
        }
    }
    return frames; // a frame not yet ended is left out
}

char fuzz_known_stream_fault(const bytes &stream, const std::vector<std::size_t> &writes)
{
    if (!fuzz_skips_known_faults())
        return 0;
    for (const bytes &packet : fuzz_packets(stream)) {
        if (const char row = fuzz_known_packet_fault(packet))
            return row;
    }
    if (!fuzz_is_slip(stream))
        return 0;
    // Row k: liblo copies a SLIP packet for dispatch past the end of its
    // buffer, and overruns a stack buffer while decoding (its issue 177):
    // no SLIP stream is safe to feed it.
    if (release_has('k'))
        return 'k';
    // Row c: a packet of more than about 120 bytes (or no END in the first
    // read of 128), and the decoder writes past its 128-byte buffer.
    std::size_t run = 0;
    for (const std::uint8_t byte : stream) {
        run = byte == slip_end ? 0 : run + 1;
        if (run > 112)
            return 'c';
    }
    // Row h: an escape not followed by one of its two codes, or cut from
    // them by the end of a write.
    std::size_t write_end = 0;
    std::vector<bool> ends_write(stream.size() + 1, false);
    for (const std::size_t length : writes)
        ends_write[std::min(write_end += length, stream.size())] = true;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        if (stream[i] == 0xDB && (i + 1 == stream.size() || ends_write[i + 1] ||
                                  (stream[i + 1] != 0xDC && stream[i + 1] != 0xDD)))
            return 'h';
    }
    // Row d: a SLIP packet that liblo rejects, with more of the stream in
    // later writes, makes its buffer offset wrap.
    if (writes.size() > 1) {
        for (const bytes &packet : fuzz_slip_frames(stream)) {
            std::string path;
            int argc = 0;
            if (!fuzz_plain_message(packet, path, argc))
                return 'd';
        }
    }
    return 0;
}

bool fuzz_known_spin(std::size_t peers)
{
    if (!fuzz_skips_known_faults())
        return false;
    return release_has('j') || (release_has('e') && peers > 1);
}

bool fuzz_known_unclosed_peer()
{
    if (!fuzz_skips_known_faults())
        return false;
    return release_has('j');
}

char fuzz_known_peers_fault(const std::vector<fuzz_peer_log> &peers, const fuzz_peer_events &events)
{
    if (!fuzz_skips_known_faults())
        return 0;
    for (const fuzz_peer_log &peer : peers) {
        if (const char row = fuzz_known_stream_fault(peer.written, peer.writes))
            return row;
    }
    // Row e: two whole packets in one write by one peer, with another peer
    // connected, leave the second unhandled and the server reporting work
    // it never does.
    if (release_has('e') && peers.size() > 1 && events.two_whole_in_one_write)
        return 'e';
    // Row f: a peer leaves in a run with others; which of them are still
    // in the server's table when it goes is up to the server's pace.
    if (release_has('f') && events.left_among_several)
        return 'f';
    return 0;
}
