#!/usr/bin/env python3
"""replay.py BINARY INPUT...: replays fuzz_stream or fuzz_peers inputs (by
the target named in the input's folder or file name) against a real
osc-echo, the listener, in a private network namespace, with a pause after
each write so that each is read on its own. For each input it prints
whether the program survived, and whether a fresh peer's message was still
echoed: what a fault found on an instrumented liblo does to the release."""

import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from osc_wire import TEST_MESSAGE, frame, read_frame  # noqa: E402
from run_case import bring_up_loopback  # noqa: E402

PORT = 7770
GAP = 0.05  # seconds after each write: one read each, usually


def connect():
    for _ in range(200):
        try:
            return socket.create_connection(("127.0.0.1", PORT), timeout=2)
        except OSError:
            time.sleep(0.01)
    raise SystemExit("replay: the program did not accept a connection")


def stream_steps(data):
    chunk = len(data) if data[0] == 0 else max(data[0], len(data) // 64 + 1)
    stream = data[1:]
    return [("open", 0)] + [("write", 0, stream[at:at + chunk])
                            for at in range(0, len(stream), chunk)]


def peers_steps(data):
    """The steps of a fuzz_peers input, read as that target reads them
    (steps_of in fuzz_peers.cpp)."""
    steps, peers, at = [], 0, 0
    while at < len(data):
        step = data[at] % 5
        at += 1
        if step == 0 and peers < 4:
            steps.append(("open", peers))
            peers += 1
        elif step == 1 and peers and at + 1 < len(data):
            which, length = data[at] % peers, min(data[at + 1] + 1, len(data) - at - 2)
            steps.append(("write", which, data[at + 2:at + 2 + length]))
            at += 2 + length
        elif step in (2, 3) and peers and at < len(data):
            steps.append(("close" if step == 2 else "reset", data[at] % peers))
            at += 1
    return steps


def replay(binary, steps):
    program = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        connect().close()
        time.sleep(0.2)
        peers = {}
        for step in steps:
            if step[0] == "open":
                peers[step[1]] = connect()
            elif step[1] in peers:
                if step[0] == "write":
                    try:
                        peers[step[1]].sendall(step[2])
                    except OSError:
                        pass
                else:
                    if step[0] == "reset":
                        peers[step[1]].setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                  b"\1\0\0\0\0\0\0\0")
                    peers.pop(step[1]).close()
            time.sleep(GAP)
        time.sleep(1.5)
        alive = program.poll() is None
        served = False
        if alive:
            try:
                with connect() as probe:
                    probe.sendall(frame(TEST_MESSAGE))
                    served = read_frame(probe, 5) == TEST_MESSAGE
            except SystemExit:
                pass
        for peer in peers.values():
            peer.close()
        return alive, served, program.poll()
    finally:
        program.kill()
        program.wait()


def main(argv):
    if not os.environ.get("OSC_ECHO_REPLAY_NETNS"):
        os.environ["OSC_ECHO_REPLAY_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-rn", sys.executable, *argv])
    bring_up_loopback()
    binary = argv[1]
    for path in argv[2:]:
        with open(path, "rb") as source:
            data = source.read()
        if not data:
            continue
        steps = peers_steps(data) if "peers" in path else stream_steps(data)
        alive, served, status = replay(binary, steps)
        print(f"{path}: {'survived' if alive else f'died (status {status})'}, "
              f"{'a fresh peer was echoed' if served else 'a fresh peer was NOT echoed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
