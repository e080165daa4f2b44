#!/usr/bin/env python3
"""Measures how busy ctest cases keep the processors: wall time and processor time.

Usage: case-load.py BUILD_DIR JOBS REGEX
Runs every case of BUILD_DIR whose name matches REGEX, JOBS at a time, each as ctest
would (its command, environment and folder), and prints per case its wall time, its
processor time (user + system of the case and every descendant it waited for) and the
ratio; then per program the sums and the largest ratio. A program whose cases keep a
processor busy for a small part of their time is a candidate for the "waits" label.
"""
import collections
import json
import os
import re
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

LIMIT = 300  # seconds, as scripts/test gives each case


def run(case):
    env = dict(os.environ)
    folder = case["folder"]
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            os.chdir(folder)
            env.update(case["env"])
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            os.execvpe(case["command"][0], case["command"], env)
        finally:
            os._exit(127)
    deadline = start + LIMIT
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            # The case and what it started end with it.
            os.killpg(pid, signal.SIGKILL)
            done, status, usage = os.wait4(pid, 0)
            break
        time.sleep(0.05)
    wall = time.monotonic() - start
    cpu = usage.ru_utime + usage.ru_stime
    return case["name"], case["program"], wall, cpu, os.waitstatus_to_exitcode(status)


def cases(build, pattern):
    info = json.loads(subprocess.check_output(["ctest", "--show-only=json-v1"], cwd=build))
    found = []
    for test in info["tests"]:
        name = test["name"].split()[0]
        if not re.search(pattern, name) or "command" not in test:
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if props.get("DISABLED"):
            continue
        env = dict(kv.split("=", 1) for kv in props.get("ENVIRONMENT", []))
        command = test["command"]
        program = next((os.path.basename(c) for c in command
                        if c.startswith(build) and "nvq_namespace_run" not in c), name.split(".")[0])
        found.append({"name": name, "command": command, "env": env, "program": program,
                      "folder": props.get("WORKING_DIRECTORY", build)})
    return found


def main(build, jobs, pattern):
    build = os.path.abspath(build)
    per_program = collections.defaultdict(lambda: [0, 0.0, 0.0, 0.0])
    with ThreadPoolExecutor(int(jobs)) as pool:
        for name, program, wall, cpu, code in pool.map(run, cases(build, pattern)):
            ratio = cpu / wall if wall > 0 else 0.0
            print(f"{wall:8.2f} s {cpu:8.2f} s {ratio:5.2f} exit {code} {name}", flush=True)
            row = per_program[program]
            row[0] += 1
            row[1] += wall
            row[2] += cpu
            row[3] = max(row[3], ratio)
    print("\nwall s   processor s  mean  largest  cases  program")
    for program, (count, wall, cpu, largest) in sorted(per_program.items(), key=lambda kv: -kv[1][1]):
        print(f"{wall:8.1f} {cpu:10.1f} {cpu / wall if wall else 0:7.2f} {largest:8.2f} {count:6d}  {program}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
