// The wakes: the timer and the SIGALRM handler that the opening message's
// bound and the stop both use.
#include "wakes.h"

#include "config.h"

#include <csignal>
#include <sys/time.h>

namespace {

bool install_alarm_hook(wake_handler hook, int flags)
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

bool begin_wakes(wake_handler on_wake)
{
    if (!install_alarm_hook(on_wake, SA_RESTART))
        return false;
    set_wake_timer(wake_interval_us);
    return true;
}

// sigaction() is async-signal-safe, so a handler may call this.
void cut_calls_short(wake_handler on_wake)
{
    install_alarm_hook(on_wake, 0);
}

void end_wakes()
{
    set_wake_timer(0);
}
