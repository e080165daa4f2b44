#!/usr/bin/env python3
"""Writes random JSON documents that Python's json module accepts, with the raw text
of every string that a dotted key path reaches.

Usage: json_generate.py SEED COUNT [noscalars]
Output, per document: "D <hex of the UTF-8 text>", then "S <path> <hex of the raw
text between the quotes>" per reachable string. With "noscalars", arrays hold only
objects and arrays (the edit-list writer prints an array's scalar elements with an
empty name, which does not read back).
"""
import json
import random
import sys

# Characters the reader refuses inside strings as control characters.
REFUSED = set(range(0x00, 0x20)) | set(range(0x7F, 0xA0)) | {0x2028, 0x2029}


def ws(rng):
    return "".join(rng.choice(" \t\n\r") for _ in range(rng.choice([0, 0, 0, 1, 2])))


def raw_string(rng):
    parts = []
    for _ in range(rng.randint(0, 12)):
        kind = rng.random()
        if kind < 0.55:
            c = chr(rng.randint(0x20, 0x7E))
            if c in '"\\':
                c = "\\" + c
            parts.append(c)
        elif kind < 0.7:
            parts.append("\\" + rng.choice('"\\/bfnrt'))
        elif kind < 0.8:
            parts.append("\\u%04x" % rng.randint(0, 0xFFFF) if rng.random() < 0.5 else "\\u%04X" % rng.randint(0, 0xFFFF))
        elif kind < 0.95:
            while True:
                code = rng.randint(0xA0, 0xFFFD)
                if code not in REFUSED and not 0xD800 <= code <= 0xDFFF:
                    break
            parts.append(chr(code))
        else:
            parts.append(chr(rng.randint(0x10000, 0x10FFFF)))
    return "".join(parts)


def number(rng):
    text = rng.choice(["", "-"])
    text += rng.choice(["0", str(rng.randint(1, 10**9))])
    if rng.random() < 0.3:
        text += "." + str(rng.randint(0, 10**6))
    if rng.random() < 0.2:
        text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 300))
    return text


def name(rng, used):
    while True:
        text = "".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
                       for _ in range(rng.randint(1, 8)))
        if text not in used:
            used.add(text)
            return text


def value(rng, depth, path, strings, noscalars, in_array):
    """Returns the text of a value; path is the key path reaching it or None."""
    choices = ["object", "array"] if (noscalars and in_array) else \
        ["string", "string", "number", "true", "false", "null", "object", "array"]
    if depth > 4:
        choices = [c for c in choices if c not in ("object", "array")] or ["object"]
    kind = rng.choice(choices)
    if kind == "string":
        raw = raw_string(rng)
        if path is not None:
            strings.append((path, raw))
        return '"' + raw + '"'
    if kind == "number":
        return number(rng)
    if kind in ("true", "false", "null"):
        return kind
    if kind == "object":
        return obj(rng, depth + 1, path, strings, noscalars)
    return arr(rng, depth + 1, path, strings, noscalars)


def obj(rng, depth, path, strings, noscalars, members=None):
    used = set()
    items = []
    for _ in range(rng.randint(0, 5) if members is None else members):
        key = name(rng, used)
        child = None if path is None else (path + "." + key if path != "" else key)
        items.append(ws(rng) + '"' + key + '"' + ws(rng) + ":" + ws(rng) +
                     value(rng, depth, child, strings, noscalars, False) + ws(rng))
    return "{" + (",".join(items) if items else ws(rng)) + "}"


def arr(rng, depth, path, strings, noscalars):
    items = []
    for index in range(rng.randint(0, 5)):
        # An element is reachable as "name[i]" when the array itself is a member.
        # An array directly inside an array has no path to its members.
        child = None
        if path and not path.endswith("]"):
            child = "%s[%d]" % (path, index)
        text = ws(rng) + value_in_array(rng, depth, child, strings, noscalars) + ws(rng)
        items.append(text)
    return "[" + (",".join(items) if items else ws(rng)) + "]"


def value_in_array(rng, depth, child, strings, noscalars):
    return value(rng, depth, child, strings, noscalars, True)


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    noscalars = len(sys.argv) > 3 and sys.argv[3] == "noscalars"
    rng = random.Random(seed)
    out = sys.stdout
    for _ in range(count):
        strings = []
        if rng.random() < 0.8:
            text = ws(rng) + obj(rng, 1, "", strings, noscalars, rng.randint(1, 6)) + ws(rng)
        else:
            text = ws(rng) + arr(rng, 1, None, strings, noscalars) + ws(rng)
            strings = []
        json.loads(text)  # Python must accept every document
        out.write("D " + text.encode("utf-8", "surrogatepass").hex() + "\n")
        for path, raw in strings:
            out.write("S " + path + " " + raw.encode("utf-8").hex() + "\n")


if __name__ == "__main__":
    main()
