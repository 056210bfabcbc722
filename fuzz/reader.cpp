#include "reader.h"

#include "driver.h"
#include "run_state.h"

#include <algorithm>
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

std::vector<bytes> fuzz_slip_frames(const bytes &stream)
{
    // Split at the END bytes on the wire first: an escaped END is data.
    std::vector<bytes> frames;
    bytes frame;
    for (const std::uint8_t byte : stream) {
        if (byte != fuzz_slip_end) {
            frame.push_back(byte);
        } else if (!frame.empty()) {
            frames.push_back(slip_decoded(frame));
            frame.clear();
        }
    }
    return frames; // a frame not yet ended is left out
}

void fuzz_check_echoes(const bytes &written, const bytes &echoes)
{
    // A SLIP peer's echo must carry a path that starts one of the frames
    // it sent, escapes undone (row h changes a path as it decodes). In the
    // other framing liblo may read a bundle's elements otherwise than
    // this reading does; there the path must occur in what was sent.
    const bool slip = fuzz_is_slip(written);
    const std::vector<bytes> frames = slip ? fuzz_slip_frames(written) : std::vector<bytes>{};
    const std::string_view plain(reinterpret_cast<const char *>(written.data()), written.size());
    for (const bytes &echo : fuzz_frames(echoes)) {
        const std::string path = fuzz_path_of(echo);
        bool sent = path.empty();
        for (const bytes &frame : frames)
            sent = sent || fuzz_any_part(frame, [&path](const bytes &part, int) {
                       return fuzz_path_of(part) == path;
                   });
        if (!slip)
            sent = sent || plain.find(path) != std::string_view::npos;
        if (!sent)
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
