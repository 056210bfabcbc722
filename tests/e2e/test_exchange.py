"""The program as its users meet it: roles, the echo and its pause, the
count that ends an instance, the whole game, the opening message, the quit
method, and set-up that fails."""

import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from harness import (BANNER, ECHO_BOUND, ENOUGH, INITIATOR_PORT, LISTENER_BANNER, LISTENER_PORT,
                     OPENING_FAILED, READY_BOUND, REPORT, OscEchoTest, SCALE, SEND_FAILED, STOP_BOUND,
                     TEST_LINES, assert_transcript, check_game, connect, echo_of, held_still,
                     literal, port_is_open, sent_back, wait_for_loop_turns, wait_until_read,
                     wait_until_taken_close)
from osc_wire import (TEST_MESSAGE, frame, message, read_frame)


QUIT_LINES = ["quitting", ""]


class Echo(OscEchoTest):
    def test_echo_is_byte_identical_and_reported_after_the_pause(self):
        # The message is printed (seen through a terminal, as it happens) and
        # echoed after the one-second pause: not before it, and not after a
        # second one. The upper bound is generous; a loaded machine adds
        # milliseconds, not most of a second.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        with connect(LISTENER_PORT) as client:
            sent_at = time.monotonic()
            client.sendall(frame(TEST_MESSAGE))
            listener.wait_for("path: </test>")
            printed_after = time.monotonic() - sent_at
            self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
            echoed_after = time.monotonic() - sent_at
            client_port = client.getsockname()[1]
        self.assertGreaterEqual(printed_after, 0.9)
        self.assertGreaterEqual(echoed_after, 0.9)
        self.assertLess(echoed_after, 1.9)
        self.stop(listener)
        self.assertEqual(listener.lines(),
                         [LISTENER_BANNER, *TEST_LINES, sent_back(client_port)])

    def test_third_message_ends_the_process(self):
        listener = self.start()
        with connect(LISTENER_PORT) as client:
            for _ in range(3):
                client.sendall(frame(TEST_MESSAGE))
                self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
            client_port = client.getsockname()[1]
            self.assertEqual(listener.wait_exit(STOP_BOUND), 0)
        one = [*TEST_LINES, sent_back(client_port)]
        self.assertEqual(listener.lines(), [LISTENER_BANNER, *one, *one, *one, ENOUGH])

    def test_peer_gone_before_its_echo_still_counts(self):
        # A plain close and a reset (SO_LINGER 0) before the echo is due:
        # the process goes on, and the message counts toward the limit, so
        # two of them and one answered message end it. After a reset the
        # echo must fail. A plain close ends only the peer's side, and
        # liblo may still get the echo out (it writes it as two sends, and
        # only the second can meet the reset that the first draws), so
        # there either report is right.
        listener = self.start(tty_output=True)
        reports = []
        for linger in (False, True):
            client = connect(LISTENER_PORT)
            client.sendall(frame(TEST_MESSAGE))
            # Data that meets a reset before it is read is lost in the
            # kernel, so leave once the message is being handled, with the
            # program held still so that its echo cannot begin before the
            # close has reached it.
            wait_until_read(client)
            with held_still(listener):
                # Held too late: the pause was over and the echo had begun.
                begun = bool(select.select([client], [], [], 0)[0])
                if linger:
                    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client_port = client.getsockname()[1]
                client.close()
                wait_until_taken_close(client_port)
            reports.append(re.escape(SEND_FAILED) if linger and not begun else REPORT)
            wait_for_reports(listener, len(reports))
            self.assertTrue(listener.running())
        echo, client_port = echo_of(LISTENER_PORT, TEST_MESSAGE)
        self.assertEqual(echo, TEST_MESSAGE)
        self.assertEqual(listener.wait_exit(), 0)
        test_lines = literal(TEST_LINES)
        assert_transcript(self, listener.lines(), [
            re.escape(LISTENER_BANNER), *test_lines, reports[0], *test_lines, reports[1],
            *test_lines, re.escape(sent_back(client_port)), re.escape(ENOUGH)])


def wait_for_reports(instance, count, timeout=ECHO_BOUND):
    """Waits until the instance has reported on count echoes."""
    deadline = time.monotonic() + timeout
    while sum(1 for line in instance.lines() if re.fullmatch(REPORT, line)) < count:
        if time.monotonic() > deadline:
            raise AssertionError(f"{count} echoes not reported within {timeout}s; got:\n"
                                 + instance.output())
        time.sleep(0.01)


class Game(OscEchoTest):
    def test_two_instances_play_three_rounds_and_stop(self):
        listener = self.start()
        initiator = self.start("1", port=INITIATOR_PORT)
        check_game(self, listener, initiator)

    def test_initiator_without_listener_keeps_serving(self):
        for stop_by in ("interrupt", "quit"):
            with self.subTest(stop_by=stop_by):
                initiator = self.start("1", port=INITIATOR_PORT, tty_output=True)
                initiator.wait_for(OPENING_FAILED)
                with connect(INITIATOR_PORT) as client:
                    client.sendall(frame(TEST_MESSAGE))
                    self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
                    client_port = client.getsockname()[1]
                    if stop_by == "quit":
                        client.sendall(frame(message("/quit")))
                        self.assertEqual(initiator.wait_exit(), 0)
                    else:
                        self.stop(initiator)
                self.assertEqual(initiator.lines(), [
                    BANNER.format(INITIATOR_PORT), OPENING_FAILED, *TEST_LINES,
                    sent_back(client_port), *(QUIT_LINES if stop_by == "quit" else [])])

    def test_peer_killed_after_its_first_echo(self):
        listener = self.start(tty_output=True)
        initiator = self.start("1", port=INITIATOR_PORT, tty_output=True)
        listener.wait_for("Sent message back to ")
        listener.signal(signal.SIGKILL)
        listener.wait_exit()
        # The listener's kernel closed its side in order, so the echo may
        # still go out whole, or meet the reset that its first bytes draw.
        either = f"{re.escape(f'Sent message back to localhost:{LISTENER_PORT}.')}|{re.escape(SEND_FAILED)}"
        initiator.wait_for_line(either)
        wait_for_loop_turns(self, initiator, 2)  # a whole turn, in which it must not stop
        self.assertTrue(initiator.running())
        self.stop(initiator)
        # The kill lands within the initiator's pause, unless the machine is
        # too busy to send it in a second: then the listener answers once
        # more before it dies, and the initiator prints a second round.
        lines = initiator.lines()
        rounds = (len(lines) - 1) // (len(TEST_LINES) + 1)
        self.assertIn(rounds, (1, 2), "\n".join(lines))
        assert_transcript(self, lines, [re.escape(BANNER.format(INITIATOR_PORT)),
                                        *([*literal(TEST_LINES), either] * rounds)])


class Quit(OscEchoTest):
    def test_quit_without_arguments_stops_at_once_unechoed(self):
        for sender in ("oscsend", "own encoder"):
            with self.subTest(sender=sender):
                # The port accepts before the banner is printed, and the
                # quit method prints at once once the server thread runs:
                # send only once the banner is out, so that it comes first.
                listener = self.start(tty_output=True)
                listener.wait_for(BANNER.format(LISTENER_PORT))
                if sender == "oscsend":
                    if not shutil.which("oscsend"):
                        self.skipTest("oscsend (Debian package liblo-tools) is not installed")
                    subprocess.run(["oscsend", f"osc.tcp://localhost:{LISTENER_PORT}", "/quit"],
                                   check=True, timeout=STOP_BOUND)
                    self.assertEqual(listener.wait_exit(), 0)
                else:
                    # Nothing comes back on the connection that sent it.
                    with connect(LISTENER_PORT) as client:
                        client.sendall(frame(message("/quit")))
                        self.assertEqual(listener.wait_exit(), 0)
                        self.assertIsNone(read_frame(client, ECHO_BOUND))
                self.assertEqual(listener.lines(), [BANNER.format(LISTENER_PORT), *QUIT_LINES])

    def test_quit_with_an_argument_is_echoed_and_counted(self):
        listener = self.start()
        quit_with_argument = message("/quit", "i", 7)
        with connect(LISTENER_PORT) as client:
            for packet in (quit_with_argument, TEST_MESSAGE, TEST_MESSAGE):
                client.sendall(frame(packet))
                self.assertEqual(read_frame(client, ECHO_BOUND), packet)
            client_port = client.getsockname()[1]
            self.assertEqual(listener.wait_exit(), 0)
        sent = sent_back(client_port)
        self.assertEqual(listener.lines(), [
            BANNER.format(LISTENER_PORT), "path: </quit>", "arg 0 'i' 7", sent,
            *TEST_LINES, sent, *TEST_LINES, sent, ENOUGH])


class SetUp(OscEchoTest):
    def test_port_taken_fails_with_status_1(self):
        with socket.socket() as squatter:
            # Like the program, so that a port in TIME-WAIT from an earlier
            # test on the same loopback does not stop the squatter.
            squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            squatter.bind(("0.0.0.0", LISTENER_PORT))
            squatter.listen()
            listener = self.start(port=None)
            self.assertEqual(listener.wait_exit(), 1)
        lines = listener.lines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^liblo server error \d+ in path \(none\): \S.*$")
        self.assertEqual(lines[1], "Could not create server thread.")

    def test_role_follows_first_character_of_first_argument(self):
        roles = [
            ((), LISTENER_PORT), (("",), LISTENER_PORT), (("0",), LISTENER_PORT),
            (("01",), LISTENER_PORT), (("x1",), LISTENER_PORT),
            (("1",), INITIATOR_PORT), (("12",), INITIATOR_PORT), (("1abc",), INITIATOR_PORT),
            (("1", "x"), INITIATOR_PORT), (("0", "1"), LISTENER_PORT),
        ]
        for args, port in roles:
            with self.subTest(args=args):
                instance = self.start(*args, port=port, tty_output=True)
                instance.wait_for(BANNER.format(port))
                other = INITIATOR_PORT if port == LISTENER_PORT else LISTENER_PORT
                self.assertFalse(port_is_open(other))
                self.stop(instance)
                self.assertEqual(instance.lines()[0], BANNER.format(port))


@unittest.skipUnless(shutil.which("strace"), "needs strace to delay listen()")
class ListenRace(OscEchoTest):
    # How long the late instance's listen() is held: ample for the first
    # instance to start and listen meanwhile.
    DELAY = 8 * SCALE

    def test_a_listener_that_cannot_listen_fails(self):
        # Both bind (the library sets SO_REUSEADDR); the one whose listen()
        # comes second cannot listen, and must not pretend to serve.
        # LeakSanitizer cannot work under ptrace, so that instance goes without.
        no_leak_check = f"ASAN_OPTIONS={os.environ.get('ASAN_OPTIONS', '')}:detect_leaks=0"
        # strace writes a call's name as the call begins: once the late one
        # shows it, that instance has bound and waits in its listen().
        trace = tempfile.NamedTemporaryFile(prefix="osc-echo-listen-", suffix=".strace")
        self.addCleanup(trace.close)
        late = self.start(port=None, wrapper=(
            "env", no_leak_check, "strace", "-o", trace.name, "-e", "trace=listen", "-e", "signal=none",
            "-e", f"inject=listen:delay_enter={int(self.DELAY * 1e6)}"))
        deadline = time.monotonic() + READY_BOUND
        while b"listen(" not in open(trace.name, "rb").read():
            self.assertLess(time.monotonic(), deadline, "the late instance never called listen()")
            time.sleep(0.01)
        first = self.start()
        self.assertEqual(late.wait_exit(STOP_BOUND + self.DELAY), 1)
        self.assertEqual(late.lines(), ["Could not create server thread."])
        self.assert_echoed()
        self.stop(first)
