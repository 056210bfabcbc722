// osc-echo: an OSC server over TCP that echoes every message back to its
// sender. The entry: the role, the server's set-up, the banner, the opening
// message, the wait loop and the stop. The listener serves its port and
// waits; the initiator serves its own and opens the exchange with one
// message to the listener (config.h has the ports).
#include "admission.h"
#include "config.h"
#include "confinement.h"
#include "opening.h"
#include "output.h"
#include "process.h"
#include "run_state.h"
#include "server.h"
#include "server_thread.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <lo/lo.h>

int main(int argc, char *argv[])
{
    // First of all, so that a Ctrl-C or SIGTERM during the set-up stops
    // the process as orderly as one later on.
    const bool hooked = install_interrupt_hook();
    guard_standard_descriptors();
    raise_descriptor_limit();
    // Each line reaches a file or a pipe as it is printed, not at the exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool initiator = argc > 1 && argv[1][0] == '1';
    const char *port = initiator ? initiator_port : listener_port;

    // A peer that closes before its echo must make the send fail, not end
    // the process; not every system's library keeps SIGPIPE off sends.
    std::signal(SIGPIPE, SIG_IGN);

    lo_server_thread server_thread =
        lo_server_thread_new_with_proto(port, LO_TCP, report_server_error);
    lo_server server =
        server_thread != nullptr ? lo_server_thread_get_server(server_thread) : nullptr;
    if (server == nullptr || !is_listening(server)) {
        print_no_server_thread();
        return 1;
    }
    prepare_server(server);
    add_methods(server);
    bound_connections(server);
    if (!system_poll_found()) {
        print_no_system_poll();
        return 1;
    }
    // Before anything is announced or sent; the server listens already, so
    // peers' connections are completed meanwhile.
    if (!begin_confinement(initiator, lo_server_get_socket_fd(server))) {
        print_not_confined(confinement_failure());
        return 1;
    }

    if (!hooked)
        print_no_interrupt_hook();
    print_banner(port);
    // The server listens from its creation on, so the opening message can
    // go out before its thread runs: the library does not guard a server's
    // set of connections against a second thread, and this adds one.
    if (initiator && !stop_is_requested() && !send_opening_message(server))
        return 1;

    // No peer's byte has been read yet: from here on, a fault in the
    // library that a peer exploits finds a process that can serve and
    // print, and little else.
    if (!confine_process()) {
        print_not_confined(confinement_failure());
        return 1;
    }
    if (!start_server_thread(server_thread)) {
        print_server_thread_not_started();
        return 1;
    }
    while (!stop_is_requested())
        sleep(stop_test_seconds);

    stop_server_thread(server_thread);
    return 0;
}
