// Loopback delivery is asynchronous: a loaded machine hands segments to
// the kernel's softirq thread, which may run milliseconds later, and a
// receiver may hold its ACK for 40 ms. So what the sender has heard back
// says little; each connection's two ends are read side by side instead:
// the peer's end in the process, the server's through the kernel's socket
// diagnostics, which find it by the two addresses whether liblo holds it,
// has not accepted it yet, or has closed it. Every end of a check goes in
// one request, two calls in all, where a scan of every descriptor the
// process holds cost sixty: a check runs around every drain. Linux only,
// as the targets are.
#include "delivery.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The kernel's TCP states, as it reports them.
constexpr std::uint8_t state_established = 1;
constexpr std::uint8_t state_syn_received = 3;
constexpr std::uint8_t state_close_wait = 8;
constexpr std::uint8_t state_listen = 10;

struct peer_end {
    int fd = -1;
    sockaddr_in local = {};
    sockaddr_in remote = {}; // the server's listening address
};

// What the byte counters say of one end: new bytes sent, retransmissions
// aside, and bytes received in order.
struct counts {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

// The peers open now, those closed during this input whose close has not
// yet arrived, and every peer of this input.
std::vector<peer_end> open_peers;
std::vector<peer_end> closed_peers;
std::vector<peer_end> input_peers;
// The kernel's socket diagnostics.
int diagnostics = -1;
// Whether anything was sent, opened or closed since the kernel was last
// found to have delivered it all: only then is there anything to ask.
bool unchecked = false;

// The counters from a tcp_info of size bytes; false where the kernel
// predates them (Linux 4.19), which leaves nothing to tell by.
bool counts_of(const tcp_info &info, std::size_t size, counts &into)
{
    if (size < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans)
        return false;
    into.sent = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
    into.received = info.tcpi_bytes_received;
    return true;
}

enum class lookup { found, none, unknown };

// One TCP end as the kernel's socket diagnostics report it.
struct end_report {
    lookup result = lookup::unknown;
    std::uint8_t state = 0;
    bool counted = false; // a full socket, whose counters came with it
    bool owned = false;   // one a descriptor holds: accepted and not closed
    counts bytes;
};

// An end to look up: its own address, then its other end's.
struct end_query {
    sockaddr_in local;
    sockaddr_in remote;
};

// Most ends asked of at once: two for each open peer, one for each that
// left during the input.
constexpr std::size_t most_queries = 2 * fuzz_most_peers;

end_report report_of(const char *reply, std::size_t got)
{
    end_report report;
    const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
    if (got >= NLMSG_LENGTH(sizeof(nlmsgerr)) && header->nlmsg_type == NLMSG_ERROR) {
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
        report.result = error->error == -ENOENT ? lookup::none : lookup::unknown;
        return report;
    }
    if (got < NLMSG_LENGTH(sizeof(inet_diag_msg)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len > got)
        return report;
    const auto *message = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    report.state = message->idiag_state;
    report.owned = message->idiag_inode != 0;
    // The kernel finds the listening socket for want of a connection.
    report.result = report.state == state_listen ? lookup::none : lookup::found;
    // A full socket carries its tcp_info; one in its handshake or in
    // TIME_WAIT carries none.
    int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (auto *attribute = reinterpret_cast<const rtattr *>(message + 1); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type != INET_DIAG_INFO)
            continue;
        tcp_info info = {};
        const std::size_t size = std::min<std::size_t>(RTA_PAYLOAD(attribute), sizeof info);
        std::memcpy(&info, RTA_DATA(attribute), size);
        report.counted = counts_of(info, size, report.bytes);
    }
    return report;
}

// The kernel's reports of the ends asked, in their order, by one request
// of them all and one read of every answer: two calls, however many.
// Unknown throughout where the kernel has no socket diagnostics for TCP.
void look_up(const std::vector<end_query> &queries, std::vector<end_report> &reports)
{
    reports.assign(queries.size(), end_report());
    if (diagnostics < 0 || queries.empty() || queries.size() > most_queries)
        return;
    struct request {
        nlmsghdr header;
        inet_diag_req_v2 query;
    };
    request requests[most_queries] = {};
    for (std::size_t i = 0; i < queries.size(); ++i) {
        request &next = requests[i];
        next.header.nlmsg_len = sizeof next;
        next.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        next.header.nlmsg_flags = NLM_F_REQUEST;
        next.header.nlmsg_seq = static_cast<std::uint32_t>(i);
        next.query.sdiag_family = AF_INET;
        next.query.sdiag_protocol = IPPROTO_TCP;
        next.query.idiag_states = ~0U;
        next.query.idiag_ext = 1U << (INET_DIAG_INFO - 1);
        next.query.id.idiag_sport = queries[i].local.sin_port;
        next.query.id.idiag_dport = queries[i].remote.sin_port;
        next.query.id.idiag_src[0] = queries[i].local.sin_addr.s_addr;
        next.query.id.idiag_dst[0] = queries[i].remote.sin_addr.s_addr;
        next.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        next.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    const std::size_t size = queries.size() * sizeof(request);
    if (send(diagnostics, requests, size, 0) != static_cast<ssize_t>(size))
        return;
    // The kernel answers each request as it reads it, one datagram each,
    // all queued before send() returns.
    alignas(nlmsghdr) static char replies[most_queries][1024];
    iovec places[most_queries];
    mmsghdr messages[most_queries] = {};
    for (std::size_t i = 0; i < queries.size(); ++i) {
        places[i] = {replies[i], sizeof replies[i]};
        messages[i].msg_hdr.msg_iov = &places[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (std::size_t done = 0; done < queries.size();) {
        const int got =
            recvmmsg(diagnostics, messages + done, static_cast<unsigned>(queries.size() - done),
                     MSG_WAITFORONE, nullptr);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            reports.assign(queries.size(), end_report());
            return;
        }
        for (std::size_t i = done; i < done + static_cast<std::size_t>(got); ++i) {
            const auto *header = reinterpret_cast<const nlmsghdr *>(replies[i]);
            const std::uint32_t which = header->nlmsg_seq;
            if (messages[i].msg_len >= sizeof(nlmsghdr) && which < queries.size())
                reports[which] = report_of(replies[i], messages[i].msg_len);
        }
        done += static_cast<std::size_t>(got);
    }
}

end_query server_side(const peer_end &peer)
{
    return {peer.remote, peer.local};
}

// Whether the close or reset of a peer's end has reached the server's.
bool close_arrived(const end_report &server)
{
    // Nothing to tell by, or a reset that took the other end; else the
    // server's end must have left ESTABLISHED, and not be still in its
    // handshake, whose last step the close follows.
    return server.result != lookup::found ||
           (server.state != state_established && server.state != state_syn_received);
}

// Whether a connection's two ends have each received what the other
// sent, closes and resets included.
bool connection_delivered(const end_report &peer, const end_report &server)
{
    if (peer.result == lookup::unknown || server.result == lookup::unknown)
        return true; // nothing to tell by
    if (peer.result == lookup::none)
        return true; // the peer's end reset: nothing more comes or goes
    const bool open = peer.state == state_established;
    if (server.result == lookup::none)
        return !open; // reset and gone, and the reset still on its way
    if (server.state == state_syn_received)
        return false; // still in its handshake
    if (server.state != state_established && server.state != state_close_wait)
        return !open; // closed by the server: its close must reach the peer
    if (!peer.counted || !server.counted)
        return true;
    return server.bytes.received >= peer.bytes.sent && peer.bytes.received >= server.bytes.sent;
}

} // namespace

void fuzz_delivery_begin()
{
    if (diagnostics < 0)
        diagnostics = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    open_peers.reserve(fuzz_most_peers);
    closed_peers.reserve(fuzz_most_peers);
    input_peers.reserve(fuzz_most_peers);
}

void fuzz_connected(int fd, const sockaddr_in &server)
{
    peer_end peer;
    peer.fd = fd;
    socklen_t length = sizeof peer.local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&peer.local), &length);
    peer.remote = server;
    open_peers.push_back(peer);
    input_peers.push_back(peer);
    unchecked = true;
}

void fuzz_closing(int fd)
{
    const auto peer = std::find_if(open_peers.begin(), open_peers.end(),
                                   [fd](const peer_end &end) { return end.fd == fd; });
    if (peer == open_peers.end())
        return;
    // Where the server had closed its end first, the next check finds it
    // so, and the close nothing to wait for.
    closed_peers.push_back(*peer);
    open_peers.erase(peer);
    unchecked = true;
}

void fuzz_traffic()
{
    unchecked = true;
}

void fuzz_forget_peers()
{
    open_peers.clear();
    closed_peers.clear();
    input_peers.clear();
    unchecked = false;
}

bool fuzz_delivered()
{
    if (!unchecked)
        return true;
    // Kept from check to check, so that a check allocates nothing.
    static std::vector<end_query> queries;
    static std::vector<end_report> reports;
    queries.clear();
    for (const peer_end &closed : closed_peers)
        queries.push_back(server_side(closed));
    for (const peer_end &peer : open_peers) {
        queries.push_back({peer.local, peer.remote});
        queries.push_back(server_side(peer));
    }
    look_up(queries, reports);
    bool delivered = true;
    // A close found arrived stays so: the other end never goes back.
    std::size_t at = closed_peers.size();
    while (at-- > 0) {
        if (close_arrived(reports[at]))
            closed_peers.erase(closed_peers.begin() + static_cast<std::ptrdiff_t>(at));
        else
            delivered = false;
    }
    const std::size_t first = queries.size() - 2 * open_peers.size();
    for (std::size_t i = first; i < queries.size(); i += 2)
        delivered = delivered && connection_delivered(reports[i], reports[i + 1]);
    unchecked = !delivered;
    return delivered;
}

void fuzz_server_ends(std::size_t &held, std::size_t &queued)
{
    held = 0;
    queued = 0;
    static std::vector<end_query> queries;
    static std::vector<end_report> reports;
    queries.clear();
    for (const peer_end &peer : input_peers)
        queries.push_back(server_side(peer));
    look_up(queries, reports);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const end_report &server = reports[i];
        if (server.result != lookup::found)
            continue;
        // A peer's own port tells it apart: its descriptor may be another's.
        const std::uint16_t port = input_peers[i].local.sin_port;
        const bool open =
            std::any_of(open_peers.begin(), open_peers.end(),
                        [port](const peer_end &peer) { return peer.local.sin_port == port; });
        if (server.owned)
            ++held;
        else if (open && server.state == state_established)
            ++queued;
    }
}
