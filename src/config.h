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

// The stop wakes the server thread this often until it has ended,
// restarting the calls it cuts short for this many wakes (about a second)
// so that a report line being written is not lost; past that, a write to
// an output that does not drain would hold the stop for ever, and it is
// cut short.
constexpr std::int32_t wake_interval_us = 10'000;
constexpr std::int32_t restarting_wakes = 100;
// The initiator's opening message gives up after this many of those wakes,
// 3 s: a listener that accepts nothing must not keep it from serving for
// minutes. A busy listener still connects at once, since the kernel
// completes the handshake for it.
constexpr std::int32_t opening_wakes = 300;

// Peers that may connect at once while a message's pause holds the server.
constexpr int listen_backlog = 128;
// Each listener connection's send buffer: several of the largest echoes.
constexpr int send_buffer_bytes = 256 * 1024;
// The server thread's stack: 128 MiB held 19,000 connections opened at
// once on every liblo release, where 8 MiB fell at 1,500 to 10,000.
constexpr std::size_t server_stack_bytes = std::size_t{128} << 20U;
