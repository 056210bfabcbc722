// The independent reading of OSC and SLIP streams, and the checks of the
// echoes against it.
#include "reader.h"

#include "driver.h"
#include "run_state.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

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

// A SLIP frame with its escapes undone.
bytes slip_decoded(const bytes &frame)
{
    bytes decoded;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (frame[i] == 0xDB && i + 1 < frame.size() && frame[i + 1] == 0xDC) {
            decoded.push_back(fuzz_slip_end);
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

std::uint32_t fuzz_big_endian_at(const bytes &data, std::size_t at)
{
    return static_cast<std::uint32_t>(data[at]) << 24U |
           static_cast<std::uint32_t>(data[at + 1]) << 16U |
           static_cast<std::uint32_t>(data[at + 2]) << 8U | data[at + 3];
}

// The length of the padded OSC string at, or 0 when it does not end
// within size with zero padding.
std::size_t fuzz_padded_string(const bytes &data, std::size_t at, std::size_t size)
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

std::vector<bytes> fuzz_frames(const bytes &stream)
{
    std::vector<bytes> frames;
    std::size_t at = 0;
    while (at + 4 <= stream.size()) {
        const std::uint32_t length = fuzz_big_endian_at(stream, at);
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
    const std::size_t path_size = fuzz_padded_string(packet, 0, packet.size());
    if (path_size == 0 || path_size >= packet.size() || packet[path_size] != ',')
        return false;
    path.assign(reinterpret_cast<const char *>(packet.data()));
    if (!plain_path(path))
        return false;
    const std::size_t tags_size = fuzz_padded_string(packet, path_size, packet.size());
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
            const std::size_t length = fuzz_padded_string(packet, at, packet.size());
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
    const std::size_t size = fuzz_padded_string(packet, 0, packet.size());
    return size == 0 ? std::string() : std::string(reinterpret_cast<const char *>(packet.data()));
}

std::vector<fuzz_span> fuzz_slip_spans(const bytes &stream)
{
    // Split at the END bytes on the wire: an escaped END is data.
    std::vector<fuzz_span> spans;
    std::size_t begin = 0;
    for (std::size_t at = 0; at < stream.size(); ++at) {
        if (stream[at] != fuzz_slip_end)
            continue;
        if (at > begin)
            spans.push_back({begin, at});
        begin = at + 1;
    }
    return spans; // a frame not yet ended is left out
}

std::vector<bytes> fuzz_slip_frames(const bytes &stream)
{
    std::vector<bytes> frames;
    for (const fuzz_span &span : fuzz_slip_spans(stream))
        frames.push_back(
            slip_decoded(bytes(stream.begin() + static_cast<std::ptrdiff_t>(span.begin),
                               stream.begin() + static_cast<std::ptrdiff_t>(span.end))));
    return frames;
}

bool fuzz_stray_escape(const bytes &stream, const std::vector<std::size_t> &writes, fuzz_span span)
{
    std::vector<bool> ends_write(stream.size() + 1, false);
    std::size_t write_end = 0;
    for (const std::size_t length : writes)
        ends_write[std::min(write_end += length, stream.size())] = true;
    for (std::size_t i = span.begin; i < span.end; ++i) {
        if (stream[i] == 0xDB && (i + 1 == span.end || ends_write[i + 1] ||
                                  (stream[i + 1] != 0xDC && stream[i + 1] != 0xDD)))
            return true;
    }
    return false;
}

namespace {

bool starts_a_part(const bytes &packet, const std::string &path)
{
    return fuzz_any_part(packet,
                         [&path](const bytes &part, int) { return fuzz_path_of(part) == path; });
}

// Whether path comes from inside a length-prefixed frame that opens with
// neither a path nor a bundle, which liblo drops and then reads on from
// (row s). A stream that opens with anything but 0 liblo reads as SLIP;
// for that, see inside_a_slip_frame.
bool inside_a_frame_that_is_no_packet(const bytes &stream, const std::string &path)
{
    if (stream.empty() || fuzz_is_slip(stream))
        return false;
    const std::string needle = path + '\0';
    const auto *first = reinterpret_cast<const char *>(stream.data());
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        const std::size_t begin = at + 4;
        const std::size_t length = fuzz_big_endian_at(stream, at);
        const std::size_t end = std::min(stream.size(), begin + std::min(length, stream.size()));
        if (begin < end && stream[begin] != '/' && stream[begin] != '#' &&
            std::string_view(first + begin, end - begin).find(needle) != std::string_view::npos)
            return true;
        if (length > stream.size() - begin)
            break;
        at = begin + length;
    }
    return false;
}

// Whether path comes from inside a SLIP frame, past its start, the last
// frame unfinished too (row s in SLIP): where one of liblo's reads (of 128
// bytes at most) ends early in a frame, liblo drops what it read of it and
// takes the next read anew, in either framing. The path may be read from
// the frame's bytes as sent, or with their escapes undone, as liblo
// decodes the rest of a frame.
bool inside_a_slip_frame(const bytes &stream, const std::string &path)
{
    const std::string needle = path + '\0';
    const auto holds_past_start = [&needle](const bytes &frame) {
        return frame.size() > 1 &&
               std::string_view(reinterpret_cast<const char *>(frame.data()) + 1, frame.size() - 1)
                       .find(needle) != std::string_view::npos;
    };
    for (std::size_t begin = stream[0] == fuzz_slip_end ? 1 : 0; begin < stream.size();) {
        const auto end = std::find(stream.begin() + static_cast<std::ptrdiff_t>(begin),
                                   stream.end(), fuzz_slip_end);
        const bytes raw(stream.begin() + static_cast<std::ptrdiff_t>(begin), end);
        if (holds_past_start(raw) || holds_past_start(slip_decoded(raw)))
            return true;
        begin = static_cast<std::size_t>(end - stream.begin()) + 1;
    }
    return false;
}

// A raw SLIP frame as liblo decodes it past a stray escape (row h): the
// escape byte dropped and the byte after it kept as it is, where the
// escape was cut from its code by a read, or also for its two codes.
bytes decoded_past_stray_escapes(const bytes &raw, bool undo_codes)
{
    bytes decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != 0xDB) {
            decoded.push_back(raw[i]);
        } else if (undo_codes && i + 1 < raw.size() && (raw[i + 1] == 0xDC || raw[i + 1] == 0xDD)) {
            decoded.push_back(raw[++i] == 0xDC ? fuzz_slip_end : 0xDB);
        }
    }
    return decoded;
}

bool changed_by_a_stray_escape(const bytes &stream, const std::string &path)
{
    for (const fuzz_span &span : fuzz_slip_spans(stream)) {
        const bytes raw(stream.begin() + static_cast<std::ptrdiff_t>(span.begin),
                        stream.begin() + static_cast<std::ptrdiff_t>(span.end));
        if (std::find(raw.begin(), raw.end(), 0xDB) != raw.end() &&
            (starts_a_part(decoded_past_stray_escapes(raw, false), path) ||
             starts_a_part(decoded_past_stray_escapes(raw, true), path)))
            return true;
    }
    return false;
}

} // namespace

void fuzz_check_echoes(const bytes &written, const bytes &echoes, const std::vector<bytes> &others)
{
    // An echo must carry a path that starts one of the frames its peer
    // sent, or a bundle's element in one. In the length-prefixed framing
    // liblo may read a bundle's elements otherwise than this reading does;
    // there the path need only occur in what was sent, unless it comes
    // from inside a frame that liblo should have skipped whole. A path
    // that fails names the shape that explains it: each is a fault of
    // its own in the fault table.
    const bool slip = fuzz_is_slip(written);
    const std::vector<bytes> frames = fuzz_packets(written);
    const std::string_view plain(reinterpret_cast<const char *>(written.data()), written.size());
    for (const bytes &echo : fuzz_frames(echoes)) {
        const std::string path = fuzz_path_of(echo);
        if (path.empty() || std::any_of(frames.begin(), frames.end(), [&path](const bytes &frame) {
                return starts_a_part(frame, path);
            }))
            continue;
        if (inside_a_frame_that_is_no_packet(written, path))
            fuzz_fail("an echo carries a path from inside a frame that opens with neither a path "
                      "nor a bundle");
        if (!slip && plain.find(path) != std::string_view::npos)
            continue;
        if (slip && changed_by_a_stray_escape(written, path))
            fuzz_fail("an echo carries a path that a stray SLIP escape changed");
        if (slip && inside_a_slip_frame(written, path))
            fuzz_fail("an echo carries a path from inside a SLIP frame, past its start");
        for (const bytes &other : others) {
            const std::string_view theirs(reinterpret_cast<const char *>(other.data()),
                                          other.size());
            if (theirs.find(path) != std::string_view::npos)
                fuzz_fail("an echo carries a path that another peer sent");
        }
        fuzz_fail("an echo carries a path no peer sent");
    }
}

// What the check can judge past a packet that is not a plain message. In
// the length-prefixed framing liblo drops a frame it rejects whole and
// reads on from its end, where the frame is empty (row u), opens with a
// slash and holds no whole path (row v), or holds a path and nothing
// more: there the check goes on. Past anything else it cannot judge: a
// frame that opens with neither a path nor a bundle is dropped only as
// far as liblo's read of it went, the next read taken anew (row s), so
// what follows depends on how TCP cut the stream; in SLIP any of liblo's
// reads, of 128 bytes at most, can end a frame early so (row s too); and
// a packet liblo handles but this reading does not take for plain (a
// bundle, other types) is echoed the library's own way.
fuzz_rejected fuzz_rejected_whole(const bytes &frame)
{
    if (frame.empty())
        return fuzz_rejected::empty;
    if (frame.front() != '/')
        return fuzz_rejected::not_judged;
    const std::size_t path_size = fuzz_padded_string(frame, 0, frame.size());
    if (path_size == 0)
        return fuzz_rejected::without_a_whole_path;
    return path_size == frame.size() ? fuzz_rejected::path_alone : fuzz_rejected::not_judged;
}

void fuzz_check_whole_messages(const bytes &stream, const std::vector<std::size_t> &writes,
                               const bytes &echoes)
{
    const std::vector<bytes> echoed = fuzz_frames(echoes);
    const bool slip = fuzz_is_slip(stream);
    const std::vector<bytes> packets = fuzz_packets(stream);
    const std::vector<fuzz_span> spans = slip ? fuzz_slip_spans(stream) : std::vector<fuzz_span>{};
    // The first frame the check went on past that liblo may not (rows u
    // and v): what explains a loss after it.
    fuzz_rejected passed = fuzz_rejected::path_alone;
    std::size_t next = 0;
    for (std::size_t n = 0; n < packets.size(); ++n) {
        const bytes &packet = packets[n];
        std::string path;
        int argc = 0;
        if (!fuzz_plain_message(packet, path, argc)) {
            const fuzz_rejected rejected =
                slip ? fuzz_rejected::not_judged : fuzz_rejected_whole(packet);
            if (rejected == fuzz_rejected::not_judged)
                return;
            if (passed == fuzz_rejected::path_alone)
                passed = rejected;
            continue;
        }
        const bool quit = path == "/quit" && argc == 0;
        if (quit && stop_is_requested())
            return;
        if (!quit && next < echoed.size() && echoed[next] == packet) {
            ++next;
            continue;
        }
        // What explains the loss: an empty length-prefixed frame before it
        // (row u) or one without a whole path (row v), a stream that opens
        // with an empty SLIP frame (row t), the frame's own stray escape
        // (row h), or its first bytes read in a piece too short for liblo
        // (row g).
        if (passed == fuzz_rejected::empty)
            fuzz_fail("a whole plain message was not handled: it follows an empty frame");
        if (passed == fuzz_rejected::without_a_whole_path)
            fuzz_fail("a whole plain message was not handled: it follows a frame that holds no "
                      "whole path");
        if (fuzz_opens_with_an_empty_frame(stream))
            fuzz_fail("a whole plain message was not handled: the SLIP stream opens with an "
                      "empty frame");
        if (quit)
            fuzz_fail("a quit did not stop the process");
        if (n < spans.size() && fuzz_stray_escape(stream, writes, spans[n]))
            fuzz_fail("a whole plain message was not echoed: its SLIP frame holds a stray escape");
        if (n < spans.size() && fuzz_short_first_write(writes, spans[n].begin))
            fuzz_fail("a whole plain message was not echoed: its SLIP frame began in a write of "
                      "fewer than 4 bytes");
        fuzz_fail("a whole plain message was not echoed, or not in order");
    }
}

bool fuzz_holds_a_rejected_frame(const bytes &stream, fuzz_rejected kind)
{
    if (fuzz_is_slip(stream))
        return false;
    const std::vector<bytes> frames = fuzz_frames(stream);
    return std::any_of(frames.begin(), frames.end(),
                       [kind](const bytes &frame) { return fuzz_rejected_whole(frame) == kind; });
}

bool fuzz_opens_with_an_empty_frame(const bytes &stream)
{
    return stream.size() >= 2 && stream[0] == fuzz_slip_end && stream[1] == fuzz_slip_end;
}

bool fuzz_short_first_write(const std::vector<std::size_t> &writes, std::size_t begin)
{
    std::size_t write_end = 0;
    for (const std::size_t length : writes) {
        write_end += length;
        if (begin < write_end)
            return write_end - begin < 4;
    }
    return false;
}

bool fuzz_unfinished_after_128(const bytes &written, const std::vector<std::size_t> &writes)
{
    if (written.size() < 128)
        return false;
    if (fuzz_is_slip(written))
        return true;
    // The server may read at the end of any write: what matters is a frame
    // unfinished then, though later writes finish it, or a read of a whole
    // 128 bytes, after which liblo reads again and finds nothing.
    std::size_t boundary = 0;
    for (const std::size_t length : writes) {
        boundary = std::min(written.size(), boundary + length);
        if (boundary < 128)
            continue;
        const bytes so_far(written.begin(),
                           written.begin() + static_cast<std::ptrdiff_t>(boundary));
        std::size_t framed = 0;
        for (const bytes &frame : fuzz_frames(so_far))
            framed += 4 + frame.size();
        if (framed < boundary || boundary % 128 == 0)
            return true;
    }
    return false;
}
