#include "run_state.h"

#include <csignal>
#include <pthread.h>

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

// The server thread inherits the mask of the thread that starts it: with
// SIGINT blocked there, every interrupt goes to the main thread, whose
// one-second sleep it cuts short, and never into the library's own loop or
// an echo's pause. An interrupt that comes meanwhile stays pending until
// the mask is restored, and then meets the inherited disposition as before.
int start_server_thread(lo_server_thread server_thread)
{
    sigset_t interrupt;
    sigset_t previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    const int result = lo_server_thread_start(server_thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}
