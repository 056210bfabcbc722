// The library's waits for its peers, through the program's own poll():
// how many connections the server takes (no more at once than the
// descriptors and the server thread's stack hold, and no more in one of
// its waits than that stack holds), and how long an idle wait lasts
// (lengthened from the library's own timeout, once nothing is pending).
#pragma once

#include <lo/lo.h>

// Before the server thread starts: the bound for this server, from the
// descriptors free now.
void bound_connections(lo_server server);
// The same with the bound and the burst given, the policies' state
// anew: the fuzz targets' servers take a few at a time.
void admit_at_most(lo_server server, int connections, int accepts_per_wait);
// Whether the system's poll() was found, without which nothing can be
// served.
bool system_poll_found();
// On the server thread, whenever the library has read a message (handed
// it to a method, or reported it): it may hold more, so its next waits
// keep its own timeout until one finds nothing.
void keep_library_timeout_until_idle();
