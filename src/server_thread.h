// Starts the library's server thread, with the signal masks and thread
// defaults the program's stop and its bounded waits rely on.
#pragma once

#include <lo/lo.h>

bool start_server_thread(lo_server_thread server_thread);
