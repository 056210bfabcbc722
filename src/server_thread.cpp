// The server thread's start, with which thread takes which signal and the
// thread defaults (stack and heap arena) the library's thread starts with,
// and its stop.
#include "server_thread.h"

#include "config.h"
#include "run_state.h"
#include "wakes.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <pthread.h>

#if OSC_ECHO_HAVE_ARENA_MAX
#include <malloc.h>
#endif

namespace {

// The library starts its thread with the default attributes, so the
// defaults are what can be set, where the C library lets the program set
// them. The stack: the inherited RLIMIT_STACK otherwise, however small;
// only reserved, its pages used as far as a wait goes. The heap: one
// arena for both threads, not 64 MiB reserved for the server thread's.
void prepare_thread_defaults()
{
#if OSC_ECHO_HAVE_DEFAULT_STACK
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        if (pthread_attr_setstacksize(&attributes, server_stack_bytes) == 0)
            pthread_setattr_default_np(&attributes);
        pthread_attr_destroy(&attributes);
    }
#endif
#if OSC_ECHO_HAVE_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
}

} // namespace

// The server thread starts with Ctrl-C and SIGTERM blocked, so that only
// the main thread takes them, and with SIGALRM open; the main thread then
// blocks SIGALRM, so that the stop's wake can only land on the server
// thread.
bool start_server_thread(lo_server_thread server_thread)
{
    prepare_thread_defaults();
    sigset_t main_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &main_mask);
    sigset_t serving_mask = main_mask;
    sigaddset(&serving_mask, SIGINT);
    sigaddset(&serving_mask, SIGTERM);
    sigdelset(&serving_mask, SIGALRM);
    pthread_sigmask(SIG_SETMASK, &serving_mask, nullptr);
    const bool started = lo_server_thread_start(server_thread) >= 0;
    sigaddset(&main_mask, SIGALRM);
    pthread_sigmask(SIG_SETMASK, &main_mask, nullptr);
    return started;
}

namespace {

std::atomic<std::int32_t> stop_wakes_delivered{0};

} // namespace

// Runs on the server thread only, the one thread that leaves SIGALRM open.
// Past the stop's second of restarted writes, a line that cannot be
// written would cost a wake apiece, and a message of thousands of
// arguments, or a bundle of thousands of messages, would hold the stop
// for minutes: nothing more is printed, and calls are cut short.
extern "C" {
static void handle_stop_wake(int /* signal_number */)
{
    if (stop_wakes_delivered.fetch_add(1, std::memory_order_relaxed) + 1 == restarting_wakes) {
        close_printing();
        cut_calls_short(handle_stop_wake);
    }
}
}

// The library's server thread can wait with no timeout (after it has
// accepted a connection, until some peer sends), and freeing it waits for
// that wait to end; one wake could land just before such a wait and be
// spent. So the wake repeats until the thread has been joined. It also
// cuts short an echo's pause, which is not resumed, and the echo method
// takes no further pause once the stop has begun.
void stop_server_thread(lo_server_thread server_thread)
{
    begin_stop();
    const bool waking = begin_wakes(handle_stop_wake);
    lo_server_thread_free(server_thread);
    if (waking)
        end_wakes();
}
