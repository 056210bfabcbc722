// The shapes of liblo's known faults, by the rows the release has.
#include "known_shapes.h"

#include "reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Whether the release has the fault of that row of the fault table.
bool release_has(char row)
{
    return std::strchr(FUZZ_LIBLO_FAULTS, row) != nullptr;
}

// Whether a message's arguments, walked as liblo validates them, reach a
// blob with no room for its size (row a).
bool blob_without_size(const bytes &packet)
{
    const std::size_t path = fuzz_padded_string(packet, 0, packet.size());
    if (path == 0 || path >= packet.size() || packet[path] != ',')
        return false;
    const std::size_t tags = fuzz_padded_string(packet, path, packet.size());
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
            const std::size_t length = fuzz_padded_string(packet, at, packet.size());
            if (length == 0)
                return false;
            at += length;
            break;
        }
        case 'b': {
            if (left < 4)
                return true;
            const std::uint32_t length = fuzz_big_endian_at(packet, at);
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

} // namespace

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
        fuzz_any_part(packet, [](const bytes &part, int) { return blob_without_size(part); }))
        return 'a';
    if (fuzz_any_part(packet,
                      [](const bytes &part, int depth) { return depth > 0 && part.empty(); }))
        return 'b';
    return 0;
}

char fuzz_known_stream_fault(const bytes &stream, const std::vector<std::size_t> &writes)
{
    if (!fuzz_skips_known_faults())
        return 0;
    for (const bytes &packet : fuzz_packets(stream)) {
        if (const char row = fuzz_known_packet_fault(packet))
            return row;
    }
    // Rows u and v: a length-prefixed frame that is empty, or opens with a
    // slash and holds no whole path, after which liblo handles nothing
    // more of that peer's.
    if (release_has('u') && fuzz_holds_a_rejected_frame(stream, fuzz_rejected::empty))
        return 'u';
    if (release_has('v') &&
        fuzz_holds_a_rejected_frame(stream, fuzz_rejected::without_a_whole_path))
        return 'v';
    if (!fuzz_is_slip(stream))
        return 0;
    // Row k: liblo copies a SLIP packet for dispatch past the end of its
    // buffer, and overruns a stack buffer while decoding (its issue 177):
    // no stream it reads as SLIP is safe to feed it. It reads one so that
    // opens with END, a path or a bundle; others, whatever this reading
    // makes of them, it takes as length-prefixed (row s shows it), so
    // those still run, and a SLIP read among them sorts as row k.
    // Row t: a stream that opens with an empty frame, after which liblo
    // handles nothing more of it.
    if (release_has('t') && fuzz_opens_with_an_empty_frame(stream))
        return 't';
    const std::uint8_t first = stream.front();
    if (release_has('k') && (first == fuzz_slip_end || first == '/' || first == '#'))
        return 'k';
    // Row c: a packet of more than about 120 bytes (or no END in the first
    // read of 128), and the decoder writes past its 128-byte buffer.
    std::size_t run = 0;
    for (const std::uint8_t byte : stream) {
        run = byte == fuzz_slip_end ? 0 : run + 1;
        if (run > 112)
            return 'c';
    }
    // Row h: an escape not followed by one of its two codes, or cut from
    // them by the end of a write.
    if (fuzz_stray_escape(stream, writes, {0, stream.size()}))
        return 'h';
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

std::string fuzz_spin_shapes(const std::vector<fuzz_peer_log> &peers,
                             const fuzz_peer_events &events)
{
    std::string shapes;
    if (std::any_of(peers.begin(), peers.end(), [](const fuzz_peer_log &peer) {
            return fuzz_unfinished_after_128(peer.written, peer.writes);
        }))
        shapes += "; a peer left a frame unfinished after 128 bytes";
    if (peers.size() > 1 && events.two_whole_at_once)
        shapes += "; a peer wrote two whole packets at once beside another";
    return shapes;
}

bool fuzz_known_spin(const std::string &shapes)
{
    if (!fuzz_skips_known_faults())
        return false;
    return (release_has('j') && shapes.find("unfinished after 128") != std::string::npos) ||
           (release_has('e') && shapes.find("two whole packets") != std::string::npos);
}

char fuzz_known_peers_fault(const std::vector<fuzz_peer_log> &peers, const fuzz_peer_events &events)
{
    if (!fuzz_skips_known_faults())
        return 0;
    for (const fuzz_peer_log &peer : peers) {
        if (const char row = fuzz_known_stream_fault(peer.written, peer.writes))
            return row;
    }
    // Row e: two whole packets that one peer wrote between two of the
    // server's turns, read at once, with another peer connected, leave the
    // second unhandled and the server reporting work it never does.
    if (release_has('e') && peers.size() > 1 && events.two_whole_at_once)
        return 'e';
    // Row f: a peer leaves in a run with others; which of them are still
    // in the server's table when it goes is up to the server's pace.
    if (release_has('f') && events.left_among_several)
        return 'f';
    return 0;
}
