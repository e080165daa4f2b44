#!/usr/bin/env python3
"""A small HTTP/1.1 server for the HTTP client's tests (loopback only).

Usage: http_peer.py [--host H] [--port P] [--tls CERT KEY] [--http10] [--api DIR]
Prints "PORT <n>" once it listens. Paths:
  /echo...            200; the body is the request as received: the request line, each
                      header line, an empty line, then the request body
  /status/<n>         reply status n with the body "status n"
  /chunked            a chunked reply of several chunks ("chunk0;chunk1;...;chunk9;")
  /big/<n>            n bytes ("0123456789" repeated), with their length
  /cut/<n>            announces 2n bytes of "x", sends n of them and closes the connection
  /delay/<ms>         waits, then 200 "late"
  /stall              reads the request and never answers
  /drip/<n>/<ms>      announces n bytes and sends one every ms milliseconds
  /redirect           302 to another address
  /api/<name>...      (with --api) the file <DIR>/<name>.json as application/json; a file
                      <DIR>/<name>.status holding a number answers that status instead
Any method is answered the same way.
"""
import argparse
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    api_dir = None

    def log_message(self, *args):
        pass

    def __getattr__(self, name):
        # Every method, in any case, takes the same path.
        if name.startswith("do_"):
            return self.do_any
        raise AttributeError(name)

    def send(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path.startswith("/echo"):
            text = self.requestline + "\r\n" + "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items())
            self.send(200, text.encode("latin-1") + b"\r\n" + body)
        elif path.startswith("/status/"):
            status = int(path.split("/")[2])
            self.send(status, ("status %d" % status).encode())
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(10):
                chunk = ("chunk%d;" % i).encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
                time.sleep(0.01)
            self.wfile.write(b"0\r\n\r\n")
        elif path.startswith("/big/"):
            n = int(path.split("/")[2])
            self.send(200, (b"0123456789" * (n // 10 + 1))[:n])
        elif path.startswith("/cut/"):
            n = int(path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(b"x" * n)
            self.wfile.flush()
            self.close_connection = True
        elif path.startswith("/delay/"):
            time.sleep(int(path.split("/")[2]) / 1000.0)
            self.send(200, b"late")
        elif path == "/stall":
            time.sleep(3600)
        elif path.startswith("/drip/"):
            _, _, count, ms = path.split("/")
            self.send_response(200)
            self.send_header("Content-Length", count)
            self.end_headers()
            self.wfile.flush()
            for _ in range(int(count)):
                time.sleep(int(ms) / 1000.0)
                self.wfile.write(b"d")
                self.wfile.flush()
        elif path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.9:1/elsewhere")
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(b"moved")
        elif path.startswith("/api/") and Handler.api_dir:
            name = path[5:].split("?")[0].replace("/", "_")
            file = os.path.join(Handler.api_dir, name + ".json")
            status_file = os.path.join(Handler.api_dir, name + ".status")
            if os.path.isfile(status_file):
                with open(status_file) as f:
                    status = int(f.read().strip())
                self.send(status, ("status %d" % status).encode())
            elif os.path.isfile(file):
                with open(file, "rb") as f:
                    self.send(200, f.read(), "application/json")
            else:
                self.send(404, b"no such api")
        else:
            self.send(404, b"not found")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--http10", action="store_true")
    parser.add_argument("--api")
    args = parser.parse_args()
    if not args.host.startswith("127."):
        sys.exit("loopback addresses only")
    Handler.protocol_version = "HTTP/1.0" if args.http10 else "HTTP/1.1"
    Handler.api_dir = args.api
    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
