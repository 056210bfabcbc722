// The wakes: a SIGALRM every 10 ms that cuts short what the program waits
// in. They bound the initiator's opening message, and end the stop, for
// which the server thread starts with only SIGALRM of the three open;
// once the stop has spent its second of restarted writes, they close
// printing.
#pragma once

#include <lo/lo.h>

void begin_opening_bound();
void end_opening_bound();
bool start_server_thread(lo_server_thread server_thread);
void stop_server_thread(lo_server_thread server_thread);
