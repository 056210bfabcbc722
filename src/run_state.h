// Process-wide run state: the message count, and the stop in its steps,
// with the hook that asks for it on Ctrl-C or SIGTERM. Each step's flag
// has one writer, the step's own call, and one question for its readers:
// - asked: by the hook, the quit method, or the echo method (the third
//   message, or one with no source); the main thread's wait loop asks;
// - begun: by the main thread as it frees the server thread; the echo
//   method asks, and takes no pause once it has;
// - printing closed: by the stop's wake once the stop has spent its
//   second of restarted writes; every line asks before it is printed;
// - ended: stop_server_thread() (server_thread.h) has returned.
#pragma once

#include <atomic>
#include <cstdint>

// The hooks store into these from signal context, which only a lock-free
// atomic allows.
static_assert(std::atomic<std::int32_t>::is_always_lock_free,
              "the stop flag must be a lock-free atomic");
static_assert(std::atomic<bool>::is_always_lock_free, "the stop's flags must be lock-free atomics");

extern std::int32_t messages_seen; // echo method's count; server thread only

void request_stop();
bool stop_is_requested();
void begin_stop();
bool stop_has_begun();
void close_printing();
bool printing_is_closed();
// Everything as at the process's start, for the tests and the fuzz
// targets, which serve again and again in one process.
void reset_run_state();

// C linkage: the form a signal handler is guaranteed to have everywhere.
extern "C" void handle_interrupt(int signal_number);
bool install_interrupt_hook();
