"""Peers that mean harm, or are broken in ways that look like it: none may
stall a stop, send one client's data to another, cut an echo short unseen,
or crash the program, and a listener that cannot listen says so."""

import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

from harness import (BANNER, ECHO_BOUND, ENOUGH, HAVE_PROC, LISTENER_PORT, SANITIZER, SCALE,
                     BIG_LINES, SEND_FAILED, SENT, STOP_BOUND, OscEchoTest, assert_transcript,
                     connect, descriptors, has_fault, release_has, wait_until_closed,
                     wait_until_read)
from osc_wire import (IMMEDIATELY, LARGEST, TEST_MESSAGE, big_message, bundle, frame, message,
                      read_frame, time_tag_in)

LISTENER_BANNER = BANNER.format(LISTENER_PORT)
REPORT = f"{SENT}|{re.escape(SEND_FAILED)}"


def thread_waiting_without_timeout(pid):
    """A thread of pid other than its main one that sits in poll() with no
    timeout, or None (x86-64 Linux only: it reads the system call in
    progress)."""
    for task in os.listdir(f"/proc/{pid}/task"):
        if int(task) == pid:
            continue
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as syscall:
                fields = syscall.read().split()
        except OSError:
            continue
        if len(fields) > 3 and fields[0] == "7" and int(fields[3], 16) in (2**32 - 1, 2**64 - 1):
            return int(task)
    return None


def traced(pid, task):
    """Whether a tracer has attached to that thread of pid."""
    with open(f"/proc/{pid}/task/{task}/status") as status:
        for line in status:
            if line.startswith("TracerPid:"):
                return line.split()[1] != "0"
    return False


class Stalls(OscEchoTest):
    @unittest.skipUnless(HAVE_PROC and platform.machine() == "x86_64",
                         "spots the library's wait through /proc on x86-64 Linux")
    def test_stop_ends_while_the_library_waits_without_timeout(self):
        # liblo 0.31, once it has accepted a connection, can wait for data
        # with no timeout; connecting as another peer closes gets it there.
        # Then one more peer, whose accept is made slow: a single wake at
        # the stop would land in that accept and be spent, and the wait
        # that follows would hold the stop for ever.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        clients = [connect(LISTENER_PORT) for _ in range(200)]
        waiting = None
        deadline = time.monotonic() + 60 * SCALE
        # Where liblo no longer waits so (row n), churn a while and stop.
        most = 5000 if release_has("n") else 500
        while waiting is None and len(clients) < most and time.monotonic() < deadline:
            connect(LISTENER_PORT).close()
            clients.append(connect(LISTENER_PORT))
            time.sleep(0.005)
            waiting = thread_waiting_without_timeout(listener.proc.pid)
        tries = len(clients) - 200
        slowed = waiting is not None and shutil.which("strace") is not None
        if slowed:
            tracer = subprocess.Popen(
                ["strace", "-qq", "-o", "/dev/null", "-p", str(waiting), "-e", "trace=accept",
                 "-e", "inject=accept:delay_exit=800000"], start_new_session=True,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: tracer.poll() is None and tracer.kill() or tracer.wait())
            attached = time.monotonic() + ECHO_BOUND
            while not traced(listener.proc.pid, waiting):
                self.assertLess(time.monotonic(), attached, "strace did not attach")
                time.sleep(0.01)
            clients.append(connect(LISTENER_PORT))
            time.sleep(0.2)  # inside the slowed accept
        listener.signal(signal.SIGINT)
        stopped_at = time.monotonic()
        self.assertEqual(listener.wait_exit(), 0, f"after {tries} tries, reached: {waiting}")
        if slowed:
            self.assertLess(time.monotonic() - stopped_at, 2 * SCALE)
        for client in clients:
            client.close()
        self.assertEqual(listener.lines(), [LISTENER_BANNER])
        if release_has("n") and waiting is None:
            self.skipTest(f"the library did not wait without a timeout in {tries} tries")
        if waiting is not None and not slowed:
            self.skipTest("strace is not installed to slow the accept that spends a wake")

    def test_interrupt_is_not_held_off_by_a_bundle(self):
        # Every message of a bundle is handled in one go; once Ctrl-C has
        # come, the rest are still handled in full, only without the pause.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        packets = [message("/b", "i", n) for n in range(20)]
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(bundle(IMMEDIATELY, *packets)))
            listener.wait_for("path: </b>")
            listener.signal(signal.SIGINT)
            self.assertEqual(listener.wait_exit(), 0)
            self.assertEqual([read_frame(client, ECHO_BOUND) for _ in packets], packets)
        blocks = [[re.escape("path: </b>"), re.escape(f"arg 0 'i' {n}"), SENT,
                   *([ENOUGH] if n >= 2 else [])] for n in range(20)]
        assert_transcript(self, listener.lines(),
                          [re.escape(LISTENER_BANNER), *sum(blocks, [])])


class Misdirection(OscEchoTest):
    def test_a_far_future_bundle_is_answered_at_once(self):
        listener = self.start()
        later = message("/later", "i", 5)
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(bundle(time_tag_in(3600), later)))
            self.assertEqual(read_frame(client, ECHO_BOUND), later)
        self.stop(listener)

    def test_a_timed_bundle_never_reaches_the_next_client(self):
        # The sender leaves at once; the next client gets its descriptor.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        with connect(LISTENER_PORT) as sender:
            sender.sendall(frame(bundle(time_tag_in(2.5), message("/from_x"))))
        wait_until_closed(LISTENER_PORT)
        with connect(LISTENER_PORT) as newcomer:
            self.assertIsNone(read_frame(newcomer, 4))  # past the time tag
        listener.wait_for_line(REPORT)
        self.stop(listener)
        assert_transcript(self, listener.lines(),
                          [re.escape(LISTENER_BANNER), re.escape("path: </from_x>"), REPORT])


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


@unittest.skipUnless(shutil.which("strace"), "needs strace to delay listen()")
class ListenRace(OscEchoTest):
    def test_a_listener_that_cannot_listen_fails(self):
        # Both bind (the library sets SO_REUSEADDR); the one whose listen()
        # comes second cannot listen, and must not pretend to serve.
        # LeakSanitizer cannot work under ptrace, so that instance goes without.
        no_leak_check = f"ASAN_OPTIONS={os.environ.get('ASAN_OPTIONS', '')}:detect_leaks=0"
        late = self.start(port=None, wrapper=(
            "env", no_leak_check, "strace", "-o", "/dev/null", "-e", "trace=listen",
            "-e", f"inject=listen:delay_enter={int(3e6 * SCALE)}"))
        time.sleep(1.0 * SCALE)  # started, bound, and held before listen()
        first = self.start()
        self.assertEqual(late.wait_exit(STOP_BOUND + 3 * SCALE), 1)
        self.assertEqual(late.lines(), ["Could not create server thread."])
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(TEST_MESSAGE))
            self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
        self.stop(first)


class StandardDescriptors(OscEchoTest):
    def test_closed_standard_descriptors_keep_reports_out_of_streams(self):
        listener = self.start(wrapper=("sh", "-c", 'exec "$@" <&- >&-', "sh"))
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(TEST_MESSAGE))
            self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
            client.sendall(frame(message("/quit")))
            self.assertEqual(listener.wait_exit(), 0)
            client.settimeout(ECHO_BOUND)
            self.assertEqual(client.recv(4096), b"")


def descriptor_limit(soft, hard):
    return ("prlimit", f"--nofile={soft}:{hard}")


@unittest.skipUnless(HAVE_PROC and shutil.which("prlimit"),
                     "needs prlimit and /proc to set and count descriptors")
class Descriptors(OscEchoTest):
    def echo_once(self):
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(TEST_MESSAGE))
            self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)

    def test_soft_limit_is_raised_to_the_hard_one(self):
        listener = self.start(wrapper=descriptor_limit(64, 4096))
        clients = [connect(LISTENER_PORT) for _ in range(100)]
        self.echo_once()
        self.assertTrue(listener.running())
        for client in clients:
            client.close()
        self.stop(listener)

    @unittest.skipIf(SANITIZER, "the sanitizer runtime needs descriptors of its own at exit")
    def test_interrupt_with_every_descriptor_taken(self):
        listener = self.start(wrapper=descriptor_limit(64, 64))
        clients = [connect(LISTENER_PORT) for _ in range(64 - descriptors(listener.proc.pid))]
        deadline = time.monotonic() + ECHO_BOUND
        while descriptors(listener.proc.pid) < 64 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(descriptors(listener.proc.pid), 64)
        self.stop(listener)
        for client in clients:
            client.close()

    @has_fault("l")
    def test_more_peers_than_descriptors(self):
        listener = self.start(wrapper=descriptor_limit(64, 64))
        # More than fit, but no more than the kernel completes for the
        # backlog while the program cannot accept.
        clients = [connect(LISTENER_PORT) for _ in range(66)]
        time.sleep(0.5)
        self.assertTrue(listener.running())
        # liblo 0.35 then keeps retrying the accept and serves no one else
        # (docs/security.md, row m); an interrupt still stops it.
        self.stop(listener)
        for client in clients:
            client.close()

    @has_fault("j")
    def test_peers_are_closed_after_a_partial_frame(self):
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        baseline = descriptors(listener.proc.pid)
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(b"/p\0\0,b\0\0" + bytes(1000))[:128])
            wait_until_read(client)
        for _ in range(20):
            connect(LISTENER_PORT).close()
        deadline = time.monotonic() + ECHO_BOUND
        while descriptors(listener.proc.pid) > baseline and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(descriptors(listener.proc.pid), baseline)
        self.echo_once()
        self.stop(listener)
