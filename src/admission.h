// The library's waits for its peers, through the program's own poll():
// how many connections the server takes (no more at once than the
// descriptors and the server thread's stack hold, and no more in one of
// its waits than that stack holds), and how long an idle wait lasts
// (lengthened from the library's own timeout, once nothing is pending).
#pragma once

#include <lo/lo.h>

// Before the server thread starts; false when the system's poll() cannot
// be found, without which nothing can be served.
bool bound_connections(lo_server server);
// On the server thread, for each message the library hands over or
// reports: its next wait is not lengthened.
void note_message_handled();
