// Process-wide run state: the stop flag, the message count, the interrupt
// hook that sets the flag, and the start of the server thread that keeps
// interrupts for the main thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <lo/lo.h>

// The interrupt hook stores into this from signal context, which only a
// lock-free atomic allows.
static_assert(std::atomic<std::int32_t>::is_always_lock_free,
              "the stop flag must be a lock-free atomic");

extern std::atomic<std::int32_t> stop_requested; // 0 serve, 1 stop; never reset
extern std::int32_t messages_seen;               // echo method's count; server thread only

// C linkage: the form a signal handler is guaranteed to have everywhere.
extern "C" void handle_interrupt(int signal_number);
void install_interrupt_hook();
int start_server_thread(lo_server_thread server_thread);
