#!/usr/bin/env python3
"""A fake controller peer of the motion program, for tests and demos.

Roles: "controller" (the image-processing controller, server of "IpcMov"), "panel"
(the panel program, server of "MovDash"), "printer" (the printer controller, client
of "MovPrc"). The event layout is written here from the byte table of the
standard event (16 bytes: 16-bit signal, two bytes the sender's
framework uses, three 32-bit words, all little-endian), not from the C++ headers.

Prints "ready" once listening (or connected), then "event SIG W0 W1 W2 SIZE" (hex
signal, decimal words, missing words 0) for every message received. Commands on
standard input, one a line:
  send SIG W0 W1 W2        a standard event
  auto SIG RSIG W0 W1 W2   answer every later SIG with the standard event RSIG
  auto SIG document [FIRST] answer every later SIG with a duplex new-document event
                           (0x27B, 24 bytes): document ids FIRST (101 when left out),
                           FIRST + 1, ...; front type 1, rear type 2, tracking ids
                           0x1000 + id and 0x2000 + id
  mark                     later expectations and counts look only after this point
  expect MS SIG[:W0[:W1[:W2]]] ...   the events, in this order (others between them
                           allowed), after the mark within MS ms: "ok" or "timeout"
  count SIG[:W0[:W1[:W2]]] how many since the mark: "count N"
  show SIG                 the bytes of the last SIG received, in hex: "shown HEX" or "none"
  all SIG                  the bytes of every SIG since the mark: "all HEX,HEX,..." ("all -" for none)
  order                    every event since the mark in arrival order, as its signal and
                           first word: "order SIG:W0,SIG:W0,..." in hex ("order -" for none)
  times SIG                when each SIG since the mark arrived, CLOCK_MONOTONIC in ns:
                           "times NS,NS,..." ("times -" for none)
  document DOC FRONT REAR FTRACK RTRACK [SIZE]
                           the controller's 24-byte new-document event (0x27B), cut to
                           SIZE bytes when given
  text SIG SIZE WORD        an event of SIZE bytes: the 4-byte header of SIG, then the
                           bytes of WORD, zero-filled (or cut) to SIZE
  record SIG SIZE [OFFSET=VALUE ...]  an event of SIZE bytes: the 4-byte header of SIG,
                           zeros, and each VALUE as a 32-bit little-endian word at its
                           byte OFFSET (negative values as two's complement)
  counted SIG LENGTH SIZE TEXT  an event of SIZE bytes: the header of SIG, LENGTH as the
                           32-bit word at offset 4, then TEXT (the rest of the line, with
                           backslash escapes such as \n), zero-filled (or cut) to SIZE
  quit
Run "python3 fake_peer.py encode SIG W0 W1 W2" to print an event's bytes in hex.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sockbridge  # noqa: E402

STD_EVENT = struct.Struct("<HBBIII")  # signal, pool id, reference count, three words
# The new-document event: document id, front and rear capture types, front and rear
# tracking ids.
NEW_DOCUMENT = struct.Struct("<HBBIIIII")
NEW_DOCUMENT_SIG = 0x27B
ROLES = {"controller": ("IpcMov", "server"), "panel": ("MovDash", "server"), "printer": ("MovPrc", "client")}


def encode(sig, w0=0, w1=0, w2=0):
    return STD_EVENT.pack(sig, 0, 0, w0, w1, w2)


def decode(data):
    """(signal, [w0, w1, w2], size); words beyond the message are 0."""
    padded = data + bytes(max(0, 16 - len(data)))
    sig, _, _, w0, w1, w2 = STD_EVENT.unpack(padded[:16])
    return sig, [w0, w1, w2], len(data)


def parse_pattern(text):
    parts = [int(p, 0) for p in text.split(":")]
    return parts[0], parts[1:]


def matches(event, pattern):
    sig, words = pattern
    return event[0] == sig and event[1][: len(words)] == words


class Peer:
    def __init__(self, role):
        self.name, self.end = ROLES[role]
        self.lock = threading.Condition()
        self.events = []
        self.mark = 0
        self.auto = {}
        self.auto_document = {}  # signal -> the next document id to announce
        self.conn = None
        self.out_lock = threading.Lock()

    def say(self, line):
        with self.out_lock:
            print(line, flush=True)

    def open(self):
        if self.end == "server":
            server = sockbridge.listen(self.name)
            self.say("ready")
            self.conn, _ = server.accept()
            server.close()
        else:
            deadline = time.monotonic() + 30
            while True:
                try:
                    self.conn = sockbridge.connect(self.name)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            self.say("ready")
        threading.Thread(target=self.receive, daemon=True).start()

    def receive(self):
        while True:
            try:
                data = sockbridge.recv_message(self.conn)
            except (OSError, EOFError, ValueError):
                return
            if data is None:
                return
            arrived = time.monotonic_ns()
            event = decode(data) + (bytes(data), arrived)
            self.say("event 0x%X %d %d %d %d" % (event[0], event[1][0], event[1][1], event[1][2], event[2]))
            with self.lock:
                self.events.append(event)
                self.lock.notify_all()
            reply = self.auto.get(event[0])
            if reply is not None:
                self.send(*reply)
            with self.lock:
                doc = self.auto_document.get(event[0])
                if doc is not None:
                    self.auto_document[event[0]] = doc + 1
            if doc is not None:
                self.send_document(doc, 1, 2, 0x1000 + doc, 0x2000 + doc)

    def send(self, sig, w0=0, w1=0, w2=0):
        sockbridge.send_message(self.conn, encode(sig, w0, w1, w2))

    def send_document(self, doc, front, rear, front_track, rear_track, size=NEW_DOCUMENT.size):
        data = NEW_DOCUMENT.pack(NEW_DOCUMENT_SIG, 0, 0, doc, front, rear, front_track, rear_track)
        sockbridge.send_message(self.conn, data[:size])

    def found(self, patterns):
        at = self.mark
        for pattern in patterns:
            while at < len(self.events) and not matches(self.events[at], pattern):
                at += 1
            if at == len(self.events):
                return False
            at += 1
        return True

    def command(self, words):
        verb = words[0]
        if verb == "send":
            self.send(*[int(w, 0) for w in words[1:5]])
        elif verb == "auto" and len(words) > 2 and words[2] == "document":
            sig = int(words[1], 0)
            first = int(words[3], 0) if len(words) > 3 else 101
            with self.lock:
                self.auto.pop(sig, None)
                self.auto_document[sig] = first
        elif verb == "auto":
            values = [int(w, 0) for w in words[1:]]
            with self.lock:
                self.auto_document.pop(values[0], None)
            self.auto[values[0]] = values[1:]
        elif verb == "mark":
            with self.lock:
                self.mark = len(self.events)
        elif verb == "expect":
            deadline = time.monotonic() + int(words[1]) / 1000.0
            patterns = [parse_pattern(w) for w in words[2:]]
            with self.lock:
                while not self.found(patterns):
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return "timeout"
                    self.lock.wait(left)
        elif verb == "show":
            sig = int(words[1], 0)
            with self.lock:
                found = [e for e in self.events if e[0] == sig]
            return "shown " + found[-1][3].hex() if found else "none"
        elif verb == "all":
            sig = int(words[1], 0)
            with self.lock:
                found = [e[3].hex() for e in self.events[self.mark:] if e[0] == sig]
            return "all " + (",".join(found) if found else "-")
        elif verb == "order":
            with self.lock:
                found = ["0x%x:%x" % (e[0], e[1][0] if e[1] else 0) for e in self.events[self.mark:]]
            return "order " + (",".join(found) if found else "-")
        elif verb == "times":
            sig = int(words[1], 0)
            with self.lock:
                found = [str(e[4]) for e in self.events[self.mark:] if e[0] == sig]
            return "times " + (",".join(found) if found else "-")
        elif verb == "document":
            self.send_document(*[int(w, 0) for w in words[1:7]])
        elif verb == "text":
            size = int(words[2], 0)
            data = STD_EVENT.pack(int(words[1], 0), 0, 0, 0, 0, 0)[:4] + words[3].encode()
            sockbridge.send_message(self.conn, (data + bytes(max(0, size - len(data))))[:size])
        elif verb == "record":
            size = int(words[2], 0)
            data = bytearray(max(size, 4))
            data[0:4] = STD_EVENT.pack(int(words[1], 0), 0, 0, 0, 0, 0)[:4]
            for field in words[3:]:
                offset, value = field.split("=")
                offset = int(offset, 0)
                if offset < 4 or offset + 4 > size:
                    return "error offset %d" % offset
                data[offset:offset + 4] = struct.pack("<I", int(value, 0) & 0xFFFFFFFF)
            sockbridge.send_message(self.conn, bytes(data[:size]))
        elif verb == "counted":
            size = int(words[3], 0)
            text = " ".join(words[4:]).encode().decode("unicode_escape").encode("latin-1")
            data = STD_EVENT.pack(int(words[1], 0), 0, 0, 0, 0, 0)[:4] + struct.pack("<I", int(words[2], 0)) + text
            sockbridge.send_message(self.conn, (data + bytes(max(0, size - len(data))))[:size])
        elif verb == "count":
            pattern = parse_pattern(words[1])
            with self.lock:
                return "count %d" % sum(1 for e in self.events[self.mark:] if matches(e, pattern))
        else:
            return "error"
        return "ok"


def main():
    if sys.argv[1] == "encode":
        print(encode(*[int(w, 0) for w in sys.argv[2:6]]).hex())
        return 0
    peer = Peer(sys.argv[1])
    peer.open()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            peer.say(peer.command(words))
        except (OSError, ValueError, IndexError) as error:
            peer.say("error %s" % error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
