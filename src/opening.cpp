// The initiator's opening message: sent from its own server to the
// listener, within its bound.
#include "opening.h"

#include "config.h"
#include "output.h"
#include "wakes.h"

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

    // A float travels through the variadic call as a double; the library
    // narrows it back for the 'f' tag.
    begin_opening_bound();
    const int sent = lo_send_from(listener, server, immediately, "/test", "ifs", 1, 2.0, "3");
    end_opening_bound();
    if (sent < 0)
        print_opening_failed();
    lo_address_free(listener);
    return true;
}
