// Whether the kernel has handed over everything the peers' connections to
// the server carry, read from the peers' side: the harness knows each
// peer, and the kernel finds the server's end of its connection, accepted
// or not, by the two addresses.
#pragma once

#include <cstddef>
#include <netinet/in.h>

// Most peers of one input that the check follows.
constexpr std::size_t fuzz_most_peers = 16;

// True once every byte each open peer sent has reached the server's end
// of its connection (in the listening queue, for one not yet accepted),
// every byte the server's end sent has reached the peer, and every close
// or reset, the peers' and the server's, has reached the other end.
bool fuzz_delivered();
// Once, before any input: the socket that asks the kernel of the server's
// ends, kept open for the process's life.
void fuzz_delivery_begin();
// A peer's connection, once connected to the server's address.
void fuzz_connected(int fd, const sockaddr_in &server);
// Before a peer closes its end: from then on the kernel alone shows
// whether its close or reset has reached the server's end.
void fuzz_closing(int fd);
// Something was sent, by a peer or the server.
void fuzz_traffic();
// Each input starts with no peers.
void fuzz_forget_peers();
// The connections of this input's peers that the server has accepted and
// still holds, whether the peer left or not, and those of open peers still
// waiting in its listening queue, as the kernel has them now.
void fuzz_server_ends(std::size_t &held, std::size_t &queued);
