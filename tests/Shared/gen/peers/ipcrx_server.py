#!/usr/bin/env python3
"""A receive-mailbox server on the socket path given as the first argument, framed
as the socket library frames messages (4-byte little-endian length, then the
bytes). For each reply size that follows on the command line it accepts one
connection, reads one message, prints it in hex and answers on the same
connection with that many bytes (0: no answer), then waits for the client to
close. Prints "ready" once it listens."""
import os
import socket
import struct
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    path = sys.argv[1]
    replies = [int(r) for r in sys.argv[2:]]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)
    print("ready", flush=True)
    for size in replies:
        conn, _ = server.accept()
        header = read_exact(conn, 4)
        length = struct.unpack("<I", header)[0]
        message = read_exact(conn, length)
        print(message.hex(), flush=True)
        if size:
            reply = struct.pack("<HHIII", 0x0162, 0, 7, 8, 9)[:size]
            conn.sendall(struct.pack("<I", len(reply)) + reply)
        conn.recv(1)  # the client closes
        conn.close()
    server.close()
    os.unlink(path)


if __name__ == "__main__":
    main()
