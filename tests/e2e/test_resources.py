"""Resources a peer can use up: descriptors up to the limit and past it,
memory over many connections, and leaks under valgrind."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (ECHO_BOUND, HAVE_PROC, INITIATOR_PORT, LISTENER_BANNER, LISTENER_PORT,
                     OscEchoTest, SANITIZER, SCALE, STOP_BOUND, TEST_LINES, check_game, connect,
                     descriptors, has_fault, open_at_once, raise_own_descriptor_limit,
                     release_has, sent_back, wait_until_read)
from osc_wire import (TEST_MESSAGE, frame, read_frame)


def descriptor_limit(soft, hard):
    return ("prlimit", f"--nofile={soft}:{hard}")


@unittest.skipUnless(HAVE_PROC and shutil.which("prlimit"),
                     "needs prlimit and /proc to set and count descriptors")
class Descriptors(OscEchoTest):
    def test_soft_limit_is_raised_to_the_hard_one(self):
        listener = self.start(wrapper=descriptor_limit(64, 4096))
        clients = [connect(LISTENER_PORT) for _ in range(100)]
        self.assert_echoed()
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

    @unittest.skipIf(SANITIZER, "the sanitizer runtime needs descriptors of its own at exit")
    @has_fault("m")
    def test_a_fresh_peer_is_served_once_descriptors_are_back(self):
        listener = self.start(wrapper=descriptor_limit(64, 64))
        clients = []
        for _ in range(66):
            try:
                clients.append(socket.create_connection(("127.0.0.1", LISTENER_PORT), ECHO_BOUND))
            except (ConnectionRefusedError, ConnectionResetError):
                break  # gone at the failed accept (row l)
        deadline = time.monotonic() + ECHO_BOUND
        while listener.running() and descriptors(listener.proc.pid) < 64:
            self.assertLess(time.monotonic(), deadline, "the program did not take every descriptor")
            time.sleep(0.05)
        if release_has("l"):
            # liblo indexes its table with -1 at the failed accept (row l):
            # the process is gone before it could spin.
            listener.wait_exit()
        for client in clients:
            client.close()
        if listener.running():
            self.assert_echoed()
            self.stop(listener)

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
        self.assert_echoed()
        self.stop(listener)


class Backlog(OscEchoTest):
    def test_peers_connecting_during_a_pause_all_connect_at_once(self):
        # Nothing is accepted during the pause; the kernel completes the
        # handshakes as far as the listening socket's backlog allows.
        listener = self.start()
        peers = []
        with connect(LISTENER_PORT) as busy:
            busy.sendall(frame(TEST_MESSAGE))
            wait_until_read(busy)
            started = time.monotonic()
            for _ in range(64):
                peer = socket.socket()
                peer.setblocking(False)
                peer.connect_ex(("127.0.0.1", LISTENER_PORT))
                peers.append(peer)
            pending = list(peers)
            while pending and time.monotonic() - started < 0.8:
                _, writable, _ = select.select([], pending, [], 0.05)
                pending = [peer for peer in pending if peer not in writable]
            self.assertEqual(len(pending), 0, f"{len(pending)} of 64 peers still connecting "
                             "0.8 s into the pause")
            self.assertEqual(read_frame(busy, ECHO_BOUND), TEST_MESSAGE)
        for peer in peers:
            peer.close()
        self.stop(listener)


# How long clients connect and close as fast as they can.
CHURN_SECONDS = 20


@unittest.skipUnless(HAVE_PROC, "reads the program's descriptors from Linux's /proc")
class Floods(OscEchoTest):
    """Connections that come faster than the server thread can take them:
    liblo's wait takes stack for every connection it accepts before it
    returns, so a deep queue of them overflowed the thread's stack."""

    def test_clients_connecting_and_closing_in_a_loop(self):
        # Four clients, each in a process of its own so that they run side
        # by side, beside a peer whose message is answered meanwhile.
        listener = self.start()
        stop_at = time.monotonic() + CHURN_SECONDS * SCALE
        churners = [subprocess.Popen([sys.executable, "-c", CHURN, str(LISTENER_PORT), str(stop_at)])
                    for _ in range(4)]
        try:
            time.sleep(CHURN_SECONDS * SCALE / 2)
            self.assert_echoed()
        finally:
            for churner in churners:
                churner.wait(CHURN_SECONDS * SCALE + ECHO_BOUND)
        self.assertTrue(listener.running(), "the listener died under connections made and closed")
        self.assert_echoed()
        self.stop(listener)

    def test_bursts_of_connections_held_at_once(self):
        # Each burst against a listener of its own: a message beside it,
        # and one after, are answered, and Ctrl-C still stops it.
        for count in (1500, 5000, 10000):
            with self.subTest(connections=count):
                if not raise_own_descriptor_limit(count + 64):
                    self.skipTest(f"the hard descriptor limit allows fewer than {count} connections")
                listener = self.start()
                peers = open_at_once(count, LISTENER_PORT, 60 * SCALE)
                try:
                    self.assert_echoed()
                    self.assertTrue(listener.running())
                finally:
                    for peer in peers:
                        peer.close()
                self.assert_echoed()
                self.stop(listener)


# A client that connects and closes, as fast as it can, until a moment.
CHURN = """
import socket, sys, time
port, stop_at = int(sys.argv[1]), float(sys.argv[2])
while time.monotonic() < stop_at:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except OSError:
        time.sleep(0.01)
"""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Memory(OscEchoTest):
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
            probes.append(self.assert_echoed(timeout=120 * SCALE))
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


INVALID = r"liblo server error \d+ in path /test: .+"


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
