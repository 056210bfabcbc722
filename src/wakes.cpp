// The wakes: the opening message's bound, and the stop's repeated wake of
// the server thread, which closes printing once it has spent its
// restarted writes.
#include "wakes.h"

#include "config.h"
#include "output.h"
#include "run_state.h"

#include <csignal>
#include <sys/time.h>

namespace {

std::atomic<std::int32_t> wakes_delivered{0};
std::atomic<std::int32_t> opening_wakes_delivered{0};
// Written by the stop alone; read by the echo method on the server thread.
std::atomic<bool> stopping{false};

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
        close_printing();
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

void begin_stop()
{
    stopping.store(true, std::memory_order_relaxed);
}

bool stop_has_begun()
{
    return stopping.load(std::memory_order_relaxed);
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
    const bool waking = install_alarm_hook(handle_wake, SA_RESTART);
    if (waking)
        set_wake_timer(wake_interval_us);
    lo_server_thread_free(server_thread);
    if (waking)
        set_wake_timer(0);
}
