// osc-echo: an OSC server over TCP that echoes every message back to its
// sender. The listener serves port 7770 and waits; the initiator serves 7771
// and opens the exchange with one message to the listener.
#include "methods.h"
#include "process.h"
#include "run_state.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <lo/lo.h>

namespace {

// Starts the server thread, or says why it cannot.
bool start_serving(lo_server_thread server_thread)
{
    if (start_server_thread(server_thread) >= 0)
        return true;
    std::puts("Could not start server thread.");
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    const bool initiator = argc > 1 && argv[1][0] == '1';
    const char *port = initiator ? "7771" : "7770";

    // A peer that closes before its echo must make the send fail, not end
    // the process; not every system's library keeps SIGPIPE off sends.
    std::signal(SIGPIPE, SIG_IGN);

    lo_server_thread server_thread =
        lo_server_thread_new_with_proto(port, LO_TCP, report_server_error);
    if (server_thread == nullptr) {
        std::puts("Could not create server thread.");
        return 1;
    }
    lo_server server = lo_server_thread_get_server(server_thread);
    reply_without_delay(server);

    lo_server_thread_add_method(server_thread, "/quit", "", handle_quit, nullptr);
    lo_server_thread_add_method(server_thread, nullptr, nullptr, handle_echo, server);

    if (!start_serving(server_thread))
        return 1;
    install_interrupt_hook();
    std::printf("Listening on TCP port %s\n", port);

    if (initiator) {
        // The library does not guard a server's set of connections against a
        // second thread, and the opening message adds one to it: hold the
        // server thread while this one sends.
        lo_server_thread_stop(server_thread);
        send_opening_message(server);
        if (!start_serving(server_thread))
            return 1;
    }

    while (stop_requested.load(std::memory_order_relaxed) == 0)
        sleep(1);

    lo_server_thread_free(server_thread);
    return 0;
}
