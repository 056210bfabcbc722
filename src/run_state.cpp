#include "run_state.h"

#include <csignal>

std::atomic<std::int32_t> stop_requested{0};
std::int32_t messages_seen = 0;

extern "C" void handle_interrupt(int /* signal_number */)
{
    stop_requested.store(1, std::memory_order_relaxed);
}

// sigaction rather than signal(): signal() may reset the disposition after
// the first delivery on some systems, and a second Ctrl-C during the stop
// must still only set the flag.
void install_interrupt_hook()
{
    struct sigaction action = {};
    action.sa_handler = handle_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}
