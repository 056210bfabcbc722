"""Every stop ends, whatever peers send and wherever the output goes: a
Ctrl-C cuts short the initiator's opening connect, an output that does not
drain does not hold the stop, lines reach a file as they are printed and
survive SIGTERM, the initiator starts one server thread, and no address
pattern is ever matched."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (BANNER, ECHO_BOUND, HAVE_PROC, INITIATOR_PORT, LISTENER_PORT, SANITIZER,
                     SCALE, SENT, STOP_BOUND, TEST_LINES, OscEchoTest, assert_transcript, connect,
                     literal, sent_back)
from osc_wire import TEST_MESSAGE, frame, message, read_frame
from test_robustness import LARGEST, big_message

LISTENER_BANNER = BANNER.format(LISTENER_PORT)
INITIATOR_BANNER = BANNER.format(INITIATOR_PORT)
OPENING_FAILED = "Error sending initial message."
# Without a pattern-free dispatch the library's matcher takes hours over
# this, trying every way the empty alternatives could split the path.
BRACES = "/" + "{,,,,}" * 15 + "x"
# LeakSanitizer cannot work in a traced process.
NO_LEAK_CHECK = f"ASAN_OPTIONS={os.environ.get('ASAN_OPTIONS', '')}:detect_leaks=0"


def exit_status_within(instance, seconds):
    """The exit status if the instance ends within seconds, else None."""
    try:
        return instance.proc.wait(seconds)
    except subprocess.TimeoutExpired:
        return None


def blocked_on_pipe(pid):
    """Whether some thread of pid waits for room in a pipe (the kernel's
    function is pipe_write, or anon_pipe_write in later releases)."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/wchan") as wchan:
                if wchan.read().endswith("pipe_write"):
                    return True
        except OSError:
            continue
    return False


class OpeningConnect(OscEchoTest):
    def test_interrupt_cuts_short_a_connect_that_hangs(self):
        # A stand-in listener whose accept queue is full: the kernel drops
        # the initiator's connection request and retries for minutes.
        with socket.socket() as standin:
            standin.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            standin.bind(("127.0.0.1", LISTENER_PORT))
            standin.listen(0)
            fillers = []
            for _ in range(4):
                filler = socket.socket()
                filler.setblocking(False)
                filler.connect_ex(("127.0.0.1", LISTENER_PORT))
                fillers.append(filler)
            time.sleep(0.2)  # the queue holds what it can
            initiator = self.start("1", port=None, tty_output=True)
            initiator.wait_for(INITIATOR_BANNER, timeout=ECHO_BOUND)
            time.sleep(0.3)
            self.assertTrue(initiator.running())
            initiator.signal(signal.SIGINT)
            status = exit_status_within(initiator, 1.0 * SCALE)
            if status is None:
                # liblo connects a second time once the first attempt is
                # cut short; a second Ctrl-C, a second later, ends that.
                initiator.signal(signal.SIGINT)
                status = exit_status_within(initiator, 1.0 * SCALE)
            self.assertEqual(status, 0, "still connecting after two Ctrl-Cs")
            for filler in fillers:
                filler.close()
        initiator.wait_exit()
        self.assertEqual(initiator.lines(), [INITIATOR_BANNER, OPENING_FAILED])


class Output(OscEchoTest):
    @unittest.skipUnless(HAVE_PROC, "sees a write blocked on the pipe through Linux's /proc")
    @unittest.skipIf(SANITIZER == "thread", "ThreadSanitizer holds back a signal handler until "
                     "the write it interrupted returns, and this one never does")
    def test_stop_ends_when_standard_output_does_not_drain(self):
        # Two report lines larger than the pipe: the server thread blocks in
        # its write, and nobody will ever read.
        listener = self.start(unread=True)
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(big_message(LARGEST)) * 2)
            deadline = time.monotonic() + ECHO_BOUND
            while not blocked_on_pipe(listener.proc.pid):
                self.assertLess(time.monotonic(), deadline, "the report never filled the pipe")
                time.sleep(0.05)
            listener.signal(signal.SIGINT)
            self.assertEqual(exit_status_within(listener, 3 * SCALE), 0,
                             "a write to a full pipe held the stop")

    def test_lines_reach_a_file_as_printed_and_sigterm_keeps_them(self):
        with tempfile.TemporaryFile() as out:
            listener = self.start(to_file=out)
            with connect(LISTENER_PORT) as client:
                client.sendall(frame(TEST_MESSAGE))
                self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
                client_port = client.getsockname()[1]
            expected = [LISTENER_BANNER, *TEST_LINES, sent_back(client_port)]
            deadline = time.monotonic() + ECHO_BOUND
            while os.pread(out.fileno(), 1 << 16, 0).decode().splitlines() != expected:
                self.assertLess(time.monotonic(), deadline,
                                "lines not in the file while serving: "
                                + repr(os.pread(out.fileno(), 1 << 16, 0)))
                time.sleep(0.05)
            self.assertTrue(listener.running())
            listener.signal(signal.SIGTERM)
            self.assertEqual(listener.wait_exit(), 0)
            self.assertEqual(os.pread(out.fileno(), 1 << 16, 0).decode().splitlines(), expected)


def blocked_signals(pid, task):
    with open(f"/proc/{pid}/task/{task}/status") as status:
        mask = int(next(line for line in status if line.startswith("SigBlk:")).split()[1], 16)
    return {number for number in range(1, 65) if mask & (1 << (number - 1))}


@unittest.skipUnless(HAVE_PROC, "reads threads and their signal masks from Linux's /proc")
class Threads(OscEchoTest):
    def test_only_the_main_thread_takes_ctrl_c_and_only_the_server_the_wake(self):
        # The kernel hands a signal sent to the process to any thread that
        # leaves it open: Ctrl-C and SIGTERM must meet the main thread, in
        # its sleep or connect, and the stop's wake the server thread.
        for role, port in (((), LISTENER_PORT), (("1",), INITIATOR_PORT)):
            with self.subTest(role=role):
                instance = self.start(*role, port=port)
                pid = instance.proc.pid
                others = [int(task) for task in os.listdir(f"/proc/{pid}/task") if int(task) != pid]
                self.assertTrue(others)
                main = blocked_signals(pid, pid)
                self.assertIn(signal.SIGALRM, main)
                self.assertFalse({signal.SIGINT, signal.SIGTERM} & main)
                for task in others:
                    self.assertTrue({signal.SIGINT, signal.SIGTERM} <= blocked_signals(pid, task))
                self.assertTrue(any(signal.SIGALRM not in blocked_signals(pid, task)
                                    for task in others))
                self.stop(instance)

    @unittest.skipUnless(shutil.which("strace"), "counts threads with strace")
    @unittest.skipIf(SANITIZER == "thread", "ThreadSanitizer starts a thread of its own")
    def test_initiator_starts_one_server_thread(self):
        with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as log:
            traced = self.start("1", port=INITIATOR_PORT, wrapper=(
                "env", NO_LEAK_CHECK, "strace", "-f", "-qq", "-o", log.name,
                "-e", "trace=clone,clone3"))
            with connect(INITIATOR_PORT) as client:
                client.sendall(frame(TEST_MESSAGE))
                self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
            # The program is strace's child; Ctrl-C goes to it.
            with open(f"/proc/{traced.proc.pid}/task/{traced.proc.pid}/children") as children:
                program = int(children.read().split()[0])
            os.kill(program, signal.SIGINT)
            self.assertEqual(traced.wait_exit(), 0)
            threads = [line for line in log.read().splitlines() if "CLONE_THREAD" in line]
        self.assertEqual(len(threads), 1, "\n".join(threads))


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
