#!/usr/bin/env python3
"""Test peers of the hub: the processes around it, played by scripts.

Numbers and layouts are written here from the hub's interfaces, not taken from its
headers (a test compares them with the generated signal header).

Roles (the first argument); each prints "ready" once it listens, then one line per
event it sees, and reads commands one a line from standard input:
  engine  [--greeting now|never|late:MS|short|long] [--reply echo|pattern:N|silence]
          the "HostComm" server. Prints "accepted", "block SIZE" per block.
          Commands: "send N" (an unsolicited block of N pattern bytes), "sendsum N"
          (the same, printing "sent N MD5"), "total" ("total BYTES BLOCKS MD5" of
          every byte received so far), "drop" (close the link; the next client is
          accepted), "quit".
  ipcrx   [--state S]  the "IpcRx" mailbox, one message per connection. Prints
          "message SIG W0 W1 W2"; answers 314 with 298 and S on the same connection
          (no --state: silence, the connection held open until the asker closes it).
  dashrx  [--close-at-once]  the "DashRx" mailbox. Prints "notice TYPE CHANNEL ID"
          (935), "broadcast VALUE" (996), "clear W0" (922), "message SIG SIZE" else.
  post    ID [W0 [W1 [W2 [W3]]]]  sends one message to "/TubeMasterMsgQ" and exits
          (0 sent, 1 not).
  tubemaster  a scripted TubeMaster stand-in: reads "/TubeMasterMsgQ" (which it
          creates, 32 messages of 20 bytes), prints "message ID W0 W1 W2 W3" per message
          and answers lock requests (0x120), releases (0x121) and tests (0x122) on the
          requesting port's queue, named by the port index in word 3 ("bad port N" for
          another index), as scripted: "answer ID STATUS [LOCKID [COUNT [MAX]]]" sets the
          answer to ID (0x201, 0x202 or 0x204 follow from it), default busy. "quit".
  bridge  the web-API bridge: a client of the hub's "Wireweb" socket. Commands:
          "connect" ("connected" or "refused"), "send N" (one message of N pattern
          bytes: "sent"), "recv" (the next message, "message N CHECK", or "closed"
          when the hub ended the connection; "timeout" after 5 s), "quit".
  host    ADDRESS  a network host bound to ADDRESS. Commands: "pair RX TX TOKEN"
          (identifier echo on both ports; "paired" or "refused WHY"), "fullduplex PORT",
          "rxonly PORT TOKEN" (the RX half only, echo awaited), "txonly PORT TOKEN",
          "send N LOCKID" (a block of N pattern bytes), "sendhex LOCKID HEX" (a block of
          these bytes), "raw HEX" (bytes as they are), "recvhex" ("payload HEX" or "closed"),
          "recv" ("block TOTAL VERSION HLEN SEQ LOCKID SIZE CHECK" or "closed"),
          "sendtext LOCKID TEXT" (the rest of the line as one block), "sendsum COUNT
          SIZE LOCKID" (COUNT blocks of SIZE pattern bytes, each of its own seed:
          "sent BYTES MD5"), "recvsum BYTES" (blocks until BYTES payload bytes came:
          "received BYTES BLOCKS FIRSTSEQ LASTSEQ LOCKID MD5", LOCKID "mixed" when the
          blocks disagree, "seqgap" in place of LASTSEQ when a sequence number was
          skipped; "closed" early), "close", "quit".
"""
import ctypes
import hashlib
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import sockbridge  # noqa: E402

# Shared signals the hub sends or asks for.
SIG_NT_ACTIVITY = 259
SIG_RP_GET_SCANNER_STATE = 298
SIG_RQ_GET_SCANNER_STATE = 314
SIG_EVENTMGR_NT_EVENT = 352
SIG_NT_INTERFACE_VERSION = 545
SIG_DASH_DI_CLEAR_EVENT_ID = 922
SIG_DASH_NT_LOCK_NOTIFICATION = 935
SIG_DASH_NT_BROADCAST_EVENT = 996

# Queue messages other processes post.
MSG_INTERFACE_VERSION = 0x115
MSG_SET_LOCK_TIMEOUT = 0x123
MSG_BOUNCE_USB = 0x130
MSG_RESET_LOCK = 0x131

STANDARD = struct.Struct("<HHIII")        # signal, reserved, three words: 16 bytes
BROADCAST = struct.Struct("<HHII")        # signal, reserved, value, reserved: 12 bytes
LOCK_NOTICE = struct.Struct("<HHBB64s")   # signal, reserved, type, channel, id: 70 bytes
QUEUE_MESSAGE = struct.Struct("<IIIII")   # id, four words: 20 bytes
BLOCK_HEADER = struct.Struct("<IHHII")    # total, version 1, header 16, sequence, lock id
MAX_TOTAL = 0x200400

OUT = threading.Lock()


def say(text):
    with OUT:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def pattern(size, seed=0):
    return bytes(((i * 31 + seed * 7 + (i >> 8)) & 0xFF) for i in range(size))


def check(data):
    """A short fingerprint of bytes."""
    value = 0
    for i in range(0, len(data), 4093):
        value = (value * 131 + sum(data[i:i + 4093])) & 0xFFFFFFFF
    return value


def commands():
    for line in sys.stdin:
        words = line.split()
        if words:
            LINES[:] = [line]
            yield words


# ---- engine ----

def engine(args):
    greeting, reply = "now", "silence"
    while args:
        option = args.pop(0)
        if option == "--greeting":
            greeting = args.pop(0)
        elif option == "--reply":
            reply = args.pop(0)
    server = sockbridge.listen("HostComm")
    state = {"link": None, "received": hashlib.md5(), "bytes": 0, "blocks": 0}

    def serve():
        while True:
            try:
                link, _ = server.accept()
            except OSError:
                return
            say("accepted")
            if greeting.startswith("late:"):
                time.sleep(int(greeting[5:]) / 1000.0)
            if greeting in ("now",) or greeting.startswith("late:"):
                sockbridge.send_message(link, b"HOSTCOMM")
            elif greeting == "short":
                sockbridge.send_message(link, b"HOSTCOM")
            elif greeting == "long":
                sockbridge.send_message(link, b"HOSTCOMM!")
            state["link"] = link
            while True:
                try:
                    block = sockbridge.recv_message(link)
                except OSError:
                    block = None
                if block is None:
                    say("closed")
                    break
                with OUT:
                    state["received"].update(block)
                    state["bytes"] += len(block)
                    state["blocks"] += 1
                say("block %d" % len(block))
                if reply == "echo":
                    sockbridge.send_message(link, block)
                elif reply.startswith("pattern:"):
                    sockbridge.send_message(link, pattern(int(reply[8:])))

    threading.Thread(target=serve, daemon=True).start()
    say("ready")
    for words in commands():
        if words[0] == "send" and state["link"] is not None:
            sockbridge.send_message(state["link"], pattern(int(words[1])))
            say("sent")
        elif words[0] == "sendsum" and state["link"] is not None:
            data = pattern(int(words[1]))
            sockbridge.send_message(state["link"], data)
            say("sent %d %s" % (len(data), hashlib.md5(data).hexdigest()))
        elif words[0] == "total":
            with OUT:
                text = "total %d %d %s" % (state["bytes"], state["blocks"], state["received"].hexdigest())
            say(text)
        elif words[0] == "drop" and state["link"] is not None:
            state["link"].shutdown(socket.SHUT_RDWR)
            state["link"].close()
            state["link"] = None
            say("dropped")
        elif words[0] == "quit":
            break
    return 0


# ---- mailboxes ----

def hold(link):
    link.settimeout(20)
    try:
        while link.recv(4096):
            pass
    except OSError:
        pass
    link.close()


def ipcrx(args):
    answer = int(args[1]) if len(args) > 1 and args[0] == "--state" else None
    server = sockbridge.listen("IpcRx")
    say("ready")

    def serve():
        while True:
            link, _ = server.accept()
            message = sockbridge.recv_message(link)
            if message is not None and len(message) == STANDARD.size:
                sig, _, w0, w1, w2 = STANDARD.unpack(message)
                say("message %d %d %d %d" % (sig, w0, w1, w2))
                if sig == SIG_RQ_GET_SCANNER_STATE and answer is not None:
                    sockbridge.send_message(link, STANDARD.pack(SIG_RP_GET_SCANNER_STATE, 0, answer, 0, 0))
                elif sig == SIG_RQ_GET_SCANNER_STATE:
                    # Silence: the asker's connection stays open, unanswered, until it gives up.
                    threading.Thread(target=hold, args=(link,), daemon=True).start()
                    continue
            elif message is not None:
                say("message ? %d" % len(message))
            link.close()

    threading.Thread(target=serve, daemon=True).start()
    for words in commands():
        if words[0] == "quit":
            break
    return 0


def dashrx(args):
    close_at_once = "--close-at-once" in args
    server = sockbridge.listen("DashRx")
    say("ready")

    def serve():
        while True:
            link, _ = server.accept()
            if close_at_once:
                link.close()
                say("closed at once")
                continue
            while True:
                try:
                    message = sockbridge.recv_message(link)
                except OSError:
                    message = None
                if message is None:
                    break
                sig = struct.unpack_from("<H", message)[0] if len(message) >= 2 else -1
                if sig == SIG_DASH_NT_LOCK_NOTIFICATION and len(message) == LOCK_NOTICE.size:
                    _, _, kind, channel, text = LOCK_NOTICE.unpack(message)
                    say("notice %d %d %s" % (kind, channel, text.split(b"\0")[0].decode("latin-1") or "-"))
                elif sig == SIG_DASH_NT_BROADCAST_EVENT and len(message) == BROADCAST.size:
                    say("broadcast %d" % BROADCAST.unpack(message)[2])
                elif sig == SIG_DASH_DI_CLEAR_EVENT_ID and len(message) == STANDARD.size:
                    say("clear %d" % STANDARD.unpack(message)[2])
                else:
                    say("message %d %d" % (sig, len(message)))
            link.close()

    threading.Thread(target=serve, daemon=True).start()
    for words in commands():
        if words[0] == "quit":
            break
    return 0


# ---- queue poster ----

def post(args):
    words = [int(a, 0) for a in args] + [0] * 5
    rt = ctypes.CDLL("librt.so.1", use_errno=True)
    rt.mq_open.restype = ctypes.c_int
    rt.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
    rt.mq_send.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint]
    queue = rt.mq_open(b"/TubeMasterMsgQ", os.O_WRONLY)  # never created here
    if queue < 0:
        print("cannot open: errno %d" % ctypes.get_errno())
        return 1
    data = QUEUE_MESSAGE.pack(*words[:5])
    result = rt.mq_send(queue, data, len(data), 0)
    rt.mq_close(queue)
    return 0 if result == 0 else 1


# ---- TubeMaster stand-in ----

PORT_NAMES = ["Usb", "Network_0", "Network_1", "Network_2"]
PORT_MESSAGE = struct.Struct("<IIIIII")  # id, five words: 24 bytes
ANSWER_IDS = {0x120: 0x201, 0x121: 0x202, 0x122: 0x204}


class MqAttr(ctypes.Structure):
    _fields_ = [("mq_flags", ctypes.c_long), ("mq_maxmsg", ctypes.c_long), ("mq_msgsize", ctypes.c_long),
                ("mq_curmsgs", ctypes.c_long), ("pad", ctypes.c_long * 4)]


def _rt():
    rt = ctypes.CDLL("librt.so.1", use_errno=True)
    rt.mq_open.restype = ctypes.c_int
    rt.mq_receive.restype = ctypes.c_ssize_t
    rt.mq_receive.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p]
    rt.mq_send.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint]
    return rt


def tubemaster(args):
    rt = _rt()
    attr = MqAttr(0, 32, QUEUE_MESSAGE.size, 0)
    rt.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(MqAttr)]
    queue = rt.mq_open(b"/TubeMasterMsgQ", os.O_RDWR | os.O_CREAT, 0o600, ctypes.byref(attr))
    if queue < 0:
        print("cannot create: errno %d" % ctypes.get_errno())
        return 1
    answers = {}
    lock = threading.Lock()

    def serve():
        buffer = ctypes.create_string_buffer(QUEUE_MESSAGE.size)
        while True:
            got = rt.mq_receive(queue, buffer, QUEUE_MESSAGE.size, None)
            if got != QUEUE_MESSAGE.size:
                continue
            words = QUEUE_MESSAGE.unpack(buffer.raw)
            say("message 0x%X %d %d %d %d" % words)
            if words[0] not in ANSWER_IDS:
                continue
            if words[4] >= len(PORT_NAMES):
                say("bad port %d" % words[4])
                continue
            with lock:
                status, lock_id, count, maximum = answers.get(words[0], (0, 0, 0, 0))
            reply = ANSWER_IDS[words[0]]
            channel = 0 if words[1] == 0xF0 else 2 if words[1] == 0x0100007F else 1
            if reply == 0x201:
                message = PORT_MESSAGE.pack(reply, lock_id, status, channel, count, maximum)
            elif reply == 0x202:
                message = PORT_MESSAGE.pack(reply, 0, status, channel, 0, 0)
            else:
                message = PORT_MESSAGE.pack(reply, lock_id, status, 0, 0, 0)
            rt.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
            port = rt.mq_open(("/%sLockingPortMsgQ" % PORT_NAMES[words[4]]).encode(), os.O_WRONLY)
            if port < 0:
                say("no port queue %s" % PORT_NAMES[words[4]])
                continue
            rt.mq_send(port, message, len(message), 0)
            rt.mq_close(port)

    threading.Thread(target=serve, daemon=True).start()
    say("ready")
    for words in commands():
        if words[0] == "answer":
            numbers = [int(w, 0) for w in words[1:]] + [0, 0, 0]
            with lock:
                answers[numbers[0]] = tuple(numbers[1:5])
            say("ok")
        elif words[0] == "quit":
            break
    rt.mq_unlink(b"/TubeMasterMsgQ")
    return 0


# ---- web-API bridge ----

def bridge(args):
    del args  # no options
    link = None
    say("ready")
    for words in commands():
        try:
            if words[0] == "connect":
                link = sockbridge.connect("Wireweb", timeout=5)
                say("connected")
            elif words[0] == "send" and link is not None:
                sockbridge.send_message(link, pattern(int(words[1])))
                say("sent")
            elif words[0] == "recv" and link is not None:
                try:
                    message = sockbridge.recv_message(link)
                except socket.timeout:
                    say("timeout")
                    continue
                except OSError:
                    message = None
                say("closed" if message is None else "message %d %d" % (len(message), check(message)))
            elif words[0] == "quit":
                break
        except OSError as error:
            say("refused" if words[0] == "connect" else "error %s" % error)
    return 0


# ---- network host ----

def _receive_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class NetworkHost:
    def __init__(self, address):
        self.address = address
        self.rx = None
        self.tx = None

    def _connect(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((self.address, 0))
        sock.settimeout(40)
        sock.connect(("127.0.0.1", port))
        return sock

    def rx_only(self, port, token):
        self.rx = self._connect(port)
        self.rx.sendall(token)
        echo = self.rx.recv(64)
        return echo == token

    def tx_only(self, port, token):
        self.tx = self._connect(port)
        self.tx.sendall(token)
        self.tx.settimeout(7)  # the hub pairs within its 5-second TX accept time-out or never
        try:
            echo = self.tx.recv(64)
        except socket.timeout:
            return False
        finally:
            self.tx.settimeout(40)
        return echo == token

    def pair(self, rx_port, tx_port, token):
        if not self.rx_only(rx_port, token):
            return "refused rx"
        return "paired" if self.tx_only(tx_port, token) else "refused tx"

    def full_duplex(self, port):
        self.rx = self._connect(port)
        self.tx = self.rx

    def send_block(self, payload, lock_id, sequence=0):
        self.rx.sendall(BLOCK_HEADER.pack(len(payload) + 16, 1, 16, sequence, lock_id) + payload)

    def receive_block(self):
        header = _receive_exact(self.tx, BLOCK_HEADER.size)
        if header is None:
            return None
        total, version, length, sequence, lock_id = BLOCK_HEADER.unpack(header)
        payload = _receive_exact(self.tx, total - length) if total >= length else b""
        return total, version, length, sequence, lock_id, payload

    def close(self):
        for sock in {self.rx, self.tx}:
            if sock is not None:
                sock.close()
        self.rx = self.tx = None


LINES = []


def line_rest(words, index):
    """The text of the current command line after its first index words."""
    text = LINES[-1].strip()
    for _ in range(index):
        text = text.split(None, 1)[1] if len(text.split(None, 1)) > 1 else ""
    return text


def host(args):
    peer = NetworkHost(args[0])
    say("ready")
    for words in commands():
        try:
            if words[0] == "pair":
                say(peer.pair(int(words[1]), int(words[2]), words[3].encode() + b"\0"))
            elif words[0] == "rxonly":
                say("echoed" if peer.rx_only(int(words[1]), words[2].encode() + b"\0") else "refused")
            elif words[0] == "txonly":
                say("echoed" if peer.tx_only(int(words[1]), words[2].encode() + b"\0") else "refused")
            elif words[0] == "fullduplex":
                peer.full_duplex(int(words[1]))
                say("connected")
            elif words[0] == "send":
                peer.send_block(pattern(int(words[1])), int(words[2], 0))
                say("sent")
            elif words[0] == "sendhex":
                peer.send_block(bytes.fromhex(words[2]), int(words[1], 0))
                say("sent")
            elif words[0] == "sendtext":
                text = line_rest(words, 2)
                peer.send_block(text.encode(), int(words[1], 0))
                say("sent")
            elif words[0] == "sendsum":
                digest = hashlib.md5()
                total = 0
                for i in range(int(words[1])):
                    data = pattern(int(words[2]), i + 1)
                    peer.send_block(data, int(words[3], 0))
                    digest.update(data)
                    total += len(data)
                say("sent %d %s" % (total, digest.hexdigest()))
            elif words[0] == "recvsum":
                wanted = int(words[1])
                digest = hashlib.md5()
                total = blocks = 0
                first = last = None
                lock_ids = set()
                gap = False
                while total < wanted:
                    block = peer.receive_block()
                    if block is None:
                        break
                    sequence, lock_id, payload = block[3], block[4], block[5]
                    if first is None:
                        first = sequence
                    elif sequence != last + 1:
                        gap = True
                    last = sequence
                    lock_ids.add(lock_id)
                    digest.update(payload)
                    total += len(payload)
                    blocks += 1
                if total < wanted:
                    say("closed")
                else:
                    say("received %d %d %d %s %s %s" % (total, blocks, first, "seqgap" if gap else str(last),
                                                         str(lock_ids.pop()) if len(lock_ids) == 1 else "mixed",
                                                         digest.hexdigest()))
            elif words[0] == "recvhex":
                block = peer.receive_block()
                say("closed" if block is None else "payload %s" % block[5].hex())
            elif words[0] == "raw":
                peer.rx.sendall(bytes.fromhex(words[1]))
                say("sent")
            elif words[0] == "recv":
                block = peer.receive_block()
                if block is None:
                    say("closed")
                else:
                    total, version, length, sequence, lock_id, payload = block
                    say("block %d %d %d %d %d %d %d" % (total, version, length, sequence, lock_id, len(payload),
                                                        check(payload)))
            elif words[0] == "close":
                peer.close()
                say("closed")
            elif words[0] == "quit":
                break
        except OSError as error:
            say("error %s" % error)
    return 0


ROLES = {"engine": engine, "ipcrx": ipcrx, "dashrx": dashrx, "post": post, "host": host, "tubemaster": tubemaster,
         "bridge": bridge}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in ROLES:
        sys.exit(__doc__)
    sys.exit(ROLES[sys.argv[1]](sys.argv[2:]))
