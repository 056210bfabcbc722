// liblo's TCP server as a plain program would set it up, with none of
// osc-echo's guards: a method with a path, the listen queue as deep as the
// system allows, a serving thread on an 8 MiB stack, waits that nothing
// cuts short. The end-to-end rows run it to see, from outside, the faults
// of the library that osc-echo keeps its peers from reaching.
//
// bare_liblo PORT: prints "ready" once it listens and "handled PATH" for
// each message it dispatches to its method "/test", until a signal ends it.
#include <lo/lo.h>

#include <cstdio>
#include <pthread.h>
#include <sys/socket.h>

namespace {

int handle_test(const char *path, const char * /* types */, lo_arg ** /* argv */, int /* argc */,
                lo_message /* message */, void * /* user_data */)
{
    std::printf("handled %s\n", path);
    std::fflush(stdout);
    return 0;
}

void *serve(void *server)
{
    for (;;)
        lo_server_recv_noblock(static_cast<lo_server>(server), 100);
}

} // namespace

int main(int argc, char **argv)
{
    lo_server server = lo_server_new_with_proto(argc > 1 ? argv[1] : "7770", LO_TCP, nullptr);
    if (server == nullptr)
        return 1;
    lo_server_add_method(server, "/test", nullptr, handle_test, nullptr);
    if (listen(lo_server_get_socket_fd(server), SOMAXCONN) != 0)
        return 1;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8U << 20U);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, serve, server) != 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    pthread_join(thread, nullptr);
    return 0;
}
