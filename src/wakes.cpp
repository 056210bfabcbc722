#include "wakes.h"

#include "config.h"
#include "run_state.h"

#include <csignal>
#include <cstddef>
#include <pthread.h>
#include <sys/time.h>

#if OSC_ECHO_HAVE_ARENA_MAX
#include <malloc.h>
#endif

namespace {

std::atomic<std::int32_t> wakes_delivered{0};
std::atomic<std::int32_t> opening_wakes_delivered{0};

bool install_alarm_hook(void (*hook)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = hook;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    return sigaction(SIGALRM, &action, nullptr) == 0;
}

// The first wake at once, then one every interval; 0 ends them.
void set_wake_timer(suseconds_t interval_us)
{
    struct itimerval timer = {};
    timer.it_interval.tv_usec = interval_us;
    timer.it_value.tv_usec = interval_us == 0 ? 0 : 1;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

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

// The wakes' handlers; internal, as only this file installs them.
extern "C" {

// Runs on the main thread while the opening message goes out. Its calls
// are restarted until the bound has passed or a stop was asked for; from
// the next wake on, each one is cut short.
static void handle_opening_wake(int /* signal_number */)
{
    if (opening_wakes_delivered.fetch_add(1, std::memory_order_relaxed) + 1 >= opening_wakes ||
        stop_is_requested())
        install_alarm_hook(handle_opening_wake, 0);
}

// Runs on the server thread only, the one thread that leaves SIGALRM open.
// Past the stop's second of restarted writes, a line that cannot be
// written would cost a wake apiece, and a message of thousands of
// arguments, or a bundle of thousands of messages, would hold the stop
// for minutes: nothing more is printed, and calls are cut short.
static void handle_wake(int /* signal_number */)
{
    if (wakes_delivered.fetch_add(1, std::memory_order_relaxed) + 1 == restarting_wakes) {
        printing_closed.store(true, std::memory_order_relaxed);
        install_alarm_hook(handle_wake, 0);
    }
}

} // extern "C"

// The library tries every address that "localhost" has, each of them
// twice, and a Ctrl-C cuts short only the connect it lands in. A wake
// every 10 ms while the opening message goes out cuts short every attempt
// left once the bound has passed or a stop was asked for, so that the
// message then fails within milliseconds. Only the main thread runs
// meanwhile, and it leaves SIGALRM open until the server thread starts.
void begin_opening_bound()
{
    if (install_alarm_hook(handle_opening_wake, SA_RESTART))
        set_wake_timer(wake_interval_us);
}

void end_opening_bound()
{
    set_wake_timer(0);
}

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

// The library's server thread can wait with no timeout (after it has
// accepted a connection, until some peer sends), and freeing it waits for
// that wait to end; one wake could land just before such a wait and be
// spent. So the wake repeats until the thread has been joined. It also
// cuts short an echo's pause, which is not resumed, and the echo method
// takes no further pause once the stop has begun.
void stop_server_thread(lo_server_thread server_thread)
{
    stop_begun.store(true, std::memory_order_relaxed);
    const bool waking = install_alarm_hook(handle_wake, SA_RESTART);
    if (waking)
        set_wake_timer(wake_interval_us);
    lo_server_thread_free(server_thread);
    if (waking)
        set_wake_timer(0);
}
