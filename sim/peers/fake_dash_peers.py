#!/usr/bin/env python3
"""Fake peers of the panel program, for tests.

Roles:
  controller  the image-processing controller, a client of the panel's "IpcDash"
  motion      the motion program, a client of the panel's "MovDash"
  hub         the hub, which writes ONE message per connection to the panel's
              "DashRx" and closes it (as its mailbox client does)
  users       the web-API side of the registered users, a client of "DashRx" that
              stays connected and reads the replies 997 and 998 there

The layouts are written here from the byte tables, not from the C++ headers:
  standard event, 16 bytes: 16-bit signal, two bytes the sender's framework uses,
    three 32-bit words, all little-endian;
  lock notice (signal 935), 70 bytes: 16-bit signal, 16 reserved zero bits, the
    notice type (0 granted, 1 released), the channel (0 USB, 1 network, 2 local),
    then the 64-byte user id, NUL-terminated and zero-filled.
  user requests (users): 16-bit signal, 16 zero bits, then the 68-byte user name,
    NUL-terminated and zero-filled; 992 adds the 32-bit seconds (76 bytes), 995 the
    32-bit event type and 32-bit button (80 bytes); 993 and 994 are 72 bytes.

controller, motion and users print "ready" once connected and take the commands of
fake_peer.py (send, auto, mark, expect, count, show, quit), printing "event ..."
for every event received; users also takes
  register NAME SECONDS | unregister NAME | activity NAME | userevent NAME TYPE BUTTON
and controller also takes
  meters SIZE V0 .. V9     the get-meters reply (942): 16-bit signal, 16 zero bits, then
                           ten 32-bit values (44 bytes), cut to SIZE bytes
  notify ID SEVERITY [TEXT] the event notification (921), 268 bytes: 16-bit signal, 16
                           zero bits, the 32-bit event id, the 258-byte text
                           (UTF-16 big-endian, NUL-terminated, zero-filled), the severity
                           byte, one zero byte
hub prints "ready" at once and takes, one a line:
  lock TYPE CHANNEL [ID]   a lock notice on a connection of its own
  send SIG W0 W1 W2        a standard event on a connection of its own
  quit
answering "ok" or "error <reason>" per command.
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_peer  # noqa: E402
import sockbridge  # noqa: E402

LOCK_NOTICE = struct.Struct("<HHBB64s")
LOCK_NOTIFICATION_SIG = 935
ROLES = {"controller": ("IpcDash", "client"), "motion": ("MovDash", "client"), "users": ("DashRx", "client")}
USER_NAME = struct.Struct("<HH68s")
REGISTER_USER_SIG, UNREGISTER_USER_SIG, USER_ACTIVITY_SIG, USER_EVENT_SIG = 992, 993, 994, 995
METERS = struct.Struct("<HH10I")
METERS_SIG = 942
NOTIFICATION = struct.Struct("<HHI258sBB")
NOTIFICATION_SIG = 921


def user_request(words):
    """The bytes of a users command, or None for another command."""
    verb = words[0]
    if verb == "register":
        return USER_NAME.pack(REGISTER_USER_SIG, 0, words[1].encode()) + struct.pack("<I", int(words[2], 0))
    if verb in ("unregister", "activity"):
        sig = UNREGISTER_USER_SIG if verb == "unregister" else USER_ACTIVITY_SIG
        return USER_NAME.pack(sig, 0, words[1].encode())
    if verb == "userevent":
        return USER_NAME.pack(USER_EVENT_SIG, 0, words[1].encode()) + struct.pack(
            "<iI", int(words[2], 0), int(words[3], 0))
    return None


def controller_request(words):
    """The bytes of a controller command of its own, or None for another command."""
    if words[0] == "notify":
        text = " ".join(words[3:]).encode("utf-16-be")[:256]
        return NOTIFICATION.pack(NOTIFICATION_SIG, 0, int(words[1], 0), text, int(words[2], 0), 0)
    if words[0] != "meters":
        return None
    size = int(words[1], 0)
    values = [int(w, 0) for w in words[2:12]]
    values += [0] * (10 - len(values))
    return METERS.pack(METERS_SIG, 0, *values)[:size]


def lock_notice(kind, channel, user_id=b""):
    return LOCK_NOTICE.pack(LOCK_NOTIFICATION_SIG, 0, kind, channel, user_id[:63])


def send_once(data, timeout=5.0):
    """Connects to "DashRx", writes data as one message and closes, as the hub does."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            sock = sockbridge.connect("DashRx", timeout=timeout)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    try:
        sockbridge.send_message(sock, data)
    finally:
        sock.close()


def hub_command(words):
    verb = words[0]
    if verb == "lock":
        user_id = words[3].encode() if len(words) > 3 else b""
        send_once(lock_notice(int(words[1], 0), int(words[2], 0), user_id))
    elif verb == "send":
        values = [int(w, 0) for w in words[1:5]]
        send_once(fake_peer.encode(*values))
    else:
        return "error unknown"
    return "ok"


def run_hub():
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            print(hub_command(words), flush=True)
        except (OSError, ValueError, IndexError) as error:
            print("error %s" % error, flush=True)
    return 0


def run_client(role):
    fake_peer.ROLES[role] = ROLES[role]
    peer = fake_peer.Peer(role)
    peer.open()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            request = None
            if role == "users":
                request = user_request(words)
            elif role == "controller":
                request = controller_request(words)
            if request is not None:
                sockbridge.send_message(peer.conn, request)
                peer.say("ok")
            else:
                peer.say(peer.command(words))
        except (OSError, ValueError, IndexError) as error:
            peer.say("error %s" % error)
    return 0


def main(argv):
    if len(argv) < 2 or argv[1] not in ("controller", "motion", "hub", "users"):
        print("usage: fake_dash_peers.py controller|motion|hub|users", file=sys.stderr)
        return 2
    if argv[1] == "hub":
        return run_hub()
    return run_client(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
