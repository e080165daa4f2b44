"""The lines a child process printed, appended by the thread that reads its output, and
bounded waits on them and on the child (the scenario driver and the scanner demo)."""

import subprocess
import threading
import time

LINE_SECONDS = 30  # the longest wait for a line


class OutputLines:
    """A subclass sets self.process, the child (a subprocess.Popen)."""

    def __init__(self):
        self.process = None
        self.lines = []
        self.cond = threading.Condition()
        self.done = False

    def add(self, line, into=None):
        with self.cond:
            (self.lines if into is None else into).append(line)
            self.cond.notify_all()

    def finish(self):
        """The output ended: waits for lines that never come end at once."""
        with self.cond:
            self.done = True
            self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_line(self, test, start=0, seconds=LINE_SECONDS):
        """Index of the first line from start for which test holds; -1 after seconds."""
        deadline = time.monotonic() + seconds
        at = start
        with self.cond:
            while True:
                while at < len(self.lines):
                    if test(self.lines[at]):
                        return at
                    at += 1
                left = deadline - time.monotonic()
                if self.done or left <= 0:
                    return -1
                self.cond.wait(left)

    def wait(self, seconds):
        """Exit status (128 + signal when signalled), or None while it still runs."""
        try:
            code = self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        return code if code >= 0 else 128 - code
