#!/usr/bin/env python3
"""A scanner's mDNS responder for the discovery tests (python3-zeroconf).

Announces one instance of "_scanner._tcp.local." on the given IPv4 address with its SRV
port and TXT strings, answers queries for it, and prints "READY" once announced. Lines
on standard input: "goodbye" sends the goodbye (TTL 0) and keeps running, "announce"
announces again; each prints "DONE". End of input closes it with a goodbye; a kill ends
it without one.
"""
import argparse
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

SERVICE = "_scanner._tcp.local."


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--instance", default="Scan1")
    parser.add_argument("--port", type=int, default=5000)
    parser.add_argument("--txt", action="append", default=[], help="key=value, repeated")
    args = parser.parse_args()
    properties = dict(item.split("=", 1) for item in args.txt)
    info = ServiceInfo(
        SERVICE,
        f"{args.instance}.{SERVICE}",
        addresses=[socket.inet_aton(args.address)],
        port=args.port,
        properties=properties,
        server=f"{args.instance.lower()}.local.",
    )
    zc = Zeroconf(interfaces=[args.address], ip_version=IPVersion.V4Only)
    zc.register_service(info)
    print("READY", flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "goodbye":
            zc.unregister_service(info)
        elif command == "announce":
            # A fresh instance: the old one's cache still holds the name it heard itself
            # announce and would refuse it as taken.
            zc.close()
            zc = Zeroconf(interfaces=[args.address], ip_version=IPVersion.V4Only)
            zc.register_service(info)
        else:
            continue
        print("DONE", flush=True)
    zc.close()


if __name__ == "__main__":
    main()
