// What the fuzz targets share: the program's own server set-up, a peer's
// loopback connection to it, the driving of the server, the shapes of
// known liblo faults, and an independent reading of the OSC stream that
// the checks compare the program's echoes with.
#pragma once

#include <lo/lo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The rows of the fault table (docs/liblo-faults.tsv) that the liblo these
// targets were built against has, as letters.
#ifndef FUZZ_LIBLO_FAULTS
#error "FUZZ_LIBLO_FAULTS must name the faults of the liblo release"
#endif

using bytes = std::vector<std::uint8_t>;

// Prepares the process once: output to /dev/null, no pauses.
void fuzz_initialize();
// The run state back at its start, with pauses off.
void fuzz_reset();
// A fresh server set up exactly as the program sets up its own, on a free
// loopback port, with the run state back at its start.
lo_server fuzz_server();
// Connects a peer to the server; -1 if it cannot.
int fuzz_connect(lo_server server);
// Serves until nothing is left to do; false if the server kept reporting
// work without doing any (it would spin for ever).
bool fuzz_drain(lo_server server);
// Sends all of data as a peer, serving while the connection is full.
void fuzz_send(lo_server server, int fd, const std::uint8_t *data, std::size_t size);
// Everything that has arrived on fd so far, appended to into.
void fuzz_read_available(int fd, bytes &into);
int fuzz_open_descriptors();
// Aborts with a message, so that libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char *what);

// The stream as a peer framed it: length-prefixed, or SLIP when it opens
// with the SLIP END byte.
bool fuzz_is_slip(const bytes &stream);
// The whole SLIP frames of a stream, escapes undone.
std::vector<bytes> fuzz_slip_frames(const bytes &stream);
// The whole packets of a stream in its framing.
std::vector<bytes> fuzz_packets(const bytes &stream);
// The bytes at the end of a stream that do not yet make a whole packet.
std::size_t fuzz_unfinished_tail(const bytes &stream);
// The whole length-prefixed packets at the start of a stream.
std::vector<bytes> fuzz_frames(const bytes &stream);
// A packet the program must echo exactly: a message with a plain path and
// only int, float and string arguments, laid out canonically.
bool fuzz_plain_message(const bytes &packet, std::string &path, int &argc);
// The path of an echoed packet, or "" when it has none.
std::string fuzz_path_of(const bytes &packet);
// Fails unless every echo a peer got carries a path that occurs in what it
// sent (row h's check; a changed path that occurs there too passes).
void fuzz_check_echoes(const bytes &written, const bytes &echoes);
// Fails unless the whole plain messages at the start of a stream, in
// either framing, all came back in order, a quit among them stopping the
// process unechoed (row g's check).
void fuzz_check_whole_messages(const bytes &stream, const bytes &echoes);

// Inputs shaped like a liblo fault already known in this release: each
// returns the fault's row in docs/security.md, or 0. With
// OSC_ECHO_FUZZ_UNFILTERED set none is known, so a reproducer shows its
// fault.
char fuzz_known_packet_fault(const bytes &packet);
char fuzz_known_stream_fault(const bytes &stream, const std::vector<std::size_t> &writes);
// Whether a server that keeps reporting work it never does, or keeps a
// closed peer's connection, is a known fault of this release (rows j, e).
bool fuzz_known_spin(std::size_t peers);
bool fuzz_known_unclosed_peer();
// One peer's part of a run with several: what it wrote, in which writes.
struct fuzz_peer_log {
    bytes written;
    std::vector<std::size_t> writes;
};
struct fuzz_peer_events {
    bool two_whole_in_one_write = false; // by any peer
    bool left_among_several = false;
};
char fuzz_known_peers_fault(const std::vector<fuzz_peer_log> &peers,
                            const fuzz_peer_events &events);
