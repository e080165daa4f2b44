#!/usr/bin/env python3
"""A receive-mailbox server on the socket path given as the first argument, with
the socket library's framing (sim/peers/sockbridge.py). For each reply size that
follows on the command line it accepts one connection, reads one message, prints
it in hex and answers on the same connection with that many bytes of a standard
event (0: no answer), then waits for the client to close. Prints "ready" once it
listens."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "sim", "peers"))
import sockbridge  # noqa: E402


def main():
    path = sys.argv[1]
    replies = [int(r) for r in sys.argv[2:]]
    server = sockbridge.listen(path)
    print("ready", flush=True)
    for size in replies:
        conn, _ = server.accept()
        message = sockbridge.recv_message(conn)
        print(message.hex(), flush=True)
        if size:
            sockbridge.send_message(conn, struct.pack("<HHIII", 0x0162, 0, 7, 8, 9)[:size])
        conn.recv(1)  # the client closes
        conn.close()
    server.close()
    os.unlink(path)


if __name__ == "__main__":
    main()
