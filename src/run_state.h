// Process-wide run state: the stop flag, the message count, and the hook
// that sets the flag on Ctrl-C or SIGTERM.
#pragma once

#include <atomic>
#include <cstdint>

// The hooks store into these from signal context, which only a lock-free
// atomic allows.
static_assert(std::atomic<std::int32_t>::is_always_lock_free,
              "the stop flag must be a lock-free atomic");

extern std::atomic<std::int32_t> stop_requested; // 0 serve, 1 stop; never reset
extern std::int32_t messages_seen;               // echo method's count; server thread only

// The stop flag's two uses. Relaxed: nothing else is published through
// it, and storing it is safe in a signal handler.
inline void request_stop()
{
    stop_requested.store(1, std::memory_order_relaxed);
}
inline bool stop_is_requested()
{
    return stop_requested.load(std::memory_order_relaxed) != 0;
}

// C linkage: the form a signal handler is guaranteed to have everywhere.
extern "C" void handle_interrupt(int signal_number);
bool install_interrupt_hook();
