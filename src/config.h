// The program's fixed facts, in one place: it has no options, so changing
// one of these is how it is configured.
#pragma once

#include <cstddef>
#include <cstdint>

// The roles' ports, and where the initiator finds the listener.
constexpr const char *listener_port = "7770";
constexpr const char *initiator_port = "7771";
constexpr const char *listener_host = "localhost";

// The echo method asks to stop from this message on.
constexpr std::int32_t message_limit = 3;
// The pause on each message, and the main thread's test of the stop flag.
constexpr unsigned int pause_seconds = 1;
constexpr unsigned int stop_test_seconds = 1;

// The stop wakes the server thread every wake_interval_us until it has
// ended, restarting the calls it cuts short for restarted_writes_ms so
// that a report line being written is not lost; past that, a write to an
// output that does not drain would hold the stop for ever, and it is cut
// short.
constexpr std::int32_t wake_interval_us = 10'000;
constexpr std::int32_t restarted_writes_ms = 1000;
// The initiator's opening message gives up after this long: a listener
// that accepts nothing must not keep it from serving for minutes. A busy
// listener still connects at once, since the kernel completes the
// handshake for it.
constexpr std::int32_t opening_bound_ms = 3000;
// The same two durations as counts of wakes, which is how they are kept.
constexpr std::int32_t restarting_wakes = restarted_writes_ms * 1000 / wake_interval_us;
constexpr std::int32_t opening_wakes = opening_bound_ms * 1000 / wake_interval_us;
static_assert(restarted_writes_ms * 1000 % wake_interval_us == 0 &&
                  opening_bound_ms * 1000 % wake_interval_us == 0,
              "the wakes' durations are whole numbers of wakes");

// Peers that may connect at once while a message's pause holds the server,
// or while it serves as many as it takes; the system may allow fewer.
constexpr int listen_backlog = 1024;
// Each listener connection's send buffer: several of the largest echoes.
constexpr int send_buffer_bytes = 256 * 1024;
// The most connections served at once, and accepted in one of the
// library's waits: together they bound the stack that wait takes
// (docs/performance.md, "Floods of connections").
constexpr int max_connections = 2048;
constexpr int max_accepts_per_wait = 32;
// How long the library waits for its peers at a time, instead of its own
// 10 ms: polling the whole table a hundred times a second costs much of a
// core with thousands of idle peers, and the stop's wakes end a wait.
constexpr int server_wait_ms = 1000;
// Descriptors kept free of connections, beside those already open: what
// the process opens while serving (the initiator's lookups of "localhost"
// open files and sockets on every echo), and a sanitizer's runtime.
constexpr int reserved_descriptors = 16;
// The server thread's stack, whatever the shell's limit: more than twice
// the most the bounded wait was measured to take, which leaves room for
// the library's other calls (docs/performance.md, "Floods of
// connections").
constexpr std::size_t server_stack_bytes = 2UL * 1024 * 1024;
