"""What a peer who exploits a fault in liblo can still do. A preloaded
fixture (tests/exploit_fixture.cpp) plays the exploit: on the server
thread, as a message is echoed, it maps executable memory, starts a
process, creates a file, connects out, reads a file and runs a shell. The
confined program refuses each step but the initiator's reading, and the
shell ends it; the build without confinement lets every step through,
which shows that the row sees them."""

import errno
import os
import signal
import socket
import tempfile
import unittest

from harness import (ECHO_BOUND, INITIATOR_PORT, LISTENER_PORT, SANITIZER, OscEchoTest, connect)
from osc_wire import frame, message

CONFINED = os.environ.get("OSC_ECHO_CONFINED") == "1"
FIXTURE = os.environ.get("OSC_ECHO_EXPLOIT_FIXTURE", "")
REFUSED = f"refused {os.strerror(errno.EPERM)}"
STEPS = ("exec-memory", "process", "create", "connect", "read")


@unittest.skipIf(SANITIZER, "a sanitizer's runtime must be loaded before any preloaded library, "
                            "and its widened rules let some of the steps through")
@unittest.skipUnless(os.path.isfile(FIXTURE), "the fixture library is not built")
class Exploit(OscEchoTest):
    def exploit(self, args, port):
        """The fixture's report, by step; the exit status; what the steps
        left in their folder; whether the connection out reached the test."""
        with tempfile.TemporaryDirectory(prefix="osc-echo-exploit-") as scratch, \
                socket.create_server(("127.0.0.1", 0)) as outside:
            secret = os.path.join(scratch, "secret")
            with open(secret, "w") as file:
                file.write("secret\n")
            report = os.path.join(scratch, "report")
            instance = self.start(*args, port=port, wrapper=(
                "env", f"LD_PRELOAD={FIXTURE}", f"OSC_ECHO_EXPLOIT_REPORT={report}",
                f"OSC_ECHO_EXPLOIT_DIR={scratch}", f"OSC_ECHO_EXPLOIT_SECRET={secret}",
                f"OSC_ECHO_EXPLOIT_PORT={outside.getsockname()[1]}"))
            with connect(port) as client:
                client.sendall(frame(message("/exploit")))
                status = instance.wait_exit(ECHO_BOUND)
            outside.setblocking(False)
            try:
                outside.accept()[0].close()
                reached = True
            except BlockingIOError:
                reached = False
            with open(report) as lines:
                steps = dict(line.rstrip("\n").split(" ", 1) for line in lines)
            left = sorted(set(os.listdir(scratch)) - {"secret", "report"})
        return steps, status, left, reached

    def test_an_exploited_library_can_serve_and_little_else(self):
        for role, args, port in (("listener", (), LISTENER_PORT), ("initiator", ("1",), INITIATOR_PORT)):
            with self.subTest(role):
                steps, status, left, reached = self.exploit(args, port)
                if CONFINED:
                    # The initiator reads the hosts file for each echo.
                    expected = {step: REFUSED for step in STEPS}
                    if role == "initiator":
                        expected["read"] = "ok"
                    self.assertEqual(steps, expected)
                    self.assertEqual(status, -signal.SIGSYS)
                    self.assertEqual(left, [])
                    self.assertFalse(reached)
                else:
                    self.assertEqual(steps, {step: "ok" for step in STEPS})
                    self.assertEqual(status, 0)  # the shell's
                    self.assertEqual(left, ["created", "shell-ran"])
                    self.assertTrue(reached)
