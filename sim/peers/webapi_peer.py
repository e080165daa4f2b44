#!/usr/bin/env python3
"""A scripted scanner web API for the host's event long-poll tests (loopback only).

Usage: webapi_peer.py --dir DIR [--host H] [--port P]
Prints "PORT <n>" once it listens (HTTP/1.1, one thread per connection). Every request
is appended to DIR/requests.log as a line "<method> <path>" and its body written to
DIR/body<n> (n counting from 1), before it is answered.
  GET  /api/config/settings     200 with DIR/settings.json (404 without it); while
                                DIR/settings.statuses holds statuses (one word each)
                                they are answered first, one a request, with the body
                                "status <n>"; words written later are used in turn
  POST /api/scanner/event       the status and body of DIR/post (first line the status,
                                the rest the body); 200 '{"Registered":{"EventSeqNum":"0"}}'
                                without it
  DELETE /api/scanner/event     the status of DIR/delete (200 without it), body "deleted";
                                DIR/delete.statuses answers first as above
  GET  /api/scanner/event...LP  the next line of DIR/polls: "<delay ms> <status> <body>";
                                once the lines are used up it holds the poll for the
                                Timeout it asks for (at most 30 s), then answers 408.
"""
import argparse
import http.server
import os
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = None
    lock = threading.Lock()
    polls_used = 0
    statuses_used = {}
    recorded = 0

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def record(self, body):
        with Handler.lock:
            Handler.recorded += 1
            with open(os.path.join(Handler.folder, "body%d" % Handler.recorded), "wb") as f:
                f.write(body)
            with open(os.path.join(Handler.folder, "requests.log"), "a") as log:
                log.write("%s %s\n" % (self.command, self.path))

    def read_file(self, name):
        path = os.path.join(Handler.folder, name)
        if not os.path.isfile(path):
            return None
        with open(path, "r") as f:
            return f.read()

    def next_poll(self):
        text = self.read_file("polls") or ""
        lines = [line for line in text.split("\n") if line.strip()]
        with Handler.lock:
            index = Handler.polls_used
            Handler.polls_used += 1
        return lines[index] if index < len(lines) else None

    def next_status(self, name):
        """The next unused word of DIR/<name>, or None once they are used up."""
        words = (self.read_file(name) or "").split()
        with Handler.lock:
            index = Handler.statuses_used.get(name, 0)
            if index >= len(words):
                return None
            Handler.statuses_used[name] = index + 1
        return int(words[index])

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        url = urllib.parse.urlparse(self.path)
        if url.path == "/api/config/settings":
            settings = self.read_file("settings.json")
            scripted = self.next_status("settings.statuses")
            if scripted is not None:
                self.send(scripted, "status %d" % scripted)
            elif settings is None:
                self.send(404, "no settings")
            else:
                self.send(200, settings)
        elif url.path == "/api/scanner/event" and self.command == "POST":
            post = self.read_file("post")
            if post is None:
                self.send(200, '{"Registered":{"EventSeqNum":"0"}}')
            else:
                status, _, rest = post.partition("\n")
                self.send(int(status), rest)
        elif url.path == "/api/scanner/event" and self.command == "DELETE":
            scripted = self.next_status("delete.statuses")
            status = scripted if scripted is not None else int((self.read_file("delete") or "200").strip())
            self.send(status, "deleted")
        elif url.path == "/api/scanner/event":
            line = self.next_poll()
            if line is None:
                query = urllib.parse.parse_qs(url.query)
                seconds = min(int((query.get("Timeout") or ["30"])[0]), 30)
                time.sleep(seconds)
                self.send(408, "timeout")
            else:
                delay, status, rest = (line.split(" ", 2) + [""])[:3]
                time.sleep(int(delay) / 1000.0)
                self.send(int(status), rest)
        else:
            self.send(404, "not found")

    do_GET = handle_any
    do_POST = handle_any
    do_DELETE = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    if not args.host.startswith("127."):
        sys.exit("loopback addresses only")
    Handler.folder = args.dir
    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
