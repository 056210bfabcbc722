"""Lists the end-to-end tests (--list), runs one of them by its id, or runs
another test program (--exec PROGRAM ARGS...). When OSC_ECHO_NETNS is set,
the test runs in a network namespace of its own and first brings up that
namespace's loopback, so tests can use the program's fixed ports side by
side."""

import fcntl
import os
import socket
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
SKIPPED = 77  # the exit status ctest is told means "skipped"


def bring_up_loopback():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(sock, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(sock, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def all_tests(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from all_tests(item)
        else:
            yield item


def main(argv):
    sys.path.insert(0, HERE)
    if argv[1:] == ["--list"]:
        suite = unittest.defaultTestLoader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
        for test in all_tests(suite):
            print(test.id())
        return 0
    if os.environ.get("OSC_ECHO_NETNS"):
        bring_up_loopback()
    if argv[1:2] == ["--exec"]:
        os.execv(argv[2], argv[2:])
    suite = unittest.defaultTestLoader.loadTestsFromNames(argv[1:])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful() or result.testsRun == 0:
        return 1
    return SKIPPED if len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
