// The wakes: a SIGALRM every 10 ms that cuts short what the program waits
// in. They bound the initiator's opening message, and end the stop, for
// which the server thread starts with only SIGALRM of the three open;
// once the stop has spent its second of restarted writes, they close
// printing.
#pragma once

#include <lo/lo.h>

void begin_opening_bound();
void end_opening_bound();
// Stops the server thread and frees it, waking it until it has ended.
void stop_server_thread(lo_server_thread server_thread);
// Whether the stop has begun: messages then take no pause. The stop
// begins it; the fuzz targets begin it for their servers.
void begin_stop();
bool stop_has_begun();
