// An independent reading of what a peer sends, in OSC's length-prefixed
// framing or in SLIP, and the checks that compare the program's echoes
// with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t fuzz_slip_end = 0xC0;

std::uint32_t fuzz_big_endian_at(const bytes &data, std::size_t at);
// The length of the padded OSC string at, or 0 when it does not end
// within size with zero padding.
std::size_t fuzz_padded_string(const bytes &data, std::size_t at, std::size_t size);

// Where a frame lies in a stream: [begin, end).
struct fuzz_span {
    std::size_t begin;
    std::size_t end;
};

// The stream as a peer framed it: length-prefixed, or SLIP when it opens
// with the SLIP END byte.
bool fuzz_is_slip(const bytes &stream);
// The whole SLIP frames of a stream, escapes undone, and where each lies
// in the stream, END bytes left out.
std::vector<bytes> fuzz_slip_frames(const bytes &stream);
std::vector<fuzz_span> fuzz_slip_spans(const bytes &stream);
// Whether the frame at span holds an escape byte followed by neither of
// its codes, or cut from them by the end of a write (row h's shape).
bool fuzz_stray_escape(const bytes &stream, const std::vector<std::size_t> &writes, fuzz_span span);
// Whether a SLIP stream opens with an empty frame, two END bytes (row t's
// shape).
bool fuzz_opens_with_an_empty_frame(const bytes &stream);
// Whether the write holding the stream's byte begin ends fewer than four
// bytes after it (row g's shape).
bool fuzz_short_first_write(const std::vector<std::size_t> &writes, std::size_t begin);
// Whether a peer had written 128 bytes or more and left a frame unfinished
// at the end of one of its writes, or had written a multiple of 128 bytes
// then, or wrote that much SLIP (row j's shape).
bool fuzz_unfinished_after_128(const bytes &written, const std::vector<std::size_t> &writes);
// The whole packets of a stream in its framing.
std::vector<bytes> fuzz_packets(const bytes &stream);
// The whole length-prefixed packets at the start of a stream.
std::vector<bytes> fuzz_frames(const bytes &stream);
// A packet the program must echo exactly: a message with a plain path and
// only int, float and string arguments, laid out canonically.
bool fuzz_plain_message(const bytes &packet, std::string &path, int &argc);
// The path of an echoed packet, or "" when it has none.
std::string fuzz_path_of(const bytes &packet);
// Fails unless every echo a peer got carries the path of a message it
// sent; the failure names what explains the path: a stray SLIP escape
// (row h), a frame liblo should have skipped (row s), what another peer
// sent (others; row f), or nothing known.
void fuzz_check_echoes(const bytes &written, const bytes &echoes,
                       const std::vector<bytes> &others = {});
// A length-prefixed frame that is not a plain message, as liblo rejects
// it: whole, so that the check can go on past it, or in a way it cannot
// judge (reader.cpp says which and why).
enum class fuzz_rejected { empty, without_a_whole_path, path_alone, not_judged };
fuzz_rejected fuzz_rejected_whole(const bytes &frame);
// Whether a length-prefixed stream holds a whole frame rejected so (the
// shapes of rows u and v).
bool fuzz_holds_a_rejected_frame(const bytes &stream, fuzz_rejected kind);
// Fails unless the whole plain messages of a stream, in either framing,
// all came back in order, a quit among them stopping the process
// unechoed, up to the first packet past which it cannot judge; the
// failure names the lost frame's shape (rows u, v, t, h, g).
void fuzz_check_whole_messages(const bytes &stream, const std::vector<std::size_t> &writes,
                               const bytes &echoes);

// Whether test holds for the packet or, where it is a bundle, for any
// element in it, at any depth; test gets the depth too.
template <typename Test>
bool fuzz_any_part(const bytes &packet, Test test, int depth = 0)
{
    if (test(packet, depth))
        return true;
    static const char tag[] = "#bundle";
    if (depth > 8 || packet.size() < 16 || std::memcmp(packet.data(), tag, sizeof tag) != 0)
        return false;
    std::size_t at = 16;
    while (at + 4 <= packet.size()) {
        const std::uint32_t length = fuzz_big_endian_at(packet, at);
        at += 4;
        if (length > packet.size() - at)
            return false;
        const bytes inner(packet.begin() + static_cast<std::ptrdiff_t>(at),
                          packet.begin() + static_cast<std::ptrdiff_t>(at + length));
        if (fuzz_any_part(inner, test, depth + 1))
            return true;
        at += length;
    }
    return false;
}
