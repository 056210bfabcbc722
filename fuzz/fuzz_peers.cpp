// Several peers at once on real loopback connections to a server set up
// as the program's. The input is a list of steps, each one byte and its
// operands: open a peer, write bytes as one of them, close one, reset one
// (close without the orderly handshake), or let the server run.
#include "driver.h"
#include "known_shapes.h"
#include "reader.h"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t most_peers = 4;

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
    close(peer.fd);
    peer.fd = -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 65536)
        return -1;
    // A first pass over the steps, to skip the shapes of known faults.
    std::vector<fuzz_peer_log> logs;
    fuzz_peer_events events;
    {
        std::vector<bool> open;
        for (std::size_t at = 0; at < size;) {
            const std::uint8_t step = data[at++] % 5;
            if (step == 0 && open.size() < most_peers) {
                open.push_back(true);
                logs.emplace_back();
            } else if (step == 1 && !open.empty() && at + 1 < size) {
                const std::size_t which = data[at] % open.size();
                const std::size_t length = std::min<std::size_t>(data[at + 1] + 1U, size - at - 2);
                at += 2;
                if (open[which]) {
                    const bytes chunk(data + at, data + at + length);
                    const std::size_t whole_before = fuzz_packets(logs[which].written).size();
                    logs[which].written.insert(logs[which].written.end(), chunk.begin(),
                                               chunk.end());
                    logs[which].writes.push_back(length);
                    if (fuzz_packets(logs[which].written).size() >= whole_before + 2)
                        events.two_whole_in_one_write = true;
                }
                at += length;
            } else if ((step == 2 || step == 3) && !open.empty() && at < size) {
                open[data[at++] % open.size()] = false;
                events.left_among_several = true;
            }
        }
        events.left_among_several = events.left_among_several && logs.size() > 1;
    }
    if (fuzz_known_peers_fault(logs, events) != 0)
        return -1;

    lo_server server = fuzz_server();
    const int baseline = fuzz_open_descriptors();
    std::vector<peer_state> peers;
    bool served = true;
    for (std::size_t at = 0; at < size && served;) {
        const std::uint8_t step = data[at++] % 5;
        if (step == 0 && peers.size() < most_peers) {
            peers.emplace_back();
            peers.back().fd = fuzz_connect(server);
            if (peers.back().fd < 0)
                fuzz_fail("cannot connect");
        } else if (step == 1 && !peers.empty() && at + 1 < size) {
            peer_state &peer = peers[data[at] % peers.size()];
            const std::size_t length = std::min<std::size_t>(data[at + 1] + 1U, size - at - 2);
            at += 2;
            if (peer.fd >= 0) {
                peer.log.written.insert(peer.log.written.end(), data + at, data + at + length);
                fuzz_send(server, peer.fd, data + at, length);
            }
            at += length;
        } else if ((step == 2 || step == 3) && !peers.empty() && at < size) {
            peer_state &peer = peers[data[at++] % peers.size()];
            if (peer.fd >= 0) {
                fuzz_read_available(peer.fd, peer.echoes);
                close_peer(peer, step == 3);
            }
        } else if (step == 4) {
            served = fuzz_drain(server);
            for (peer_state &peer : peers) {
                if (peer.fd >= 0)
                    fuzz_read_available(peer.fd, peer.echoes);
            }
        }
    }
    served = served && fuzz_drain(server);
    for (peer_state &peer : peers) {
        if (peer.fd >= 0) {
            fuzz_read_available(peer.fd, peer.echoes);
            close_peer(peer, false);
        }
        fuzz_check_echoes(peer.log.written, peer.echoes);
    }
    if (!served && !fuzz_known_spin(peers.size()))
        fuzz_fail("the server stays ready without handling anything");
    const bool drained = served && fuzz_drain(server);
    if (served && !drained && !fuzz_known_spin(peers.size()))
        fuzz_fail("the server stays ready after its peers left");
    if (drained && fuzz_open_descriptors() != baseline && !fuzz_known_unclosed_peer())
        fuzz_fail("the connection of a peer that left stays open");
    lo_server_free(server);
    return 0;
}
