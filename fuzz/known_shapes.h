// The shapes of liblo's known faults: the targets skip an input shaped
// like a fault that the release they were built against has (the rows of
// docs/liblo-faults.tsv that CMake names in FUZZ_LIBLO_FAULTS), so that a
// campaign goes on past it.
#pragma once

#include "reader.h"

#include <cstddef>
#include <string>
#include <vector>

#ifndef FUZZ_LIBLO_FAULTS
#error "FUZZ_LIBLO_FAULTS must name the faults of the liblo release"
#endif

// Inputs shaped like a liblo fault already known in this release: each
// returns the fault's row in docs/liblo-faults.tsv, or 0. With
// OSC_ECHO_FUZZ_UNFILTERED set none is known, so a reproducer shows its
// fault.
char fuzz_known_packet_fault(const bytes &packet);
char fuzz_known_stream_fault(const bytes &stream, const std::vector<std::size_t> &writes);
// One peer's part of a run with several: what it wrote, in which writes.
struct fuzz_peer_log {
    bytes written;
    std::vector<std::size_t> writes;
};
struct fuzz_peer_events {
    bool two_whole_at_once = false; // by any peer, between two serve steps
    bool left_among_several = false;
};
char fuzz_known_peers_fault(const std::vector<fuzz_peer_log> &peers,
                            const fuzz_peer_events &events);
// The shapes of rows j and e that a run holds, as text to follow a failed
// check ("" for none): they tell the two faults apart.
std::string fuzz_spin_shapes(const std::vector<fuzz_peer_log> &peers,
                             const fuzz_peer_events &events);
// Whether a server that keeps reporting work it never does, or keeps a
// closed peer's connection, is a known fault of this release for a run
// of those shapes.
bool fuzz_known_spin(const std::string &shapes);
