#!/usr/bin/env python3
"""The scanner programs together on the simulators, as a scenario that prints each step
with PASS or FAIL, the folder of the pictures and each program's exit status.

Usage: scanner_demo.py BUILD_DIR PICTURE_DIR

Runs inside the namespace launcher (tests/support/nslaunch): every folder the programs
use lies in a temporary tree, each program has its own SCANNER_TMP_DIR. Exit status 0
only when every step passed and every program ended with status 0.
"""
import ctypes
import os
import struct
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "sim", "peers"))
from output_lines import OutputLines  # noqa: E402

CONTROLLER = os.path.join(SOURCE, "sim", "peers", "fake_scanner_controller.py")
FAKE_PEER = os.path.join(SOURCE, "sim", "peers", "fake_peer.py")
DNSSD_RECORDER = os.path.join(SOURCE, "sim", "hubpeers", "recorder")
LINE_SECONDS = 30  # bound of every wait for a line or a file
RUN_SECONDS = 150  # bound of the whole scenario; the programs are stopped after it
KEY_SCAN, KEY_DOWN = 28, 108  # the panel's key codes
# The bridge's channel in configuration 2: interface 1, endpoints 0x81 and 0x02.
BRIDGE_PIPES = ("<pipe><type>OS_USBPIPE_BULKINTERRUPT</type><endpoint>1</endpoint><interface>1</interface></pipe>"
                "<pipe><type>OS_USBPIPE_BULKOUTINTERRUPT</type><endpoint>2</endpoint></pipe>")
DEMO_ANSWER = '{"scanner":"demo","method":"GET"}'
# The panel's reference pictures (made by its tests, the same offscreen screens).
REFERENCES = os.path.join(SOURCE, "tests", "Dash", "references")
# The bridge's test script: answers every request with DEMO_ANSWER.
DEMO_SCRIPT = ("#!/bin/sh\nprintf 'Status: 200 OK\\r\\nContent-Type: application/json\\r\\n\\r\\n%s'\n"
               % DEMO_ANSWER)


def png_pixels(path):
    """The (width, height, rows of RGB tuples) of a PNG of 8-bit RGB or RGBA, not interlaced
    (what the panel's capture writes); None for any other file."""
    try:
        with open(path, "rb") as png:
            data = png.read()
    except OSError:
        return None
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    at, packed, header = 8, b"", None
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        at += 12 + size
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            packed += body
    if header is None or header[2] != 8 or header[3] not in (2, 6) or header[6] != 0:
        return None
    width, height, channels = header[0], header[1], 3 if header[3] == 2 else 4
    raw, stride, rows, previous, i = zlib.decompress(packed), width * channels, [], bytearray(width * channels), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        previous = line
    return width, height, rows


def same_picture(path, reference):
    """True when the pictures have one size and at most 0.5 % of the pixels have a channel
    more than 24 away (the rule of the panel's picture checks)."""
    shown, expected = png_pixels(path), png_pixels(reference)
    if shown is None or expected is None or shown[:2] != expected[:2]:
        return False
    differing = sum(1 for row, other in zip(shown[2], expected[2]) for a, b in zip(row, other)
                    if max(abs(x - y) for x, y in zip(a, b)) > 24)
    return differing <= shown[0] * shown[1] * 0.005


class TimeLimit(Exception):
    @staticmethod
    def raise_it(signum, frame):
        raise TimeLimit()


class Program(OutputLines):
    """A child process whose output lines are collected by a thread; stdin a pipe or
    the given descriptor."""

    def __init__(self, name, argv, env, cwd, stdin=subprocess.PIPE, log=None):
        OutputLines.__init__(self)
        self.name = name
        self.log = open(log, "w") if log else None
        # In the driver's process group: whatever ends the driver's group ends them too.
        self.process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.thread = threading.Thread(target=self.relay, daemon=True)
        self.thread.start()

    def relay(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            try:
                if self.log:
                    self.log.write(line + "\n")
                    self.log.flush()
            except ValueError:
                pass  # closed by end(): a descendant still holds the output
            self.add(line)
        self.finish()

    def send(self, text):
        try:
            self.process.stdin.write((text + "\n").encode())
            self.process.stdin.flush()
            return True
        except (OSError, ValueError, AttributeError):
            return False

    def end(self):
        """Kills the process if it still runs, as a last resort, and collects it."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.thread.join(5)
        if self.log:
            self.log.close()


class Demo:
    def __init__(self, build, pictures):
        self.build = build
        self.pictures = pictures
        self.root = tempfile.mkdtemp(prefix="scanner-demo-")
        self.programs = {}
        self.results = []
        self.statuses = {}
        self.shots = 0
        self.reached = []  # the screens reached, in order
        self.console = None  # the panel's console, a pseudo-terminal's master side
        self.left_behind = False
        tag = "%d" % os.getpid()
        self.dirs = {name: os.path.join(self.root, name) for name in
                     ("dev", "run", "sys", "files", "status", "log", "api")}
        for folder in self.dirs.values():
            os.makedirs(folder)
        open(os.path.join(self.root, "settings"), "w").close()
        # The bridge runs its scripts as the web user: the tree must be open to it.
        os.chmod(self.root, 0o755)
        os.chmod(self.dirs["api"], 0o755)
        script = os.path.join(self.dirs["api"], "config")  # one of the bridge's APIs
        with open(script, "w") as text:
            text.write(DEMO_SCRIPT)
        os.chmod(script, 0o755)
        with open(os.path.join(self.dirs["dev"], "fb0"), "w") as frame_buffer:
            frame_buffer.write("fb")  # stands for the frame buffer: the panel's GUI starts offscreen
        self.semaphore = "/ScannerDemoFpga" + tag
        self.base_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.root,
            "SCANNER_DEVICE_DIR": self.dirs["dev"],
            "SCANNER_SOCKET_DIR": self.dirs["run"],
            "SCANNER_SYS_DIR": self.dirs["sys"],
            "SCANNER_FILES_DIR": self.dirs["files"] + "/",
            "SCANNER_SETTINGS_FILE": os.path.join(self.root, "settings"),
            "SCANNER_STATUS_DIR": self.dirs["status"],
            "SCANNER_FPGA_SEMAPHORE": self.semaphore,
            "SCANNER_ASSERT_QUEUE": "/ScannerDemoAssert" + tag,
            "SCANNER_SCHED_POLICY": "normal",
            "QT_QPA_PLATFORM": "offscreen",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):  # the sanitizer build's settings
            if name in os.environ:
                self.base_env[name] = os.environ[name]

    # -- helpers --
    def env(self, name, extra=None):
        tmp = os.path.join(self.root, "tmp-" + name)
        os.makedirs(tmp, exist_ok=True)
        env = dict(self.base_env, SCANNER_TMP_DIR=tmp)
        env.update(extra or {})
        return env

    def tmp(self, name):
        return os.path.join(self.root, "tmp-" + name)

    def binary(self, *parts):
        return os.path.join(self.build, *parts)

    def start(self, name, argv, extra=None, **kw):
        program = Program(name, argv, self.env(name, extra), self.root,
                          log=os.path.join(self.dirs["log"], name + ".log"), **kw)
        self.programs[name] = program
        return program

    def step(self, number, text, ok, why=""):
        self.results.append(ok)
        print("step %d %s: %s%s" % (number, text, "PASS" if ok else "FAIL", "" if ok or not why else " (" + why + ")"),
              flush=True)
        return ok

    def command(self, program, text, answer, seconds=LINE_SECONDS):
        """Sends a command and waits for the answer line (or an "error" line)."""
        at = program.mark()
        if not program.send(text):
            return False
        found = program.wait_line(lambda line: line == answer or line.startswith("error"), at, seconds)
        return found >= 0 and program.lines[found] == answer

    # -- the scenario --
    def run(self):
        signal.signal(signal.SIGALRM, TimeLimit.raise_it)
        signal.signal(signal.SIGTERM, TimeLimit.raise_it)
        signal.alarm(RUN_SECONDS)
        try:
            self.scenario()
        except TimeLimit:
            print("stopped: time limit or SIGTERM", flush=True)
            self.results.append(False)
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the stop below is bounded itself
            self.stop_all()
        print("pictures: %s" % self.pictures)
        for name in ["mover1", "dash", "wren"] + [name for name in self.programs if name not in ("mover1", "dash", "wren")]:
            status = self.statuses.get(name)
            text = "not started" if name not in self.programs else "still running" if status is None else str(status)
            if name == "dash" and status == 128 + signal.SIGTERM:
                text += " (ended by the SIGTERM it was sent: the panel has no stop of its own)"
            print("%s exit status: %s" % (name, text))
        ok = (self.results and all(self.results) and not self.left_behind and
              all(self.ended_cleanly(name) for name in ("mover1", "dash", "wren")))
        return 0 if ok else 1

    def scenario(self):
        if self.step1():
            self.step2()
            self.step3()
            self.step4()
            self.step5()
            self.step6()
        self.step(7, "pictures of every screen reached", self.shots > 0 and self.shots == len(self.reached),
                  "%d of %d saved" % (self.shots, len(self.reached)))
        self.step8()

    def step1(self):
        pinsim = subprocess.run([self.binary("sim", "pinsim", "pinsim"), "init"], env=self.env("pinsim"),
                                cwd=self.root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        if pinsim.returncode != 0:
            return self.step(1, "start", False, "pinsim init: " + pinsim.stdout.decode(errors="replace"))
        if not self.make_semaphore():
            return self.step(1, "start", False, "no FPGA semaphore")
        sims = [("fpgasim", ["sim", "fpgasim", "fpgasim"]), ("spcsim", ["sim", "spcsim", "spcsim"])]
        for name, path in sims:
            program = self.start(name, [self.binary(*path)])
            if program.wait_line(lambda line: line == "ready") < 0:
                return self.step(1, "start", False, name + " not ready")
        buttons = self.start("buttonsim", [self.binary("sim", "buttonsim", "buttonsim")])
        if buttons.wait_line(lambda line: line == "ready") < 0:
            return self.step(1, "start", False, "buttonsim not ready")
        with open(os.path.join(self.dirs["files"], "DashAltParams.txt"), "w") as params:
            params.write("MULTIFEED_UDDS_SENSITIVITY=1\n")  # multifeed detection on
        controller = self.start("controller", [sys.executable, CONTROLLER])
        if controller.wait_line(lambda line: line == "ready") < 0:
            return self.step(1, "start", False, "controller not ready")
        # The panel: its console a pseudo-terminal the driver types into.
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[3] = termios.ICANON | termios.ECHO | termios.ISIG
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        os.set_inheritable(master, False)
        self.console = master
        try:
            dash = self.start("dash", [self.binary("Dash", "dash")], stdin=slave)
        finally:
            os.close(slave)
        mover = self.start("mover1", [self.binary("Mov", "mover1")])
        printer = self.start("printer", [sys.executable, FAKE_PEER, "printer"])
        if printer.wait_line(lambda line: line == "ready") < 0:
            return self.step(1, "start", False, "printer peer not ready")
        # The cable's device face listens at the gadget's ep0 files before the hub starts.
        self.host_usb = os.path.join(self.root, "usb")
        os.makedirs(self.host_usb)
        cable = self.start("usbcable", [self.binary("sim", "usbcable", "usbcable"), self.dirs["dev"], self.dirs["sys"],
                                        self.host_usb, "60000"])
        if cable.wait_line(lambda line: line == "listening") < 0:
            return self.step(1, "start", False, "usbcable not listening")
        with open(self.base_env["SCANNER_SETTINGS_FILE"], "w") as store:
            store.write("USB_ENABLED=ON\nUSB_VID=0x1234\nUSB_PID=4122\n")
        wren = self.start("wren", [self.binary("wren", "app", "wren"), "-c"], {
            "SCANNER_USB_GADGET": "sim",
            "SCANNER_DNSSD_COMMAND": DNSSD_RECORDER + " dnssd",
            "HUBPEERS_RECORD": os.path.join(self.root, "record"),
            "SCANNER_WIREWEB_COMMAND": self.binary("wireweb", "app", "wireweb") + " -b",
            "SCANNER_WIREWEB_API_DIR": self.dirs["api"],
            "SCANNER_WIREWEB_USER": "www-data"})
        why = []
        if wren.wait_line(lambda line: "Scanner lock released by client 255.255.255.255 LockId: 0" in line) < 0:
            why.append("wren not Unlocked")
        if cable.wait_line(lambda line: line == "ready", seconds=60) < 0:
            why.append("the cable did not see the hub's gadget")
        # The motion program is idle once power-up is over: the pod's state follows it.
        if not self.command(controller, "mov expect 30000 0x101:1:0:0 0x108", "mov ok", 35):
            why.append("mover1 did not reach its idle state")
        if not self.command(buttons, "wait", "connected"):
            why.append("the panel's key reader did not connect to buttonsim")
        if dash.wait_line(lambda line: line == "Shell running (case sensitive) ...") < 0:
            why.append("no back shell on the panel's console")
        if not self.command(controller, "attach dash", "ok"):
            why.append("controller not attached to dash")
        elif "Ready (announce RQ sent) " not in self.dash_trace():
            why.append("dash not Ready")
        elif not self.command(controller, "idle", "dash ok"):
            why.append("913 not sent")
        else:
            self.wait_screen(2)
            if self.screens()[-1:] != [2]:
                why.append("no idle screen")
            elif not self.picture("idle"):
                why.append("no picture of the idle screen")
        return self.step(1, "start, ready states, idle screen", not why, ", ".join(why))

    @staticmethod
    def values(line):
        """The two data values of a trace record ("(line): 0xW0 W0 0xW1 W1 TEXT")."""
        words = line.split("): ", 1)[1].split() if "): " in line else []
        try:
            return [int(words[0], 16), int(words[2], 16)]
        except (IndexError, ValueError):
            return [None, None]

    def record(self, line, text, *data):
        return text in line and self.values(line)[:len(data)] == list(data)

    def pinsim(self, *words):
        done = subprocess.run([self.binary("sim", "pinsim", "pinsim")] + list(words), env=self.env("pinsim"),
                              cwd=self.root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        return done.returncode == 0

    def wait_trace(self, text, count, seconds=LINE_SECONDS):
        """The panel's trace once it holds text count times (the last one read otherwise)."""
        deadline = time.monotonic() + seconds
        while True:
            trace = self.dash_trace()
            if trace.count(text) >= count or time.monotonic() > deadline:
                return trace
            time.sleep(0.3)

    def step2(self):
        controller = self.programs["controller"]
        why = []
        # Pod open: line 170 high; the motion program reports the pod opened (1102, then
        # 0x107) and the controller shows the blocked path (1104) as an error.
        before = self.screens()
        self.command(controller, "mov mark", "mov ok")
        if not self.pinsim("set", "170", "1"):
            why.append("pinsim set failed")
        elif not self.command(controller, "mov expect 5000 0x160:1102:0:0 0x107", "mov ok", 10):
            why.append("no pod-open report from mover1")
        elif not self.command(controller, "dash notify 1104 8 Pod open", "dash ok"):
            why.append("921 not sent")
        else:
            trace = self.wait_trace("DASHGUI: Event Notification", 1)
            if not any(self.record(line, "DASHGUI: Event Notification", 1104, 8) for line in trace.splitlines()):
                why.append("no error notification on the panel")
            if not self.picture("error"):
                why.append("no picture of the error screen")
        # Pod closed: the motion program clears the four events on the panel.
        self.command(controller, "mov mark", "mov ok")
        if not self.pinsim("set", "170", "0"):
            why.append("pinsim set failed")
        elif not self.command(controller, "mov expect 5000 0x160:1103:0:0 0x108", "mov ok", 10):
            why.append("no pod-closed report from mover1")
        else:
            # Power-up cleared the same four already: count those after the notification.
            deadline = time.monotonic() + LINE_SECONDS
            while True:
                lines = self.dash_trace().splitlines()
                shown = [i for i, line in enumerate(lines) if "DASHGUI: Event Notification" in line]
                cleared = [line for line in lines[shown[-1]:] if "DASHGUI: Clear Event Event" in line] if shown else []
                if len(cleared) >= 4 or time.monotonic() > deadline:
                    break
                time.sleep(0.3)
            ids = [self.values(line)[0] for line in cleared]
            if ids != [1104, 1135, 1131, 1016]:
                why.append("cleared %s" % ids)
            elif self.screens()[-1:] != [2]:
                why.append("not back on the idle screen")
            elif not self.picture("idle-after-pod"):
                why.append("no picture of the idle screen")
        return self.step(2, "pod open and closed", not why, ", ".join(why))

    def key(self, code):
        """A press and a release on the button simulator."""
        buttons = self.programs["buttonsim"]
        return self.command(buttons, "key %d 1" % code, "ok") and self.command(buttons, "key %d 0" % code, "ok")

    def step3(self):
        controller = self.programs["controller"]
        mover = self.programs["mover1"]
        why = []
        # A request that reaches mover1 while it clears the path after the pod closed is
        # deferred, and the end of the clearing recalls only one: the handling is asked
        # for once its supervisor is idle again.
        if not self.wait_mover_idle():
            why.append("mover1's supervisor not idle after the pod closed")
        elif not self.command(controller, "state 915", "dash ok"):
            why.append("915 not sent")
        elif not self.wait_screen(4):
            why.append("no paused screen (%s)" % self.screens()[-3:])
        elif not self.picture("paused"):
            why.append("no picture of the paused screen")
        else:
            # Down opens the document-handling menu on NORMAL; two more reach BEST.
            if not self.key(KEY_DOWN):
                why.append("buttonsim refused a key")
            elif not self.wait_trace("DASH: Enter DocumentHandling", 1).count("DASH: Enter DocumentHandling"):
                why.append("no document-handling menu")
            elif not self.picture("document-handling"):
                why.append("no picture of the document-handling menu")
            elif not same_picture(os.path.join(self.pictures, "document-handling.png"),
                                  os.path.join(REFERENCES, "walk_document_handling.png")):
                why.append("the picture is not the document-handling menu (%s)" % (
                    "it is the paused screen" if same_picture(os.path.join(self.pictures, "document-handling.png"),
                                                              os.path.join(self.pictures, "paused.png"))
                    else "walk_document_handling.png in tests/Dash/references differs"))
            elif not (self.key(KEY_DOWN) and self.key(KEY_DOWN) and self.key(KEY_SCAN)):
                why.append("buttonsim refused a key")
            elif not self.wait_mover_record("ADF Handling Adjusted (adf,gapmag) ", 2, 1):
                why.append("mover1 did not adjust its handling to BEST (2, 1)")
            elif not any(self.record(line, "MAILBOX - Sent Complete", 780) for line in self.dash_trace().splitlines()):
                why.append("the panel did not send 780")
            elif not self.wait_screen(4):
                why.append("not back on the paused screen")
        return self.step(3, "document handling from the panel (780 with 2 adjusts mover1's gaps)", not why,
                         ", ".join(why))

    def wait_mover_idle(self, seconds=LINE_SECONDS):
        """True once the last state entry of mover1's supervisor in its trace is Idle."""
        deadline = time.monotonic() + seconds
        while True:
            entries = [line for line in self.mover_trace().splitlines() if " APaper " in line and "Enter:" in line]
            if entries and entries[-1].rstrip().endswith("Enter:Idle"):
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)

    def wait_mover_record(self, text, *data, seconds=LINE_SECONDS):
        """True once mover1's trace holds a record of text with these values."""
        deadline = time.monotonic() + seconds
        while True:
            if any(self.record(line, text, *data) for line in self.mover_trace().splitlines()):
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)

    def step4(self):
        controller = self.programs["controller"]
        buttons = self.programs["buttonsim"]
        why = []
        if not self.command(controller, "state 917", "dash ok"):
            why.append("917 not sent")
        elif not self.wait_screen(6):
            why.append("no scanning screen (%s)" % self.screens()[-3:])
        elif not self.picture("scanning"):
            why.append("no picture of the scanning screen")
        elif not self.command(buttons, "key %d 1" % KEY_SCAN, "ok"):
            why.append("buttonsim refused a key")
        elif not self.wait_omit([1]):
            why.append("618 with 1 did not reach mover1")
        elif not self.command(buttons, "key %d 0" % KEY_SCAN, "ok"):
            why.append("buttonsim refused a key")
        elif not self.wait_omit([1, 0]):
            why.append("618 with 0 did not reach mover1")
        return self.step(4, "scanning: Scan held and released reach mover1 as 618", not why, ", ".join(why))

    def step5(self):
        why = []
        host = self.start("host", [self.binary("sim", "scanner_demo", "scanner_host"), os.path.join(self.root, "host"),
                                   "127.0.0.2"])
        found = host.wait_line(lambda line: line == "opened" or line.startswith("error"))
        if found < 0 or host.lines[found] != "opened":
            why.append("the host did not open the scanner (%s)" % (host.lines[found] if found >= 0 else "no answer"))
        elif self.programs["wren"].wait_line(lambda line: "Scanner lock granted to client 127.0.0.2" in line) < 0:
            why.append("wren did not grant the lock")
        else:
            trace = self.wait_trace("DASHGUI: Show Lock", 1)
            lines = trace.splitlines()
            notices = [i for i, line in enumerate(lines) if self.record(line, "DASHGUI: Lock notification", 0)]
            shown = [i for i, line in enumerate(lines) if "DASHGUI: Show Lock" in line]
            if not notices:
                why.append("no lock notification on the panel")
            elif not shown or shown[-1] < notices[-1]:
                why.append("no lock shown")
            elif self.stamp(lines[shown[-1]]) - self.stamp(lines[notices[-1]]) < 900:
                why.append("the lock was shown within a second")
            elif not self.picture("lock"):
                why.append("no picture of the lock")
        # The unlock: the release notice (type 1), and no lock shown after it.
        if not host.send("close") or host.wait_line(lambda line: line == "closed" or line.startswith("error")) < 0:
            why.append("the host did not close")
        else:
            shows = self.dash_trace().count("DASHGUI: Show Lock")
            trace = self.wait_trace("Dash Lock Request(Acq,Rel, USB,Net)", 2)
            if not any(self.record(line, "Dash Lock Request(Acq,Rel, USB,Net)", 1) for line in trace.splitlines()):
                why.append("no release notice on the panel")
            time.sleep(1.5)  # longer than the panel's one-second wait before it shows a lock
            if self.dash_trace().count("DASHGUI: Show Lock") != shows:
                why.append("a lock was shown after the release")
        status = host.wait(10)
        self.statuses["host"] = status
        host.end()
        if status != 0:
            why.append("the host ended with %s" % status)
        return self.step(5, "lock from a network host", not why, ", ".join(why))

    def step6(self):
        why = []
        wren = self.programs["wren"]
        configured = wren.mark()
        gateway = self.start("gateway", [self.binary("sim", "usbcable", "usbcable"), "--http", self.host_usb, "2",
                                         BRIDGE_PIPES, "0"])
        found = gateway.wait_line(lambda line: line.startswith("listening ") or line.startswith("error"), seconds=60)
        if found < 0 or not gateway.lines[found].startswith("listening "):
            why.append("the gateway did not open the cable (%s)" % (gateway.lines[found] if found >= 0 else "no answer"))
        elif wren.wait_line(lambda line: "USB configured: new config 2" in line, configured) < 0:
            why.append("wren did not take configuration 2")
        else:
            # Only now: a frame the gateway writes while the hub still debounces the switch
            # and has not yet joined the bridge's tubes to the gadget is lost there.
            port = gateway.lines[found].split()[1]
            body = os.path.join(self.root, "curl-body")
            curl = subprocess.run(["curl", "-s", "-S", "--max-time", "60", "-o", body, "-w", "%{http_code}",
                                   "http://127.0.0.1:%s/api/config/settings" % port],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=90)
            answer = open(body, "rb").read() if os.path.exists(body) else b""
            if curl.returncode != 0 or curl.stdout != b"200":
                why.append("curl: %s %s; gateway: %s" % (curl.returncode, curl.stdout.decode(errors="replace").strip(),
                                                        " | ".join(gateway.lines[-5:])))
            elif answer != DEMO_ANSWER.encode():
                why.append("curl got %r" % answer)
            elif self.programs["wren"].wait_line(lambda line: "wireweb" in line and "-b" in line) < 0:
                why.append("wren did not start the bridge")
        gateway.process.send_signal(signal.SIGTERM)
        status = gateway.wait(20)
        self.statuses["gateway"] = status
        gateway.end()
        if status != 0:
            why.append("the gateway ended with %s" % status)
        return self.step(6, "web-API request over the USB cable to the bridge", not why, ", ".join(why))

    @staticmethod
    def stamp(line):
        """A trace record's stamp in milliseconds (its first column)."""
        try:
            return int(line.split()[0])
        except (IndexError, ValueError):
            return 0

    def wait_omit(self, tail):
        """Until the last values of mover1's "Omit (multi, snd) " records end with tail."""
        deadline = time.monotonic() + LINE_SECONDS
        while True:
            values = [self.values(line)[0] for line in self.mover_trace().splitlines() if "Omit (multi, snd) " in line]
            if values[-len(tail):] == tail:
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.3)

    def wait_screen(self, value):
        deadline = time.monotonic() + LINE_SECONDS
        while time.monotonic() < deadline:
            if self.screens()[-1:] == [value]:
                return True
            time.sleep(0.3)
        return False

    def make_semaphore(self):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.sem_open.restype = ctypes.c_void_p
        libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
        handle = libc.sem_open(self.semaphore.encode(), os.O_CREAT | os.O_EXCL, 0o600, 1)
        if handle is None or handle == ctypes.c_void_p(-1).value:
            return False
        libc.sem_close(ctypes.c_void_p(handle))
        self.libc = libc
        return True

    def trace(self, role, request, name):
        """Asks a program for its trace export through the controller; its text."""
        controller = self.programs["controller"]
        if not (self.command(controller, role + " mark", role + " ok") and
                self.command(controller, "%s send %s 0 0 0" % (role, request), role + " ok") and
                self.command(controller, role + " expect 10000 0x11A", role + " ok", 15)):
            return ""
        try:
            with open(os.path.join(self.tmp(name), "tempLog.txt"), errors="replace") as text:
                return text.read()
        except OSError:
            return ""

    def dash_trace(self):
        return self.trace("dash", "0x3A1", "dash")

    def mover_trace(self):
        return self.trace("mov", "0x306", "mover1")

    def screens(self):
        """The values of the panel's "DASHGUI: Show Screen" records, in order."""
        values = []
        for line in self.dash_trace().splitlines():
            if "DASHGUI: Show Screen" in line:
                values.append(self.values(line)[0])
        return values

    def picture(self, screen):
        """"S" on the back shell; the saved screen copied as SCREEN.png."""
        self.reached.append(screen)
        saved = os.path.join(self.tmp("dash"), "SorrelScreenShot_%d.png" % self.shots)
        os.write(self.console, b"S")
        deadline = time.monotonic() + LINE_SECONDS
        while time.monotonic() < deadline:
            try:
                with open(saved, "rb") as png:
                    data = png.read()
                if len(data) > 24 and data[1:4] == b"PNG" and data.endswith(b"IEND\xaeB`\x82"):
                    self.shots += 1
                    shutil.copyfile(saved, os.path.join(self.pictures, screen + ".png"))
                    return True
            except OSError:
                pass  # not saved yet
            time.sleep(0.1)
        return False

    def step8(self):
        controller = self.programs.get("controller")
        why = []
        # The controller's termination request (2, 1, 0) ends the motion program.
        if controller is None or not self.command(controller, "mov send 0x30B 2 1 0", "mov ok"):
            why.append("termination not sent")
        if "mover1" in self.programs:
            self.statuses["mover1"] = self.programs["mover1"].wait(30)
        for name in ("dash", "wren"):
            program = self.programs.get(name)
            if program is None:
                continue
            program.process.send_signal(signal.SIGTERM)
            self.statuses[name] = program.wait(30)
        for name in ("mover1", "dash", "wren"):
            if not self.ended_cleanly(name):
                why.append("%s ended with %s" % (name, self.statuses.get(name)))
        simulators = [name for name in ("fpgasim", "spcsim", "printer", "buttonsim", "usbcable") if name in self.programs]
        for name in simulators:
            self.programs[name].send("quit")
        for name in simulators:
            status = self.programs[name].wait(10)
            self.statuses[name] = status
            if status != 0:
                why.append("%s ended with %s" % (name, status))
        if controller is not None:
            if not self.command(controller, "quit", "ok"):
                why.append("controller did not end cleanly")
            self.statuses["controller"] = controller.wait(10)
        for name, program in self.programs.items():
            program.thread.join(5)  # the last lines
            if any("Sanitizer" in line or "runtime error:" in line for line in program.lines):
                why.append("%s: sanitizer report" % name)
        return self.step(8, "stop", not why, ", ".join(why))

    def ended_cleanly(self, name):
        # The panel has no stop of its own: the platform's SIGTERM ends it, so that end is
        # its clean one (128 + 15); the others exit with 0.
        return self.statuses.get(name) == (128 + signal.SIGTERM if name == "dash" else 0)

    def strays(self):
        """Processes still running with this run's socket folder in their environment."""
        mark = ("SCANNER_SOCKET_DIR=" + self.dirs["run"]).encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as environ:
                    if mark not in environ.read().split(b"\0"):
                        continue
                with open("/proc/%s/comm" % entry) as comm:
                    found.append((int(entry), comm.read().strip()))
            except OSError:
                pass  # ended meanwhile, or not ours to read
        return found

    def stop_all(self):
        # Whatever still runs gets SIGTERM at once, then at most ten seconds in all before
        # SIGKILL.
        running = [name for name in self.programs if name not in self.statuses and self.programs[name].wait(0) is None]
        for name in reversed(running):
            try:
                self.programs[name].process.terminate()
            except OSError:
                pass  # ended meanwhile: collected below
        deadline = time.monotonic() + 10
        for name, program in reversed(list(self.programs.items())):
            if name not in self.statuses:
                self.statuses[name] = program.wait(max(0.0, deadline - time.monotonic()))
            program.end()
            if self.statuses[name] is None:
                self.statuses[name] = program.wait(0)  # 137: killed after the time to stop
        for pid, name in self.strays():
            # A program one of ours started (the bridge runs as a daemon of its own).
            print("left behind: %s (%d), ended" % (name, pid))
            self.left_behind = True
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass  # ended meanwhile
        if self.console is not None:
            os.close(self.console)
            self.console = None
        if getattr(self, "libc", None):
            self.libc.sem_unlink(self.semaphore.encode())
        if os.environ.get("SCANNER_DEMO_KEEP"):
            print("kept: %s" % self.root)  # every program's log under log/
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, pictures = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    if os.geteuid() != 0:
        print("scanner demo: needs root (the programs run in their own network and IPC namespaces)")
        return 77
    shutil.rmtree(pictures, ignore_errors=True)
    os.makedirs(pictures)
    return Demo(build, pictures).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
