// Loopback delivery is asynchronous: a loaded machine hands segments to
// the kernel's softirq thread, which may run milliseconds later, and a
// receiver may hold its ACK for 40 ms. So what the sender has heard back
// says little; each connection's two ends are read side by side instead:
// in the process where both are its own, else through the kernel's socket
// diagnostics. Linux only, as the targets are.
#include "delivery.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The kernel's TCP states, as it reports them.
constexpr std::uint8_t state_established = 1;
constexpr std::uint8_t state_listen = 10;

struct tcp_end {
    std::uint8_t state = 0;
    sockaddr_storage local = {};
    sockaddr_storage remote = {};
    std::uint64_t sent = 0;     // new bytes sent, retransmissions aside
    std::uint64_t received = 0; // bytes received in order
};

in_port_t port_of(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(address).sin_port;
    if (address.ss_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6 &>(address).sin6_port;
    return 0;
}

// The address as the socket diagnostics carry it: four words, of which
// IPv4 fills the first.
void copy_address(const sockaddr_storage &address, __be32 (&into)[4])
{
    if (address.ss_family == AF_INET)
        into[0] = reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr;
    else
        std::memcpy(into, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, 16);
}

bool same_address(const sockaddr_storage &a, const sockaddr_storage &b)
{
    if (a.ss_family != b.ss_family || port_of(a) != port_of(b))
        return false;
    __be32 a_words[4] = {};
    __be32 b_words[4] = {};
    copy_address(a, a_words);
    copy_address(b, b_words);
    return std::memcmp(a_words, b_words, sizeof a_words) == 0;
}

// The ends the process closed during this input, as they were then.
std::vector<tcp_end> closed_ends;
// The kernel's socket diagnostics, for the ends the process does not hold.
int diagnostics = -1;

// A connected TCP end's state and addresses; false for anything else.
bool read_end(int fd, tcp_end &end, tcp_info &info, socklen_t &size)
{
    size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state == state_listen)
        return false; // not a TCP socket, or a listening one
    end.state = info.tcpi_state;
    socklen_t length = sizeof end.local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&end.local), &length);
    length = sizeof end.remote;
    getpeername(fd, reinterpret_cast<sockaddr *>(&end.remote), &length);
    return true;
}

// Every connected TCP end the process holds; false where the kernel
// predates the byte counters (Linux 4.19), which leaves nothing to tell by.
bool read_ends(std::vector<tcp_end> &ends)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    bool counted = true;
    while (const dirent *entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(dir))
            continue;
        tcp_info info = {};
        socklen_t size = 0;
        tcp_end end;
        if (!read_end(fd, end, info, size))
            continue;
        counted = counted &&
                  size >= offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans;
        end.sent = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
        end.received = info.tcpi_bytes_received;
        ends.push_back(end);
    }
    closedir(dir);
    return counted;
}

enum class lookup { found, none, unknown };

// The other end of a connection that the process holds only one end of,
// as the kernel finds it by the two addresses: a peer not yet accepted,
// one still in its handshake, or one closed and on its way out. None if
// there is no such end, or only the listening socket; unknown where the
// kernel has no socket diagnostics for TCP.
lookup find_other_end(const tcp_end &end, inet_diag_msg &found)
{
    if (diagnostics < 0)
        return lookup::unknown;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 query;
    } request = {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.query.sdiag_family = static_cast<std::uint8_t>(end.local.ss_family);
    request.query.sdiag_protocol = IPPROTO_TCP;
    request.query.idiag_states = ~0U;
    // Its local address is this end's remote one.
    request.query.id.idiag_sport = port_of(end.remote);
    request.query.id.idiag_dport = port_of(end.local);
    copy_address(end.remote, request.query.id.idiag_src);
    copy_address(end.local, request.query.id.idiag_dst);
    request.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) char reply[8192];
    ssize_t got = -1;
    if (send(diagnostics, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        do
            got = recv(diagnostics, reply, sizeof reply, 0);
        while (got < 0 && errno == EINTR);
    }
    const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
    if (got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) &&
        header->nlmsg_type == NLMSG_ERROR) {
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
        return error->error == -ENOENT ? lookup::none : lookup::unknown;
    }
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof found)) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return lookup::unknown;
    std::memcpy(&found, NLMSG_DATA(header), sizeof found);
    return found.idiag_state == state_listen ? lookup::none : lookup::found;
}

// Whether what this end sent, and its close, have reached an other end
// that the process does not hold.
bool delivered_outside(const tcp_end &end)
{
    inet_diag_msg other = {};
    switch (find_other_end(end, other)) {
    case lookup::unknown:
        return true; // nothing to tell by
    case lookup::none:
        return false; // reset and gone: the reset is on its way
    case lookup::found:
        break;
    }
    if (other.idiag_state != state_established)
        return false; // still in its handshake, or closed and its close on its way
    // Not yet accepted, so nothing has read from it.
    return other.idiag_rqueue >= end.sent;
}

// Whether the close of an end the process closed has reached the other
// end: one the server has not accepted is the kernel's alone to show.
bool close_arrived(const tcp_end &closed)
{
    inet_diag_msg other = {};
    switch (find_other_end(closed, other)) {
    case lookup::unknown:
    case lookup::none:
        return true; // nothing to tell by, or a reset that took the other end
    case lookup::found:
        break;
    }
    return other.idiag_state != state_established;
}

} // namespace

void fuzz_delivery_begin()
{
    if (diagnostics < 0)
        diagnostics = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    closed_ends.reserve(16);
}

void fuzz_closing(int fd)
{
    tcp_end end;
    tcp_info info = {};
    socklen_t size = 0;
    if (read_end(fd, end, info, size) && end.state == state_established)
        closed_ends.push_back(end);
}

void fuzz_forget_closes()
{
    closed_ends.clear();
}

bool fuzz_delivered()
{
    // A close found arrived stays so: the other end never goes back.
    while (!closed_ends.empty() && close_arrived(closed_ends.back()))
        closed_ends.pop_back();
    if (!closed_ends.empty())
        return false;
    std::vector<tcp_end> ends;
    if (!read_ends(ends))
        return true;
    for (const tcp_end &end : ends) {
        const tcp_end *other = nullptr;
        for (const tcp_end &candidate : ends) {
            if (same_address(candidate.local, end.remote) &&
                same_address(candidate.remote, end.local))
                other = &candidate;
        }
        if (other != nullptr) {
            if (other->received < end.sent)
                return false;
        } else if (end.state == state_established && !delivered_outside(end)) {
            return false;
        }
    }
    return true;
}
