// The line for a system call outside the confinement's rules, written
// from the signal handler that ends the process: formatted by hand and
// written at once, as a handler may not use the buffered output.
#include "unforeseen_call.h"

#include <cstddef>
#include <cstring>
#include <unistd.h>

namespace {

// Writes value's digits in base 10 or 16 so that they end at end; returns
// where they begin.
char *digits_of(unsigned long value, unsigned int base, char *end)
{
    do {
        *--end = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    return end;
}

void append(char *line, std::size_t &size, const char *text, std::size_t length)
{
    std::memcpy(line + size, text, length);
    size += length;
}

} // namespace

// Printed whatever the print gate says, as the last word on why the
// process ended.
void print_unforeseen_call(int number, unsigned int architecture)
{
    static constexpr char opening[] = "Stopped by system call ";
    static constexpr char middle[] = " (architecture 0x";
    static constexpr char closing[] = "), which the confinement does not foresee.\n";
    char line[sizeof opening + sizeof middle + sizeof closing + 32];
    char number_digits[24];
    char architecture_digits[24];
    char *const number_end = number_digits + sizeof number_digits;
    char *const architecture_end = architecture_digits + sizeof architecture_digits;
    const char *number_text =
        digits_of(static_cast<unsigned long>(number < 0 ? 0 : number), 10, number_end);
    const char *architecture_text = digits_of(architecture, 16, architecture_end);
    std::size_t size = 0;
    append(line, size, opening, sizeof opening - 1);
    append(line, size, number_text, static_cast<std::size_t>(number_end - number_text));
    append(line, size, middle, sizeof middle - 1);
    append(line, size, architecture_text,
           static_cast<std::size_t>(architecture_end - architecture_text));
    append(line, size, closing, sizeof closing - 1);
    if (write(STDOUT_FILENO, line, size) < 0)
        return;
}
