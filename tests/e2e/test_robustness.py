"""Bad input, many connections, signal storms and leak checks: whatever
arrives, the program stays up, reports at most the library's error line,
and goes on echoing."""

import os
import random
import re
import shutil
import signal
import struct
import tempfile
import time
import unittest

from harness import (BANNER, ECHO_BOUND, ENOUGH, HAVE_PROC, INITIATOR_PORT, LIBLO, LISTENER_PORT,
                     SANITIZER, SCALE, SEND_FAILED, SENT, STOP_BOUND, TEST_LINES, OscEchoTest,
                     BIG_LINES, assert_transcript, check_game, connect, literal, sent_back)
from osc_wire import LARGEST, TEST_MESSAGE, big_message, frame, message, read_frame

LISTENER_BANNER = BANNER.format(LISTENER_PORT)
INVALID = r"liblo server error \d+ in path /test: .+"


def send_and_close(payload):
    """Sends payload on a connection of its own, then closes it."""
    def action(test):
        with connect(LISTENER_PORT) as client:
            client.sendall(payload)
            time.sleep(0.1)
        return []
    return action


def send_and_expect(payload, reply):
    """Sends payload and checks what comes back on the same connection."""
    def action(test):
        client = connect(LISTENER_PORT)
        client.sendall(payload)
        test.assertEqual(read_frame(client, ECHO_BOUND), reply)
        return [client]
    return action


def hold_partial_frame(test):
    client = connect(LISTENER_PORT)
    client.sendall(frame(TEST_MESSAGE)[:14])
    return [client]


def hold_idle_connections(test):
    return [connect(LISTENER_PORT) for _ in range(200)]


def path_lines(path, *args):
    return [re.escape(f"path: <{path}>"), *(re.escape(a) for a in args)]



# name, what is sent, the lines it makes the listener print. Each case gets
# a fresh listener, then a valid message from a new connection that must
# come back byte for byte.
BAD_INPUT = [
    ("random_bytes", send_and_close(bytes(random.Random(7).randrange(256) for _ in range(256))),
     []),
    ("frame_length_zero", send_and_close(struct.pack(">I", 0)), []),
    ("frame_length_huge", send_and_close(struct.pack(">I", 0x7FFFFFFF) + b"/tes"), []),
    ("frame_length_past_data", send_and_close(struct.pack(">I", 100) + TEST_MESSAGE), []),
    ("truncated_arguments", send_and_close(frame(TEST_MESSAGE[:-6])), [INVALID]),
    ("string_without_zero", send_and_close(frame(b"/test\0\0\0,s\0\0abcd")), [INVALID]),
    ("more_tags_than_data", send_and_close(frame(b"/test\0\0\0,iii\0\0\0\0\0\0\0\1")), [INVALID]),
    ("unknown_type_tag", send_and_close(frame(b"/test\0\0\0,Q\0\0\0\0\0\1")), [INVALID]),
    # liblo 0.31 dispatches a path without its slash like any other; 0.32
    # and later drop such a message as invalid, without a word.
    ("path_without_slash", send_and_close(frame(message("test", "i", 1))),
     [*path_lines("test", "arg 0 'i' 1"), re.escape(SEND_FAILED)] if LIBLO < (0, 32) else []),
    ("partial_frame_left_open", hold_partial_frame, []),
    ("open_and_close", send_and_close(b""), []),
    ("200_idle_connections", hold_idle_connections, []),
    ("largest_message", send_and_expect(frame(big_message(LARGEST)), big_message(LARGEST)),
     BIG_LINES),
    # Too large: the library drops it and closes the connection, silently.
    ("message_above_limit", send_and_expect(frame(big_message(LARGEST + 4)), None), []),
    # A SLIP-framed message is understood; its echo comes back length-prefixed.
    ("slip_framing", send_and_expect(b"\xc0" + TEST_MESSAGE + b"\xc0", TEST_MESSAGE),
     [*literal(TEST_LINES), SENT]),
]


class BadInput(OscEchoTest):
    def check_bad_input(self, action, printed):
        # The server runs before the banner is printed; wait for it, so that
        # an error line the library reports at once comes after it.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        kept = action(self)
        with connect(LISTENER_PORT) as probe:
            probe.sendall(frame(TEST_MESSAGE))
            self.assertEqual(read_frame(probe, ECHO_BOUND), TEST_MESSAGE)
            probe_port = probe.getsockname()[1]
        self.assertTrue(listener.running())
        for client in kept:
            client.close()
        self.stop(listener)
        assert_transcript(self, listener.lines(), [
            re.escape(LISTENER_BANNER), *printed, *literal(TEST_LINES),
            re.escape(sent_back(probe_port))])

    def test_three_messages_in_one_segment_end_the_process(self):
        listener = self.start()
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(message("/a")) + frame(message("/b", "i", 2)) + frame(TEST_MESSAGE))
            for packet in (message("/a"), message("/b", "i", 2), TEST_MESSAGE):
                self.assertEqual(read_frame(client, ECHO_BOUND), packet)
            self.assertEqual(listener.wait_exit(), 0)
        assert_transcript(self, listener.lines(), [
            re.escape(LISTENER_BANNER), *path_lines("/a"), SENT, *path_lines("/b", "arg 0 'i' 2"),
            SENT, *literal(TEST_LINES), SENT, ENOUGH])


for _name, _action, _printed in BAD_INPUT:
    setattr(BadInput, f"test_{_name}",
            lambda self, action=_action, printed=_printed: self.check_bad_input(action, printed))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Faults(OscEchoTest):
    def test_burst_of_interrupts(self):
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        for _ in range(100):
            listener.signal(signal.SIGINT)
        self.assertEqual(listener.wait_exit(), 0)
        self.assertEqual(listener.lines(), [LISTENER_BANNER])

    def test_interrupt_during_the_pause_still_finishes_the_message(self):
        # The stop frees the server thread, which first finishes the message
        # it holds: printed in whole lines and echoed.
        listener = self.start(tty_output=True)
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(TEST_MESSAGE))
            time.sleep(0.4)  # the echo method is in its one-second pause
            listener.signal(signal.SIGINT)
            self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
            self.assertEqual(listener.wait_exit(), 0)
            client_port = client.getsockname()[1]
        self.assertTrue(listener.output().endswith("\n"), listener.output())
        self.assertEqual(listener.lines(),
                         [LISTENER_BANNER, *TEST_LINES, sent_back(client_port)])

    @unittest.skipUnless(HAVE_PROC, "reads resident memory from Linux's /proc")
    def test_memory_stays_flat_over_many_connections(self):
        # Two valid messages at most (a third would end the process); the
        # rest open and close, send a message the library rejects, or leave
        # a frame unfinished.
        listener = self.start()
        kinds = [b"", frame(b"/test\0\0\0,Q\0\0\0\0\0\1"), frame(TEST_MESSAGE)[:10]]
        probes = []

        def connections(count):
            for n in range(count):
                with connect(LISTENER_PORT) as client:
                    client.sendall(kinds[n % len(kinds)])
            with connect(LISTENER_PORT) as probe:
                probe.sendall(frame(TEST_MESSAGE))
                self.assertEqual(read_frame(probe, 120 * SCALE), TEST_MESSAGE)
                probes.append(probe.getsockname()[1])
            return rss_kib(listener.proc.pid)

        after_10 = connections(10)
        after_300 = connections(290)
        self.stop(listener)
        if not SANITIZER:  # shadow memory and quarantines make RSS meaningless there
            self.assertLess(abs(after_300 - after_10), 1024, f"RSS {after_10} -> {after_300} KiB")
        # The library serves connections side by side, so a rejection can be
        # reported after a later connection's echo. At most one line for each
        # rejected message: when connections come and go this fast, the
        # library now and then drops one without a word.
        lines = listener.lines()
        rejected = [line for line in lines if re.fullmatch(INVALID, line)]
        self.assertLessEqual(len(rejected), len(range(1, 10, 3)) + len(range(1, 290, 3)))
        self.assertEqual([line for line in lines if line not in rejected], [
            LISTENER_BANNER, *TEST_LINES, sent_back(probes[0]), *TEST_LINES, sent_back(probes[1])])


VALGRIND_SUPPRESSIONS = os.path.join(os.path.dirname(__file__), "..", "sanitizers", "valgrind.supp")


@unittest.skipIf(SANITIZER, "valgrind runs on the uninstrumented build")
@unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
class Valgrind(OscEchoTest):
    """An orderly run under valgrind has no errors and loses no memory."""

    def valgrind(self, name):
        # Each case may run in a process namespace of its own, where every
        # test has the same process id: the name must be unique on the host.
        # So must valgrind's own temporary files, which it names by the
        # process id: each run gets a folder of its own for them.
        handle, log = tempfile.mkstemp(prefix=f"osc-echo-valgrind-{name}-", suffix=".log")
        os.close(handle)
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        self.logs.append(log)
        scratch = tempfile.TemporaryDirectory(prefix="osc-echo-valgrind-")
        self.addCleanup(scratch.cleanup)
        return ("env", f"TMPDIR={scratch.name}", "valgrind", "--quiet", "--vgdb=no", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
                f"--suppressions={VALGRIND_SUPPRESSIONS}", f"--log-file={log}")

    def setUp(self):
        super().setUp()
        self.logs = []

    def tearDown(self):
        for log in self.logs:
            with open(log) as report:
                self.assertEqual(report.read(), "", f"valgrind reported in {log}")
        super().tearDown()

    def test_full_game(self):
        listener = self.start(wrapper=self.valgrind("listener"))
        initiator = self.start("1", port=INITIATOR_PORT, wrapper=self.valgrind("initiator"))
        check_game(self, listener, initiator, bound=60)

    def test_interrupt(self):
        listener = self.start(tty_output=True, wrapper=self.valgrind("interrupt"))
        listener.wait_for(LISTENER_BANNER, timeout=30)
        listener.signal(signal.SIGINT)
        self.assertEqual(listener.wait_exit(STOP_BOUND * 3), 0)
        self.assertEqual(listener.lines(), [LISTENER_BANNER])
