#!/usr/bin/env python3
"""scripts/check-deps on small scratch trees: what it lets through and what it fails on.

Each case writes a docs/dependencies.txt and a few source files into a temporary tree
and runs the script on it; the tree's own graph is checked by DependencyCheck.
"""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-deps")

RULES = """\
hostlib/port:
hostlib/base: hostlib/port
hostlib/system: hostlib/base hostlib/port
hostlib/runtime: hostlib/system hostlib/base hostlib/port
Shared/common/src:
Mov/gen: Shared/common/src
forbid Shared: Mov
layers: hostlib/port hostlib/base hostlib/system hostlib/runtime
posix-allowed: hostlib/port Shared Mov
"""


def run(rules, files):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "dependencies.txt"), "w", encoding="utf-8") as f:
            f.write(rules)
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


class CheckDepsTest(unittest.TestCase):
    def test_cases(self):
        includes = lambda target: f'#include "{target}"\n'
        cases = [
            # (name, rules, files, fails, expected text)
            ("downward includes pass", RULES,
             {"hostlib/runtime/a.cpp": includes("hostlib/system/b.h") + includes("hostlib/base/c.h"),
              "hostlib/system/b.h": includes("hostlib/base/c.h"), "hostlib/base/c.h": "",
              "Mov/gen/m.cpp": includes("Shared/common/src/s.h"), "Shared/common/src/s.h": ""},
             False, "0 forbidden edge(s)"),
            ("an include one layer up fails", RULES,
             {"hostlib/base/c.cpp": includes("hostlib/system/b.h"), "hostlib/system/b.h": ""},
             True, "hostlib/base/c.cpp: hostlib/base is below hostlib/system and may never include it"),
            ("an include two layers up fails", RULES,
             {"hostlib/base/c.cpp": includes("hostlib/runtime/r.h"), "hostlib/runtime/r.h": ""},
             True, "hostlib/base is below hostlib/runtime"),
            ("an upward edge fails even when its list allows it",
             RULES.replace("hostlib/base: hostlib/port", "hostlib/base: hostlib/port hostlib/system"),
             {"hostlib/base/c.cpp": includes("hostlib/system/b.h"), "hostlib/system/b.h": ""},
             True, "hostlib/base may not be allowed hostlib/system, a layer above it"),
            ("a pair allowed both ways is a circle",
             RULES.replace("Shared/common/src:", "Shared/common/src: Mov/gen"),
             {}, True, "circle Mov/gen -> Shared/common/src -> Mov/gen"),
            ("a forbidden include fails whatever the lists allow",
             RULES.replace("Shared/common/src:", "Shared/common/src: Mov/gen").replace(
                 "Mov/gen: Shared/common/src", "Mov/gen:"),
             {"Shared/common/src/s.cpp": includes("Mov/gen/m.h"), "Mov/gen/m.h": ""},
             True, "Shared/common/src/s.cpp: Shared may never include Mov"),
            ("an unlisted edge fails", RULES,
             {"Mov/gen/m.cpp": includes("hostlib/base/c.h"), "hostlib/base/c.h": ""},
             True, "Mov/gen may not include hostlib/base"),
        ]
        for name, rules, files, fails, text in cases:
            with self.subTest(name):
                code, out = run(rules, files)
                self.assertEqual(code != 0, fails, out)
                self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
