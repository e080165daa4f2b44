#!/usr/bin/env python3
"""Prints each "<case>/ours" benchmark beside its "<case>/<peer>" as a ratio.

The benchmark library may append "/<argument>" parts; they belong to the case.
"""
import json
import pathlib
import sys


def main(folder):
    rows = []
    for path in sorted(pathlib.Path(folder).glob("*.json")):
        runs = json.loads(path.read_text()).get("benchmarks", [])
        times = {}
        for run in runs:
            if run.get("run_type", "iteration") != "iteration":
                continue
            times[run["name"]] = float(run["real_time"])
        # "<case>/<side>" with the benchmark library's "/<argument>" suffixes after it.
        sides = {}
        for name, time in times.items():
            parts = name.split("/")
            if len(parts) < 2:
                continue
            key = "/".join([parts[0]] + parts[2:])
            sides.setdefault(key, {})[parts[1]] = time
        for case, by_side in sides.items():
            ours = by_side.get("ours")
            if not ours:
                continue
            for peer, theirs in by_side.items():
                if peer != "ours":
                    rows.append((path.stem, case, peer, theirs / ours))
    if not rows:
        print("no comparisons found")
        return 0
    print("comparisons (peer time / our time; above 1.00 ours is faster):")
    for program, case, peer, ratio in rows:
        print(f"  {program}: {case}: {ratio:.2f} x {peer}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
