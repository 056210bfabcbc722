#include "methods.h"

#include "config.h"
#include "peer_text.h"
#include "run_state.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Each line only while printing is still allowed: a message of thousands
// of arguments must not hold the stop.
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

} // namespace

int handle_echo(const char *path, const char *types, lo_arg **argv, int argc, lo_message msg,
                void *user_data)
{
    lo_address source = lo_message_get_source(msg);
    const char *host = nullptr;
    const char *port = nullptr;
    if (source != nullptr) {
        host = lo_address_get_hostname(source);
        port = lo_address_get_port(source);
    }

    ++messages_seen;
    // Once the stop has begun, a pause cut short is not resumed and no
    // further one is taken: a bundle of many messages must not hold it off.
    if (!stop_begun.load(std::memory_order_relaxed))
        sleep(pause_seconds);

    print_message(path, types, argv, argc);

    if (source == nullptr) {
        if (may_print())
            std::puts("Couldn't get message source, quitting.");
        request_stop();
        return 0;
    }

    auto *server = static_cast<lo_server>(user_data);
    // The library writes an echo as two sends, the length and then the
    // packet, that do not wait for room; only an echo that went out whole
    // was sent back. Echoes go on once nothing is printed any more:
    // they do not wait.
    const int sent = lo_send_message_from(source, server, path, msg);
    const bool whole = sent >= 0 && static_cast<std::size_t>(sent) >= lo_message_length(msg, path);
    if (may_print() && whole) {
        std::printf("Sent message back to %s:%s.\n", text_or_none(host), text_or_none(port));
    } else if (may_print()) {
        std::puts("Error sending back message, socket may have closed.");
    }

    if (messages_seen >= message_limit) {
        if (may_print())
            std::puts("Got enough messages, quitting.");
        request_stop();
    }
    return 0;
}

// Registered with no path, so that the library never matches an address
// pattern against a method of ours: its matcher can take hours over a
// crafted pattern, and "/q*" would stop the process. It sees every message
// without arguments and takes only "/quit" itself; any other it declines,
// and the library hands that on to the echo method.
int handle_quit(const char *path, const char * /* types */, lo_arg ** /* argv */, int /* argc */,
                lo_message /* msg */, void * /* user_data */)
{
    if (path == nullptr || std::strcmp(path, "/quit") != 0)
        return 1;
    request_stop();
    if (!may_print())
        return 0;
    std::puts("quitting\n");
    std::fflush(stdout);
    return 0;
}
