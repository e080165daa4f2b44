#!/usr/bin/env python3
"""The scenario driver's own test: a failing step and a passed time limit each end the
program and every simulator, remove the root and keep the artefacts of the failure.

Usage: driver_test.py DRIVER_ARGUMENTS...  (everything but --scenario, --out, --seconds)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "scenario_driver.py")


def processes_with(text):
    """Processes whose environment holds text (the children of one driver run)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as environ:
                if text.encode() in environ.read():
                    found.append(int(entry))
        except OSError:
            pass  # ended meanwhile, or not ours to read
    return found


def run(arguments, name, seconds, base):
    out = os.path.join(base, "out-" + name)
    tmp = os.path.join(base, "tmp-" + name)
    os.mkdir(tmp)
    env = dict(os.environ, TMPDIR=tmp)
    started = time.monotonic()
    done = subprocess.run([sys.executable, DRIVER] + arguments +
                          ["--scenarios", os.path.join(HERE, "failing_scenarios.py"), "--scenario", name,
                           "--out", out, "--seconds", str(seconds)],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=200)
    took = time.monotonic() - started
    text = done.stdout.decode(errors="replace")
    problems = []
    if done.returncode != 1:
        problems.append("exit status %d, not 1" % done.returncode)
    if os.listdir(tmp):
        problems.append("left in the temporary folder: %s" % os.listdir(tmp))
    if processes_with(tmp):
        problems.append("processes left: %s" % processes_with(tmp))
    for kept in ("failure.txt", "trace.txt", "controller.txt", "printer.txt", "mover.out.txt", "fpgasim.out.txt"):
        if not os.path.isfile(os.path.join(out, kept)):
            problems.append("%s not kept" % kept)
    return text, took, problems, out


def main(arguments):
    base = tempfile.mkdtemp(prefix="scenario-driver-test-")
    failed = []
    try:
        text, took, problems, out = run(arguments, "never-answered", 100, base)
        with open(os.path.join(out, "failure.txt")) as why:
            if "0x3FF" not in why.read():
                problems.append("the failure does not name the missing report")
        with open(os.path.join(out, "trace.txt")) as trace:
            if "Enter:Idle" not in trace.read():
                problems.append("the kept trace is not the program's")
        with open(os.path.join(out, "controller.txt")) as transcript:
            if "send 0x30B 2 1 0" not in transcript.read():
                problems.append("the program was not terminated by the controller")
        failed += ["never-answered: " + p for p in problems]
        text2, took2, problems2, _ = run(arguments, "over-time", 20, base)
        if "time limit" not in text2:
            problems2.append("no time limit reported")
        if took2 > 100:
            problems2.append("took %.0f s after a limit of 20 s" % took2)
        failed += ["over-time: " + p for p in problems2]
        if failed:
            print(text + "\n" + text2)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    for line in failed:
        print("FAIL " + line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
