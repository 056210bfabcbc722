/* A small OSC-over-TCP client for the test machines, built static so that
 * it runs on their bare system. Connects to 127.0.0.1:7770, retrying while
 * the listener starts, then:
 *   peer bundle   sends a bundle holding "/test" i 1 f 2.0 s "3", reads its
 *                 echo, sends an argument-less "/quit" and waits for the close;
 *   peer PATH     sends an argument-less message with that path and waits
 *                 for its echo or the close;
 *   peer burst N  connects, begins N more connections at once, and sends
 *                 "/test" on the first once they have had 10 s; then closes
 *                 them, sends "/test" on a fresh connection and "/quit".
 * Prints one line on what came back, for each message. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static size_t osc_string(unsigned char *at, const char *text)
{
    size_t size = strlen(text) + 1;
    memcpy(at, text, size);
    while (size % 4 != 0)
        at[size++] = 0;
    return size;
}

static size_t framed(unsigned char *frame, const unsigned char *packet, size_t size)
{
    uint32_t length = htonl((uint32_t)size);
    memcpy(frame, &length, 4);
    memcpy(frame + 4, packet, size);
    return size + 4;
}

static int connect_to_listener(void)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(7770);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 40; ++tries) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&to, sizeof to) == 0) {
            struct timeval bound = {10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            return fd;
        }
        if (fd >= 0)
            close(fd);
        usleep(250000);
    }
    return -1;
}

/* The next framed packet's size, or -1 on a close or after the bound. */
static long read_frame(int fd, unsigned char *into, size_t room)
{
    uint32_t length = 0;
    size_t got = 0;
    while (got < 4) {
        ssize_t n = read(fd, (unsigned char *)&length + got, 4 - got);
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    size_t want = ntohl(length);
    if (want > room)
        return -1;
    for (got = 0; got < want;) {
        ssize_t n = read(fd, into + got, want - got);
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    return (long)want;
}

/* Sends "/test" i 1 f 2.0 s "3" and prints what came back. */
static void test_echo(int fd)
{
    static const unsigned char test[] = {'/', 't', 'e', 's', 't', 0, 0, 0, ',', 'i', 'f', 's', 0, 0,
                                         0, 0, 0, 0, 0, 1, 0x40, 0, 0, 0, '3', 0, 0, 0};
    unsigned char frame[64], echo[512];
    size_t frame_size = framed(frame, test, sizeof test);
    long back = write(fd, frame, frame_size) == (ssize_t)frame_size ? read_frame(fd, echo, sizeof echo) : -1;
    if (back < 0)
        printf("peer: no echo\n");
    else
        printf("peer: echo of %.*s\n", (int)strnlen((const char *)echo, (size_t)back), echo);
    fflush(stdout);
}

static int burst(int count)
{
    struct rlimit room = {(rlim_t)count + 64, (rlim_t)count + 64};
    int *peers = calloc((size_t)count, sizeof *peers);
    int held = connect_to_listener();
    if (peers == NULL || held < 0 || setrlimit(RLIMIT_NOFILE, &room) != 0) {
        perror("peer: burst");
        return 1;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(7770);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int begun = 0;
    for (; begun < count; ++begun) {
        peers[begun] = socket(AF_INET, SOCK_STREAM, 0);
        if (peers[begun] < 0)
            break;
        fcntl(peers[begun], F_SETFL, O_NONBLOCK);
        connect(peers[begun], (struct sockaddr *)&to, sizeof to);
    }
    printf("peer: %d connections begun\n", begun);
    sleep(10);
    test_echo(held);
    for (int i = 0; i < begun; ++i)
        close(peers[i]);
    close(held);
    free(peers);
    sleep(2);
    int fresh = connect_to_listener();
    if (fresh < 0) {
        perror("peer: connect after the burst");
        return 1;
    }
    test_echo(fresh);
    unsigned char packet[32], frame[36];
    size_t size = osc_string(packet, "/quit");
    size += osc_string(packet + size, ",");
    size_t frame_size = framed(frame, packet, size);
    if (write(fresh, frame, frame_size) != (ssize_t)frame_size)
        perror("peer: write /quit");
    close(fresh);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "burst") == 0)
        return burst(atoi(argv[2]));
    if (argc != 2) {
        fprintf(stderr, "usage: peer bundle|PATH|burst N\n");
        return 2;
    }
    unsigned char packet[256], frame[260], echo[512];
    size_t size = 0;
    if (strcmp(argv[1], "bundle") == 0) {
        static const unsigned char test[] = {'/', 't', 'e', 's', 't', 0, 0, 0, ',', 'i', 'f', 's', 0, 0,
                                             0, 0, 0, 0, 0, 1, 0x40, 0, 0, 0, '3', 0, 0, 0};
        uint32_t element = htonl(sizeof test);
        size = osc_string(packet, "#bundle");
        memset(packet + size, 0, 8);
        packet[size + 7] = 1; /* the time tag "immediately" */
        size += 8;
        memcpy(packet + size, &element, 4);
        memcpy(packet + size + 4, test, sizeof test);
        size += 4 + sizeof test;
    } else {
        size = osc_string(packet, argv[1]);
        size += osc_string(packet + size, ",");
    }
    int fd = connect_to_listener();
    if (fd < 0) {
        perror("peer: connect");
        return 1;
    }
    size_t frame_size = framed(frame, packet, size);
    if (write(fd, frame, frame_size) != (ssize_t)frame_size) {
        perror("peer: write");
        return 1;
    }
    long back = read_frame(fd, echo, sizeof echo);
    if (back < 0) {
        printf("peer: no echo\n");
    } else {
        printf("peer: echo of %.*s\n", (int)strnlen((const char *)echo, (size_t)back), echo);
    }
    if (strcmp(argv[1], "bundle") == 0) {
        size = osc_string(packet, "/quit");
        size += osc_string(packet + size, ",");
        frame_size = framed(frame, packet, size);
        if (write(fd, frame, frame_size) != (ssize_t)frame_size)
            perror("peer: write /quit");
        while (read(fd, echo, sizeof echo) > 0) {
        }
        printf("peer: closed\n");
    }
    close(fd);
    return 0;
}
