// The process-wide run state: the message count and the stop's steps, and
// the hook that asks for the stop on Ctrl-C or SIGTERM.
#include "run_state.h"

#include <csignal>
#include <pthread.h>

std::int32_t messages_seen = 0;

namespace {

// 0 serve, 1 stop. Relaxed, as the other flags: nothing else is published
// through them, and storing them is safe in a signal handler.
std::atomic<std::int32_t> stop_requested{0};
std::atomic<bool> stopping{false};
std::atomic<bool> printing_closed{false};

} // namespace

void request_stop()
{
    stop_requested.store(1, std::memory_order_relaxed);
}

bool stop_is_requested()
{
    return stop_requested.load(std::memory_order_relaxed) != 0;
}

void begin_stop()
{
    stopping.store(true, std::memory_order_relaxed);
}

bool stop_has_begun()
{
    return stopping.load(std::memory_order_relaxed);
}

void close_printing()
{
    printing_closed.store(true, std::memory_order_relaxed);
}

bool printing_is_closed()
{
    return printing_closed.load(std::memory_order_relaxed);
}

void reset_run_state()
{
    messages_seen = 0;
    stop_requested.store(0, std::memory_order_relaxed);
    stopping.store(false, std::memory_order_relaxed);
    printing_closed.store(false, std::memory_order_relaxed);
}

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
