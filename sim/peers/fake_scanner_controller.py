#!/usr/bin/env python3
"""One fake image-processing controller for the whole scanner, for demos and tests.

Composed from the existing roles, each run as a child process of its own:
  mov     the controller of fake_peer.py: server of "IpcMov" (the motion program)
  dash    the controller of fake_dash_peers.py: client of the panel's "IpcDash"; it
          connects only on "attach dash", once the panel runs
  engine  the engine of hubpeers.py: server of "HostComm" (the hub's data link)
  ipcrx   the "IpcRx" mailbox of hubpeers.py (the hub's messages to the controller)

Usage: fake_scanner_controller.py [--without ROLE[,ROLE...]] [--ipcrx-state S]
  --ipcrx-state S  answer the hub's scanner-state request (314) with 298 and S

Prints "ready" once every role that starts at once is ready. Every line a role prints
comes out as "ROLE LINE" (its "ready", its answers, its "event ..." lines). Commands,
one a line on standard input:
  ROLE COMMAND ...   handed to that role as it is (its own commands: see its script);
                     its answer comes out as "ROLE ..." (ipcrx answers nothing)
  attach dash        starts the dash role: "dash ready" once connected, "ok" after it
  idle               913 (scanner initialised) to the panel: its idle screen
  state SIG [W0]     a standard event to the panel (914 idle, 915 paused, 917 scanning ...)
  quit               ends every role ("ok" once all ended; a server role still waiting
                     for its peer is ended with SIGTERM), then itself
The composer's own commands answer "ok" or "error <reason>" (unprefixed).
"""
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
HUBPEERS = os.path.join(HERE, "..", "hubpeers", "hubpeers.py")
SCRIPTS = {
    "mov": [os.path.join(HERE, "fake_peer.py"), "controller"],
    "dash": [os.path.join(HERE, "fake_dash_peers.py"), "controller"],
    "engine": [HUBPEERS, "engine"],
    "ipcrx": [HUBPEERS, "ipcrx"],
}
START_AT_ONCE = ("mov", "engine", "ipcrx")
READY_SECONDS = 30

OUT = threading.Lock()


def say(text):
    with OUT:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


class Role:
    def __init__(self, name, extra):
        self.name = name
        self.ready = threading.Event()
        self.process = subprocess.Popen([sys.executable] + SCRIPTS[name] + extra, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self.relay, daemon=True).start()

    def relay(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line == "ready":
                self.ready.set()
            say("%s %s" % (self.name, line))

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def stop(self):
        try:
            self.send("quit")
            self.process.stdin.close()
        except (OSError, ValueError):
            pass  # already gone: collected below
        try:
            return self.process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            # A server role whose peer never came still waits for it and reads no
            # commands yet: ending it is no failure.
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                return self.process.wait()
            return 0


class Controller:
    def __init__(self, without, ipcrx_state):
        self.roles = {}
        self.without = without
        self.extra = {"ipcrx": ["--state", ipcrx_state] if ipcrx_state is not None else []}

    def start(self, name):
        if name in self.without:
            return "error %s left out" % name
        if name in self.roles:
            return "error %s already started" % name
        role = Role(name, self.extra.get(name, []))
        self.roles[name] = role
        return "ok" if role.ready.wait(READY_SECONDS) else "error %s not ready" % name

    def command(self, words):
        verb = words[0]
        if verb in SCRIPTS:
            role = self.roles.get(verb)
            if role is None:
                return "error %s not started" % verb
            role.send(" ".join(words[1:]))
            return None  # the role answers for itself
        if verb == "attach" and len(words) == 2 and words[1] in SCRIPTS:
            return self.start(words[1])
        if verb in ("idle", "state"):
            role = self.roles.get("dash")
            if role is None:
                return "error dash not attached"
            values = ["913"] if verb == "idle" else words[1:3]
            if not values:
                return "error state needs a signal"
            role.send("send " + " ".join(values + ["0"] * (4 - len(values))))
            return None  # the dash role answers "dash ok"
        return "error unknown %s" % verb

    def stop(self):
        statuses = [role.stop() for role in self.roles.values()]
        return all(status == 0 for status in statuses)


def main(argv):
    without = set()
    ipcrx_state = None
    args = argv[1:]
    while args:
        option = args.pop(0)
        if option == "--without" and args:
            without = set(args.pop(0).split(","))
        elif option == "--ipcrx-state" and args:
            ipcrx_state = args.pop(0)
        else:
            print(__doc__, file=sys.stderr)
            return 2
    if not without <= set(SCRIPTS):
        print("unknown role in %s" % ",".join(sorted(without)), file=sys.stderr)
        return 2
    controller = Controller(without, ipcrx_state)
    for name in START_AT_ONCE:
        if name in without:
            continue
        answer = controller.start(name)
        if answer != "ok":
            say(answer)
            controller.stop()
            return 1
    say("ready")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        answer = controller.command(words)
        if answer is not None:
            say(answer)
    ended = controller.stop()
    say("ok" if ended else "error a role did not end cleanly")
    return 0 if ended else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
