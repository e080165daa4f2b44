#!/usr/bin/env python3
"""What scripts/run and scripts/scanner-demo build holds no test and no benchmark.

Usage: run_builds_test.py BUILD_DIR NINJA

Reads the targets of each script's "cmake --build" line (no --target: everything) and
asks ninja, without building, for the commands those targets need in BUILD_DIR (a
build of the same sources; a target this build's configuration lacks is passed
over). A command that makes something under tests/ or links the test or benchmark
libraries fails the check; the one program of tests/ the scanner demo runs, the
namespace launcher, is allowed. Exit 77 when BUILD_DIR is no ninja build.
"""
import os
import re
import shlex
import subprocess
import sys

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPTS = ("run", "scanner-demo")
LAUNCHER = "nvq_namespace_run"
TEST_LIBRARIES = re.compile(r"lib(gtest|gmock|benchmark)[a-z_]*\.(a|so)|-l(gtest|gmock|benchmark)\b")


def build_targets(script):
    """The targets of every "cmake --build" line of a script (["all"] for none)."""
    targets = []
    with open(os.path.join(SOURCE, "scripts", script), encoding="utf-8") as text:
        for line in text:
            words = shlex.split(line, comments=True)
            if words[:2] != ["cmake", "--build"]:
                continue
            if "--target" not in words:
                targets.append("all")
                continue
            for word in words[words.index("--target") + 1:]:
                if word.startswith("-"):
                    break
                targets.append(word)
    return targets


def known(build, ninja, target):
    return subprocess.run([ninja, "-C", build, "-t", "query", target], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def offending(build, ninja, targets):
    """The commands of targets that make test code or link the test libraries."""
    commands = subprocess.run([ninja, "-C", build, "-t", "commands"] + targets, capture_output=True, text=True,
                              check=True).stdout.splitlines()
    found = []
    for command in commands:
        outputs = re.findall(r"(?:^|\s)-o\s+(\S+)", command)
        makes_tests = any(out.startswith("tests/") and LAUNCHER not in out for out in outputs)
        if makes_tests or TEST_LIBRARIES.search(command):
            found.append(" ".join(outputs) if outputs else command[:200])
    return found


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, ninja = argv[1], argv[2]
    if not os.path.exists(os.path.join(build, "build.ninja")):
        print("not a ninja build: %s" % build)
        return 77
    failed = False
    for script in SCRIPTS:
        targets = build_targets(script)
        present = [t for t in targets if known(build, ninja, t)]
        if not targets:
            print("scripts/%s: builds nothing" % script)
            continue
        if not present:
            print("scripts/%s: this build has none of %s" % (script, " ".join(targets)))
            continue
        found = offending(build, ninja, present)
        print("scripts/%s: %s: %d command(s) of tests or benchmarks" % (script, " ".join(present), len(found)))
        for command in found[:10]:
            print("  makes " + command)
        failed = failed or bool(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
