// Process-wide run state: the stop flag, the message count, the interrupt
// hook that sets the flag, and the waking of the server thread at the stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include <lo/lo.h>

// The interrupt hook stores into these from signal context, which only a
// lock-free atomic allows.
static_assert(std::atomic<std::int32_t>::is_always_lock_free,
              "the stop flag must be a lock-free atomic");

extern std::atomic<std::int32_t> stop_requested;     // 0 serve, 1 stop; never reset
extern std::atomic<std::int32_t> interrupt_received; // 1 once SIGINT came; never reset
extern std::int32_t messages_seen;                   // echo method's count; server thread only

// The echo method asks to stop from this message on.
constexpr std::int32_t message_limit = 3;

// C linkage: the form a signal handler is guaranteed to have everywhere.
extern "C" void handle_interrupt(int signal_number);
bool install_interrupt_hook();

// The server thread's init callback: user_data is a std::atomic<pthread_t>
// that learns which thread serves. It starts out as the main thread, which
// an interrupt sent before the server thread ran would harmlessly reach.
int note_server_thread(lo_server_thread server_thread, void *user_data);
void wake_server_thread(const std::atomic<pthread_t> &server_thread_id);
