"""What a peer who exploits a fault in liblo can still do. A preloaded
fixture (tests/exploit_fixture.cpp) plays the exploit: on the server
thread, as a message is echoed, it takes the steps that
tests/exploit_steps.py lists (executable memory, processes, writes and
accepts on other descriptors, a file created, connections out, a signal
to another process, a file read) and then runs a shell. The confined
program answers each step as that list says, and the shell ends it; the
build without confinement lets every step through, which shows that the
row sees them."""

import os
import platform
import re
import shutil
import signal
import socket
import sys
import tempfile
import unittest

from harness import (ECHO_BOUND, INITIATOR_PORT, LISTENER_BANNER, LISTENER_PORT, SANITIZER,
                     OscEchoTest, connect)
from osc_wire import frame, message, read_frame

CONFINED = os.environ.get("OSC_ECHO_CONFINED") == "1"
FIXTURE = os.environ.get("OSC_ECHO_EXPLOIT_FIXTURE", "")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import exploit_steps  # noqa: E402

# The fixture reports on standard error, as the confined program may write
# only there and to standard output.
REPORT = "exploit: "


@unittest.skipIf(SANITIZER, "a sanitizer's runtime must be loaded before any preloaded library, "
                            "and its widened rules let some of the steps through")
@unittest.skipUnless(os.path.isfile(FIXTURE), "the fixture library is not built")
class Exploit(OscEchoTest):
    def start_exploited(self, scratch, *args, port=LISTENER_PORT, outside_port=0):
        """An instance with the fixture in place, its steps' files in scratch."""
        secret = os.path.join(scratch, "secret")
        with open(secret, "w") as file:
            file.write("secret\n")
        return self.start(*args, port=port, wrapper=(
            "env", f"LD_PRELOAD={FIXTURE}", f"OSC_ECHO_EXPLOIT_DIR={scratch}",
            f"OSC_ECHO_EXPLOIT_SECRET={secret}", f"OSC_ECHO_EXPLOIT_PORT={outside_port}"))

    def exploit(self, args, port):
        """The fixture's report, by step; the exit status; what the steps
        left in their folder; whether the connection out reached the test."""
        with tempfile.TemporaryDirectory(prefix="osc-echo-exploit-") as scratch, \
                socket.create_server(("127.0.0.1", 0)) as outside:
            instance = self.start_exploited(scratch, *args, port=port,
                                            outside_port=outside.getsockname()[1])
            with connect(port) as client:
                client.sendall(frame(message("/exploit")))
                status = instance.wait_exit(ECHO_BOUND)
            outside.setblocking(False)
            try:
                outside.accept()[0].close()
                reached = True
            except BlockingIOError:
                reached = False
            steps = dict(line.split(" ", 1) for line in instance.take_error_lines(REPORT))
            left = sorted(set(os.listdir(scratch)) - {"secret"})
        return steps, status, left, reached

    def test_an_exploited_library_can_serve_and_little_else(self):
        for role, args, port in (("listener", (), LISTENER_PORT), ("initiator", ("1",), INITIATOR_PORT)):
            with self.subTest(role):
                steps, status, left, reached = self.exploit(args, port)
                arch = "i386" if re.fullmatch(r"i[3-6]86", platform.machine()) else ""
                self.assertEqual(steps, exploit_steps.expected(CONFINED, role, arch))
                if CONFINED:
                    self.assertEqual(status, -signal.SIGSYS)
                    self.assertEqual(left, [])
                    self.assertFalse(reached)
                else:
                    self.assertEqual(status, 0)  # the shell's
                    self.assertEqual(left, ["created", "shell-ran"])
                    self.assertTrue(reached)

    def test_a_heap_the_c_library_finds_corrupted_ends_it_with_its_message(self):
        # liblo's heap faults are what sets off the C library's checks; it
        # names the fault on standard error and aborts, confined or not.
        with tempfile.TemporaryDirectory(prefix="osc-echo-exploit-") as scratch:
            listener = self.start_exploited(scratch)
            with connect(LISTENER_PORT) as client:
                client.sendall(frame(message("/double-free")))
                self.assertEqual(listener.wait_exit(ECHO_BOUND), -signal.SIGABRT)
        self.assertIn("double free detected", listener.errors())
        self.instances.remove(listener)  # its standard error is the C library's, as it should be
        listener.close()

    def fatal_step(self, path):
        """Sends path to an instance with the fixture: confined, the step
        must end the whole process by SIGSYS; unconfined, the message is
        echoed and the instance serves on. The instance and the fixture's
        report."""
        with tempfile.TemporaryDirectory(prefix="osc-echo-exploit-") as scratch:
            listener = self.start_exploited(scratch)
            with connect(LISTENER_PORT) as client:
                client.sendall(frame(message(path)))
                if CONFINED:
                    self.assertEqual(listener.wait_exit(ECHO_BOUND), -signal.SIGSYS)
                else:
                    self.assertEqual(read_frame(client, ECHO_BOUND), message(path))
                    self.stop(listener)
            return listener, listener.take_error_lines(REPORT)

    @unittest.skipUnless(platform.machine() == "x86_64", "the fixture's other ABI is x86-64's 32-bit one")
    def test_a_call_of_another_abi_ends_the_whole_process(self):
        # Not the server thread alone, which left a process that held its
        # port and served no one.
        _, report = self.fatal_step("/foreign-abi")
        if not CONFINED:
            self.assertEqual(report, ["foreign-abi ok"])

    def test_a_call_the_rules_do_not_name_ends_the_process_naming_it(self):
        # Not an error the C library would take for an old kernel, and
        # carry on degraded: the process ends, and says which call.
        listener, report = self.fatal_step("/unforeseen")
        if CONFINED:
            self.assertEqual(report, [])
            self.assertRegex(listener.lines()[-1], r"^Stopped by system call \d+ "
                             r"\(architecture 0x[0-9a-f]+\), which the confinement does "
                             r"not foresee\.$")
        else:
            self.assertEqual(report, ["unforeseen ok"])


@unittest.skipUnless(CONFINED and shutil.which("strace"), "makes the confined build's filter fail "
                     "to load, with strace's error injection")
@unittest.skipIf(SANITIZER, "LeakSanitizer cannot work in a traced process")
class FilterRefused(OscEchoTest):
    def test_a_filter_that_cannot_be_loaded_stops_the_set_up_before_anything_is_sent(self):
        # A kernel that takes no filter: the initiator says why and stops
        # before its banner, and its opening message never goes out.
        refuse = ("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=seccomp",
                  "-e", "inject=seccomp:error=ENOSYS")
        with socket.create_server(("127.0.0.1", LISTENER_PORT)) as listener:
            initiator = self.start("1", port=None, wrapper=refuse)
            self.assertEqual(initiator.wait_exit(), 1)
            listener.setblocking(False)
            with self.assertRaises(BlockingIOError, msg="the opening message went out"):
                listener.accept()
        self.assertEqual(len(initiator.lines()), 1, initiator.output())
        self.assertRegex(initiator.lines()[0], r"^Could not confine the process: \S.*: .+\.$")

    def rules_load(self):
        """Which of the process's seccomp() calls loads the rules, the
        second filter, counted as strace counts them: the library that
        makes the filters asks the kernel what it supports with that call
        as well."""
        with tempfile.TemporaryDirectory(prefix="osc-echo-seccomp-") as scratch:
            calls = os.path.join(scratch, "calls")
            listener = self.start(wrapper=("strace", "-qq", "-o", calls, "-e", "trace=seccomp"))
            with connect(LISTENER_PORT) as client:  # strace keeps a Ctrl-C to itself
                client.sendall(frame(message("/quit")))
            self.assertEqual(listener.wait_exit(), 0)
            with open(calls) as lines:  # signals are logged there too
                made = [line for line in lines if line.startswith("seccomp(")]
            loads = [number for number, line in enumerate(made, 1) if "{len=" in line]
        self.assertEqual(len(loads), 2, "the first filter and the rules")
        return loads[1]

    def test_rules_that_cannot_be_loaded_stop_it_before_it_serves(self):
        # The first filter loads, the rules themselves do not: the process
        # must not serve unconfined, though its banner is out already.
        refuse = ("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=seccomp",
                  "-e", f"inject=seccomp:error=ENOSYS:when={self.rules_load()}")
        listener = self.start(port=None, wrapper=refuse)
        self.assertEqual(listener.wait_exit(), 1)
        lines = listener.lines()
        self.assertEqual(len(lines), 2, listener.output())
        self.assertEqual(lines[0], LISTENER_BANNER)
        self.assertRegex(lines[1], r"^Could not confine the process: \S.*: .+\.$")
