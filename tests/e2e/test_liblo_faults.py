"""What a peer can do to liblo's TCP server, seen from outside. Each row
states the sound behaviour; it passes where the library is sound and is
skipped, naming the fault, on the releases that have it. The rows' letters
are those of the fault table in docs/security.md."""

import os
import re
import shutil
import socket
import struct
import time
import unittest

from harness import (BARE_LIBLO, ECHO_BOUND, ENOUGH, HAVE_PROC, LISTENER_BANNER, LISTENER_PORT,
                     SANITIZER, SCALE, SEND_FAILED, SENT, TEST_LINES, OscEchoTest, assert_transcript, connect,
                     descriptors, has_fault, held_still, literal, open_at_once, raise_own_descriptor_limit,
                     release_has, wait_until_closed, wait_until_read)
from osc_wire import TEST_MESSAGE, frame, message, read_frame

SLIP_END = b"\xc0"


class Framing(OscEchoTest):
    @has_fault("d")
    def test_an_invalid_slip_message_in_pieces_is_survived(self):
        # Found by fuzzing: a 3-byte SLIP packet that liblo rejects, then
        # the next, one byte at a time.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        stream = SLIP_END + b"/\0#b" + SLIP_END + b"\0\0\0\x06/\0\0\0\0\0" + SLIP_END
        with connect(LISTENER_PORT) as client:
            for at in range(len(stream)):
                client.sendall(stream[at:at + 1])
                wait_until_read(client)
        self.assert_echoed()
        self.assertTrue(listener.running())
        self.stop(listener)

    @has_fault("h")
    def test_a_stray_slip_escape_never_changes_what_is_echoed(self):
        # Found by fuzzing: an escape byte followed by neither of its codes.
        # The message may be dropped, but never echoed changed.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        sent = b"/blbo\xaa\xdb\xaa\0,\0\0\0"
        with connect(LISTENER_PORT) as client:
            client.sendall(sent + SLIP_END + SLIP_END)
            self.assertIn(read_frame(client, 2.5), (None, sent))
        self.stop(listener)

    @has_fault("s")
    def test_a_frame_that_is_no_packet_is_skipped_whole(self):
        # A frame of 100 bytes that opens with neither a path nor a bundle,
        # its first read cut short; a whole message lies inside it. Then a
        # message of its own, which must be the first echo.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        inside = b"abc" + frame(TEST_MESSAGE)
        after = message("/after")
        with connect(LISTENER_PORT) as client:
            client.sendall(struct.pack(">I", 100) + inside[:3])
            wait_until_read(client)
            client.sendall(inside[3:] + bytes(100 - len(inside)) + frame(after))
            self.assertEqual(read_frame(client, 2 * ECHO_BOUND), after)
        self.stop(listener)

    def check_slip_served(self, pieces, after_a_leaver):
        """The SLIP pieces, each read before the next, carry TEST_MESSAGE:
        it must be echoed, and printed once."""
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        leaver = connect(LISTENER_PORT) if after_a_leaver else None
        with connect(LISTENER_PORT) as client:
            if leaver:
                leaver.close()
                wait_until_closed(LISTENER_PORT)
            for index, piece in enumerate(pieces):
                client.sendall(piece)
                if index < len(pieces) - 1:
                    wait_until_read(client)
            self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
        self.stop(listener)
        assert_transcript(self, listener.lines(),
                          [re.escape(LISTENER_BANNER), *literal(TEST_LINES), SENT])


    def check_served_past(self, rejected):
        """A frame liblo rejects, between two messages in one write, then a
        message in a later write: each message must be echoed, in order."""
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        packets = [message(path) for path in ("/before", "/after", "/later")]
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(packets[0]) + rejected + frame(packets[1]))
            wait_until_read(client)
            client.sendall(frame(packets[2]))
            self.assertEqual([read_frame(client, ECHO_BOUND) for _ in packets], packets)
        self.assertEqual(listener.wait_exit(), 0)


_SLIP = SLIP_END + TEST_MESSAGE + SLIP_END
# row, test, the pieces sent, whether another peer left first: SLIP streams
# that carry a whole message, which each release with the row loses. Each
# becomes a test of Framing, marked with has_fault(row).
SLIP_SERVED = [
    ("g", "test_a_slip_frame_that_starts_with_a_short_read_is_handled", [_SLIP[:3], _SLIP[3:]],
     False),
    # Found by fuzzing: END twice before the first message, as a sender
    # that ends each frame on both sides writes it.
    ("t", "test_a_slip_stream_that_opens_with_an_empty_frame_is_served", [SLIP_END + _SLIP], False),
    ("p", "test_a_slip_message_after_another_peer_left_is_handled", [_SLIP], True),
]
for _row, _name, _pieces, _after_a_leaver in SLIP_SERVED:
    setattr(Framing, _name, has_fault(_row)(
        lambda self, pieces=_pieces, leaver=_after_a_leaver: self.check_slip_served(pieces, leaver)))


# row, test, a length-prefixed frame that liblo rejects: each release with
# the row handles nothing more from that peer. Each becomes a test of
# Framing, marked with has_fault(row).
REJECTED_FRAMES = [
    ("u", "test_messages_after_an_empty_frame_are_served", struct.pack(">I", 0)),
    ("v", "test_messages_after_a_frame_without_a_whole_path_are_served",
     struct.pack(">I", 4) + b"/abc"),
]
for _row, _name, _rejected in REJECTED_FRAMES:
    setattr(Framing, _name, has_fault(_row)(
        lambda self, rejected=_rejected: self.check_served_past(rejected)))


class Interleaving(OscEchoTest):
    @has_fault("e")
    def test_two_messages_in_one_segment_beside_a_peer_mid_frame(self):
        # Three messages in all, so that the last is served before the
        # stop that follows it. The program is held still while the
        # partial frame and the two whole ones are sent, so that its next
        # poll finds them all, however slow the test.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        first, second = message("/one", "i", 1), message("/two", "i", 2)
        with connect(LISTENER_PORT) as sender, connect(LISTENER_PORT) as waiting:
            with held_still(listener):
                waiting.sendall(frame(TEST_MESSAGE)[:4])
                sender.sendall(frame(first) + frame(second))
            self.assertEqual(read_frame(sender, ECHO_BOUND), first)
            self.assertEqual(read_frame(sender, ECHO_BOUND), second)
            waiting.sendall(frame(TEST_MESSAGE)[4:])
            self.assertEqual(read_frame(waiting, ECHO_BOUND), TEST_MESSAGE)
        self.assertEqual(listener.wait_exit(), 0)

    @unittest.skipUnless(HAVE_PROC, "sees the library close a connection through Linux's /proc")
    @has_fault("f")
    def test_a_peer_never_gets_what_another_sent(self):
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        private = frame(message("/private", "s", "B's own words"))
        a = connect(LISTENER_PORT)
        b = connect(LISTENER_PORT)
        c = connect(LISTENER_PORT)
        try:
            b.sendall(private[:20])
            wait_until_read(b)
            before = descriptors(listener.proc.pid)
            a.close()
            deadline = time.monotonic() + ECHO_BOUND
            while descriptors(listener.proc.pid) >= before:
                self.assertLess(time.monotonic(), deadline, "the library kept A's connection")
                time.sleep(0.01)
            c.sendall(private[20:])
            wait_until_read(c)
            self.assertIsNone(read_frame(c, 2.5), "C got an echo made of B's bytes")
        finally:
            b.close()
            c.close()
        self.assertNotIn("path: </private>", listener.output())
        self.assertTrue(listener.running())
        self.stop(listener)


class Leaving(OscEchoTest):
    @has_fault("q")
    def test_every_message_of_a_peer_that_sends_and_leaves_is_handled(self):
        # A fire-and-forget sender: three messages in one write, then gone.
        # Each echo fails, and each message is still printed and counted.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        packets = [message("/gone", "i", n) for n in range(3)]
        with connect(LISTENER_PORT) as client:
            client.sendall(b"".join(frame(packet) for packet in packets))
        listener.wait_for(ENOUGH, timeout=ECHO_BOUND)
        self.assertEqual(listener.wait_exit(), 0)
        blocks = [[re.escape("path: </gone>"), re.escape(f"arg 0 'i' {n}"), re.escape(SEND_FAILED)]
                  for n in range(3)]
        assert_transcript(self, listener.lines(),
                          [re.escape(LISTENER_BANNER), *sum(blocks, []), re.escape(ENOUGH)])


def cpu_seconds(pid):
    """The CPU time pid has used; none once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class BareLibrary(OscEchoTest):
    """liblo's own server, set up with none of the program's guards
    (tests/bare_liblo.cpp): faults the program keeps its peers from."""

    def start_bare(self, descriptor_limit=None):
        wrapper = ("prlimit", f"--nofile={descriptor_limit}:{descriptor_limit}") if descriptor_limit else ()
        bare = self.start(str(LISTENER_PORT), program=BARE_LIBLO, tty_output=True, wrapper=wrapper)
        bare.wait_for("ready")
        return bare

    def handled_in_time(self, bare):
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(message("/test")))
            bare.wait_for("handled /test", timeout=ECHO_BOUND)

    @has_fault("o")
    def test_a_pattern_of_many_groups_is_matched_in_bounded_time(self):
        bare = self.start_bare()
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(message("/" + "{,,,,}" * 15 + "x")))
            wait_until_read(client)
        self.handled_in_time(bare)

    @unittest.skipUnless(HAVE_PROC, "counts descriptors through Linux's /proc")
    @has_fault("r")
    def test_a_burst_of_connections_is_survived(self):
        count = 3000
        if not raise_own_descriptor_limit(count + 64):
            self.skipTest(f"the hard descriptor limit allows fewer than {count} connections")
        bare = self.start_bare()
        # Held still while they connect, so that the library finds every
        # one of them waiting, however slowly the test connects them.
        with held_still(bare, timeout=60 * SCALE):
            peers = open_at_once(count, LISTENER_PORT, 60 * SCALE)
        try:
            deadline = time.monotonic() + 30 * SCALE
            while descriptors(bare.proc.pid) < count and bare.running():
                self.assertLess(time.monotonic(), deadline, "the library did not take the burst")
                time.sleep(0.05)
            self.assertTrue(bare.running(), f"the library ended, status {bare.proc.poll()}")
            self.handled_in_time(bare)
        finally:
            for peer in peers:
                peer.close()

    @unittest.skipUnless(HAVE_PROC and shutil.which("prlimit"),
                         "needs prlimit and /proc to set and count descriptors")
    @has_fault("l")
    def test_more_peers_than_descriptors_are_survived(self):
        bare = self.start_bare(descriptor_limit=64)
        # More than fit, but no more than the kernel completes for the
        # queue while the library cannot accept.
        clients = [connect(LISTENER_PORT) for _ in range(66)]
        try:
            deadline = time.monotonic() + ECHO_BOUND
            while bare.running() and descriptors(bare.proc.pid) < 64:
                self.assertLess(time.monotonic(), deadline, "the library did not take every descriptor")
                time.sleep(0.05)
            # The next accept fails: the library ends at once, or retries it
            # for ever (row m), which shows as CPU time; a release with
            # neither gets the whole bound.
            spent = cpu_seconds(bare.proc.pid)
            deadline = time.monotonic() + ECHO_BOUND
            while bare.running() and cpu_seconds(bare.proc.pid) - spent < 0.2 \
                    and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(bare.running(), f"the library ended, status {bare.proc.poll()}")
        finally:
            for client in clients:
                client.close()

    @unittest.skipUnless(HAVE_PROC and shutil.which("prlimit"),
                         "needs prlimit and /proc to set and count descriptors")
    @unittest.skipIf(SANITIZER, "the sanitizer runtime needs descriptors of its own")
    @unittest.skipIf(release_has("l", "R"), "the library dies at the failed accept (row l, the "
                     "row above) before it could serve again")
    @has_fault("m")
    def test_a_fresh_peer_is_served_once_descriptors_are_back(self):
        # What the program itself does at its bound is ConnectionBound's,
        # in test_resources.py.
        bare = self.start_bare(descriptor_limit=64)
        clients = [connect(LISTENER_PORT) for _ in range(66)]
        try:
            deadline = time.monotonic() + ECHO_BOUND
            while descriptors(bare.proc.pid) < 64:
                self.assertTrue(bare.running(), f"the library ended, status {bare.proc.poll()}")
                self.assertLess(time.monotonic(), deadline, "the library did not take every descriptor")
                time.sleep(0.05)
        finally:
            for client in clients:
                client.close()
        wait_until_closed(LISTENER_PORT)
        self.handled_in_time(bare)
