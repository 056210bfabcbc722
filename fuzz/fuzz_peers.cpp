// Several peers at once on real loopback connections to a server set up
// as the program's. The input is a list of steps, each one byte and its
// operands: open a peer, write bytes as one of them, close one, reset one
// (close without the orderly handshake), or let the server run.
#include "delivery.h"
#include "driver.h"
#include "known_shapes.h"
#include "reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t most_peers = 4;
static_assert(most_peers <= fuzz_most_peers, "the wait on delivery follows every peer");
// The server takes fewer connections at once than there are peers, and
// fewer in one of liblo's waits than that, so that inputs reach the
// admission's full table and its burst's end.
constexpr int connections_taken = 3;
constexpr int accepts_per_wait = 2;
static_assert(accepts_per_wait < connections_taken &&
                  connections_taken < static_cast<int>(most_peers),
              "inputs reach both of the admission's bounds");

// Once the server is quiet, it holds no more connections than it takes,
// and a peer waits to be accepted only while it holds that many: the
// peer is served once another leaves.
void check_admission()
{
    std::size_t held = 0;
    std::size_t queued = 0;
    fuzz_server_ends(held, queued);
    const auto most = static_cast<std::size_t>(connections_taken);
    if (held > most)
        fuzz_fail("the server holds more connections than it takes");
    if (queued > 0 && held < most)
        fuzz_fail("a peer waits to be accepted while the server has room");
}

struct peer_state {
    int fd = -1;
    fuzz_peer_log log;
    bytes echoes;
};

void close_peer(peer_state &peer, bool reset)
{
    if (reset) {
        const linger abrupt = {1, 0};
        setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    }
    fuzz_closing(peer.fd);
    close(peer.fd);
    peer.fd = -1;
}

// One step of the input. The peers are numbered in the order they open.
struct step {
    enum kind_type { open, write, close, reset, serve } kind;
    std::size_t peer;
    bytes data;
};

// The input's steps: a byte picks each (modulo 5), and its operands follow;
// a step that cannot apply yet is left out. replay.py reads the same form.
std::vector<step> steps_of(const std::uint8_t *data, std::size_t size)
{
    std::vector<step> steps;
    std::size_t peers = 0;
    for (std::size_t at = 0; at < size;) {
        const std::uint8_t code = data[at++] % 5;
        if (code == 0 && peers < most_peers) {
            steps.push_back({step::open, peers++, {}});
        } else if (code == 1 && peers > 0 && at + 1 < size) {
            const std::size_t which = data[at] % peers;
            const std::size_t length = std::min<std::size_t>(data[at + 1] + 1U, size - at - 2);
            at += 2;
            steps.push_back({step::write, which, bytes(data + at, data + at + length)});
            at += length;
        } else if ((code == 2 || code == 3) && peers > 0 && at < size) {
            steps.push_back({code == 2 ? step::close : step::reset, data[at++] % peers, {}});
        } else if (code == 4) {
            steps.push_back({step::serve, 0, {}});
        }
    }
    return steps;
}

// What the steps have each peer write, and the events that known faults
// turn on, before anything runs: the known fault they reach in this
// release (0 for none), and the shapes that tell a spin's faults apart.
char known_fault_of(const std::vector<step> &steps, std::string &shapes)
{
    std::vector<fuzz_peer_log> logs;
    std::vector<bool> open;
    // How much each peer had written at the server's last turn.
    std::vector<std::size_t> written_at_serve;
    fuzz_peer_events events;
    for (const step &next : steps) {
        if (next.kind == step::open) {
            open.push_back(true);
            logs.emplace_back();
            written_at_serve.push_back(0);
        } else if (next.kind == step::serve) {
            for (std::size_t i = 0; i < logs.size(); ++i)
                written_at_serve[i] = logs[i].written.size();
        } else if (next.kind == step::write && open[next.peer]) {
            fuzz_peer_log &log = logs[next.peer];
            log.written.insert(log.written.end(), next.data.begin(), next.data.end());
            log.writes.push_back(next.data.size());
            // Whatever it wrote since the server's last turn is read at once;
            // after a SLIP frame that liblo dropped, as length-prefixed
            // frames where it opens with 0 (row s's new read).
            const auto served =
                log.written.begin() + static_cast<std::ptrdiff_t>(written_at_serve[next.peer]);
            const bytes before(log.written.begin(), served);
            const bytes recent(served, log.written.end());
            if (fuzz_packets(log.written).size() >= fuzz_packets(before).size() + 2 ||
                (!recent.empty() && recent[0] == 0 && fuzz_frames(recent).size() >= 2))
                events.two_whole_at_once = true;
        } else if (next.kind == step::close || next.kind == step::reset) {
            open[next.peer] = false;
            events.left_among_several = true;
        }
    }
    events.left_among_several = events.left_among_several && logs.size() > 1;
    shapes = fuzz_spin_shapes(logs, events);
    return fuzz_known_peers_fault(logs, events);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_begin(data, size);
    if (size > 65536)
        return -1;
    const std::vector<step> steps = steps_of(data, size);
    std::string shapes;
    if (known_fault_of(steps, shapes) != 0)
        return -1;

    lo_server server = fuzz_server(connections_taken, accepts_per_wait);
    const int baseline = fuzz_open_descriptors();
    std::vector<peer_state> peers;
    bool served = true;
    for (const step &next : steps) {
        if (!served)
            break;
        if (next.kind == step::open) {
            peers.emplace_back();
            peers.back().fd = fuzz_connect(server);
            if (peers.back().fd < 0)
                fuzz_fail((std::string("cannot connect: ") + std::strerror(errno)).c_str());
        } else if (next.kind == step::write && peers[next.peer].fd >= 0) {
            peer_state &peer = peers[next.peer];
            peer.log.written.insert(peer.log.written.end(), next.data.begin(), next.data.end());
            fuzz_send(server, peer.fd, next.data.data(), next.data.size());
        } else if ((next.kind == step::close || next.kind == step::reset) &&
                   peers[next.peer].fd >= 0) {
            peer_state &peer = peers[next.peer];
            fuzz_read_available(peer.fd, peer.echoes);
            close_peer(peer, next.kind == step::reset);
        } else if (next.kind == step::serve) {
            served = fuzz_drain(server);
            if (served)
                check_admission();
            for (peer_state &peer : peers) {
                if (peer.fd >= 0)
                    fuzz_read_available(peer.fd, peer.echoes);
            }
        }
    }
    served = served && fuzz_drain(server);
    if (served)
        check_admission();
    for (peer_state &peer : peers) {
        if (peer.fd >= 0) {
            fuzz_read_available(peer.fd, peer.echoes);
            close_peer(peer, false);
        }
    }
    if (!served && !fuzz_known_spin(shapes))
        fuzz_fail(("the server stays ready without handling anything" + shapes).c_str());
    for (const peer_state &peer : peers) {
        std::vector<bytes> others;
        for (const peer_state &other : peers) {
            if (&other != &peer)
                others.push_back(other.log.written);
        }
        fuzz_check_echoes(peer.log.written, peer.echoes, others);
    }
    const bool drained = served && fuzz_drain(server);
    if (served && !drained && !fuzz_known_spin(shapes))
        fuzz_fail(("the server stays ready after its peers left" + shapes).c_str());
    if (drained && fuzz_open_descriptors() != baseline && !fuzz_known_spin(shapes))
        fuzz_fail(("the connection of a peer that left stays open" + shapes).c_str());
    lo_server_free(server);
    return 0;
}
