#!/usr/bin/env python3
"""Prints the failed cases of ctest JUnit files, each with the end of its output.

Usage: failed-tests.py FILE...
A CI log is often seen only by its end, where ctest lists the cases that did not run; this
puts what failed, and why, after that. For each failed case (the first few in full): its
file's pass, its name, the lines that name a failure (GoogleTest's "Failure", a sanitizer's
"ERROR:" or "runtime error") and the last lines of its output. Then one line per failed case.
Prints nothing when no case failed or no file exists. Reads the files as text: a case's
output may hold bytes no XML reader accepts.
"""
import html
import os
import re
import sys

SHOWN = 3     # cases whose output is printed
MARKED = 12   # lines naming a failure, per case
TAIL = 25     # last lines of output, per case
MARK = re.compile(r"Failure|ERROR:|runtime error|Timeout|timed out|SUMMARY:")
CASE = re.compile(r"<testcase ([^>]*?)(?:/>|>(.*?)</testcase>)", re.S)
ATTRIBUTE = re.compile(r'(\w+)="([^"]*)"')
OUT = re.compile(r"<system-out>(.*?)</system-out>", re.S)
MESSAGE = re.compile(r'<failure message="([^"]*)"')


def failures(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    found = []
    for match in CASE.finditer(text):
        attributes = dict(ATTRIBUTE.findall(match.group(1)))
        if attributes.get("status") != "fail":
            continue
        body = match.group(2) or ""
        out = OUT.search(body)
        message = MESSAGE.search(body)
        why = [html.unescape(message.group(1))] if message and message.group(1) else []
        if "time" in attributes:  # a time-out shows only as its length
            why.append("%.1f s" % float(attributes["time"]))
        found.append((html.unescape(attributes.get("name", "?")), ", ".join(why),
                      html.unescape(out.group(1)) if out else ""))
    return found


def label(where, name, why):
    return "%s: %s%s" % (where, name, " (%s)" % why if why else "")


def main(paths):
    cases = [(os.path.basename(path), *case) for path in paths for case in failures(path)]
    if not cases:
        return 0
    print("== failed cases: %d" % len(cases))
    for where, name, message, output in cases[:SHOWN]:
        lines = output.splitlines()
        print("--- " + label(where, name, message))
        marked = [line for line in lines[:-TAIL] if MARK.search(line)][:MARKED]
        for line in marked:
            print("    " + line)
        if marked:
            print("    ...")
        for line in lines[-TAIL:]:
            print("    " + line)
    for where, name, message, _ in cases:
        print("FAILED " + label(where, name, message))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
