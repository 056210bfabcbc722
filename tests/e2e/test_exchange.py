"""Two instances and other peers: the whole game, the opening message and
the quit method."""

import re
import signal
import subprocess

from harness import (BANNER, ECHO_BOUND, ENOUGH, GAME_BOUND, INITIATOR_PORT, LISTENER_PORT,
                     SEND_FAILED, SENT, STOP_BOUND, TEST_LINES, OscEchoTest, assert_transcript,
                     connect, literal, sent_back)
from osc_wire import TEST_MESSAGE, frame, message, read_frame

OPENING_FAILED = "Error sending initial message."
QUIT_LINES = ["quitting", ""]


def check_game(test, listener, initiator, bound=GAME_BOUND):
    """Both instances of a game end by themselves, with status 0 and the
    transcripts that the game gives."""
    test.assertEqual(listener.wait_exit(bound), 0)
    test.assertEqual(initiator.wait_exit(bound), 0)
    # The listener answers on the initiator's connection, from whatever
    # port that has; the initiator answers the address it opened.
    test_lines = literal(TEST_LINES)
    sent_to_listener = re.escape(f"Sent message back to localhost:{LISTENER_PORT}.")
    either = f"{sent_to_listener}|{re.escape(SEND_FAILED)}"
    to_initiator = [*test_lines, SENT]
    to_listener = [*test_lines, sent_to_listener]
    listener_lines, initiator_lines = listener.lines(), initiator.lines()
    # An instance that has asked to stop still handles in full a message
    # that reaches it before its server thread is freed, up to a second
    # later: the initiator's third echo can give the listener a fourth
    # message, and its echo the initiator a fourth. Nothing goes further.
    fourth = len(listener_lines) > 17
    assert_transcript(test, listener_lines, [
        re.escape(BANNER.format(LISTENER_PORT)), *to_initiator, *to_initiator, *to_initiator,
        ENOUGH, *([*to_initiator, ENOUGH] if fourth else [])])
    # The listener may be gone by the time the initiator echoes its third,
    # unless it took a fourth message.
    third = to_listener if fourth else [*test_lines, either]
    late = [*test_lines, either, ENOUGH] if fourth and len(initiator_lines) > 17 else []
    assert_transcript(test, initiator_lines, [
        re.escape(BANNER.format(INITIATOR_PORT)), *to_listener, *to_listener, *third, ENOUGH,
        *late])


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
        initiator.wait_for(SEND_FAILED)
        initiator.wait_for("", timeout=1.5)  # a turn of its wait loop
        self.assertTrue(initiator.running())
        self.stop(initiator)
        self.assertEqual(initiator.lines(),
                         [BANNER.format(INITIATOR_PORT), *TEST_LINES, SEND_FAILED])


class Quit(OscEchoTest):
    def test_quit_without_arguments_stops_at_once_unechoed(self):
        for sender in ("oscsend", "own encoder"):
            with self.subTest(sender=sender):
                # The quit method prints at once, and the server runs before
                # the banner is printed: send only once the banner is out.
                listener = self.start(tty_output=True)
                listener.wait_for(BANNER.format(LISTENER_PORT))
                with connect(LISTENER_PORT) as client:
                    if sender == "oscsend":
                        subprocess.run(["oscsend", f"osc.tcp://localhost:{LISTENER_PORT}", "/quit"],
                                       check=True, timeout=STOP_BOUND)
                    else:
                        client.sendall(frame(message("/quit")))
                    self.assertEqual(listener.wait_exit(), 0)
                    self.assertIsNone(read_frame(client, 0.5))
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
