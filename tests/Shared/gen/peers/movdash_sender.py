#!/usr/bin/env python3
"""Connects to the "MovDash" server socket given as the first argument and sends a
table of messages through the socket library's framing (sim/peers/sockbridge.py):
good standard events built with struct between bad ones. Prints "sent" and waits
until stdin closes."""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "sim", "peers"))
import sockbridge  # noqa: E402


def std_msg(sig, d0, d1=0, d2=0):
    # Bytes 2 and 3 are the sender's framework header; they mean nothing across a link.
    return struct.pack("<HBBIII", sig, 0xA5, 0x5A, d0, d1, d2)


def main():
    deadline = time.monotonic() + 10
    while True:
        try:
            sock = sockbridge.connect(sys.argv[1])
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    messages = [
        std_msg(0x301, 0),
        bytes([0x01, 0x03]) + bytes(5 * 1024 * 1024 - 2),  # longer than any link carries
        std_msg(0x301, 1),
        bytes([0x01, 0x03]) + bytes(8000 - 2),  # above the largest pool block
        std_msg(0x301, 2),
        bytes([0x01, 0x03]),  # shorter than the header
        std_msg(0x301, 3),
        std_msg(0x500, 9),  # beyond the subscriber table
        std_msg(0x301, 4, 0xDEADBEEF, 0x12345678),
    ]
    for message in messages:
        sockbridge.send_message(sock, message)
    print("sent", flush=True)
    sys.stdin.read()
    sock.close()


if __name__ == "__main__":
    main()
