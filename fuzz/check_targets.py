#!/usr/bin/env python3
"""check_targets.py BUILD: each fuzz target in BUILD, given what ends or
floods the program (a /quit, a third message, many connections one after
another) or holds its server (a peer that sends nothing), must end its run
normally: a target that dies of its own making
would pass for a finding. And libFuzzer's -timeout must still work: it
runs on SIGALRM and an interval timer, which nothing in a target may take
from it. Prints one line per check; exits 1 if any fails."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from make_seeds import STEP_DRIVE, step_close, step_open, step_write

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from osc_wire import TEST_MESSAGE, frame, message  # noqa: E402

QUIT = message("/quit")
THREE = frame(TEST_MESSAGE) * 3
# Four peers, each with a message, all reset: run a few hundred times, a
# flood of connections, each to a fresh server.
FLOOD = (step_open() * 4 + b"".join(step_write(peer, frame(TEST_MESSAGE)) for peer in range(4))
         + STEP_DRIVE + b"".join(step_close(peer, reset=True) for peer in range(4)))
INPUTS = {
    "packet": {"quit": QUIT, "message": TEST_MESSAGE},
    "stream": {"quit": b"\0" + frame(QUIT), "third message": b"\0" + THREE},
    "peers": {"quit": step_open() + step_write(0, frame(QUIT)) + STEP_DRIVE,
              "third message": step_open() + step_write(0, THREE) + STEP_DRIVE,
              "flood": FLOOD,
              # liblo 0.31 then waits with no timeout, which the wake ends
              "silent peer": step_open() + STEP_DRIVE},
}
RUNS = 300
BOUND = 300  # seconds for any one run, far beyond what it takes


def environment():
    env = dict(os.environ)
    env.pop("FUZZ_RECORDS", None)
    # LeakSanitizer cannot work in a traced process.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def ends_normally(target, name, data, scratch):
    """A failure's description, or None: each input run RUNS times must end
    with status 0 and no report."""
    path = os.path.join(scratch, name.replace(" ", "_"))
    with open(path, "wb") as out:
        out.write(data)
    result = subprocess.run([target, f"-runs={RUNS}", path], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=BOUND,
                            env=environment())
    report = result.stderr.decode(errors="replace")
    if result.returncode != 0 or re.search(r"ERROR|fuzz check failed|ALARM", report):
        # The check's own line says more than libFuzzer's closing ones.
        lines = report.strip().splitlines()
        said = [line for line in lines if re.search(r"fuzz check failed|SUMMARY|ALARM", line)]
        return f"status {result.returncode}: {said[:2] or lines[-3:]}"
    return None


def leaves_the_alarm_alone(target, inputs, scratch):
    """A failure's description, or None: fuzzing over the inputs, only
    libFuzzer sets a SIGALRM handler and the real-time interval timer, once
    each at its start."""
    corpus = os.path.join(scratch, "corpus")
    os.makedirs(corpus)
    for name, data in inputs.items():
        with open(os.path.join(corpus, name.replace(" ", "_")), "wb") as out:
            out.write(data)
    calls = os.path.join(scratch, "calls")
    result = subprocess.run(["strace", "-f", "-qq", "-o", calls, "-e",
                             "trace=rt_sigaction,setitimer", "-e", "signal=none", target,
                             "-timeout=20", f"-runs={len(inputs) * 20}", "-seed=1", corpus],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, timeout=BOUND, env=environment())
    if result.returncode != 0:
        return f"the traced run failed with status {result.returncode}"
    with open(calls) as lines:
        text = lines.read()
    # libFuzzer's handler takes SA_SIGINFO; it sets none where one is set.
    handlers = re.findall(r"rt_sigaction\(SIGALRM, \{sa_handler=[^S][^}]*\}", text)
    timers = re.findall(r"setitimer\(ITIMER_REAL, ", text)
    if len(handlers) != 1 or "SA_SIGINFO" not in handlers[0] or len(timers) != 1:
        return (f"SIGALRM's handler set {len(handlers)} times ({handlers}) and the real-time "
                f"timer {len(timers)} times, where libFuzzer sets each once")
    return None


def main(build):
    failed = 0
    traced = shutil.which("strace") is not None
    for kind, inputs in INPUTS.items():
        target = os.path.join(build, f"fuzz_{kind}")
        with tempfile.TemporaryDirectory(prefix="fuzz-check-") as scratch:
            for name, data in inputs.items():
                wrong = ends_normally(target, name, data, scratch)
                failed += wrong is not None
                print(f"== fuzz check: {kind}, {name} ({RUNS} runs): {wrong or 'ends normally'}")
            if traced:
                wrong = leaves_the_alarm_alone(target, inputs, scratch)
                failed += wrong is not None
                print(f"== fuzz check: {kind}, libFuzzer's timeout: {wrong or 'its own'}")
    if not traced:
        print("== fuzz check: libFuzzer's timeout: skipped, strace is missing")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
