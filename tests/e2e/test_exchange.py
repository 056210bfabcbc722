"""Two instances and other peers: the whole game, the opening message and
the quit method."""

import signal
import shutil
import subprocess
import time

from harness import (BANNER, ECHO_BOUND, ENOUGH, INITIATOR_PORT, LISTENER_PORT, OPENING_FAILED,
                     SEND_FAILED, STOP_BOUND, TEST_LINES, OscEchoTest, check_game, connect,
                     sent_back)
from osc_wire import TEST_MESSAGE, frame, message, read_frame
QUIT_LINES = ["quitting", ""]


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
