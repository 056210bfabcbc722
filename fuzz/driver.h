// Driving the program's own server as the fuzz targets do: the process
// set up once, a fresh server set up as the program's, peers connected
// over loopback, the server served until it has nothing left to do.
#pragma once

#include "config.h"
#include "reader.h"

#include <lo/lo.h>

// Prepares the process once: output to /dev/null, no pauses.
void fuzz_initialize();
// Each target's first call for an input: the input a failure records.
void fuzz_begin(const std::uint8_t *data, std::size_t size);
// The run state back at its start, with pauses off.
void fuzz_reset();
// A fresh server set up exactly as the program sets up its own, on a free
// loopback port, with the run state back at its start: it takes at most
// connections at once and accepts_per_wait in one of liblo's waits,
// through the program's own admission; by default the program's bounds.
lo_server fuzz_server(int connections = max_connections,
                      int accepts_per_wait = max_accepts_per_wait);
// Connects a peer to the server; -1 if it cannot.
int fuzz_connect(lo_server server);
// Serves until nothing is left to do; false if the server kept reporting
// work without doing any (it would spin for ever). It starts only once the
// kernel has handed over all that the peers sent, closes included, and
// ends only once the echoes and the server's closes have reached the
// peers: after it, the server holds no connection of a peer that has left.
bool fuzz_drain(lo_server server);
// Sends all of data as a peer, serving while the connection is full.
void fuzz_send(lo_server server, int fd, const std::uint8_t *data, std::size_t size);
// Everything that has arrived on fd so far, appended to into.
void fuzz_read_available(int fd, bytes &into);
int fuzz_open_descriptors();
// Aborts with a message, so that libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char *what);
