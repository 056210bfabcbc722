// The library's server thread: its start, with the signal masks and
// thread defaults the program's stop and its bounded waits rely on, and
// its stop, which wakes it until it has ended.
#pragma once

#include <lo/lo.h>

bool start_server_thread(lo_server_thread server_thread);
// Begins the stop, then stops the server thread and frees it, waking it
// until it has ended; printing closes once the wakes have spent their
// second of restarted writes.
void stop_server_thread(lo_server_thread server_thread);
