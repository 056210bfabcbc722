// The process-wide run state, and the hook that stops the process on
// Ctrl-C or SIGTERM.
#include "run_state.h"

#include <csignal>
#include <pthread.h>

std::atomic<std::int32_t> stop_requested{0};
std::int32_t messages_seen = 0;

extern "C" void handle_interrupt(int /* signal_number */)
{
    request_stop();
}

// sigaction rather than signal(): signal() may reset the disposition after
// the first delivery on some systems, and a second Ctrl-C during the stop
// must still only set the flag. No SA_RESTART: a Ctrl-C must cut short the
// main thread's sleep and the opening message's connect. SIGTERM stops the
// process the same orderly way.
bool install_interrupt_hook()
{
    struct sigaction action = {};
    action.sa_handler = handle_interrupt;
    sigemptyset(&action.sa_mask);
    // The signal mask is inherited across exec: a parent that blocked the
    // stops (as one reading them through signalfd does) would leave the
    // process deaf to them, and its opening message unbounded.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGALRM);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
           pthread_sigmask(SIG_UNBLOCK, &stops, nullptr) == 0;
}
