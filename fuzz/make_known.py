#!/usr/bin/env python3
"""Writes the reproducers in fuzz/known/ that can be made by hand, named
ROW-TARGET-WHAT, ROW being the fault's row in docs/liblo-faults.tsv; the
others there are kept as the fuzzers found them.
Run with OSC_ECHO_FUZZ_UNFILTERED=1, a target shows the fault on the
releases that have it (fuzz/run does so for every reproducer)."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from osc_wire import IMMEDIATELY, TEST_MESSAGE, bundle, frame, message, osc_string  # noqa: E402
from make_seeds import STEP_DRIVE, step_close, step_open, step_write  # noqa: E402

END = b"\xc0"

KNOWN = {
    "a-packet-blob-without-size": osc_string("/a") + osc_string(",b"),
    "b-packet-bundle-last-element-empty": bundle(IMMEDIATELY, message("/a")) + struct.pack(">i", 0),
    "c-stream-slip-long-packet": b"\0" + b"/" + b"x" * 130 + END,
    # Byte by byte: SIGSEGV on 0.35's release library too.
    "d-stream-slip-invalid-in-pieces": b"\x01" + END + b"/\0#b" + END + b"\0\0\0\x06/\0\0\0\0\0" + END,
    # The changed path also stands elsewhere in the stream, as a string
    # argument: only the frame it came from explains it.
    "h-stream-slip-stray-escape": b"\0" + message("/x", "s", b"/blbo\xaa\xaa") + END + END
    + b"/blbo\xaa\xdb\xaa\0,\0\0\0" + END + END,
    "e-peers-two-whole-beside-another": step_open() + step_open() + step_write(1, b"t")
    + step_write(0, b"/te\0" + END + b"/te\0" + END) + STEP_DRIVE,
    "f-peers-one-leaves-another-speaks": step_open() + step_write(0, frame(TEST_MESSAGE))
    + step_close(0, reset=True) + step_open() + step_write(1, frame(TEST_MESSAGE)) + STEP_DRIVE,
    "j-stream-unfinished-after-128": b"\0" + struct.pack(">I", 400) + b"/" * 124,
    # Written 7 bytes at a time: the frame's header and "abc" first.
    "s-stream-frame-that-is-no-packet": b"\x07" + struct.pack(">I", 100) + b"abc" + frame(message("/a")),
    # Thirteen messages and a frame that is none fill liblo's first read of
    # 128 bytes but two, so the last frame's first read holds only "xy":
    # liblo drops it and takes the next read anew, where "/in" is a frame.
    "s-stream-slip-frame-cut-by-a-read": b"\0" + END + (message("/f") + END) * 13 + b"/abc\0\0\0"
    + END + b"xy\0\0\0\0" + message("/in") + END,
    # The same, with an escaped byte in the path that liblo reads anew:
    # the path stands in the frame only with its escape undone.
    "s-stream-slip-escaped-path-cut-by-a-read": b"\0" + END + (message("/f") + END) * 13
    + b"/abc\0\0\0" + END + b"xy\0\0\0\0" + message(b"/i\xdbn").replace(b"\xdb", b"\xdb\xdd") + END,
    # One write: a message, an empty frame, a message.
    "u-stream-empty-frame": b"\0" + frame(message("/a")) + struct.pack(">I", 0) + frame(message("/b")),
    "v-stream-frame-without-a-whole-path": b"\0" + frame(message("/a")) + struct.pack(">I", 4) + b"/abc"
    + frame(message("/b")),
    "t-stream-slip-opens-with-empty-frame": b"\0" + END + END + message("/t") + END,
    # A 64-bit argument 4 bytes off an 8-byte boundary: seen only with the
    # alignment check on, which the fuzz runs leave off.
    "i-packet-int64-misaligned": osc_string("/abcdef") + osc_string(",h") + bytes(8),
}


def main():
    folder = os.path.join(HERE, "known")
    for name, data in KNOWN.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
