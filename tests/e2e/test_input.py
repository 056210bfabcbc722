"""Whatever a peer sends: bad and oversized input, address patterns, the
largest echo to a slow reader. The program stays up, reports at most the
library's error line, and goes on echoing."""

import random
import re
import socket
import struct

from harness import (BIG_LINES, ECHO_BOUND, ENOUGH, LIBLO, LISTENER_BANNER, LISTENER_PORT,
                     OscEchoTest, REPORT, SEND_FAILED, SENT, TEST_LINES, assert_transcript, connect,
                     literal, sent_back, wait_until_read)
from osc_wire import (LARGEST, TEST_MESSAGE, big_message, frame, message, osc_string, read_frame)


INVALID = r"liblo server error \d+ in path /test: .+"


def send_and_close(payload):
    """Sends payload on a connection of its own and closes it once the
    program has read it, or dropped the connection."""
    def action(test):
        with connect(LISTENER_PORT) as client:
            client.sendall(payload)
            wait_until_read(client, or_closed=True)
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
    # liblo names the rejected message's path in its error line.
    ("error_path_with_a_newline",
     send_and_close(frame(osc_string(f"/x\n{ENOUGH}") + b",Q\0\0\0\0\0\1")),
     [re.escape(f"liblo server error 9912 in path /x\\x0a{ENOUGH}: ") + ".+"]),
    # liblo 0.31 dispatches a path without its slash like any other; 0.32
    # and later drop such a message as invalid, without a word. Its echo
    # goes to a peer that has left during the pause: whether the send
    # fails or the peer's kernel takes it is the two kernels' race.
    ("path_without_slash", send_and_close(frame(message("test", "i", 1))),
     [*path_lines("test", "arg 0 'i' 1"), f"(?:{re.escape(SEND_FAILED)}|{SENT})"]
     if LIBLO < (0, 32) else []),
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
        # The port accepts before the banner is printed; wait for the banner,
        # so that an error line the library reports at once comes after it.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        kept = action(self)
        probe_port = self.assert_echoed()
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


# Without a pattern-free dispatch the library's matcher takes hours over
# this, trying every way the empty alternatives could split the path.
BRACES = "/" + "{,,,,}" * 15 + "x"


class Patterns(OscEchoTest):
    def test_address_patterns_are_plain_paths(self):
        # Each is echoed like any other message, and the instance serves
        # on; only an exact, argument-less "/quit" stops it, unechoed.
        for paths, stop_by in (([BRACES, "/test"], "interrupt"), (["/*", "/q*"], "quit")):
            with self.subTest(paths=paths):
                listener = self.start(tty_output=True)
                listener.wait_for(LISTENER_BANNER)
                printed = [re.escape(LISTENER_BANNER)]
                for path in paths:
                    # A fresh peer each time: none waits behind another.
                    packet = TEST_MESSAGE if path == "/test" else message(path)
                    with connect(LISTENER_PORT) as client:
                        client.sendall(frame(packet))
                        self.assertEqual(read_frame(client, ECHO_BOUND), packet, path)
                    printed += literal(TEST_LINES) if path == "/test" else [
                        re.escape(f"path: <{path}>")]
                    printed.append(SENT)
                listener.wait_for("Sent message back", count=len(paths))
                self.assertTrue(listener.running())
                if stop_by == "quit":
                    with connect(LISTENER_PORT) as client:
                        client.sendall(frame(message("/quit")))
                        self.assertEqual(listener.wait_exit(), 0)
                        self.assertIsNone(read_frame(client, ECHO_BOUND))
                    printed += ["quitting", ""]
                else:
                    self.stop(listener)
                assert_transcript(self, listener.lines(), printed)


class Truncation(OscEchoTest):
    def test_a_slow_reader_gets_the_largest_echo_whole(self):
        # A small receive window: the echo must fit the sending side.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        with socket.socket() as client:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1460)
            client.connect(("127.0.0.1", LISTENER_PORT))
            client.sendall(frame(big_message(LARGEST)))
            listener.wait_for_line(REPORT)
            self.assertEqual(read_frame(client, ECHO_BOUND), big_message(LARGEST))
        self.stop(listener)
        assert_transcript(self, listener.lines(), [re.escape(LISTENER_BANNER), *BIG_LINES])


class PeerText(OscEchoTest):
    def test_a_peer_cannot_write_the_programs_lines_or_drive_the_terminal(self):
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        forged = "x\nSent message back to 1.2.3.4:5.\nGot enough messages, quitting.\x1b]0;owned\x07"
        packet = message("/forge", "s", forged)
        self.assert_echoed(packet)
        self.stop(listener)
        printed = ('arg 0 \'s\' "x\\x0aSent message back to 1.2.3.4:5.\\x0a'
                   'Got enough messages, quitting.\\x1b]0;owned\\x07"')
        assert_transcript(self, listener.lines(),
                          [re.escape(LISTENER_BANNER), re.escape("path: </forge>"),
                           re.escape(printed), SENT])

    def test_a_path_cannot_write_the_programs_lines_or_drive_the_terminal(self):
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        path = "/forge\nSent message back to 1.2.3.4:5.\nGot enough messages, quitting.\x1b]0;owned\x07"
        self.assert_echoed(message(path))
        self.stop(listener)
        printed = ("path: </forge\\x0aSent message back to 1.2.3.4:5.\\x0a"
                   "Got enough messages, quitting.\\x1b]0;owned\\x07>")
        assert_transcript(self, listener.lines(),
                          [re.escape(LISTENER_BANNER), re.escape(printed), SENT])
