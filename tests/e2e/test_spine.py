"""The echo server on its own: roles, echo, count-driven stop, interrupts
and set-up failure."""

import signal
import socket
import struct
import time

from harness import (BANNER, ENOUGH, INITIATOR_PORT, LISTENER_PORT, SEND_FAILED, STOP_BOUND,
                     ECHO_BOUND, TEST_LINES, OscEchoTest, connect, port_is_open, sent_back,
                     wait_until_read)
from osc_wire import TEST_MESSAGE, frame, read_frame

LISTENER_BANNER = BANNER.format(LISTENER_PORT)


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
        # the send fails, the process goes on, and the message counts
        # toward the limit: two of them and one answered message end it.
        listener = self.start(tty_output=True)
        for failures, linger in enumerate((False, True), start=1):
            client = connect(LISTENER_PORT)
            client.sendall(frame(TEST_MESSAGE))
            # Data that meets a reset before it is read is lost in the
            # kernel, so leave only once the message is being handled.
            wait_until_read(client)
            if linger:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
            listener.wait_for(SEND_FAILED, ECHO_BOUND, count=failures)
            self.assertTrue(listener.running())
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(TEST_MESSAGE))
            self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
            client_port = client.getsockname()[1]
            self.assertEqual(listener.wait_exit(), 0)
        self.assertEqual(listener.lines(), [
            LISTENER_BANNER, *TEST_LINES, SEND_FAILED, *TEST_LINES, SEND_FAILED,
            *TEST_LINES, sent_back(client_port), ENOUGH])


class Interrupt(OscEchoTest):
    def test_interrupt_while_idle_stops_quietly(self):
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        listener.signal(signal.SIGINT)
        self.assertEqual(listener.wait_exit(), 0)
        self.assertEqual(listener.lines(), [LISTENER_BANNER])

    def test_further_interrupts_during_the_stop_only_ask_again(self):
        # The first comes while a message holds the server thread; more
        # follow a millisecond apart until the process is gone, so some meet
        # it mid-stop. The message is still handled in full.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(TEST_MESSAGE))
            wait_until_read(client)
            for _ in range(int(STOP_BOUND * 1000)):
                if not listener.running():
                    break
                listener.signal(signal.SIGINT)
                time.sleep(0.001)
            self.assertEqual(listener.wait_exit(), 0)
            self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
            client_port = client.getsockname()[1]
        self.assertEqual(listener.lines(),
                         [LISTENER_BANNER, *TEST_LINES, sent_back(client_port)])

    def test_idle_listener_keeps_serving(self):
        listener = self.start()
        time.sleep(2.5)  # more than one turn of the wait loop
        self.assertTrue(listener.running())
        self.stop(listener)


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
