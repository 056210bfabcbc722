// The program's server: liblo's error callback, the check that it
// listens, its set-up, and its methods.
#include "server.h"

#include "admission.h"
#include "config.h"
#include "methods.h"
#include "output.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// The library reports here, among its other errors, a message it read and
// could not handle: more of that peer's may be waiting behind it.
void report_server_error(int number, const char *message, const char *where)
{
    keep_library_timeout_until_idle();
    print_server_error(number, message, where);
}

// The library ignores a failed listen(), as when another instance bound the
// same port at the same moment, and would then serve nothing.
bool is_listening(lo_server server)
{
    int accepting = 0;
    socklen_t size = sizeof accepting;
    return getsockopt(lo_server_get_socket_fd(server), SOL_SOCKET, SO_ACCEPTCONN, &accepting,
                      &size) == 0 &&
           accepting != 0;
}

namespace {

// Registered before every method and declining every message, so that the
// library hands each on to the methods after it: whatever the methods, a
// message read tells the waits so.
int note_message_read(const char * /* path */, const char * /* types */, lo_arg ** /* argv */,
                      int /* argc */, lo_message /* msg */, void * /* user_data */)
{
    keep_library_timeout_until_idle();
    return 1;
}

// Connections accepted on the listening socket inherit both options. Best
// effort, as is the backlog: without them an echo is only slower, more
// often cut short, or a peer's connection slower to be accepted.
void tune_listening_socket(lo_server server)
{
    const int fd = lo_server_get_socket_fd(server);
    // The library writes an echo as two small sends, the length and then
    // the packet; with Nagle's algorithm the second waits for the peer's
    // delayed acknowledgement of the first, adding some 40 ms.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The library sends an echo once, without waiting for room: a send
    // buffer that holds several of the largest messages keeps a slow reader
    // from getting a cut-off one.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof send_buffer_bytes);
    // The library listens with a backlog of 8, and nothing is accepted
    // during a message's pause: a ninth peer connecting meanwhile would
    // have its handshake dropped and retried by its kernel seconds later.
    // The wait's accepts are bounded apart, however deep the queue.
    // Listening again only changes the backlog, on Linux and the BSDs.
    listen(fd, listen_backlog);
}

} // namespace

void prepare_server(lo_server server)
{
    tune_listening_socket(server);
    // Every message is handled when it arrives: a bundle's time tag would
    // otherwise hold its echo back under a descriptor number that another
    // peer may have by then.
    lo_server_enable_queue(server, 0, 1);
}

void add_methods(lo_server server)
{
    lo_server_add_method(server, nullptr, nullptr, note_message_read, nullptr);
    // The quit method before the echo method, so that it sees an
    // argument-less "/quit" before the echo method can.
    lo_server_add_method(server, nullptr, "", handle_quit, nullptr);
    lo_server_add_method(server, nullptr, nullptr, handle_echo, server);
}
