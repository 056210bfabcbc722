// Every line the program prints while it runs, each behind the print gate.
#include "output.h"

#include "peer_text.h"
#include "run_state.h"

#include <cstdio>

namespace {

bool may_print()
{
    return !printing_is_closed();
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
    if (may_print())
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
