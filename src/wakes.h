// The wakes: one timer's SIGALRM every 10 ms, which cuts short what the
// program waits in. The initiator's opening message uses them for its
// bound, and the stop to end the server thread's waits, one at a time.
#pragma once

// C linkage: the form a signal handler is guaranteed to have everywhere.
extern "C" {
using wake_handler = void (*)(int);
}

// From now on, on_wake runs on every wake, the first at once. The calls a
// wake lands in are restarted; false if the handler could not be set.
bool begin_wakes(wake_handler on_wake);
// From a wake's handler: the calls each later wake lands in are cut short.
void cut_calls_short(wake_handler on_wake);
void end_wakes();
