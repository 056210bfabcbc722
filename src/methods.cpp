// The server's two message methods: the echo of every message, and "/quit".
#include "methods.h"

#include "config.h"
#include "output.h"
#include "run_state.h"

#include <cstddef>
#include <cstring>
#include <unistd.h>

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
    if (!stop_has_begun())
        sleep(pause_seconds);

    print_message(path, types, argv, argc);

    if (source == nullptr) {
        print_no_source();
        request_stop();
        return 0;
    }

    auto *server = static_cast<lo_server>(user_data);
    // Only an echo that went out whole was sent back: the library's sends
    // do not wait for room. Echoes go on once nothing is printed any more.
    const int sent = lo_send_message_from(source, server, path, msg);
    const bool whole = sent >= 0 && static_cast<std::size_t>(sent) >= lo_message_length(msg, path);
    if (whole) {
        print_sent_back(host, port);
    } else {
        print_send_failed();
    }

    if (messages_seen >= message_limit) {
        print_enough_messages();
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
    print_quit();
    return 0;
}
