"""The scenarios: each a table of documents for the tray and a short function of send
and expect steps on the Scenario object of scenario_driver.py. The driver has started
everything, waited for power-up and loaded the tray; it ends each with the
controller's termination and its own checks.

Documents are (length in inches,) or (length, stall position in inches past the
take-away rollers); the driver turns them into the build's counts.
"""
import struct
import time

A4 = (11.69,)  # 297 mm
FULL_SPEED = {1: 1775, 2: 2096, 3: 1068}  # the transport's full speed of each build

_TABLE = {}


class Entry:
    def __init__(self, name, tray, function):
        self.name = name
        self.tray = tray
        self.function = function


def scenario(name, tray=()):
    def register(function):
        _TABLE[name] = Entry(name, list(tray), function)
        return function
    return register


def table():
    return dict(_TABLE)


def words(data, count):
    """The first count 32-bit words after the 4-byte header."""
    padded = data + bytes(4 + 4 * count)
    return list(struct.unpack_from("<%dI" % count, padded, 4))


def doc_info(data):
    """The document information (0x186): (size, id, printer index, multifeed, error, tail)."""
    doc, index = words(data, 2)
    return len(data), doc, index, data[12] if len(data) > 12 else None, data[13] if len(data) > 13 else None, \
        bytes(data[94:96])


def order_of(s, doc, ordinal, final=True):
    """The controller's reports of one document (the ordinal-th lead edge, announced as
    doc) in their own order: lead edge, start of capture front and rear, trail edge,
    document information, end of capture front and rear with lines, capture complete.
    Other documents' reports may lie between them. Returns the positions."""
    events = s.controller.snapshot()
    leads = [i for i, e in enumerate(events) if e[0] == 0x181]
    trails = [i for i, e in enumerate(events) if e[0] == 0x182]
    s.check(len(leads) > ordinal and len(trails) > ordinal,
            "document %d: lead or trail edge report missing; seen %s" % (doc, _show(events)))

    def first(test, what):
        found = [i for i, e in enumerate(events) if test(e)]
        s.check(len(found) == 1, "document %d: %d reports of %s (one wanted); seen %s" %
                (doc, len(found), what, _show(events)))
        return found[0]

    soc = [first(lambda e, side=side: e[0] == 0x183 and e[1][:2] == [doc, side], "0x183 side %d" % side)
           for side in (0, 1)]
    info = first(lambda e: e[0] == 0x186 and words(e[3], 1)[0] == doc, "0x186")
    eoc = [first(lambda e, side=side: e[0] == 0x184 and e[1][:2] == [doc, side], "0x184 side %d" % side)
           for side in (0, 1)]
    done = first(lambda e: e[0] == 0x185 and e[1][0] == doc, "0x185")
    positions = [leads[ordinal], soc[0], soc[1], trails[ordinal], info, eoc[0], eoc[1], done]
    # The two sides' reports of one kind come from two triggers a few counts apart; on the
    # real clock a loaded machine may see both fire in one read of the counters, so the
    # two may come in either order.
    in_order = [leads[ordinal], min(soc), max(soc), trails[ordinal], info, min(eoc), max(eoc), done]
    s.check(in_order == sorted(in_order), "document %d: reports out of order (lead, soc 0, soc 1, trail, info, "
            "eoc 0, eoc 1, complete at %s); seen %s" % (doc, positions, _show(events)))
    for at in eoc:
        lines = words(events[at][3], 6)[5]
        s.check(len(events[at][3]) == 40 and lines > 0, "document %d: end of capture %s without lines" %
                (doc, events[at][3].hex()))
    return positions


def show_events(events):
    return _show(events)


def _show(events):
    return " ".join("0x%X:%s" % (e[0], ":".join(str(w) for w in e[1])) for e in events)


def check_info(s, data, doc, index, error=0):
    size, got_doc, got_index, multifeed, got_error, tail = doc_info(data)
    s.check((size, got_doc, got_index, multifeed, got_error, tail) == (96, doc, index, 0, error, b"\0\0"),
            "document information %s: wanted 96 bytes, id %d, index %d, multifeed 0, error %d, bytes 94-95 zero" %
            (data.hex(), doc, index, error))


def last_signal(s, peer):
    seen = s.signals(peer)
    return seen[-1] if seen else None


@scenario("setups")
def setups(s):
    """The framework on what runs today: the alteration text and the three set-ups,
    each answered 0, no event report."""
    s.setups(pages=3)
    s.check(s.count("0x160") == 0, "event reports after the set-ups: %s" % s.signals())


@scenario("three-pages", tray=[A4, A4, A4])
def three_pages(s):
    """The milestone: three documents through a whole batch."""
    s.setups(pages=3)
    s.mark()
    s.send(0x303)
    s.expect(["0x10F"], 20)
    # The requested documents fed: the run ends by itself.
    s.expect(["0x186", "0x186", "0x186", "0x104:3:3:0"], 60)
    s.expect(["0x185:101", "0x185:102", "0x185:103", "0x10A"], 30)
    s.quiet(0.5)  # nothing follows the transport-stopped notification
    infos = s.events(0x186)
    s.check(len(infos) == 3, "%d document reports, not 3" % len(infos))
    for k in (1, 2, 3):
        order_of(s, 100 + k, k - 1)
        check_info(s, infos[k - 1][1], 100 + k, 99 + k)
    s.check(last_signal(s, s.controller) == 0x10A, "0x10A is not the last report: %s" % s.signals())
    s.counts({"0x10F": 1, "0x10A": 1, "0x160": 0, "0x181": 3, "0x182": 3, "0x186": 3, "0x185": 3})
    s.check(last_signal(s, s.printer) == 0x362, "the printer's last event is not 0x362: %s" % s.signals(s.printer))
    speeds = s.spc_events(0x25)
    s.check(len(speeds) >= 1 and words(speeds[-1], 2) == [FULL_SPEED[s.build]] * 2,
            "spcsim's transport speeds: %s" % [d.hex() for d in speeds])


@scenario("stop-during-run", tray=[A4] * 10)
def stop_during_run(s):
    """A stop after the second document's information: every document already
    reported is reported whole, the feeder stops, then the printer's disable and
    the transport-stopped notification."""
    s.setups(pages=0)
    s.mark()
    s.send(0x303)
    s.expect(["0x10F", "0x186", "0x186"], 60)
    s.send(0x304, 0, 0)
    s.expect(["0x10A"], 30)
    s.quiet(0.5)
    leads = s.count("0x181")
    s.check(2 <= leads < 10, "%d documents started after the stop at the second" % leads)
    s.counts({"0x182": leads, "0x186": leads, "0x185": leads, "0x10A": 1, "0x160": 0})
    for k in range(leads):
        order_of(s, 101 + k, k)
    s.check(last_signal(s, s.controller) == 0x10A, "0x10A is not the last report: %s" % s.signals())
    disabled = [e for e in s.printer.snapshot() if e[0] == 0x362]
    s.check(len(disabled) == 1, "%d printer disables, not 1" % len(disabled))
    # The printer's and the controller's links are written by threads of their own and
    # read by the peers' own threads, so their arrival times may cross; the program's
    # order is in its trace: the disable is posted before the supervisor leaves the run,
    # whose exit sends 0x10A.
    trace = (s.driver.export_trace() or "").splitlines()
    disable_at = [i for i, line in enumerate(trace) if " APaper " in line and "Printer Disable" in line]
    exit_at = [i for i, line in enumerate(trace) if "EXIT obj=g_pAPaper state=&APaper::Busy" in line]
    s.check(len(disable_at) == 1 and exit_at and disable_at[0] < exit_at[-1],
            "printer disable (trace line %s) not before the run's end (%s)" % (disable_at, exit_at))


@scenario("stalled-page-and-halt", tray=[A4, (11.69, 1.0), A4])
def stalled_page_and_halt(s):
    """The second document stalls an inch past the take-away: the jam report, its early
    information with error 1, the controller's halt, and transport stopped twice."""
    s.setups(pages=0)
    s.mark()
    s.send(0x303)
    s.expect(["0x10F", "0x186", "0x160:1016:2"], 60)
    infos = s.events(0x186)
    s.check(len(infos) >= 2, "no information on the stalled document")
    check_info(s, infos[1][1], 102, 101, error=1)
    s.mark(s.printer)
    s.send(0x305)
    s.expect(["0x10A", "0x10A"], 30)
    s.expect(["0x367", "0x362"], 10, peer=s.printer)
    s.quiet(0.5)
    s.counts({"0x10A": 2, "0x181": 2, "0x182": 2, "0x186": 2, "0x160:1016": 1, "0x160": 1})
    s.check(last_signal(s, s.printer) == 0x362, "printer: %s" % s.signals(s.printer))


@scenario("pod-open-at-start", tray=[A4])
def pod_open_at_start(s):
    """A start with the pod open is refused with 1083 (datum 2) and nothing else."""
    s.setups(pages=1)
    s.mark()
    s.pod(True)
    s.expect(["0x160:1102", "0x107"], 10)
    s.mark()
    s.send(0x303)
    s.expect(["0x160:1083:2"], 10)
    s.quiet(1.0)
    s.counts({"0x10F": 0, "0x10A": 0, "0x181": 0, "0x160": 1})
    s.pod(False)
    s.expect(["0x108"], 10)


@scenario("empty-tray")
def empty_tray(s):
    """An empty tray with an ADF timeout of one second: the inactivity notification and
    1059, then the run ends by itself."""
    s.setups(pages=0, adf_timeout=1)
    s.mark()
    s.send(0x303)
    s.expect(["0x10F", "0x102", "0x160:1059", "0x10A"], 30)
    s.quiet(0.5)
    s.counts({"0x10F": 1, "0x10A": 1, "0x181": 0, "0x102": 1, "0x160:1059": 1})


@scenario("power-off-during-run", tray=[A4] * 10)
def power_off_during_run(s):
    """Power off while pages run: a halt (transport stopped twice), then the power-off
    answer; later stop and halt change nothing and the version is still answered."""
    s.setups(pages=0)
    s.mark()
    s.send(0x303)
    s.expect(["0x10F", "0x186"], 60)
    s.mark()
    s.send(0x308)
    s.expect(["0x10A", "0x10A", "0x127:0"], 30)
    s.mark()
    s.send(0x304, 0, 0)
    s.send(0x305)
    s.send(0x302)
    s.expect(["0x1C1"], 30)
    s.quiet(1.0)
    s.counts({"0x10A": 0, "0x10F": 0, "0x127": 0})


@scenario("power-off-while-stopping", tray=[A4] * 10)
def power_off_while_stopping(s):
    """The power-off request right behind a stop: answered only once the stop sequence
    has reached the idle state, so after the transport-stopped notification."""
    s.setups(pages=0)
    s.mark()
    s.send(0x303)
    s.expect(["0x10F", "0x186"], 60)
    s.mark()
    s.send(0x304, 0, 0)
    s.send(0x307)
    s.expect(["0x10A", "0x127:0"], 30)
    s.quiet(0.5)
    s.counts({"0x10A": 1, "0x127": 1})
    s.check(s.signals(only=(0x10A, 0x127)) == [0x10A, 0x127], "order: %s" % s.signals())


@scenario("run-mode-7", tray=[A4, A4])
def run_mode_7(s):
    """The microphone test run: the second core is told mode (3, 0, 0) at the transport
    start and the test's end after the transport stop; its result 0 is reported as
    6020, any other as 6019. Two runs of one document each."""
    for doc, result, reported in ((101, 0, 6020), (102, 3, 6019)):
        s.spc_do("mic %d" % result)
        s.setups(pages=1, run_mode=7)
        before = len(s.spc_order())
        s.mark()
        s.send(0x303)
        s.expect(["0x10F", "0x185:%d" % doc, "0x10A"], 30)
        s.expect(["0x160:%d" % reported], 10)  # the result may come before or after 0x10A
        order = s.spc_order()[before:]
        s.check(0x24 in order and 0x26 in order and order.index(0x24) < order.index(0x25) < order.index(0x26) and
                order.count(0x26) == 1, "spcsim's events of the run: %s" % ["0x%X" % sig for sig in order])
        s.check(words(s.spc_events(0x24)[-1], 3) == [3, 0, 0], "mode: %s" % s.spc_events(0x24)[-1].hex())
        s.quiet(0.3)
        s.counts({"0x160:6019": 1 if reported == 6019 else 0, "0x160:6020": 1 if reported == 6020 else 0})


def double(inches, offset, length):
    """A document with a second sheet dragged along: lead edge offset inches behind its
    own, length inches long (all in inches)."""
    return (inches, None, (offset, length))


@scenario("double-feed-page-2", tray=[A4, double(11.69, 3.0, 5.0), A4])
def double_feed_page_2(s):
    """A double sheet under the ultrasonic sensor with detection on: one multifeed report
    (document handling 0: 1009) with the fed count, before the document's information,
    which carries it."""
    s.setups(pages=3, handling=0)
    s.mark()
    s.send(0x303)
    s.expect(["0x10F"], 20)
    s.expect(["0x186", "0x186", "0x186", "0x104:3:3:0"], 60)
    s.expect(["0x10A"], 30)
    events = s.controller.snapshot()
    reports = [i for i, e in enumerate(events) if e[0] == 0x160 and e[1][0] == 1009]
    s.check(len(reports) == 1, "%d multifeed reports, not 1; seen %s" % (len(reports), show_events(events)))
    s.check(events[reports[0]][1][1] == 2, "multifeed report %s: not on the second page" % events[reports[0]][1])
    infos = [(i, e) for i, e in enumerate(events) if e[0] == 0x186]
    s.check(len(infos) == 3, "%d document reports, not 3" % len(infos))
    flags = [doc_info(e[3])[3] for _, e in infos]
    s.check(flags == [0, 1, 0], "multifeed bytes of the documents: %s" % flags)
    s.check(reports[0] < infos[1][0], "the multifeed report does not come before document 2's information")
    lines = s.fpga.command("multifeeds")
    s.check("multifeeds 1" in lines, "fpgasim's double-sheet pulses: %s" % lines)


@scenario("snd-jam", tray=[A4, A4, A4])
def snd_jam(s):
    """The second core reports a jam (256) while document 2 runs: one event 6002, and
    document 2's information comes early with its error byte set; the flag holds until
    the next operation, so document 3's stays set."""
    s.setups(pages=3)
    s.mark()
    s.send(0x303)
    # Document 2 runs once its capture has started (its announcement has arrived).
    s.expect(["0x10F", "0x183:102"], 30)
    s.spc_do("ring 256")
    s.expect(["0x160:6002"], 20)
    s.quiet(3)
    events = s.controller.snapshot()
    infos = [e for e in events if e[0] == 0x186]
    jams = [e for e in events if e[0] == 0x160 and e[1][0] == 6002]
    s.check(len(jams) == 1, "%d jam reports, not 1; seen %s" % (len(jams), show_events(events)))
    s.check(len(infos) >= 2, "document 2's information missing; seen %s" % show_events(events))
    s.check(doc_info(infos[0][3])[4] == 0, "document 1's error byte: %s" % infos[0][3].hex())
    s.check(doc_info(infos[1][3])[4] == 1, "document 2's error byte: %s" % infos[1][3].hex())
    for doc in (101, 102, 103):
        s.check(sum(1 for e in infos if words(e[3], 1)[0] == doc) <= 1, "document %d reported twice" % doc)
    # Early: the jam sends document 2's information at once, ahead of its own report.
    info_at = [i for i, e in enumerate(events) if e[0] == 0x186 and words(e[3], 1)[0] == 102]
    jam_at = [i for i, e in enumerate(events) if e[0] == 0x160 and e[1][0] == 6002]
    s.check(bool(info_at) and bool(jam_at) and info_at[0] < jam_at[0],
            "document 2's information does not come before the jam report: %s" % show_events(events))
    if len(infos) == 3:
        s.check(doc_info(infos[2][3])[4] == 1, "document 3's error byte: %s" % infos[2][3].hex())


@scenario("calibration-run", tray=[A4, A4])
def calibration_run(s):
    """Run mode 2 with two calibration pages: the sensor's full calibration ends with its
    record saved at the controller and event 1056; the run's stop ends the calibration."""
    s.fpga.command("set 800 1500")
    s.fpga.command("set 801 0x1F3")
    s.fpga.command("set 802 0xF5A5")
    s.fpga.command("set 803 0x27B")
    s.fpga.command("uddsfull 2 0")
    s.setups(pages=2, run_mode=2)
    s.mark()
    s.send(0x303)
    s.expect(["0x10F"], 20)
    s.expect(["0x130", "0x160:1056:0"], 60)
    s.expect(["0x10A"], 30)
    saved = s.events(0x130)
    s.check(len(saved) == 1, "%d saves, not 1" % len(saved))
    data = saved[0][1]
    s.check(len(data) == 1032 and words(data, 5) == [16, 32, 0xF3, 0x5A5, 0x7B] and data[24:] == bytes(1008),
            "the saved record: %s" % data[:32].hex())
    s.counts({"0x160:1057": 0})
    s.quiet(0.5)
    control = int(s.fpga.command("reg 777")[0].split()[2], 16)
    s.check(control & 0x4 == 0 and control & 0x1 == 1, "777 after the run: 0x%X" % control)


@scenario("gap-log", tray=[A4, A4, A4])
def gap_log(s):
    """After three pages the controller's gap-log request gets 0 and the two measured
    gaps, then an empty log; during an operation the request is refused."""
    # ADF handling 0 (gap adders 0, no exit stacking) before the set-ups, once the
    # supervisor rests in its idle state: a path clearing recalls only one deferred
    # request, so this one and the set-ups' own trace request must not both wait for it.
    s.driver.wait_idle()
    s.send(0x30C, 0)
    s.setups(pages=3)
    s.mark()
    s.send(0x303)
    s.expect(["0x104:3:3:0"], 60)
    s.expect(["0x10A"], 30)
    s.mark()
    s.send(0x267)
    s.expect(["0x11E"], 10)
    data = s.events(0x11E)[-1][1]
    length = words(data, 1)[0]
    text = data[8:8 + length].decode()
    s.check(len(data) == 1032 and data[8 + length:] == bytes(1024 - length), "the log's bytes: %s" % data[:40].hex())
    lines = text.split("\n")
    s.check(len(lines) == 4 and lines[3] == "" and lines[0] == "0", "the gap log: %r" % text)
    for gap in lines[1:3]:
        s.check(abs(int(gap) - 350) <= 50, "a gap of %s hundredths, not about 350: %r" % (gap, text))
    s.mark()
    s.send(0x267)
    s.expect(["0x11E"], 10)
    s.check(words(s.events(0x11E)[-1][1], 1)[0] == 0, "the second log is not empty")
    # An operation with no paper: the request is refused while it runs.
    s.setups(pages=1)
    s.mark()
    s.send(0x303)
    s.expect(["0x10F"], 20)
    s.send(0x267)
    s.expect(["0x160:1115:246"], 10)
    s.counts({"0x11E": 0})
    s.send(0x304)
    s.expect(["0x10A"], 30)


@scenario("udds-requests")
def udds_requests(s):
    """The controller's status and configuration requests, answered outside a
    calibration; a calibration started through the debug relay keeps the sensor from
    confirming a paper set-up (1006)."""
    s.driver.wait_idle()  # power-up's initialisation pause is over: the sensor is operational
    s.mark()
    s.send(0x345)
    s.expect(["0x12B"], 10)
    status = s.events(0x12B)[-1][1]
    s.check(len(status) == 14 and status[4] == 1 and status[5] == 0 and status[6:] == bytes(8),
            "the status: %s" % status.hex())
    s.send(0x344)
    s.expect(["0x11E"], 10)
    config = s.events(0x11E)[-1][1]
    length = words(config, 1)[0]
    text = config[8:8 + length].decode()
    s.check(text.count("\n") == 32 and config[8 + length:] == bytes(1024 - length), "the configuration: %r" % text)
    # Back-shell command 2 through the debug relay: a full calibration starts.
    s.send(0x310, 0x3C03, 2, 0)
    time.sleep(1)
    s.mark()
    s.send(0x345)
    s.send(0x344)
    s.quiet(1)
    s.counts({"0x12B": 0, "0x11E": 0})
    s.mark()
    s.do("record 0x282 128 4=1 8=120 12=1 16=20400 20=0 28=100 32=4 36=1 40=0 72=0 96=350 100=350")
    s.expect(["0x160:1006"], 30)
    s.send(0x310, 0x3C03, 4, 0)  # the calibration stopped: the sensor answers again
    time.sleep(1)
    s.mark()
    s.send(0x345)
    s.expect(["0x12B"], 10)


BENCH_PAGES = 50


@scenario("bench-batch", tray=[A4] * BENCH_PAGES)
def bench_batch(s):
    """The timing benchmark's batch (tests/bench/batch_bench.cpp, with --bench): fifty
    documents through one run that ends by itself, each reported whole; the driver then
    writes the simulator's times and the controller's receive times."""
    s.setups(pages=BENCH_PAGES)
    s.mark()
    s.send(0x303)
    s.expect(["0x10F"], 20)
    s.expect(["0x104:%d:%d:0" % (BENCH_PAGES, BENCH_PAGES)], 40 + 3 * BENCH_PAGES)
    s.expect(["0x10A"], 30)
    s.counts({"0x160": 0, "0x181": BENCH_PAGES, "0x185": BENCH_PAGES, "0x184": 2 * BENCH_PAGES})
