// The initiator's opening message: sent from its own server to the
// listener, within its bound.
#include "opening.h"

#include "config.h"
#include "output.h"
#include "run_state.h"
#include "wakes.h"

#include <atomic>
#include <cstdint>

namespace {

std::atomic<std::int32_t> opening_wakes_delivered{0};

} // namespace

// Runs on the main thread while the opening message goes out. Its calls
// are restarted until the bound has passed or a stop was asked for; from
// the next wake on, each one is cut short.
extern "C" {
static void handle_opening_wake(int /* signal_number */)
{
    if (opening_wakes_delivered.fetch_add(1, std::memory_order_relaxed) + 1 >= opening_wakes ||
        stop_is_requested())
        cut_calls_short(handle_opening_wake);
}
}

// Sent from the initiator's own server, so the listener's echo comes back
// to that server and the initiator's echo method answers it. False only
// when the listener's address cannot be set up; a message that could not
// go out is reported, and the initiator serves on.
bool send_opening_message(lo_server server)
{
    lo_address listener = lo_address_new_with_proto(LO_TCP, listener_host, listener_port);
    if (listener == nullptr) {
        print_no_destination();
        return false;
    }
    // This connection carries all of the initiator's echoes: no delay on
    // them, as on the listener's connections. Best effort.
    lo_address_set_tcp_nodelay(listener, 1);

    // LO_TT_IMMEDIATE is a C compound literal, which C++ compilers accept only
    // as an extension (clang warns of it under -Wpedantic).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
    const lo_timetag immediately = LO_TT_IMMEDIATE;
#pragma GCC diagnostic pop

    // The library looks "localhost" up for IPv4 and tries each address
    // the lookup gives, each of them twice (four connects to 127.0.0.1
    // with Debian's stock hosts file, whose ::1 line glibc gives as
    // 127.0.0.1 too), and a Ctrl-C cuts short only the connect it lands
    // in. A wake every 10 ms while the opening message goes out cuts
    // short every attempt left once the bound has passed or a stop was
    // asked for, so that the message then fails within milliseconds. Only
    // the main thread runs meanwhile, and it leaves SIGALRM open until the
    // server thread starts. A float travels through the variadic call as
    // a double; the library narrows it back for the 'f' tag.
    begin_wakes(handle_opening_wake);
    const int sent = lo_send_from(listener, server, immediately, "/test", "ifs", 1, 2.0, "3");
    end_wakes();
    if (sent < 0)
        print_opening_failed();
    lo_address_free(listener);
    return true;
}
