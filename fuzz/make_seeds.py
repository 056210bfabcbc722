#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under fuzz/corpus/, from the
tests' own OSC encoder (not liblo): every type tag, bundles, the largest
message, both stream framings, and a few multi-peer orders. Run it again
after changing it; the files it writes are kept in the tree."""

import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from osc_wire import IMMEDIATELY, TEST_MESSAGE, bundle, frame, message, osc_string  # noqa: E402

LARGEST = 65535 // 4 * 4 - 4
SLIP_END, SLIP_ESC = b"\xc0", b"\xdb"


def raw(path, tags, payload):
    """A message with type tags and argument bytes laid out by hand."""
    return osc_string(path) + osc_string("," + tags) + payload


def largest():
    head = len(message("/big", "s", ""))
    return message("/big", "s", "x" * (LARGEST - head))


def slip(packet):
    escaped = packet.replace(SLIP_ESC, SLIP_ESC + b"\xdd").replace(SLIP_END, SLIP_ESC + b"\xdc")
    return SLIP_END + escaped + SLIP_END


PACKETS = {
    "test": TEST_MESSAGE,
    "no_arguments": message("/a/b"),
    "quit": message("/quit"),
    "quit_with_argument": message("/quit", "i", 7),
    "int_float_string": message("/x", "ifs", -1, 0.5, "hello"),
    "blob": message("/blob", "b", b"\x00\x01\x02\xc0\xdb"),
    "int64_double": message("/wide", "hd", 2**40, 3.25),
    "time_tag": raw("/t", "t", struct.pack(">II", 1, 2)),
    "char_colour_midi": raw("/c", "crm", b"\0\0\0A" + b"\x10\x20\x30\x40" + b"\x00\x90\x40\x7f"),
    "symbol": raw("/sym", "S", osc_string("name")),
    "true_false_nil_infinity": raw("/tfni", "TFNI", b""),
    "pattern_star": message("/*"),
    "pattern_braces": message("/" + "{,,,,}" * 15 + "x"),
    "pattern_brackets": message("/[a-z]?/x", "i", 1),
    "bundle": bundle(IMMEDIATELY, message("/a", "i", 1), message("/b", "s", "2")),
    "bundle_nested": bundle(IMMEDIATELY, bundle(IMMEDIATELY, message("/in")), message("/out")),
    "bundle_far_future": bundle((0xFFFFFFFF, 0), message("/later", "f", 1.0)),
    "largest": largest(),
}

STREAMS = {
    "one_write": b"\0" + frame(TEST_MESSAGE),
    "three_in_one_write": b"\0" + frame(message("/a")) + frame(message("/b", "i", 2))
    + frame(TEST_MESSAGE),
    "byte_by_byte": b"\x01" + frame(TEST_MESSAGE) + frame(message("/quit")),
    "chunks_of_seven": b"\x07" + frame(PACKETS["bundle"]) + frame(PACKETS["blob"]),
    "partial_frame": b"\0" + frame(TEST_MESSAGE)[:14],
    "largest": b"\x00" + frame(largest()),
    "slip": b"\0" + slip(TEST_MESSAGE),
    "slip_escapes": b"\0" + slip(PACKETS["blob"]) + slip(message("/quit")),
    "slip_in_chunks": b"\x05" + slip(message("/x", "ifs", -1, 0.5, "hello")),
}


def step_open():
    return b"\x00"


def step_write(peer, data):
    steps = b""
    for at in range(0, len(data), 256):
        piece = data[at:at + 256]
        steps += b"\x01" + bytes([peer, len(piece) - 1]) + piece
    return steps


def step_close(peer, reset=False):
    return (b"\x03" if reset else b"\x02") + bytes([peer])


STEP_DRIVE = b"\x04"

PEERS = {
    "two_peers_one_message_each": step_open() + step_open() + step_write(0, frame(TEST_MESSAGE))
    + step_write(1, frame(message("/other", "i", 2))) + STEP_DRIVE,
    "interleaved_partial_frames": step_open() + step_open() + step_write(0, frame(TEST_MESSAGE)[:9])
    + STEP_DRIVE + step_write(1, frame(message("/b"))[:5]) + STEP_DRIVE
    + step_write(0, frame(TEST_MESSAGE)[9:]) + step_write(1, frame(message("/b"))[5:]) + STEP_DRIVE,
    "one_leaves_another_speaks": step_open() + step_open() + step_open()
    + step_write(1, frame(message("/private", "s", "secret"))[:20]) + STEP_DRIVE + step_close(0)
    + STEP_DRIVE + step_write(2, frame(message("/c"))) + STEP_DRIVE,
    "reset_before_echo": step_open() + step_write(0, frame(TEST_MESSAGE)) + step_close(0, reset=True)
    + step_open() + step_write(1, frame(TEST_MESSAGE)) + STEP_DRIVE,
    "slip_and_length_prefixed": step_open() + step_open() + step_write(0, slip(TEST_MESSAGE))
    + step_write(1, frame(TEST_MESSAGE)) + STEP_DRIVE,
}


def write(kind, seeds):
    folder = os.path.join(HERE, "corpus", kind)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def main():
    write("packet", PACKETS)
    write("stream", STREAMS)
    write("peers", PEERS)


if __name__ == "__main__":
    main()
