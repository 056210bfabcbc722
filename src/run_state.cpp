#include "run_state.h"

#include <csignal>

std::atomic<std::int32_t> stop_requested{0};
std::atomic<std::int32_t> interrupt_received{0};
std::int32_t messages_seen = 0;

extern "C" void handle_interrupt(int /* signal_number */)
{
    interrupt_received.store(1, std::memory_order_relaxed);
    stop_requested.store(1, std::memory_order_relaxed);
}

// sigaction rather than signal(): signal() may reset the disposition after
// the first delivery on some systems, and a second Ctrl-C during the stop
// must still only set the flag. SA_RESTART, so that an interrupt landing in
// a write of a report line does not lose the line; the waits it is to cut
// short, sleep() and poll(), are never restarted.
bool install_interrupt_hook()
{
    struct sigaction action = {};
    action.sa_handler = handle_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0;
}

int note_server_thread(lo_server_thread /* server_thread */, void *user_data)
{
    static_cast<std::atomic<pthread_t> *>(user_data)->store(pthread_self(),
                                                            std::memory_order_release);
    return 0;
}

// The library can wait in its server thread with no timeout (after it has
// accepted a connection, until some peer sends), and freeing the server
// thread waits for that wait to end. An interrupt sent to that thread ends
// it; the hook it runs only confirms the stop, and cuts short an echo's
// pause, which is not resumed.
void wake_server_thread(const std::atomic<pthread_t> &server_thread_id)
{
    pthread_kill(server_thread_id.load(std::memory_order_acquire), SIGINT);
}
