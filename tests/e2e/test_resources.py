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

from harness import (ECHO_BOUND, FIGURES, HAVE_PROC, INITIATOR_PORT, LISTENER_BANNER, LISTENER_PORT,
                     OscEchoTest, SANITIZER, SCALE, STOP_BOUND, TEST_LINES, begin_connects,
                     check_game, connect, descriptors, has_fault, open_at_once,
                     raise_own_descriptor_limit, sent_back, wait_until_closed, wait_until_read)
from osc_wire import (TEST_MESSAGE, frame, message, read_frame)


# LeakSanitizer cannot work in a traced process.
NO_LEAK_CHECK = f"ASAN_OPTIONS={os.environ.get('ASAN_OPTIONS', '')}:detect_leaks=0"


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
            peers = begin_connects(64, LISTENER_PORT)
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
    """Connections that come and go faster than the server thread can take
    them: liblo's wait takes stack for every connection it accepts before
    it returns, so a deep queue of them overflowed the thread's stack."""

    def test_clients_connecting_and_closing_in_a_loop(self):
        # Four clients, each in a process of its own so that they run side
        # by side, beside a peer whose message is answered meanwhile.
        listener = self.start()
        stop_at = time.monotonic() + CHURN_SECONDS * SCALE
        churners = [subprocess.Popen([sys.executable, "-c", CHURN, str(LISTENER_PORT), str(stop_at)],
                                     stdout=subprocess.PIPE, text=True)
                    for _ in range(4)]
        try:
            # Once each has made and closed its first hundred connections,
            # the peer's message goes out while they go on.
            for churner in churners:
                self.assertEqual(churner.stdout.readline(), "churning\n")
            self.assert_echoed()
            self.assertTrue(all(churner.poll() is None for churner in churners),
                            "the churn ended before the echo: make CHURN_SECONDS longer")
        finally:
            for churner in churners:
                churner.wait(CHURN_SECONDS * SCALE + ECHO_BOUND)
                churner.stdout.close()
        self.assertTrue(listener.running(), "the listener died under connections made and closed")
        self.assert_echoed()
        self.stop(listener)


# The most connections the program serves at once, the descriptors it
# keeps free of them under a lower limit, and its listen queue.
MOST_CONNECTIONS = FIGURES["max_connections"]
RESERVED_DESCRIPTORS = FIGURES["reserved_descriptors"]
LISTEN_QUEUE = FIGURES["listen_backlog"]
# The server thread's stack at that bound, with room for its other calls.
STACK_BOUND_KIB = 1024


@unittest.skipUnless(HAVE_PROC and shutil.which("prlimit"),
                     "needs prlimit and /proc to set and count descriptors")
class ConnectionBound(OscEchoTest):
    """More connections than the program takes: it holds no more than its
    bound, serves the peers it holds, does not spin, and takes the rest as
    others leave. Unbounded, liblo ran its wait past the server thread's
    stack, or took every descriptor and crashed or spun (docs/security.md,
    rows l, m and r)."""

    def test_more_connections_than_it_takes(self):
        # A flood of blocking connects, each kept, from several processes,
        # under a low descriptor limit and under one above the bound; and
        # a burst begun at once, under the hard limit. Each ends another
        # way: the peers leave and a fresh one is served, or a SIGTERM or
        # a held peer's /quit stops it at the bound.
        for how, limit, count, end in (("flood", 1024, 1500, "leave"),
                                       ("flood", 4096, 2600, "sigterm"),
                                       ("burst", None, 10000, "quit")):
            with self.subTest(how=how, limit=limit, end=end):
                if not raise_own_descriptor_limit(count + 64):
                    self.skipTest(f"the hard descriptor limit allows fewer than {count} connections")
                listener = self.start(wrapper=descriptor_limit(limit, limit) if limit else ())
                # What is free of what the program has open, less the reserve.
                own = descriptors(listener.proc.pid)
                bound = min(MOST_CONNECTIONS, limit - own - RESERVED_DESCRIPTORS) if limit else MOST_CONNECTIONS
                try:
                    self.check_bound(listener, how, count, bound, end)
                finally:
                    listener.close()

    def test_the_bound_leaves_room_whatever_the_process_inherited(self):
        # A parent's open descriptors take the room they hold: the bound is
        # what is left free, less the reserve. And a small stack limit,
        # which the C library would give the server thread.
        for limit, inherited, stack in ((64, 13, None), (64, 40, None), (1024, 300, None),
                                        (None, 0, 256 * 1024)):
            with self.subTest(limit=limit, inherited=inherited, stack=stack):
                count = 2200 if limit is None else limit + 100
                if not raise_own_descriptor_limit(count + 64):
                    self.skipTest(f"the hard descriptor limit allows fewer than {count} connections")
                wrapper = (*(descriptor_limit(limit, limit) if limit else ()),
                           *(("prlimit", f"--stack={stack}") if stack else ()),
                           *inheriting(inherited))
                listener = self.start(wrapper=wrapper)
                # Standard input, output and error, and the listening socket.
                free = (limit - 4 - inherited) if limit else None
                bound = max(1, free - RESERVED_DESCRIPTORS) if limit else MOST_CONNECTIONS
                try:
                    self.assertEqual(descriptors(listener.proc.pid), 4 + inherited)
                    self.check_bound(listener, "flood" if limit else "burst", count, bound, "sigterm")
                finally:
                    listener.close()

    def test_messages_keep_their_pace_at_the_bound(self):
        # Three messages in one write: each echo a second after the one
        # before, below the bound and at it. The third stops the process.
        for limit in (None, 64):
            with self.subTest(at_the_bound=bool(limit)):
                listener = self.start(wrapper=descriptor_limit(limit, limit) if limit else ())
                own = descriptors(listener.proc.pid)
                peers = []
                with connect(LISTENER_PORT) as held:
                    wait_for_descriptors(listener, own + 1)
                    if limit:
                        bound = limit - own - RESERVED_DESCRIPTORS
                        peers = flood(limit + 100)
                        wait_for_descriptors(listener, own + bound, 60 * SCALE)
                    try:
                        held.sendall(frame(TEST_MESSAGE) * 3)
                        echoes = []
                        for _ in range(3):
                            self.assertEqual(read_frame(held, 3 * ECHO_BOUND), TEST_MESSAGE)
                            echoes.append(time.monotonic())
                    finally:
                        release(peers)
                gaps = [later - earlier for earlier, later in zip(echoes, echoes[1:])]
                for gap in gaps:
                    self.assertGreater(gap, 0.8, gaps)
                    self.assertLess(gap, 1.0 + 0.5 * SCALE, gaps)
                self.assertEqual(listener.wait_exit(), 0)

    @unittest.skipUnless(shutil.which("ss"), "reads the listening socket's backlog with ss")
    def test_the_listen_queue_is_as_deep_as_the_man_page_says(self):
        # ss gives a listening socket's backlog as its send queue; a burst
        # cannot show it, since the system then completes more handshakes
        # than the queue holds.
        listener = self.start()
        shown = subprocess.run(["ss", "-Hltn", f"sport = :{LISTENER_PORT}"], capture_output=True,
                               text=True, check=True).stdout.split()
        self.assertEqual(shown[0], "LISTEN", shown)
        self.assertEqual(int(shown[2]), LISTEN_QUEUE)
        self.stop(listener)

    @unittest.skipUnless(shutil.which("strace"), "reads the library's waits and accepts with strace")
    @unittest.skipIf(SANITIZER == "thread", "ThreadSanitizer's own thread makes calls of its own")
    def test_the_library_waits_as_the_bound_assumes(self):
        # The program's poll() assumes two things of liblo: the array of a
        # wait holds the listening socket and one entry per connection, and
        # liblo accepts at most one connection per wait that finds the
        # listening socket ready. A release that did otherwise would make
        # the bound and the burst's end count wrongly. A burst queued while
        # a message's pause holds the server shows both, and the burst's
        # end after the most accepts a wait may take.
        burst = 3 * FIGURES["max_accepts_per_wait"]
        with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as log:
            listener = self.start(wrapper=(
                "env", NO_LEAK_CHECK, "strace", "-f", "-qq", "-o", log.name,
                "-e", "trace=poll,ppoll,ppoll_time64,accept,accept4,close"))
            with open(f"/proc/{listener.proc.pid}/task/{listener.proc.pid}/children") as children:
                program = int(children.read().split()[0])
            own = descriptors(program)
            with connect(LISTENER_PORT) as held:
                held.sendall(frame(TEST_MESSAGE))
                wait_until_read(held)
                peers = open_at_once(burst, LISTENER_PORT, ECHO_BOUND)
                try:
                    self.assertEqual(read_frame(held, ECHO_BOUND), TEST_MESSAGE)
                    deadline = time.monotonic() + ECHO_BOUND
                    while descriptors(program) < own + 1 + burst:
                        self.assertLess(time.monotonic(), deadline, "the burst was not taken")
                        time.sleep(0.01)
                    held.sendall(frame(message("/quit")))  # strace keeps a Ctrl-C to itself
                    self.assertEqual(listener.wait_exit(), 0)
                finally:
                    release(peers)
            calls = log.read().splitlines()
        waits, accepts_between, runs, table = 0, [0], [0], set()
        for line in calls:
            call = re.match(r"(\d+) +(p?poll\w*|accept4?|close)\((.*)", line)
            if not call or "resumed" in line or "unfinished" in line:
                continue
            name, rest = call.group(2), call.group(3)
            result = re.search(r"= (-?\d+)", rest)
            if name.startswith("accept") and result and int(result.group(1)) >= 0:
                table.add(int(result.group(1)))
                accepts_between[-1] += 1
                runs[-1] += 1
            elif name == "close" and result:
                table.discard(int(rest.split(")", 1)[0]))
            elif name.startswith("ppoll") or name == "poll":
                entries = re.match(r"\[(.*)\], (\d+),", rest)
                if not entries or "{fd=" not in entries.group(1):
                    continue
                first = int(re.match(r"\{fd=(-?\d+)", entries.group(1)).group(1))
                waits += 1
                self.assertEqual(int(entries.group(2)), 1 + len(table), line)
                # A run of accepts ends at a wait that took none, or that
                # hid the listening socket: the burst's end.
                if accepts_between[-1] == 0 or first < 0:
                    runs.append(0)
                accepts_between.append(0)
        self.assertGreater(waits, burst, "the log shows too few of the library's waits")
        self.assertLessEqual(max(accepts_between), 1, "a wait of the library's took several accepts")
        self.assertEqual(sum(runs), burst + 2)  # the start's probe, the held peer, the burst
        self.assertLessEqual(max(runs), FIGURES["max_accepts_per_wait"], runs)

    def check_bound(self, listener, how, count, bound, end):
        own = descriptors(listener.proc.pid)
        held = connect(LISTENER_PORT)
        wait_for_descriptors(listener, own + 1)
        peers = flood(count) if how == "flood" else begin_connects(count, LISTENER_PORT)
        try:
            deadline = time.monotonic() + 60 * SCALE
            while listener.running() and descriptors(listener.proc.pid) - own < bound:
                self.assertLess(time.monotonic(), deadline, "the program did not reach its bound")
                time.sleep(0.05)
            # An echo to the held peer: the server thread has waited again
            # since the table filled, with more peers pending, and must have
            # taken none of them.
            held.sendall(frame(TEST_MESSAGE))
            self.assertEqual(read_frame(held, ECHO_BOUND), TEST_MESSAGE)
            self.assertTrue(listener.running(), f"the program ended, status {listener.proc.poll()}")
            self.assertEqual(descriptors(listener.proc.pid) - own, bound)
            self.assertLess(cpu_share(listener.proc.pid, 2), 0.05, "the server thread spins")
            if not SANITIZER:  # whose runtime takes stack of its own
                self.assertLess(server_stack_kib(listener.proc.pid), STACK_BOUND_KIB)
            if end != "leave":
                if end == "quit":
                    held.sendall(frame(message("/quit")))
                else:
                    listener.signal(signal.SIGTERM)
                self.assertEqual(listener.wait_exit(), 0)
                return
        finally:
            release(peers)
            held.close()
        wait_until_closed(LISTENER_PORT, 30 * SCALE)
        self.assert_echoed()
        self.stop(listener)


def inheriting(count):
    """A wrapper that runs the program with count more descriptors open
    (on /dev/null), as a parent that leaves its own open does."""
    if not count:
        return ()
    script = ("import os, sys\n"
              "for _ in range(int(sys.argv[1])):\n"
              "    os.set_inheritable(os.open(os.devnull, os.O_RDONLY), True)\n"
              "os.execvp(sys.argv[2], sys.argv[2:])\n")
    return (sys.executable, "-c", script, str(count))


def wait_for_descriptors(instance, count, timeout=ECHO_BOUND):
    deadline = time.monotonic() + timeout
    while descriptors(instance.proc.pid) != count:
        if time.monotonic() > deadline:
            raise AssertionError(f"the program did not come to {count} descriptors")
        time.sleep(0.01)


# A client that connects as fast as it can and keeps each connection, until
# it has count or a moment has passed; it says how many it holds, and holds
# them until its standard input closes.
FLOOD = """
import socket, sys, time
port, count, stop_at = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
held = []
while len(held) < count and time.monotonic() < stop_at:
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=1))
    except OSError:
        pass
print(len(held), flush=True)
sys.stdin.read()
"""


def flood(count, processes=4, seconds=10):
    """count connections from processes flooders; once each has made its
    share, or given up on it, the flooders."""
    stop_at = time.monotonic() + seconds * SCALE
    flooders = [subprocess.Popen([sys.executable, "-c", FLOOD, str(LISTENER_PORT),
                                  str(count // processes), str(stop_at)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for _ in range(processes)]
    for flooder in flooders:
        flooder.stdout.readline()
    return flooders


def release(peers):
    for peer in peers:
        if isinstance(peer, subprocess.Popen):
            peer.stdin.close()
            peer.wait(30 * SCALE)
        else:
            peer.close()


def cpu_share(pid, seconds):
    """The share of a core the process used over the next seconds."""
    def ticks():
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    before = ticks()
    time.sleep(seconds)
    return (ticks() - before) / os.sysconf("SC_CLK_TCK") / seconds


def server_stack_kib(pid):
    """How much of the server thread's stack has been touched: the resident
    size of the mapping that holds its stack pointer, read while it waits."""
    deadline = time.monotonic() + ECHO_BOUND
    while time.monotonic() < deadline:
        for task in os.listdir(f"/proc/{pid}/task"):
            if int(task) == pid:
                continue
            with open(f"/proc/{pid}/task/{task}/syscall") as syscall:
                fields = syscall.read().split()
            if len(fields) < 3:  # running, not in a call
                continue
            pointer = int(fields[-2], 16)
            with open(f"/proc/{pid}/smaps") as smaps:
                inside = False
                for line in smaps:
                    head = line.split()[0]
                    if "-" in head and not head.endswith(":"):
                        start, end = (int(part, 16) for part in head.split("-"))
                        inside = start <= pointer < end
                    elif inside and head == "Rss:":
                        return int(line.split()[1])
        time.sleep(0.05)
    raise AssertionError("the server thread was never seen waiting")


# A client that connects and closes, as fast as it can, until a moment.
CHURN = """
import socket, sys, time
port, stop_at = int(sys.argv[1]), float(sys.argv[2])
made = 0
while time.monotonic() < stop_at:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        made += 1
        if made == 100:
            print("churning", flush=True)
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
        self.assert_quiet_stop([signal.SIGINT], ready=30, stop=STOP_BOUND * 3,
                               wrapper=self.valgrind("interrupt"))
