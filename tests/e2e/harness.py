"""Runs the real osc-echo binary as a separate process and talks to it over
loopback TCP, with every wait bounded so that no test can hang."""

import contextlib
import json
import os
import pty
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import tty
import unittest

BINARY = os.environ.get("OSC_ECHO", "osc-echo")
# liblo's TCP server with none of the program's guards (tests/bare_liblo.cpp).
BARE_LIBLO = os.environ.get("OSC_ECHO_BARE_LIBLO", "bare_liblo")
# The figures the program chose (src/config.h), as the build read them
# into its figures.json; ctest says where. What users and peers rely on
# (the ports and their roles, the host, the limit of three messages, the
# one-second pause and the one-second test of the stop flag) the tests
# state themselves, so that a build that changes one fails them.
if "OSC_ECHO_FIGURES" not in os.environ:
    sys.exit("OSC_ECHO_FIGURES must name the build's figures.json: run the tests with ctest")
with open(os.environ["OSC_ECHO_FIGURES"], encoding="utf-8") as figures:
    FIGURES = json.load(figures)
LISTENER_PORT = 7770
INITIATOR_PORT = 7771
# Bounds on waits, never targets: generous so that a slow or instrumented
# build still passes, scaled up further for valgrind.
SCALE = float(os.environ.get("OSC_ECHO_WAIT_SCALE", "1"))
READY_BOUND = 10 * SCALE
STOP_BOUND = 5 * SCALE
ECHO_BOUND = 5 * SCALE
GAME_BOUND = 30 * SCALE

# The instrumentation the program was built with ("address", "thread" or "").
SANITIZER = os.environ.get("OSC_ECHO_SANITIZER", "")
# Linux's per-process and per-thread files, which some tests read.
HAVE_PROC = os.path.isdir("/proc/self/task")
# The liblo the program was built against, as (major, minor), and its
# column in the fault table.
LIBLO = tuple(int(part) for part in os.environ.get("OSC_ECHO_LIBLO_VERSION", "0.31").split(".")[:2])
RELEASE = f"{LIBLO[0]}.{LIBLO[1]}"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs"))
import fault_table  # noqa: E402
from osc_wire import TEST_MESSAGE, frame, read_frame  # noqa: E402

FAULTS = {fault["row"]: fault for fault in fault_table.faults()}


def release_has(row, how="RAF"):
    """Whether the fault table says this liblo has the fault of that row."""
    return fault_table.has(FAULTS[row], RELEASE, how)


def has_fault(row):
    """Skips a row that shows, from outside, the fault of that row of the
    fault table, on the releases that have it. OSC_ECHO_FAULT_ROWS=run runs
    it anyway, to see the fault; =expect runs it and expects it to fail
    there, so that a row the table gets wrong fails."""
    mode = os.environ.get("OSC_ECHO_FAULT_ROWS", "")
    if not release_has(row, "R") or mode == "run":
        return lambda test: test
    if mode == "expect":
        return unittest.expectedFailure
    return unittest.skip(f"liblo {RELEASE} has fault {row}: {FAULTS[row]['effect']}")


BANNER = "Listening on TCP port {}"
LISTENER_BANNER = BANNER.format(LISTENER_PORT)
INITIATOR_BANNER = BANNER.format(INITIATOR_PORT)
TEST_LINES = ["path: </test>", "arg 0 'i' 1", "arg 1 'f' 2.000000", "arg 2 's' \"3\""]
SEND_FAILED = "Error sending back message, socket may have closed."
ENOUGH = "Got enough messages, quitting."
OPENING_FAILED = "Error sending initial message."
SENT = r"Sent message back to 127\.0\.0\.1:\d+\."
# The line that follows a message: its echo went out, or could not.
REPORT = f"{SENT}|{re.escape(SEND_FAILED)}"


# What a "/big" message (osc_wire.big_message) makes the listener print.
BIG_LINES = [re.escape("path: </big>"), r"arg 0 's' \"x+\"", SENT]


def sent_back(port):
    return f"Sent message back to 127.0.0.1:{port}."


def literal(lines):
    return [re.escape(line) for line in lines]


def assert_transcript(test, lines, patterns):
    """Each line matches the pattern in its place, and there are as many."""
    test.assertEqual(len(lines), len(patterns), "\n".join(lines))
    for line, pattern in zip(lines, patterns):
        test.assertRegex(line, "^(?:" + pattern + ")$", "\n".join(lines))


def connect(port, timeout=READY_BOUND):
    """A TCP connection to the port on loopback, retried until it is accepted."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise AssertionError(f"nothing accepted on port {port} within {timeout}s")
            time.sleep(0.02)


def echo_of(port, packet, timeout=ECHO_BOUND):
    """Sends packet, framed, on a connection of its own; the echo read back
    (None when the connection closed first) and the connection's port."""
    with connect(port) as client:
        client.sendall(frame(packet))
        return read_frame(client, timeout), client.getsockname()[1]


def wait_on_connections(done, what, timeout):
    """Waits until done(rows) holds for Linux's table of IPv4 TCP
    connections (/proc/net/tcp, a list of fields per row); fails the test
    with what when it does not. Where there is no such table the test
    cannot see what it waits for, and is skipped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/net/tcp") as table:
                rows = [line.split() for line in table][1:]
        except OSError:
            raise unittest.SkipTest("waits on the program's connections in Linux's /proc/net/tcp")
        if done(rows):
            return
        time.sleep(0.005)
    raise AssertionError(f"{what} within {timeout}s")


def wait_until_read(client, timeout=ECHO_BOUND, or_closed=False):
    """Waits until the program has read everything client sent: its side of
    the connection has nothing left in its receive queue (or, with
    or_closed, is gone)."""
    here = client.getsockname()
    mine = f"{socket.inet_aton(here[0])[::-1].hex().upper()}:{here[1]:04X}"

    def read(rows):
        theirs = [row for row in rows if row[2] == mine and row[1].endswith(f":{LISTENER_PORT:04X}")]
        if not theirs:
            return or_closed
        return int(theirs[0][4].split(":")[1], 16) == 0
    wait_on_connections(read, f"the program did not read what {here} sent", timeout)


def wait_until_closed(port, timeout=ECHO_BOUND):
    """Waits until the program has closed its side of every connection to
    port that a peer closed: none is left in CLOSE_WAIT. liblo 0.31 mixes up
    two peers' buffers when it removes a connection while another arrives
    (docs/security.md, row f), so a test's own peers wait for this."""
    wait_on_connections(
        lambda rows: not any(row[1].endswith(f":{port:04X}") and row[3] == "08" for row in rows),
        "the program did not close a closed peer's connection", timeout)


def wait_until_taken_close(client_port, timeout=ECHO_BOUND):
    """Waits until the program's kernel has taken the close of the peer on
    client_port: the program's side of that connection is reset away or
    waits for its own close (CLOSE_WAIT)."""
    theirs = f":{client_port:04X}"

    def taken(rows):
        return not any(row[2].endswith(theirs) and row[3] != "08" for row in rows)
    wait_on_connections(taken, f"the close of the peer on port {client_port} was not taken", timeout)


def sleeps_begun(pid):
    """How many times the main thread of pid has blocked, as in each turn
    of its wait loop (Linux's /proc)."""
    with open(f"/proc/{pid}/task/{pid}/status") as status:
        return int(next(line for line in status
                        if line.startswith("voluntary_ctxt_switches:")).split()[1])


def wait_for_loop_turns(test, instance, turns, timeout=ECHO_BOUND):
    """Waits until the instance's main thread has begun turns more sleeps
    of its wait loop, in each of which it tests the stop flag."""
    if not HAVE_PROC:
        test.skipTest("counts the wait loop's turns through Linux's /proc")
    target = sleeps_begun(instance.proc.pid) + turns
    deadline = time.monotonic() + timeout
    while sleeps_begun(instance.proc.pid) < target:
        test.assertLess(time.monotonic(), deadline, "the main thread does not poll")
        time.sleep(0.01)


def socket_inodes(pid):
    """The inodes of the sockets process pid holds open."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    except OSError:
        pass
    return inodes


def tcp_rows():
    """Every row of Linux's tables of IPv4 and IPv6 TCP sockets, as fields."""
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as table:
                yield from (line.split() for line in list(table)[1:])
        except OSError:
            continue


def syn_sent_to(port, pid=None):
    """Whether some connection to port on loopback (one of process pid's,
    if given) is still being made: SYN_SENT in Linux's tables."""
    mine = socket_inodes(pid) if pid is not None else None
    return any(row[2].endswith(f":{port:04X}") and row[3] == "02" and
               (mine is None or row[9] in mine) for row in tcp_rows())


def accept_queue(port):
    """How many completed connections wait in the accept queue of the
    socket listening on port, in Linux's tables; None where there is none."""
    for row in tcp_rows():
        if row[1].endswith(f":{port:04X}") and row[3] == "0A":
            return int(row[4].split(":")[1], 16)
    return None


@contextlib.contextmanager
def held_still(instance, timeout=ECHO_BOUND):
    """Stops every thread of the instance (SIGSTOP) for the block, so that
    what a test does meanwhile comes before anything the program does
    next; a sleep it was in goes on afterwards."""
    instance.signal(signal.SIGSTOP)
    deadline = time.monotonic() + timeout
    task_dir = f"/proc/{instance.proc.pid}/task"
    while not all(_task_state(f"{task_dir}/{task}") in ("T", "") for task in os.listdir(task_dir)):
        if time.monotonic() > deadline:
            raise AssertionError(f"the program did not stop within {timeout}s")
        time.sleep(0.005)
    try:
        yield
    finally:
        instance.signal(signal.SIGCONT)


def _task_state(task):
    try:
        with open(f"{task}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:  # a thread that has ended
        return ""


def descriptors(pid):
    """The descriptors pid has open. A process on its way out, its memory
    gone, or ended and not yet reaped, has none to count, and a user other
    than root may not read its folder of them then."""
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except PermissionError:
        return 0


def port_is_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except ConnectionRefusedError:
        return False


def raise_own_descriptor_limit(needed):
    """As many descriptors for this process as needed, where the hard limit
    allows; False when it does not."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        return False
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    return True


def begin_connects(count, port):
    """count non-blocking connections to port on loopback, all begun at once
    and left to complete as they can."""
    peers = []
    try:
        for _ in range(count):
            peer = socket.socket()
            peers.append(peer)
            peer.setblocking(False)
            peer.connect_ex(("127.0.0.1", port))
    except BaseException:
        for peer in peers:
            peer.close()
        raise
    return peers


def open_at_once(count, port, bound):
    """count connections to port, all begun at once; fails the test when
    they are not all connected within bound seconds."""
    peers = []
    waiting = select.epoll()
    try:
        peers = begin_connects(count, port)
        for peer in peers:
            waiting.register(peer.fileno(), select.EPOLLOUT)
        pending = count
        deadline = time.monotonic() + bound
        while pending and time.monotonic() < deadline:
            for fd, _ in waiting.poll(0.2):
                waiting.unregister(fd)
                pending -= 1
        if pending:
            raise AssertionError(f"{pending} of {count} connections not made within {bound}s")
        return peers
    except BaseException:
        for peer in peers:
            peer.close()
        raise
    finally:
        waiting.close()


class Instance:
    """One running osc-echo with its output collected as it arrives. With
    tty_output=True standard output is a terminal, so lines show as they are
    printed, as for a user; otherwise it is a pipe. With unread=True nobody
    reads that pipe, and with to_file its output goes to that open file.

    The program and any wrapper around it form a process group of their
    own, which close() ends whole, tracers included. blocked: signals the
    program starts with blocked, as a parent's mask leaves them. program:
    another binary to run in its place (BARE_LIBLO)."""

    def __init__(self, *args, tty_output=False, wrapper=(), unread=False, to_file=None,
                 blocked=(), program=BINARY):
        self.args = args
        self._out = bytearray()
        self._err = bytearray()
        self._changed = threading.Condition()
        if tty_output:
            master, slave = pty.openpty()
            tty.setraw(slave)  # keep "\n" as it is written
            stdout = slave
        else:
            stdout = to_file if to_file is not None else subprocess.PIPE
        self.proc = subprocess.Popen(
            [*wrapper, program, *args], start_new_session=True,
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
            preexec_fn=(lambda: signal.pthread_sigmask(signal.SIG_BLOCK, blocked)) if blocked else None)
        if tty_output:
            os.close(slave)
            out_fd = master
        else:
            out_fd = self.proc.stdout.fileno() if self.proc.stdout else None
        self._readers = [
            threading.Thread(target=self._collect, args=(self.proc.stderr.fileno(), self._err, False),
                             daemon=True),
        ]
        if out_fd is not None and not unread:
            self._readers.append(threading.Thread(
                target=self._collect, args=(out_fd, self._out, tty_output), daemon=True))
        for reader in self._readers:
            reader.start()

    def _collect(self, fd, into, owned):
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # a pty master reads EIO once the program is gone
                chunk = b""
            with self._changed:
                into.extend(chunk)
                self._changed.notify_all()
            if not chunk:
                break
        if owned:
            os.close(fd)

    def output(self):
        with self._changed:
            return self._out.decode(errors="replace")

    def errors(self):
        with self._changed:
            return self._err.decode(errors="replace")

    def lines(self):
        return self.output().splitlines()

    def take_error_lines(self, prefix):
        """The lines on standard error that begin with prefix, prefix taken
        off; they are removed from it, so that the check that nothing else
        is there still holds."""
        with self._changed:
            kept, taken = [], []
            for line in self._err.decode(errors="replace").splitlines(keepends=True):
                (taken if line.startswith(prefix) else kept).append(line)
            self._err[:] = "".join(kept).encode()
        return [line[len(prefix):].rstrip("\n") for line in taken]

    def wait_for(self, text, timeout=ECHO_BOUND, count=1):
        """Waits until text has been printed count times; fails the test when
        it is not."""
        if not text:
            raise ValueError("an empty text is always there: wait for something printed")
        deadline = time.monotonic() + timeout
        with self._changed:
            while self._out.decode(errors="replace").count(text) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{text!r} not printed within {timeout}s; got:\n"
                                         + self._out.decode(errors="replace"))
                self._changed.wait(left)

    def wait_for_line(self, pattern, timeout=ECHO_BOUND):
        """Waits until a whole line matching pattern has been printed."""
        regex = re.compile("^(?:" + pattern + ")$", re.MULTILINE)
        deadline = time.monotonic() + timeout
        with self._changed:
            while not regex.search(self._out.decode(errors="replace")):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line like {pattern!r} within {timeout}s; got:\n"
                                         + self._out.decode(errors="replace"))
                self._changed.wait(left)

    def signal(self, number=signal.SIGINT):
        self.proc.send_signal(number)

    def wait_exit(self, timeout=STOP_BOUND):
        """The exit status, once the program has ended and its output is read."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            state = self._thread_states()
            self.close()
            raise AssertionError(f"osc-echo {' '.join(self.args)} still running after {timeout}s; "
                                 f"threads: {state}; printed:\n{self.output()}") from None
        for reader in self._readers:
            reader.join(READY_BOUND)
        return status

    def _thread_states(self):
        """What each thread is doing and its signal state, for a report."""
        states = []
        try:
            for task in sorted(os.listdir(f"/proc/{self.proc.pid}/task")):
                with open(f"/proc/{self.proc.pid}/task/{task}/status") as status:
                    fields = dict(line.split(":", 1) for line in status if ":" in line)
                with open(f"/proc/{self.proc.pid}/task/{task}/wchan") as wchan:
                    where = wchan.read()
                states.append(f"{task} {fields['State'].strip()} in {where} "
                              f"pending {fields['SigPnd'].strip()}/{fields['ShdPnd'].strip()} "
                              f"blocked {fields['SigBlk'].strip()} caught {fields['SigCgt'].strip()}")
        except OSError as error:
            states.append(str(error))
        return "; ".join(states)

    def running(self):
        return self.proc.poll() is None

    def close(self):
        """Ends the program if it still runs: an interrupt first, so that it
        flushes what it printed, then a kill of its whole process group."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(STOP_BOUND)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        for reader in self._readers:
            reader.join(READY_BOUND)
        if self.proc.stdout:
            self.proc.stdout.close()


class OscEchoTest(unittest.TestCase):
    """Starts instances, ends them whatever happens, and fails any test in
    which an instance wrote to standard error (the program never does, so
    anything there is a sanitizer's or valgrind's report)."""

    def setUp(self):
        self.maxDiff = None
        self.instances = []

    def tearDown(self):
        for instance in self.instances:
            instance.close()
        # Shown by ctest only when the test fails.
        for instance in self.instances:
            print(f"--- osc-echo {' '.join(instance.args)} printed:\n{instance.output()}", end="")
        for instance in self.instances:
            self.assertEqual(instance.errors(), "",
                             f"osc-echo {' '.join(instance.args)} wrote to standard error")

    def start(self, *args, port=LISTENER_PORT, **how):
        """An instance whose port already accepts connections (port=None: no
        wait); how is passed on to Instance."""
        instance = Instance(*args, **how)
        self.instances.append(instance)
        if port is not None:
            connect(port).close()
            wait_until_closed(port)
        return instance

    def assert_echoed(self, packet=TEST_MESSAGE, port=LISTENER_PORT, timeout=ECHO_BOUND):
        """Sends packet on a connection of its own and checks that its echo
        comes back whole; the connection's port, for the transcript."""
        echo, client_port = echo_of(port, packet, timeout)
        self.assertEqual(echo, packet)
        return client_port

    def stop(self, instance):
        """Interrupts an instance and checks that it ends with status 0."""
        instance.signal(signal.SIGINT)
        self.assertEqual(instance.wait_exit(), 0)

    def assert_quiet_stop(self, signals, ready=ECHO_BOUND, stop=STOP_BOUND, **how):
        """A listener with nothing to finish, sent the signals once it is
        up: it ends with status 0, having printed its banner alone."""
        listener = self.start(tty_output=True, **how)
        listener.wait_for(LISTENER_BANNER, timeout=ready)
        for number in signals:
            listener.signal(number)
        self.assertEqual(listener.wait_exit(stop), 0)
        self.assertEqual(listener.lines(), [LISTENER_BANNER])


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
    block's echo may find the peer gone, and each ends by asking to stop.
    How many follow the third is the stop's race with the peer's last
    echo, which the game leaves to the two processes: an instance that has
    asked still handles in full a message that reaches it before its
    server is freed, up to a second later. So any number is taken, each
    block as the third is."""
    body = len(lines) - 1
    block = len(TEST_LINES) + 1
    blocks = 2 + max(0, body - 2 * block) // (block + 1)
    test.assertGreaterEqual(blocks, 3, "\n".join(lines))
    either = f"{sent}|{re.escape(SEND_FAILED)}"
    test_lines = literal(TEST_LINES)
    assert_transcript(test, lines, [
        re.escape(BANNER.format(port)), *test_lines, sent, *test_lines, sent,
        *[pattern for _ in range(blocks - 2) for pattern in (*test_lines, either, ENOUGH)]])
