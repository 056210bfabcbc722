"""Two instances and other peers: the whole game, the opening message and
the quit method."""

import re
import signal
import shutil
import subprocess
import time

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
    check_player(test, listener.lines(), LISTENER_PORT, SENT)
    check_player(test, initiator.lines(),
                 INITIATOR_PORT, re.escape(f"Sent message back to localhost:{LISTENER_PORT}."))


def check_player(test, lines, port, sent):
    """One side of a game: its banner, then a block per message. The first
    two are echoed to a peer that is still there. From the third on, each
    block's echo may find the peer gone, and each ends by asking to stop:
    an instance that has asked still handles in full a message that reaches
    it before its server is freed, up to a second later, which the peer's
    last echo can do. Nothing goes further than a fourth."""
    body = len(lines) - 1
    block = len(TEST_LINES) + 1
    blocks = 2 + max(0, body - 2 * block) // (block + 1)
    test.assertIn(blocks, (3, 4), "\n".join(lines))
    either = f"{sent}|{re.escape(SEND_FAILED)}"
    test_lines = literal(TEST_LINES)
    assert_transcript(test, lines, [
        re.escape(BANNER.format(port)), *test_lines, sent, *test_lines, sent,
        *[pattern for _ in range(blocks - 2) for pattern in (*test_lines, either, ENOUGH)]])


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
        time.sleep(1.5)  # a turn of its wait loop, in which it must not stop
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
