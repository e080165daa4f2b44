#!/usr/bin/env python3
"""Compares the hub peers' own signal and queue numbers and message sizes with the
generated shared-signal header. Exits 1 on a mismatch."""
import re
import sys

sys.path.insert(0, sys.argv[1])
import hubpeers  # noqa: E402

PAIRS = {
    "SIG_NT_ACTIVITY": "SHARED_IPCONTROLLER_NT_ACTIVITY_SIG",
    "SIG_RP_GET_SCANNER_STATE": "SHARED_IPCONTROLLER_RP_GET_SCANNER_STATE_SIG",
    "SIG_RQ_GET_SCANNER_STATE": "SHARED_IPCONTROLLER_RQ_GET_SCANNER_STATE_SIG",
    "SIG_EVENTMGR_NT_EVENT": "SHARED_EVENTMGR_NT_EVENT_SIG",
    "SIG_NT_INTERFACE_VERSION": "SHARED_IPCONTROLLER_NT_INTERFACE_VERSION_SIG",
    "SIG_DASH_DI_CLEAR_EVENT_ID": "SHARED_DASH_DI_CLEAR_EVENT_ID_SIG",
    "SIG_DASH_NT_LOCK_NOTIFICATION": "SHARED_DASH_NT_LOCK_NOTIFICATION_SIG",
    "SIG_DASH_NT_BROADCAST_EVENT": "SHARED_DASH_NT_BROADCAST_EVENT_SIG",
    "MSG_INTERFACE_VERSION": "TUBEMASTER_MSG_INTERFACE_VERSION",
    "MSG_SET_LOCK_TIMEOUT": "TUBEMASTER_MSG_SET_LOCK_TIMEOUT",
    "MSG_BOUNCE_USB": "TUBEMASTER_MSG_BOUNCE_USB",
    "MSG_RESET_LOCK": "TUBEMASTER_MSG_RESET_LOCK",
}


def main():
    header = dict((name, int(value, 0)) for name, value in
                  re.findall(r"^\s+(\w+) = (0x[0-9A-F]+|\d+),", open(sys.argv[2], encoding="utf-8").read(), re.M))
    failures = []
    for own, generated in PAIRS.items():
        if getattr(hubpeers, own) != header.get(generated):
            failures.append("%s %s != %s %s" % (own, getattr(hubpeers, own), generated, header.get(generated)))
    sizes = {"STANDARD": 16, "BROADCAST": 12, "LOCK_NOTICE": 70, "QUEUE_MESSAGE": 20, "BLOCK_HEADER": 16}
    for name, size in sizes.items():
        if getattr(hubpeers, name).size != size:
            failures.append("%s is %d bytes, not %d" % (name, getattr(hubpeers, name).size, size))
    for failure in failures:
        print(failure)
    print("%d numbers and %d layouts checked" % (len(PAIRS), len(sizes)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
