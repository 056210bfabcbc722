#include "output.h"

#include "peer_text.h"
#include "run_state.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

bool may_print()
{
    return !printing_closed.load(std::memory_order_relaxed);
}

// What a line shows for a text the library did not give.
const char *text_or_none(const char *text)
{
    return text != nullptr ? text : "(none)";
}

void print_line(const char *line)
{
    if (may_print())
        std::puts(line);
}

} // namespace

void print_banner(const char *port)
{
    std::printf("Listening on TCP port %s\n", port);
}

void print_message(const char *path, const char *types, lo_arg **argv, int argc)
{
    if (!may_print())
        return;
    std::fputs("path: <", stdout);
    print_peer_text(path);
    std::puts(">");
    for (int i = 0; i < argc && may_print(); ++i) {
        std::printf("arg %d '%c' ", i, types[i]);
        print_argument(types[i], argv[i]);
        std::putchar('\n');
    }
}

void print_sent_back(const char *host, const char *port)
{
    if (may_print())
        std::printf("Sent message back to %s:%s.\n", text_or_none(host), text_or_none(port));
}

void print_send_failed()
{
    print_line("Error sending back message, socket may have closed.");
}

void print_enough_messages()
{
    print_line("Got enough messages, quitting.");
}

void print_no_source()
{
    print_line("Couldn't get message source, quitting.");
}

// The line and an empty one, at once: a quit may come just before the
// process ends.
void print_quit()
{
    if (!may_print())
        return;
    std::puts("quitting\n");
    std::fflush(stdout);
}

void print_opening_failed()
{
    print_line("Error sending initial message.");
}

// The library passes null for a text it does not have (it does for the
// place when a port is already taken); the line stays well formed either
// way. The place is a peer's path where liblo could not handle its message.
void print_server_error(int number, const char *message, const char *where)
{
    if (!may_print())
        return;
    std::printf("liblo server error %d in path ", number);
    print_peer_text(text_or_none(where));
    std::printf(": %s\n", text_or_none(message));
    std::fflush(stdout);
}

void print_no_server_thread()
{
    print_line("Could not create server thread.");
}

void print_no_system_poll()
{
    print_line("Could not find the system's poll().");
}

void print_server_thread_not_started()
{
    print_line("Could not start server thread.");
}

void print_no_destination()
{
    print_line("Error creating destination address.");
}

void print_not_confined(const char *why)
{
    if (may_print())
        std::printf("Could not confine the process: %s.\n", why);
}

void print_no_interrupt_hook()
{
    print_line("Could not install the interrupt hook; Ctrl-C ends the process at once.");
}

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

// Formatted by hand and written at once: a signal handler may not use the
// buffered output, and the process ends right after. Printed whatever the
// print gate says, as the last word on why the process ended.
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
