"""Every stop ends, whatever peers send and wherever the output goes:
interrupts while idle, in storms, during a pause, a bundle or the set-up,
a library wait without a timeout, the initiator's opening connect,
standard output that does not drain, SIGTERM into a file, and the threads'
signal masks."""

import contextlib
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (BANNER, ECHO_BOUND, ENOUGH, FIGURES, HAVE_PROC, INITIATOR_BANNER, INITIATOR_PORT,
                     LISTENER_BANNER, LISTENER_PORT, OPENING_FAILED, OscEchoTest, SANITIZER, SCALE,
                     SENT, STOP_BOUND, TEST_LINES, assert_transcript, connect, echo_of, has_fault,
                     accept_queue, begin_connects, held_still, literal, port_is_open,
                     release_has, sent_back, sleeps_begun, syn_sent_to, wait_for_loop_turns,
                     wait_on_connections, wait_until_read)
from osc_wire import (IMMEDIATELY, LARGEST, TEST_MESSAGE, big_message, bundle, frame, message,
                      read_frame)


# LeakSanitizer cannot work in a traced process.
NO_LEAK_CHECK = f"ASAN_OPTIONS={os.environ.get('ASAN_OPTIONS', '')}:detect_leaks=0"


def exit_status_within(instance, seconds):
    """The exit status if the instance ends within seconds, else None."""
    try:
        return instance.proc.wait(seconds)
    except subprocess.TimeoutExpired:
        return None


class Interrupts(OscEchoTest):
    def test_a_signal_with_nothing_to_finish_stops_quietly(self):
        # Start, signal, exit 0, and nothing printed but the banner.
        both = (signal.SIGINT, signal.SIGTERM)
        for what, signals, how in (
                ("one Ctrl-C while idle", [signal.SIGINT], {}),
                ("a burst of 100 Ctrl-Cs", [signal.SIGINT] * 100, {}),
                # the signal mask is inherited across exec
                ("Ctrl-C, blocked by the parent", [signal.SIGINT], {"blocked": both}),
                ("SIGTERM, blocked by the parent", [signal.SIGTERM], {"blocked": both})):
            with self.subTest(what):
                self.assert_quiet_stop(signals, **how)

    def test_a_message_in_hand_is_finished_whatever_the_signals(self):
        # The stop frees the server thread, which first finishes the message
        # it holds: printed in whole lines and echoed. One Ctrl-C during its
        # pause, or a storm of them, a millisecond apart until the process
        # is gone, so that some meet it mid-stop.
        for storm in (False, True):
            with self.subTest(storm=storm):
                listener = self.start(tty_output=True)
                listener.wait_for(LISTENER_BANNER)
                with connect(LISTENER_PORT) as client:
                    client.sendall(frame(TEST_MESSAGE))
                    wait_until_read(client)  # the echo method is in its pause
                    listener.signal(signal.SIGINT)
                    for _ in range(int(STOP_BOUND * 1000) if storm else 0):
                        if not listener.running():
                            break
                        listener.signal(signal.SIGINT)
                        time.sleep(0.001)
                    self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
                    self.assertEqual(listener.wait_exit(), 0)
                    client_port = client.getsockname()[1]
                self.assertTrue(listener.output().endswith("\n"), listener.output())
                self.assertEqual(listener.lines(),
                                 [LISTENER_BANNER, *TEST_LINES, sent_back(client_port)])

    def test_idle_listener_keeps_serving(self):
        # Two turns of the wait loop with nothing to do, then an echo.
        listener = self.start()
        wait_for_loop_turns(self, listener, 2)
        self.assert_echoed()
        self.stop(listener)


def server_thread_wait(pid):
    """The thread of pid other than its main one that blocks in poll(),
    and that poll's timeout (-1 for none); None while none blocks in one
    (x86-64 Linux only: it reads the system call in progress)."""
    for task in os.listdir(f"/proc/{pid}/task"):
        if int(task) == pid:
            continue
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as syscall:
                fields = syscall.read().split()
        except OSError:
            continue
        if len(fields) > 3 and fields[0] == "7":
            timeout = int(fields[3], 16)
            return int(task), -1 if timeout in (2**32 - 1, 2**64 - 1) else timeout
    return None


def blocked_wait(pid):
    """server_thread_wait's thread and timeout, once that thread blocks in
    a poll() (it may be between two)."""
    deadline = time.monotonic() + ECHO_BOUND
    while (wait := server_thread_wait(pid)) is None:
        if time.monotonic() > deadline:
            raise AssertionError(f"no thread of {pid} blocked in poll() within {ECHO_BOUND}s")
        time.sleep(0.005)
    return wait


def traced(pid, task):
    """Whether a tracer has attached to that thread of pid."""
    with open(f"/proc/{pid}/task/{task}/status") as status:
        for line in status:
            if line.startswith("TracerPid:"):
                return line.split()[1] != "0"
    return False


def in_call(pid, task, number):
    """Whether that thread of pid is inside system call number, or held by
    its tracer at its end."""
    try:
        with open(f"/proc/{pid}/task/{task}/syscall") as syscall:
            return syscall.read().split()[0] == str(number)
    except OSError:
        return False


ENDLESS_WAIT_FIXTURE = os.environ.get("OSC_ECHO_ENDLESS_WAIT_FIXTURE", "")
HELD = "endless-wait: "
# A preloaded library must come first in the list, before AddressSanitizer's
# runtime.
PRELOAD_FIXTURE = ("env", f"LD_PRELOAD={ENDLESS_WAIT_FIXTURE}",
                   f"ASAN_OPTIONS={os.environ.get('ASAN_OPTIONS', '')}:verify_asan_link_order=0")


def bring_about_endless_wait(test, instance, peers=1):
    """A peer that connects and closes, and peers that connect while liblo
    reads that close (held still meanwhile, so that all of them wait
    together): on the releases with row n, the instance's server thread
    (with the endless-wait fixture preloaded) then waits with no timeout,
    every time. The peers kept; whether the fixture held."""
    closer = connect(LISTENER_PORT)
    closer_port = closer.getsockname()[1]
    closer.close()
    held = []

    def held_or_taken(rows):
        # A release that never waits with no timeout takes the close first.
        held.extend(instance.take_error_lines(HELD))
        return held or not any(row[2].endswith(f":{closer_port:04X}") for row in rows)
    wait_on_connections(held_or_taken, "neither held a wait nor took the close", ECHO_BOUND)
    with held_still(instance) if peers > 1 else contextlib.nullcontext():
        kept = [connect(LISTENER_PORT) for _ in range(peers)]
    for peer in kept:
        test.addCleanup(peer.close)
    return kept, bool(held)


@unittest.skipUnless(HAVE_PROC and platform.machine() == "x86_64",
                     "spots the library's wait through /proc on x86-64 Linux")
@unittest.skipUnless(os.path.isfile(ENDLESS_WAIT_FIXTURE), "the endless-wait fixture is not built")
@unittest.skipIf(SANITIZER == "thread", "ThreadSanitizer's runtime must come before any preloaded "
                 "library")
class Stalls(OscEchoTest):
    @has_fault("n")
    def test_the_server_never_waits_without_a_timeout(self):
        listener = self.start(port=None, tty_output=True, wrapper=PRELOAD_FIXTURE)
        listener.wait_for(LISTENER_BANNER, timeout=2 * ECHO_BOUND)
        bring_about_endless_wait(self, listener)
        _, timeout = blocked_wait(listener.proc.pid)
        self.assertNotEqual(timeout, -1, "a wait with no timeout")
        self.stop(listener)

    def test_stop_ends_while_the_library_waits_without_timeout(self):
        # Where liblo waits with no timeout (row n), one more peer, whose
        # accept is made slow: a single wake at the stop would land in that
        # accept and be spent, and the wait that follows would hold the
        # stop for ever. Elsewhere the same, in a wait with a timeout.
        if not shutil.which("strace"):
            self.skipTest("slows an accept with strace")
        listener = self.start(port=None, tty_output=True, wrapper=PRELOAD_FIXTURE)
        listener.wait_for(LISTENER_BANNER, timeout=2 * ECHO_BOUND)
        kept, held = bring_about_endless_wait(self, listener)
        self.assertEqual(held, release_has("n"))
        pid = listener.proc.pid
        waiting, timeout = blocked_wait(pid)
        self.assertEqual(timeout == -1, held)
        tracer = subprocess.Popen(
            ["strace", "-qq", "-o", "/dev/null", "-p", str(waiting), "-e", "trace=accept",
             "-e", "inject=accept:delay_exit=800000"], start_new_session=True,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: tracer.poll() is None and tracer.kill() or tracer.wait())
        attached = time.monotonic() + ECHO_BOUND
        while not traced(pid, waiting):
            self.assertLess(time.monotonic(), attached, "strace did not attach")
            time.sleep(0.01)
        slowed = connect(LISTENER_PORT)
        self.addCleanup(slowed.close)
        inside = time.monotonic() + ECHO_BOUND
        while not in_call(pid, waiting, 43):
            self.assertLess(time.monotonic(), inside, "the server thread did not accept")
            time.sleep(0.005)
        listener.signal(signal.SIGINT)
        stopped_at = time.monotonic()
        self.assertEqual(listener.wait_exit(), 0)
        self.assertLess(time.monotonic() - stopped_at, 2 * SCALE)
        self.assertEqual(listener.lines(), [LISTENER_BANNER])

    def test_a_burst_that_ends_a_wait_leaves_no_peer_waiting(self):
        # 40 peers wait to be accepted when liblo reads a close inside its
        # wait with no timeout: it accepts 32 there, and the wait that
        # follows must end at once, so that the next accepts the rest and
        # the last peer's message is echoed after its pause.
        listener = self.start(port=None, tty_output=True, wrapper=PRELOAD_FIXTURE)
        listener.wait_for(LISTENER_BANNER, timeout=2 * ECHO_BOUND)
        kept, _ = bring_about_endless_wait(self, listener, peers=40)
        last = kept[-1]
        sent_at = time.monotonic()
        last.sendall(frame(TEST_MESSAGE))
        self.assertEqual(read_frame(last, 10 * SCALE), TEST_MESSAGE)
        self.assertLess(time.monotonic() - sent_at, 1.0 + SCALE)
        self.stop(listener)


class Bundles(OscEchoTest):
    def test_interrupt_is_not_held_off_by_a_bundle(self):
        # Every message of a bundle is handled in one go; once Ctrl-C has
        # come, the rest are still handled in full, only without the pause.
        # As many as fit in one message's limit: with a pause each, cut
        # short by the stop's wakes, they would hold it for some 40 s.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        packets = [message("/b", "i", n) for n in range(4000)]
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(bundle(IMMEDIATELY, *packets)))
            listener.wait_for("path: </b>")
            listener.signal(signal.SIGINT)
            self.assertEqual(listener.wait_exit(), 0)
            self.assertEqual([read_frame(client, ECHO_BOUND) for _ in packets], packets)
        blocks = [[re.escape("path: </b>"), re.escape(f"arg 0 'i' {n}"), SENT,
                   *([ENOUGH] if n >= 2 else [])] for n in range(len(packets))]
        assert_transcript(self, listener.lines(),
                          [re.escape(LISTENER_BANNER), *sum(blocks, [])])


@unittest.skipUnless(HAVE_PROC, "sees the main thread begin its sleep through Linux's /proc")
class Poll(OscEchoTest):
    def test_a_quit_stops_the_process_within_a_second_of_the_flag(self):
        # The "/quit" arrives just as the main thread begins a sleep, so
        # the stop comes with that sleep's end: a second later.
        listener = self.start()
        with connect(LISTENER_PORT) as client:
            before = sleeps_begun(listener.proc.pid)
            deadline = time.monotonic() + 3 * SCALE
            while sleeps_begun(listener.proc.pid) == before:
                self.assertLess(time.monotonic(), deadline, "the main thread does not poll")
                time.sleep(0.002)
            sent_at = time.monotonic()
            client.sendall(frame(message("/quit")))
            self.assertEqual(listener.wait_exit(), 0)
        waited = time.monotonic() - sent_at
        poll = 1  # the main thread tests the flag once a second
        self.assertGreater(waited, poll / 2, "the stop came before the poll's second was up")
        self.assertLess(waited, poll + 0.6 * SCALE, "the stop waited for more than one poll")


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


@contextlib.contextmanager
def listener_that_accepts_nothing():
    """A stand-in listener on every loopback address whose accept queue is
    full: the kernel drops each further connection request to it and
    retries for minutes."""
    family, anywhere = ((socket.AF_INET6, "::") if socket.has_ipv6 and os.path.exists("/proc/net/if_inet6")
                        else (socket.AF_INET, "0.0.0.0"))
    with socket.socket(family) as standin:
        standin.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            standin.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        standin.bind((anywhere, LISTENER_PORT))
        standin.listen(0)
        fillers = begin_connects(4, LISTENER_PORT)
        # The queue holds what it can (one, at a backlog of 0), and the
        # kernel drops the others' requests, which stay being made.
        deadline = time.monotonic() + ECHO_BOUND
        while not (accept_queue(LISTENER_PORT) or 0) >= 1 or not syn_sent_to(LISTENER_PORT):
            if time.monotonic() > deadline:
                raise AssertionError("the stand-in's queue did not fill")
            time.sleep(0.005)
        try:
            yield
        finally:
            for filler in fillers:
                filler.close()


def with_name_files(hosts, host_conf):
    """A wrapper that runs the program in a mount namespace of its own in
    which /etc/hosts (and /etc/host.conf, where there is one) read as
    given."""
    files = []
    for text in (hosts, host_conf):
        file = tempfile.NamedTemporaryFile(mode="w", suffix=".names")
        file.write(text)
        file.flush()
        files.append(file)
    script = ('mount --bind "$1" /etc/hosts && { [ ! -e /etc/host.conf ] || '
              'mount --bind "$2" /etc/host.conf; } && shift 2 && exec "$@"')
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    if subprocess.run([*unshare, "true"], capture_output=True).returncode != 0:
        raise unittest.SkipTest("the system allows no mount namespace here")
    return files, (*unshare, "sh", "-c", script, "sh", files[0].name, files[1].name)


# glibc then hands out every line's address, the same one more than once:
# the library connects to each, twice.
SEVERAL_LOCALHOSTS = ("127.0.0.1 localhost\n127.0.0.1 localhost\n127.0.0.2 localhost\n"
                      "::1 localhost\n", "multi on\n")
# The opening message gives up after this long.
OPENING_BOUND = FIGURES["opening_bound_ms"] / 1000


@unittest.skipIf(SANITIZER == "thread", "ThreadSanitizer runs a handler only once the call it "
                 "interrupted returns, and the opening's wakes restart that connect until theirs "
                 "has run")
class OpeningConnect(OscEchoTest):
    @unittest.skipUnless(shutil.which("unshare") and shutil.which("mount"),
                         "gives the program name files of its own with unshare and mount")
    def test_one_signal_ends_a_connect_that_hangs_however_many_addresses(self):
        # Ctrl-C or SIGTERM, sent once, as a service manager does.
        files, wrapper = with_name_files(*SEVERAL_LOCALHOSTS)
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name), listener_that_accepts_nothing():
                initiator = self.start("1", port=None, tty_output=True, wrapper=wrapper)
                initiator.wait_for(INITIATOR_BANNER, timeout=ECHO_BOUND)
                # Its opening message is being sent: a connect the stand-in
                # drops, retried by the kernel.
                deadline = time.monotonic() + ECHO_BOUND
                while initiator.running() and not syn_sent_to(LISTENER_PORT, initiator.proc.pid):
                    self.assertLess(time.monotonic(), deadline, "the initiator did not connect")
                    time.sleep(0.005)
                self.assertTrue(initiator.running())
                initiator.signal(number)
                self.assertEqual(exit_status_within(initiator, 1.0 * SCALE), 0,
                                 f"still connecting after one {number.name}")
                initiator.wait_exit()
                self.assertEqual(initiator.lines(), [INITIATOR_BANNER, OPENING_FAILED])
        for file in files:
            file.close()

    def test_opening_message_gives_up_after_its_bound_and_then_serves(self):
        # Also when the parent left the bound's own signal blocked.
        for blocked in ((), (signal.SIGALRM,)):
            with self.subTest(blocked=[number.name for number in blocked]):
                with listener_that_accepts_nothing():
                    initiator = self.start("1", port=None, tty_output=True, blocked=blocked)
                    initiator.wait_for(INITIATOR_BANNER, timeout=ECHO_BOUND)
                    banner_at = time.monotonic()
                    initiator.wait_for(OPENING_FAILED, timeout=OPENING_BOUND + 2 * SCALE)
                    self.assertGreater(time.monotonic() - banner_at, OPENING_BOUND - 0.5)
                echo, client_port = echo_of(INITIATOR_PORT, TEST_MESSAGE)
                self.assertEqual(echo, TEST_MESSAGE)
                self.stop(initiator)
                assert_transcript(self, initiator.lines(),
                                  literal([INITIATOR_BANNER, OPENING_FAILED, *TEST_LINES,
                                           sent_back(client_port)]))


def caught_signals(pid):
    """The signals that pid has a handler for; none once it has gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            mask = int(next(line for line in status if line.startswith("SigCgt:")).split()[1], 16)
    except OSError:
        return set()
    return {number for number in range(1, 65) if mask & (1 << (number - 1))}


@unittest.skipUnless(shutil.which("strace") and HAVE_PROC, "holds the set-up with strace")
class DuringSetUp(OscEchoTest):
    def test_signal_before_the_server_is_up_stops_with_status_0(self):
        # The server's bind is held for a while; the signal is sent once the
        # program catches it, while the bind is still held.
        for role, number in (((), signal.SIGTERM), (("1",), signal.SIGINT)):
            with self.subTest(role=role, signal=number.name):
                port = INITIATOR_PORT if role else LISTENER_PORT
                held = self.start(*role, port=None, wrapper=(
                    "env", NO_LEAK_CHECK, "strace", "-f", "-qq", "-o", "/dev/null",
                    "-e", "trace=bind", "-e", f"inject=bind:delay_enter={int(3e6 * SCALE)}"))
                deadline = time.monotonic() + 3 * SCALE
                program = None
                while program is None or number not in caught_signals(program):
                    self.assertLess(time.monotonic(), deadline, "the program did not catch "
                                    f"{number.name} while its bind was held")
                    self.assertFalse(port_is_open(port), f"{number.name} is caught only once "
                                     "the server is up")
                    with open(f"/proc/{held.proc.pid}/task/{held.proc.pid}/children") as children:
                        program = next((int(pid) for pid in children.read().split()), None)
                    time.sleep(0.01)
                os.kill(program, number)
                self.assertEqual(held.wait_exit(timeout=STOP_BOUND + 3 * SCALE), 0)
                # It sets up, stops at once, and sends no opening message.
                self.assertEqual(held.lines(), [BANNER.format(port)])


class Output(OscEchoTest):
    def test_lines_blocked_in_the_stops_first_second_all_arrive(self):
        # A bundle's messages flood standard output once the stop has begun
        # (no pause any more), faster than it is read: each line's write
        # waits for room, and the stop's wakes must not lose one.
        listener = self.start(unread=True)
        packets = [message("/b", "i", n) for n in range(1500)]
        out = bytearray()
        changed = threading.Condition()

        def read_slowly():
            while chunk := os.read(listener.proc.stdout.fileno(), 4096):
                with changed:
                    out.extend(chunk)
                    changed.notify_all()
                time.sleep(0.01)
        reader = threading.Thread(target=read_slowly, daemon=True)
        reader.start()
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(bundle(IMMEDIATELY, *packets)))
            with changed:
                self.assertTrue(changed.wait_for(lambda: b"path: </b>" in out, ECHO_BOUND))
            listener.signal(signal.SIGINT)
            self.assertEqual(listener.wait_exit(), 0)
        reader.join(ECHO_BOUND)
        lines = out.decode().splitlines()
        self.assertEqual(lines.count("path: </b>"), len(packets))
        self.assertEqual([line for line in lines if line.startswith("arg 0 ")],
                         [f"arg 0 'i' {n}" for n in range(len(packets))])

    @unittest.skipUnless(HAVE_PROC, "sees a write blocked on the pipe through Linux's /proc")
    @unittest.skipIf(SANITIZER == "thread", "ThreadSanitizer holds back a signal handler until "
                     "the write it interrupted returns, and this one never does")
    def test_stop_ends_when_standard_output_does_not_drain(self):
        # Output into a pipe that nobody will ever read: the server thread
        # blocks in a report line's write. After the stop's second nothing
        # more is printed, however much is left to print.
        many = message("/many", "i" * 12000, *range(12000))
        flood = bundle(IMMEDIATELY, *[message("/b", "i", n) for n in range(2000)])
        for what, sent, blocked_first in (
                ("two lines larger than the pipe", frame(big_message(LARGEST)) * 2, True),
                ("one message of 12,000 arguments", frame(many), True),
                ("a bundle of 2,000 messages, printed once the stop has begun", frame(flood),
                 False)):
            with self.subTest(what):
                listener = self.start(unread=True)
                with connect(LISTENER_PORT) as client:
                    client.sendall(sent)
                    if not blocked_first:
                        wait_until_read(client)
                    deadline = time.monotonic() + ECHO_BOUND
                    while blocked_first and not blocked_on_pipe(listener.proc.pid):
                        self.assertLess(time.monotonic(), deadline,
                                        "the report never filled the pipe")
                        time.sleep(0.05)
                    listener.signal(signal.SIGINT)
                    restarted = FIGURES["restarted_writes_ms"] / 1000
                    self.assertEqual(exit_status_within(listener, restarted + 2 * SCALE), 0,
                                     "a write to a full pipe held the stop")
                listener.close()

    def test_lines_reach_a_file_as_printed_and_sigterm_keeps_them(self):
        with tempfile.TemporaryFile() as out:
            listener = self.start(to_file=out)
            client_port = self.assert_echoed()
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
            # A clone3 that fails is followed by a clone of the same thread.
            threads = [line for line in log.read().splitlines()
                       if "CLONE_THREAD" in line and "= -1 " not in line]
        self.assertEqual(len(threads), 1, "\n".join(threads))
