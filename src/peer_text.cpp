// Prints text a peer chose so that it cannot end a line or drive a
// terminal, and reads back exactly.
#include "peer_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The length of the well-formed UTF-8 sequence at text, or 0 when the byte
// there does not start one (a stray continuation byte, an overlong form, a
// surrogate, or past U+10FFFF); its code point in code_point.
std::size_t utf8_sequence(const unsigned char *text, std::size_t size, std::uint32_t &code_point)
{
    const unsigned char lead = text[0];
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
        code_point = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
        code_point = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
        code_point = lead & 0x07U;
    } else {
        return 0;
    }
    if (length > size)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0U) != 0x80U)
            return 0;
        code_point = code_point << 6U | (text[i] & 0x3FU);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    return code_point < lowest || surrogate || code_point > 0x10FFFF ? 0 : length;
}

// Code points that end a line or drive a terminal: the C0 and C1 controls
// and DEL, the line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates, which reorder what is shown.
bool is_control(std::uint32_t code_point)
{
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) ||
           code_point == 0x2028 || code_point == 0x2029 ||
           (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

// Whether the sequence at text is printed escaped: it is not UTF-8, or a
// control character; its length, or 1 where it is not UTF-8, in step.
bool escaped_at(const unsigned char *text, std::size_t size, std::size_t &step)
{
    std::uint32_t code_point = 0;
    step = utf8_sequence(text, size, code_point);
    if (step == 0) {
        step = 1;
        return true;
    }
    return is_control(code_point);
}

// The form, for the byte at text: 0 as it is, 1 escaped as \xHH, 2 a
// backslash doubled; in step, how many bytes that decision covers. A
// backslash is doubled where what follows it would read as part of an
// escape: an x, another backslash, or a byte printed escaped.
int form_at(const unsigned char *text, std::size_t size, std::size_t &step)
{
    if (escaped_at(text, size, step))
        return 1;
    if (text[0] != '\\' || size == 1)
        return 0;
    std::size_t next = 0;
    return text[1] == 'x' || text[1] == '\\' || escaped_at(text + 1, size - 1, next) ? 2 : 0;
}

} // namespace

bool needs_escape(const char *text, std::size_t size)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (std::size_t at = 0, step = 0; at < size; at += step) {
        if (form_at(bytes + at, size - at, step) != 0)
            return true;
    }
    return false;
}

void print_escaped(const char *text, std::size_t size)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (std::size_t at = 0, step = 0; at < size; at += step) {
        const int form = form_at(bytes + at, size - at, step);
        for (std::size_t i = at; i < at + step; ++i) {
            if (form == 1) {
                std::printf("\\x%02x", bytes[i]);
            } else if (form == 2) {
                std::fputs("\\\\", stdout);
            } else {
                std::putchar(bytes[i]);
            }
        }
    }
}

void print_peer_text(const char *text)
{
    print_escaped(text, std::strlen(text));
}

// liblo's own forms: "text" for a string, 'text for a symbol, 'c' for a
// character; printed here only when the value needs escaping.
void print_argument(char type, lo_arg *argument)
{
    if (type == LO_STRING || type == LO_SYMBOL) {
        // Read through the bytes: liblo aligns its arguments only to four
        // bytes, less than the union asks for.
        const auto *text = reinterpret_cast<const char *>(argument);
        const std::size_t size = std::strlen(text);
        if (needs_escape(text, size)) {
            std::fputs(type == LO_STRING ? "\"" : "'", stdout);
            print_escaped(text, size);
            if (type == LO_STRING)
                std::putchar('"');
            return;
        }
    } else if (type == LO_CHAR) {
        const char character = *reinterpret_cast<const char *>(argument);
        if (needs_escape(&character, 1)) {
            std::putchar('\'');
            print_escaped(&character, 1);
            std::putchar('\'');
            return;
        }
    }
    lo_arg_pp(static_cast<lo_type>(type), argument);
}
