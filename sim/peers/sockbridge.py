"""The named local sockets of the scanner programs, for test peers.

Same framing as platform/libsockbridge: AF_UNIX stream sockets in the folder
SCANNER_SOCKET_DIR (default "/run/scanner"), each message a 4-byte little-endian
length followed by that many bytes.
"""
import os
import socket
import struct

HEADER = struct.Struct("<I")


def socket_path(name):
    folder = os.environ.get("SCANNER_SOCKET_DIR") or "/run/scanner"
    folder = folder.rstrip("/") or "/"
    return os.path.join(folder, name)


def connect(name_or_path, timeout=None):
    """A client connection to the named socket (a name, or a path with '/')."""
    path = name_or_path if "/" in name_or_path else socket_path(name_or_path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.connect(path)
    return sock


def listen(name_or_path):
    """A listening socket; a stale file of an earlier run is replaced."""
    path = name_or_path if "/" in name_or_path else socket_path(name_or_path)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    os.chmod(path, 0o660)
    sock.listen(8)
    return sock


def send_message(sock, data):
    """Sends data as one message."""
    sock.sendall(HEADER.pack(len(data)) + bytes(data))


def _receive(sock, count):
    chunks = []
    while count > 0:
        chunk = sock.recv(min(count, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def recv_message(sock):
    """One whole message; None when the peer closed between messages.

    A close inside a message raises ConnectionResetError.
    """
    header = _receive(sock, HEADER.size)
    if header is None:
        return None
    (length,) = HEADER.unpack(header)
    body = _receive(sock, length)
    if body is None:
        raise ConnectionResetError("peer closed inside a message")
    return body
