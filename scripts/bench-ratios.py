#!/usr/bin/env python3
"""Prints each "<case>/ours" benchmark beside its "<case>/<peer>" as a ratio."""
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
        for name, ours in times.items():
            case, _, side = name.rpartition("/")
            if side != "ours" or ours <= 0:
                continue
            for other, theirs in times.items():
                peer_case, _, peer = other.rpartition("/")
                if peer_case == case and peer != "ours":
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
