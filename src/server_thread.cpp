// The server thread's start: which thread takes which signal, and the
// thread defaults (stack and heap arena) the library's thread starts with.
#include "server_thread.h"

#include "config.h"

#include <csignal>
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
