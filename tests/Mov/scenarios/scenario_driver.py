#!/usr/bin/env python3
"""Runs one scenario against one build of the motion program on the simulators.

Usage: scenario_driver.py --mover PROGRAM --build N --fpgasim F --spcsim S --pinsim P
                          --scenario NAME --out FOLDER [--clock real|lockstep] [--seconds LIMIT]
                          [--console pipe|terminal] [--keep] [--bench FILE]

One process per scenario and build: a private root (device, socket, temporary and
settings folders, its own FPGA semaphore), then pinsim, fpgasim with its paper path,
spcsim, the fake controller and panel of sim/peers/fake_peer.py (in this process), the
build's program as a child under the policy "normal", and the fake printer. The
scenario (scenarios.py) sends and expects; the driver ends every one with the
controller's termination (2, 1, 0) and checks the exit status 0, no post-mortem file,
no sanitizer report, no register outside the FPGA's map, every child reaped and the
root removed, all within the time limit. On failure the trace export (0x306, kind 0),
the fakes' transcripts and every child's output stay in FOLDER.
"""
import argparse
import ctypes
import importlib
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "sim", "peers"))
sys.path.insert(0, HERE)
import fake_peer  # noqa: E402
from output_lines import OutputLines  # noqa: E402

LINE_SECONDS = 30  # the longest wait for a simulator's answer line
SANITIZER_MARKS = ("Sanitizer", "runtime error:", "LeakSanitizer")


class Failure(Exception):
    """A check of the scenario failed; the text says which and what was seen."""


class TimeLimit(BaseException):
    """The scenario's time limit passed (raised from the alarm)."""


def _time_limit(signum, frame):
    raise TimeLimit()


def hexword(sig, words):
    return "0x%X:%s" % (sig, ":".join(str(w) for w in words)) if words else "0x%X" % sig


class Child(OutputLines):
    """A child process in the driver's process group for children, its standard output
    and error collected by threads (error apart: sanitizer reports are looked for there)."""

    def __init__(self, name, argv, env, cwd, group, terminal=False):
        OutputLines.__init__(self)
        self.name = name
        self.errors = []
        # terminal: standard input on a pseudo-terminal (raw, no echo), so that the
        # program's back shell keeps its console; the driver holds the master end
        # until the child is collected.
        self.terminal = None
        stdin = subprocess.PIPE
        if terminal:
            master, slave = pty.openpty()
            tty.setraw(slave)
            self.terminal = master
            stdin = slave
        self.process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, process_group=group)
        if terminal:
            os.close(slave)
        self.threads = [threading.Thread(target=self._relay, args=(self.process.stdout, self.lines, True), daemon=True),
                        threading.Thread(target=self._relay, args=(self.process.stderr, self.errors, False),
                                         daemon=True)]
        for thread in self.threads:
            thread.start()

    def _relay(self, stream, into, main):
        for raw in stream:
            self.add(raw.decode("utf-8", "replace").rstrip("\n"), into)
        if main:
            self.finish()

    def send(self, text):
        if self.terminal is not None:
            try:
                os.write(self.terminal, (text + "\n").encode())
                return True
            except OSError:
                return False
        try:
            self.process.stdin.write((text + "\n").encode())
            self.process.stdin.flush()
            return True
        except (OSError, ValueError):
            return False

    def command(self, text, seconds=LINE_SECONDS):
        """A simulator command: the lines it printed up to its "ok"; Failure on "error"."""
        at = self.mark()
        if not self.send(text):
            raise Failure("%s: cannot send %r" % (self.name, text))
        found = self.wait_line(lambda line: line == "ok" or line.startswith("error"), at, seconds)
        with self.cond:
            lines = list(self.lines[at:found if found >= 0 else len(self.lines)])
            answer = self.lines[found] if found >= 0 else None
        if answer != "ok":
            raise Failure("%s: %r answered %r" % (self.name, text, answer))
        return lines

    def collect(self):
        for thread in self.threads:
            thread.join(5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                if stream is not None:
                    stream.close()
            except OSError:
                pass  # a broken pipe to a child that has gone: nothing left to flush
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None


class LockedSocket:
    """The peer's connection with one sender at a time: the auto-responder sends from
    the receiving thread while the scenario sends from its own."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def sendall(self, data):
        with self.lock:
            self.sock.sendall(data)

    def __getattr__(self, name):
        return getattr(self.sock, name)


class Peer(fake_peer.Peer):
    """A fake peer of sim/peers in this process; its lines go to a transcript."""

    def __init__(self, role, started):
        super().__init__(role)
        self.role = role
        self.started = started
        self.transcript = []
        self.opened = threading.Event()
        self.failed = None
        self.thread = threading.Thread(target=self._open, daemon=True)

    def say(self, line):
        with self.out_lock:
            self.transcript.append("%9.3f %s" % (time.monotonic() - self.started, line))

    def start(self):
        if self.end == "server":
            # Listening before the program starts; the accept waits on the thread.
            self.server = fake_peer.sockbridge.listen(self.name)
        self.thread.start()

    def _open(self):
        try:
            if self.end == "server":
                self.conn, _ = self.server.accept()
                self.server.close()
            else:
                deadline = time.monotonic() + LINE_SECONDS
                while True:
                    try:
                        self.conn = fake_peer.sockbridge.connect(self.name)
                        break
                    except OSError:
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.05)
            self.conn = LockedSocket(self.conn)
            self.say("connected")
            self.opened.set()
            self.receive()
            self.say("closed")
        except OSError as error:
            self.failed = error
            self.say("error %s" % error)
            self.opened.set()

    def do(self, text):
        """A command of fake_peer.py's language; its answer."""
        if not self.opened.wait(LINE_SECONDS) or self.conn is None:
            raise Failure("%s: never connected (%s)" % (self.role, self.failed))
        self.say("> " + text)
        answer = self.command(text.split())
        self.say("< %s" % answer)
        return answer

    def snapshot(self):
        with self.lock:
            return list(self.events[self.mark:])

    def close(self):
        conn = self.conn
        server = getattr(self, "server", None)
        if conn is None and server is not None:
            try:
                server.shutdown(2)  # wakes an accept still waiting for a program that never came
            except OSError:
                pass  # already closed after its accept
        if conn is not None:
            try:
                conn.sock.shutdown(2)
            except OSError:
                pass  # already closed by the program's end
        self.thread.join(5)
        if conn is not None:
            conn.sock.close()


def pattern(text):
    sig, words = fake_peer.parse_pattern(text)
    return sig, words


def show(events):
    return " ".join(hexword(e[0], e[1]) for e in events)


class Scenario:
    """What a scenario function sees: the peers, the simulators and the checks."""

    def __init__(self, driver):
        self.driver = driver
        self.build = driver.build
        self.controller = driver.peers["controller"]
        self.panel = driver.peers["panel"]
        self.printer = driver.peers["printer"]
        self.fpga = driver.children["fpgasim"]
        self.spc = driver.children["spcsim"]
        self.mover = driver.children["mover"]

    # -- sending --
    def send(self, sig, w0=0, w1=0, w2=0, peer=None):
        self.check((peer or self.controller).do("send 0x%X %d %d %d" % (sig, w0, w1, w2)) == "ok", "send 0x%X" % sig)

    def do(self, text, peer=None):
        answer = (peer or self.controller).do(text)
        self.check(answer == "ok", "%s answered %s" % (text, answer))

    def mark(self, *peers):
        for peer in peers or (self.controller, self.panel, self.printer):
            peer.do("mark")

    # -- expecting --
    def expect(self, patterns, seconds=20, peer=None):
        """The events, in this order with others between them allowed, since the mark."""
        peer = peer or self.controller
        answer = peer.do("expect %d %s" % (int(seconds * 1000), " ".join(patterns)))
        if answer != "ok":
            raise Failure("%s: expected in order %s within %ss; seen since the mark: %s" %
                          (peer.role, " ".join(patterns), seconds, show(peer.snapshot())))

    def count(self, text, peer=None):
        """How many events of the pattern arrived since the mark."""
        sig, words = pattern(text)
        return sum(1 for e in (peer or self.controller).snapshot() if fake_peer.matches(e, (sig, words)))

    def counts(self, table, peer=None):
        """Every pattern of table arrived exactly its number of times since the mark."""
        peer = peer or self.controller
        for text, wanted in table.items():
            got = self.count(text, peer)
            self.check(got == wanted, "%s: %s arrived %d times, not %d; seen: %s" %
                       (peer.role, text, got, wanted, show(peer.snapshot())))

    def events(self, sig, peer=None):
        """Every event of sig since the mark: (words, bytes)."""
        return [(e[1], e[3]) for e in (peer or self.controller).snapshot() if e[0] == sig]

    def signals(self, peer=None, only=None):
        """The signals since the mark, in arrival order (those in only, when given)."""
        return [e[0] for e in (peer or self.controller).snapshot() if only is None or e[0] in only]

    def quiet(self, seconds):
        """Lets seconds pass: only to show that something does NOT follow."""
        time.sleep(seconds)

    def check(self, condition, why):
        if not condition:
            raise Failure(why)

    # -- the simulators --
    def pod(self, open_):
        self.fpga.command("pod %d" % (1 if open_ else 0))

    def spc_events(self, sig):
        """The bytes of every event of sig spcsim received so far."""
        lines = self.spc.command("bytes 0x%X" % sig)
        return [bytes.fromhex(line.split()[1]) for line in lines if line.startswith("bytes ")]

    def spc_order(self):
        """The signals of every event spcsim received so far, in order."""
        return [int(line.split()[1], 16) for line in self.spc.command("events") if line.startswith("event ")]

    def spc_do(self, text):
        """A command to spcsim ("mic 0", say)."""
        self.spc.command(text)

    def trace(self):
        """The program's trace export (0x306 kind 0): its text."""
        return self.driver.export_trace()

    # -- the set-ups of a run --
    def setups(self, pages=0, printer_index=100, adf_timeout=120, max_length=20400, run_mode=0, sensitivity=2,
               handling=3):
        """The alteration text, then the paper, capture and multifeed set-ups, each
        answered 0 before the next is sent."""
        self.driver.wait_idle()
        self.mark(self.controller)
        text = "UDDS_CONSECDOUBLES = 9\\n"
        self.do("counted 0x285 %d %d %s" % (len(text) - 1, 8 + len(text) - 1, text))
        # Paper: ADF timeout on, page count, maximum length, run mode, printer index and
        # its digits, printing on, printer offset 0, full speed, gaps of 3.5 inches (the
        # feeder's own; shorter ones fall below its minimum gap, a jam, when the clutch
        # answers late).
        self.do("record 0x282 128 4=1 8=%d 12=%d 16=%d 20=%d 28=%d 32=4 36=1 40=0 72=0 96=350 100=350" %
                (adf_timeout, pages, max_length, run_mode, printer_index))
        self.expect(["0x119:0"], 30)
        self.mark(self.controller)
        # Page capture (not pageless), the capture time and the speed adjustment in range,
        # and the feeder's own overscan of about 0.75 inch before and after each side (the
        # end of a capture then comes well after the document's information).
        self.do("record 0x283 64 8=100 16=900 20=900 24=900 28=900 48=2 52=2")
        self.expect(["0x1F0:0"], 30)
        self.mark(self.controller)
        self.do("record 0x284 44 12=%d 16=%d 24=1" % (handling, sensitivity))
        self.expect(["0x119:0"], 30)
        self.counts({"0x119": 1, "0x160:1006": 0})
        self.driver.load_tray()


def document(inches, build, stall=None, second=None):
    """fpgasim's tray entry for a document of this length (and stall position, and a
    second sheet (offset, length) dragged along), all in inches, in the build's counts."""
    per_inch = {1: 267.87, 2: 254.8, 3: 267.87}[build]
    text = "%d" % round(inches * per_inch)
    if stall is not None:
        text += ",stall=%d" % round(stall * per_inch)
    if second is not None:
        text += ",second=%d/%d" % (round(second[0] * per_inch), round(second[1] * per_inch))
    return text


class Driver:
    def __init__(self, args):
        self.args = args
        self.build = args.build
        self.out = os.path.abspath(args.out)
        self.started = time.monotonic()
        self.children = {}
        self.peers = {}
        self.group = 0  # the process group of the children, once the first runs
        self.root = None
        self.semaphore = None
        self.libc = None
        self.problems = []
        self.trace_text = None

    # -- the private root, as the C++ tests' settings object lays it out --
    def lay_out(self):
        base = os.environ.get("TMPDIR") or "/tmp"
        self.root = tempfile.mkdtemp(prefix="scanner-scenario-", dir=base)
        folders = {name: os.path.join(self.root, name) for name in ("dev", "sock", "tmp", "sys", "files")}
        for folder in folders.values():
            os.mkdir(folder, 0o700)
        unique = "%d.%s" % (os.getpid(), self.root[-8:])
        self.semaphore = "/CHwiFpga.scenario." + unique
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.root,
            "SCANNER_DEVICE_DIR": folders["dev"],
            "SCANNER_SOCKET_DIR": folders["sock"],
            "SCANNER_TMP_DIR": folders["tmp"],
            "SCANNER_SYS_DIR": folders["sys"],
            "SCANNER_FILES_DIR": folders["files"] + "/",
            "SCANNER_SETTINGS_FILE": os.path.join(self.root, "settings"),
            "SCANNER_STATUS_DIR": os.path.join(self.root, "status"),
            "SCANNER_FPGA_SEMAPHORE": self.semaphore,
            "SCANNER_ASSERT_QUEUE": "/AssertTaskQueue.scenario." + unique,
            "SCANNER_SCHED_POLICY": "normal",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        # The peers of this process find the sockets by the same variable.
        os.environ["SCANNER_SOCKET_DIR"] = folders["sock"]
        self.tmp = folders["tmp"]
        self.make_semaphore()

    def make_semaphore(self):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.sem_open.restype = ctypes.c_void_p
        libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
        libc.sem_close.argtypes = [ctypes.c_void_p]
        libc.sem_unlink.argtypes = [ctypes.c_char_p]
        handle = libc.sem_open(self.semaphore.encode(), os.O_CREAT | os.O_EXCL, 0o600, 1)
        if handle is None or handle == ctypes.c_void_p(-1).value:
            raise Failure("cannot make the FPGA semaphore %s (errno %d)" % (self.semaphore, ctypes.get_errno()))
        libc.sem_close(handle)
        self.libc = libc

    def start(self, name, argv, extra=None, terminal=False):
        env = dict(self.env)
        env.update(extra or {})
        child = Child(name, argv, env, self.root, self.group, terminal)
        if self.group == 0:
            self.group = child.process.pid  # the first child leads the group of all
        self.children[name] = child
        return child

    def ready(self, child):
        if child.wait_line(lambda line: line == "ready") < 0:
            raise Failure("%s not ready: %s" % (child.name, " | ".join(child.lines + child.errors)))

    def start_all(self, scenario):
        pinsim = subprocess.run([self.args.pinsim, "init"], env=self.env, cwd=self.root,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=LINE_SECONDS)
        if pinsim.returncode != 0:
            raise Failure("pinsim init: " + pinsim.stdout.decode(errors="replace"))
        lockstep = self.args.clock == "lockstep"
        fpga = self.start("fpgasim", [self.args.fpgasim, "--build", str(self.build)])
        self.ready(fpga)
        if lockstep:
            fpga.command("clock lockstep")
        self.ready(self.start("spcsim", [self.args.spcsim]))
        for role in ("controller", "panel", "printer"):
            self.peers[role] = Peer(role, self.started)
        self.peers["controller"].start()
        self.peers["panel"].start()
        extra = {"SCANNER_CLOCK": "lockstep"} if lockstep else {}
        self.start("mover", [self.args.mover], extra, terminal=self.args.console == "terminal")
        self.children["spcsim"].send("wait")  # takes the program's link when it comes
        self.peers["printer"].start()  # the program is its server
        controller = self.peers["controller"]
        controller.do("auto 0x181 document 101")  # the controller announces every document
        # Power-up is over once the pod's state is reported after the announcement.
        answer = controller.do("expect %d 0x101:1:0:0 0x108" % (LINE_SECONDS * 2000))
        if answer != "ok":
            raise Failure("no power-up: seen %s" % show(controller.snapshot()))
        self.tray = scenario.tray

    def load_tray(self):
        """The scenario's documents into the tray, then until the supervisor is idle again."""
        if self.tray:
            self.children["fpgasim"].command("tray " + " ".join(document(d[0], self.build, *d[1:])
                                                                for d in self.tray))
            self.tray = []
            self.wait_idle()

    def wait_idle(self, seconds=LINE_SECONDS):
        """Until the supervisor's last state entry in its trace is its idle state: a
        request sent while it clears the path is deferred, and the end of the clearing
        recalls only one."""
        deadline = time.monotonic() + seconds
        while True:
            text = self.export_trace() or ""
            entries = [line for line in text.splitlines() if " APaper " in line and "Enter:" in line]
            if entries and entries[-1].rstrip().endswith("Enter:Idle"):
                return
            if time.monotonic() > deadline:
                raise Failure("the supervisor is not idle after %d s: %s" %
                              (seconds, entries[-1] if entries else "no state entry traced"))
            time.sleep(0.2)

    # -- the end --
    def export_trace(self):
        """The trace export through the controller (0x306, kind 0): its text, or None."""
        controller = self.peers.get("controller")
        mover = self.children.get("mover")
        if controller is None or controller.conn is None or mover is None or mover.wait(0) is not None:
            return None
        try:
            # Counted, not marked: the scenario's mark stays where it was.
            with controller.lock:
                before = sum(1 for e in controller.events if e[0] == 0x11A)
            if controller.do("send 0x306 0 0 0") != "ok":
                return None
            deadline = time.monotonic() + LINE_SECONDS
            with controller.lock:
                while sum(1 for e in controller.events if e[0] == 0x11A) == before:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    controller.lock.wait(left)
            with open(os.path.join(self.tmp, "tempLog.txt"), errors="replace") as text:
                return text.read()
        except (OSError, Failure):
            return None

    def terminate(self):
        """The controller's termination; the program must exit 0 within the limit."""
        mover = self.children.get("mover")
        controller = self.peers.get("controller")
        if mover is None:
            return
        if controller is not None and controller.conn is not None and mover.wait(0) is None:
            controller.do("send 0x30B 2 1 0")
        status = mover.wait(LINE_SECONDS)
        if status != 0:
            self.problems.append("the program ended with %s, not 0" % ("nothing (still running)" if status is None
                                                                      else status))
        if os.path.exists(os.path.join(self.tmp, "postmortem")):
            self.problems.append("the program left a post-mortem file")

    def end_simulators(self):
        fpga = self.children.get("fpgasim")
        if fpga is not None and fpga.wait(0) is None:
            try:
                lines = fpga.command("violations")
                refused = [line for line in lines if line.startswith("violation ")]
                if refused:
                    self.problems.append("registers outside the FPGA's map: " + "; ".join(refused))
            except Failure as failure:
                self.problems.append(str(failure))
        for name in ("spcsim", "fpgasim"):
            child = self.children.get(name)
            if child is not None and child.wait(0) is None:
                child.send("quit")
        for name in ("spcsim", "fpgasim"):
            child = self.children.get(name)
            if child is not None:
                status = child.wait(10)
                # spcsim's "wait" fails when the program never connected: reported there.
                if status is None:
                    self.problems.append("%s did not end after quit" % name)

    def reap_all(self):
        """Every child still running gets SIGTERM, then SIGKILL for the whole group."""
        running = [c for c in self.children.values() if c.wait(0) is None]
        for child in running:
            self.problems.append("%s still running at the end" % child.name)
            try:
                child.process.terminate()
            except OSError:
                pass  # ended meanwhile
        deadline = time.monotonic() + 5
        for child in running:
            child.wait(max(0.0, deadline - time.monotonic()))
        if self.group:
            try:
                os.killpg(self.group, signal.SIGKILL)  # any descendant of ours
            except ProcessLookupError:
                pass  # the group is empty: everything ended
        for child in self.children.values():
            if child.wait(5) is None:
                self.problems.append("%s could not be reaped" % child.name)
            child.collect()
        for peer in self.peers.values():
            peer.close()

    def sanitizer_reports(self):
        for child in self.children.values():
            for line in child.errors + child.lines:
                if any(mark in line for mark in SANITIZER_MARKS):
                    self.problems.append("%s: sanitizer report: %s" % (child.name, line))
                    break

    def keep(self, why):
        """What a failure leaves in the test's folder."""
        os.makedirs(self.out, exist_ok=True)
        with open(os.path.join(self.out, "failure.txt"), "w") as text:
            text.write(why + "\n")
        if self.trace_text is not None:
            with open(os.path.join(self.out, "trace.txt"), "w") as text:
                text.write(self.trace_text)
        for role, peer in self.peers.items():
            with open(os.path.join(self.out, role + ".txt"), "w") as text:
                text.write("\n".join(peer.transcript) + "\n")
        for name, child in self.children.items():
            with open(os.path.join(self.out, name + ".out.txt"), "w") as text:
                text.write("\n".join(child.lines) + "\n")
            with open(os.path.join(self.out, name + ".err.txt"), "w") as text:
                text.write("\n".join(child.errors) + "\n")

    def write_bench(self, path):
        """The timing benchmark's record of the run, CLOCK_MONOTONIC in ns throughout:
        fpgasim's times (line levels, image-complete pulses, crossings, and the reads and
        writes of 1064, 258 and 514 with the count then), the controller's receive time
        of every lead-edge (0x181) and end-of-capture (0x184) report ("report SIG W0 W1
        NS") and the count the feeder read at each lead edge at the take-away, from its
        trace ("takeaway COUNT"). Written whole to a temporary name, then renamed."""
        lines = [line for line in self.children["fpgasim"].command("times 1064 258 514") if line != "end"]
        trace = self.export_trace()
        if trace is None:
            raise Failure("no trace export")
        for record in trace.splitlines():
            # "STAMP COUNT AFeed ( LINE ): 0xVALUE VALUE 0x... N [LE] Takeaway"
            tokens = record.split()
            if "AFeed" in tokens and "):" in tokens and record.rstrip().endswith("[LE] Takeaway"):
                lines.append("takeaway %d" % int(tokens[tokens.index("):") + 1], 16))
        controller = self.peers["controller"]
        with controller.lock:
            events = list(controller.events)
        for event in events:
            if event[0] in (0x181, 0x184):
                lines.append("report 0x%X %d %d %d" % (event[0], event[1][0], event[1][1], event[4]))
        temporary = path + ".tmp"
        with open(temporary, "w") as out:
            out.write("\n".join(lines) + "\n")
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)

    def remove_root(self):
        if self.libc is not None and self.semaphore:
            self.libc.sem_unlink(self.semaphore.encode())
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            if os.path.exists(self.root):
                self.problems.append("the root %s could not be removed" % self.root)

    def run(self, scenario):
        shutil.rmtree(self.out, ignore_errors=True)  # an earlier failure's artefacts
        signal.signal(signal.SIGALRM, _time_limit)
        signal.signal(signal.SIGTERM, _time_limit)
        signal.alarm(self.args.seconds)
        failure = None
        try:
            try:
                self.lay_out()
                self.start_all(scenario)
                scenario.function(Scenario(self))
            except Failure as error:
                failure = "step failed: %s" % error
            except TimeLimit:
                failure = "time limit of %d s passed" % self.args.seconds
            except Exception:  # a fault of the scenario itself: kept as its failure
                failure = "driver error: " + traceback.format_exc()
            if failure is None and self.args.bench:
                try:
                    self.write_bench(self.args.bench)
                except (Failure, OSError) as error:
                    failure = "bench record: %s" % error
            if failure is not None or self.args.keep:
                self.trace_text = self.export_trace()
            self.terminate()
            self.end_simulators()
        except TimeLimit:
            failure = failure or "time limit of %d s passed while ending" % self.args.seconds
        except Failure as error:
            failure = failure or "while ending: %s" % error
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the clean-up below is bounded itself
            self.reap_all()
            self.sanitizer_reports()
            self.remove_root()
        problems = ([failure] if failure else []) + self.problems
        elapsed = time.monotonic() - self.started
        if problems:
            why = "\n".join(problems)
            self.keep(why)
            print("scenario %s mover%d: FAIL after %.1f s\n%s\nkept in %s" %
                  (scenario.name, self.build, elapsed, why, self.out), flush=True)
            return 1
        if self.args.keep:
            self.keep("passed")
        print("scenario %s mover%d: PASS in %.1f s" % (scenario.name, self.build, elapsed), flush=True)
        return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for program in ("mover", "fpgasim", "spcsim", "pinsim"):
        parser.add_argument("--" + program, required=True)
    parser.add_argument("--build", type=int, choices=(1, 2, 3), required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--clock", choices=("real", "lockstep"), default="real")
    parser.add_argument("--seconds", type=int, default=100)
    parser.add_argument("--console", choices=("pipe", "terminal"), default="pipe",
                        help="the program's standard input: a pipe (its console falls silent once its back "
                        "shell starts) or a pseudo-terminal (the shell keeps the console)")
    parser.add_argument("--bench", help="after a passing scenario, write the simulator's and the controller's times "
                        "to this file (the timing benchmark's record)")
    parser.add_argument("--keep", action="store_true", help="keep the trace and transcripts also when it passes")
    parser.add_argument("--scenarios", default=os.path.join(HERE, "scenarios.py"),
                        help="the file of scenarios (the driver's own test brings its own)")
    args = parser.parse_args(argv[1:])
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.scenarios)))
    scenarios = importlib.import_module(os.path.splitext(os.path.basename(args.scenarios))[0])
    table = scenarios.table()
    if args.scenario not in table:
        print("unknown scenario %s; known: %s" % (args.scenario, " ".join(sorted(table))), file=sys.stderr)
        return 2
    return Driver(args).run(table[args.scenario])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
