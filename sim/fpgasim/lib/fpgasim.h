#pragma once
// fpgasim, the FPGA simulator: the other end of the SPI device of the device folder
// (a SOCK_SEQPACKET socket at ScannerDevicePath(Spi)), with a register file behind
// the SPI-to-bus bridge and the configuration handshake on the simulated GPIO lines.
//
// Written apart from the program's FPGA access on purpose: the datagram layout of the
// simulated device and the bridge's bytes are spelled out here again, so a mistake
// on one side shows in the tests.
//
// Bridge packets: 0x7A starts a packet, 0x7C names a channel (the next byte), 0x7B
// says the next byte is the last, 0x7D escapes the next byte (XOR 0x20); below that
// 0x4A is an idle byte and 0x4D escapes the next byte (XOR 0x20). A transaction is
// code (0x04 write, 0x14 read, incrementing), 0, size (2 bytes, most significant
// first), byte address (4 bytes, most significant first), then a write's data.
// Answers: a write gets 0x84 0x00 and the size; a read gets the bytes. Answers carry
// no channel mark, are padded with idle bytes to the count clocked in.
//
// Registers are 32 bits by number; byte address = number * 4; values travel least
// significant byte first.
//
// Two layouts. The motion program's register map (the default) knows each register
// the motion program uses: its access kind, reset value and behaviour (the table in
// fpgasim.cpp). Any other access (an unknown register, a write to a read-only one, a
// transaction that does not cover whole mapped registers) is refused: it goes into
// the violation list and is answered without an end mark, so the program's access
// fails. The plain register file takes every access (the FPGA layer's bridge tests,
// which write arbitrary registers on purpose).
//
// Behaviour of the map, the simulator's own choice (the program fixes only registers,
// fields, values and the order of writes):
// - the trigger bank: a write of 1057 loads the distance last written to 1056 (bits
//   0-15) into the counter its bits 0-15 name (above 31: refused); a bit of 1059
//   going from 0 to 1 starts that counter from the count now, one of 1061 cancels
//   it; a started counter fires once the count (1064, read only, moved through
//   MoveCount) has moved its loaded value + 1: its bit of 1063 is set and line 133
//   gets one pulse. 1063 (read only) is cleared only by a read;
// - the codec status 1297 (read only) reads 0 while bit 0 of 1296 is 0, else its
//   scripted value (1 at reset);
// - read-only registers hold what SetRegister scripts (version 1: 0x00010203).
//
// Transport kinematics, the simulator's own model (the program fixes only the values
// it writes): the transport moves only while the driver is enabled (1044 bit 1) and
// the step period (1043 bits 0-19) is not 0, at K / period counts per second, where
// K = full speed x counts per inch x full-speed period of the build (--build 1|2|3,
// written down here apart from the program's table). Speed ids 1 and 2 have twice
// and four times that period, so a half and a quarter of the speed. The rate clock,
// the mode and the reference levels are only logged. The count (1064) counts the
// distance moved in either direction (1044 bit 2), modulo 2^32.
// Capture, the simulator's own model: bit 0 of 258 (front) or 514 (rear) going from 0
// to 1 opens a window: the tracking id then in 271 or 527 is logged with it and,
// after the start delay (1 tick unless set), line 131 (front) or 140 (rear) gets one
// pulse. Going from 1 to 0 closes it: 1261 or 1268 = the counts moved while open x the
// line scale (300 lines per inch unless set) / the build's counts per inch, then, after
// the end delay (1 tick unless set), one pulse on 128 or 130. A tick is one lockstep
// step, or a millisecond of real time. A fault switch skips or repeats the next pulse
// of one kind on one side.
// The paper path (paper_path.h), the simulator's own model: documents the control
// interface puts in the tray are picked while line 148 (the clutch) is high and the
// transport moves forward, and carried past the take-away rollers and the sensors;
// lines 191 (tray), 170 (UDDS, also while the pod is open; bit 0 of 807 follows it),
// 136 and 137 (camera sensors) are written only when their modelled level changes, so
// a test that sets them itself and loads no document is left alone. The model follows
// every move of the count (in real time the mover also wakes at each change).
// The double-feed block's calibrations, the simulator's own model: a transmit-level
// (777 bit 4) or free-air (777 bit 3) calibration switched on completes a scripted
// number of reads of 807 later (1 unless set): 807 bit 5 or bit 4 set, and for the
// transmit level the scripted error in bits 6-7. A switch keeps one from completing.
// Switching the control bit off clears its done bit (and the error bits).
// A full calibration (777 bit 2) runs the transmit-level step on the transmit level's
// script (807 bit 5 and the error bits) and completes (807 bit 3) at the first read of
// 807 after that step is done and a scripted number of calibration pages (0 unless set)
// has passed the sensor (line 170 falling) since bit 2 rose; a switch keeps it from
// completing. The results are whatever 800-803 hold (SetRegister). Switching bit 2 off
// clears bits 3, 5 and the error bits.
// A document with a second sheet is a double sheet: when that sheet's lead edge reaches
// the UDDS sensor, line 142 gets one pulse if detection (777 bit 0) is on then.
// Two clocks: real time (the default; the count follows the time, and a counter
// fires at the moment the count reaches it) and lockstep (the transport moves only
// by Step, one millisecond of travel a tick, which the program's ticker asks for
// through the SPI device).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/fpgasim/lib/paper_path.h"

class PinTableMap;

namespace fpgasim {

// GPIO lines of the handshake, and the distance triggers' line.
constexpr uint32_t kLineTrigger = 133U;
constexpr uint32_t kLineInternalError = 134U;
constexpr uint32_t kLineInitDone = 111U;
constexpr uint32_t kLineConfDone = 112U;
constexpr uint32_t kLineStatus = 108U;
constexpr uint32_t kLineConfig = 109U;
constexpr uint32_t kSupplyLines[5] = {174U, 167U, 168U, 169U, 176U};
// The capture lines by side (0 front, 1 rear).
constexpr uint32_t kLineStartOfCapture[2] = {131U, 140U};
constexpr uint32_t kLineImageComplete[2] = {128U, 130U};

enum class Fault { None, NoEndMark, WrongSize, Garbage };
enum class Clock { RealTime, Lockstep };

// The builds' transport numbers: full speed (hundredths of an inch per second),
// counts per inch and the full-speed step period.
struct BuildMotion {
  uint32_t fullSpeed;
  double countsPerInch;
  uint32_t fullSpeedPeriod;
};
const BuildMotion& MotionOfBuild(int build);  // 1 to 3; others give build 1

// One change of a motor register (1043, 1044, 1045, 1046, 1065) with the count then.
struct MotionRecord {
  uint32_t count;
  uint32_t reg;
  uint32_t value;
};
// One counter reaching its loaded value + 1: the count it fired at (start + loaded
// + 1) and the count when it fired.
struct Crossing {
  uint32_t id;
  uint32_t target;
  uint32_t count;
  std::chrono::steady_clock::time_point when;
};
enum class Layout { MotionMap, Plain };

// One capture window: its side (0 front, 1 rear), the tracking id at its opening, the
// counts and the ticks taken (see Ticks) at opening and closing and the line count it
// left (open: closing and lines 0).
struct CaptureWindow {
  uint32_t side;
  uint32_t trackingId;
  uint32_t onCount;
  uint32_t offCount;
  uint32_t lines;
  bool open;
  uint64_t onTick;
  uint64_t offTick;
};
enum class CapturePulse { StartOfCapture, ImageComplete };
// An image-complete pulse given: its line (128 or 130) and the real time just before it.
struct LinePulse {
  uint32_t line;
  std::chrono::steady_clock::time_point when;
};
enum class PulseFault { None, Skip, Repeat };

struct Transaction {
  uint8_t code = 0U;
  uint32_t size = 0U;
  uint32_t address = 0U;
  std::vector<uint8_t> data;  // a write's data
  std::vector<uint8_t> read;  // the bytes a read returned (none when it failed)
  bool refused = false;       // outside the map (a violation)
  bool failed = false;        // made to fail (FailReads), or answered by a fault
  // The distance count (1064) when it was served, and the real time.
  uint32_t count = 0U;
  std::chrono::steady_clock::time_point when{};
};

// One register access of the log, in the order the program made it.
struct Access {
  bool write = false;
  uint32_t reg = 0U;
  uint32_t value = 0U;  // written, or returned (0 when the read failed)
  bool ok = true;       // false: refused, failed or faulted; the program saw a failure
  uint32_t count = 0U;  // the distance count when it was served, and the real time
  std::chrono::steady_clock::time_point when{};
};

// An access the map refused.
struct Violation {
  bool write = false;
  uint32_t address = 0U;  // byte address and size of the transaction
  uint32_t size = 0U;
  uint32_t reg = 0U;  // the first register that made it a violation
  std::string reason;
};

// One entry of the register map: the registers first..last.
struct MapEntry {
  enum class Kind { ReadWrite, ReadOnly };
  enum class Behaviour {
    Store,
    TriggerLoad,
    TriggerStart,
    TriggerCancel,
    FiredBits,
    Count,
    CodecStatus,
    Capture,
    UddsControl,
    UddsStatus
  };
  uint32_t first;
  uint32_t last;
  Kind kind;
  uint32_t reset;
  Behaviour behaviour;
  const char* name;
};
// The motion program's register map.
const std::vector<MapEntry>& MotionMap();

// Decodes one request packet (both byte layers). False when no whole packet is found.
bool DecodeRequest(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& packet);
// Splits a decoded packet into a transaction; false when it is malformed.
bool ParseTransaction(const std::vector<uint8_t>& packet, Transaction& out);
// A packet with start, end mark and both escapes, without channel mark.
std::vector<uint8_t> EncodeAnswer(const std::vector<uint8_t>& payload, bool endMark);

class Fpga {
 public:
  explicit Fpga(Layout layout = Layout::MotionMap);
  ~Fpga();
  Fpga(const Fpga&) = delete;
  Fpga& operator=(const Fpga&) = delete;

  // Listens at the device socket (a stale socket file is replaced) and, when the
  // line table exists, sets line 111 high and 134, 108 and 112 low and watches line
  // 109 for the configuration handshake.
  bool Open();
  void Close();

  // The control interface, outside the map's access rules: a register's value
  // (1297: what it reads now; 1064: the count), and its scripted value (1297: the
  // status it reads while the codec runs; 1063: the fired bits).
  uint32_t Register(uint32_t number);
  void SetRegister(uint32_t number, uint32_t value);
  // Moves the distance count (1064) by delta, firing the started counters it passes.
  void MoveCount(uint32_t delta);
  // The counts the distance count must still move until the nearest started counter
  // fires (0xFFFFFFFF when none runs): a test moving the count in exact steps stops
  // at each firing, so the program reads the count its trigger was set for.
  uint32_t CountsToNextFire();
  // The transport: the build (before Open or at any time), the clock, lockstep ticks
  // (each one millisecond of travel, firing and pulsing before it returns), the speed
  // now in counts per second, the ticks taken, the motor log and the crossings.
  void SetBuild(int build);
  void SetClock(Clock clock);
  void Step(uint32_t ticks);
  double Speed();
  uint64_t Ticks();
  std::vector<MotionRecord> MotionLog();
  std::vector<Crossing> Crossings();
  // While held, fired counters set their bits but line 133 gets no pulse; the release
  // gives one pulse when any was held back.
  void HoldPulses(bool hold);
  // The capture model: the delays of the two pulses in ticks, the lines per inch, a
  // one-shot fault of the next pulse of kind on side, and the windows so far.
  void SetCaptureDelays(uint32_t startTicks, uint32_t endTicks);
  void SetLineScale(double linesPerInch);
  void SetPulseFault(uint32_t side, CapturePulse kind, PulseFault fault);
  std::vector<CaptureWindow> CaptureWindows();
  std::vector<LinePulse> ImageCompletePulses();
  // The paper path: documents put under those in the tray (the line levels follow at
  // once), the pod switch, every document out of tray and path, the documents now, the
  // edges that passed the take-away rollers, the levels given to the lines, and
  // forgetting both logs. The positions follow SetBuild.
  void LoadTray(const std::vector<Document>& documents);
  void SetPod(bool open);
  void ClearPaper();
  std::vector<DocumentState> PaperDocuments();
  std::vector<PaperEdge> PaperEdges();
  std::vector<PaperLine> PaperLines();
  // Once watched, the clutch line (148) as read at each move of the count: its level at
  // the first move and at every move where it differed from the move before, with the
  // mark before the move. Forgotten with the other paper logs.
  void WatchClutch();
  std::vector<PaperLine> ClutchLevels();
  void ClearPaperLogs();
  // The double-feed calibrations (0 transmit level, 1 free air): completion after reads
  // of 807 from the control bit's rise, the transmit level's error (0 to 3, bits 6-7),
  // and whether it never completes.
  void SetUddsCalibration(uint32_t which, uint32_t reads, uint32_t error, bool never);
  // The full calibration: calibration pages until done, or never done.
  void SetUddsFullCalibration(uint32_t pages, bool never);
  // Pulses line 142 got for double sheets.
  uint32_t MultifeedPulses();
  // The next count reads of register number are answered without an end mark (the
  // program's read fails; not a violation).
  void FailReads(uint32_t number, uint32_t count);
  void SetFault(Fault fault);
  void SetDelayMs(int ms);
  // Line 108 stays low when a configuration starts (the FPGA refuses the image).
  void SetRefuseConfiguration(bool refuse);

  // Every request's raw bytes, the transactions decoded, the configuration bytes
  // since the last start and the last mode and word size set.
  std::vector<std::vector<uint8_t>> Requests();
  // The count clocked in after each request.
  std::vector<uint32_t> ClockedIn();
  std::vector<Transaction> Transactions();
  // The transactions as register accesses, in order; only those of regs when given.
  std::vector<Access> Accesses(const std::vector<uint32_t>& regs = {});
  std::vector<Violation> Violations();
  std::vector<uint8_t> Image();
  uint32_t Mode();
  uint32_t WordBits();
  // Forgets the requests and transactions (the access log); the violations stay, so
  // a fixture's check at the end sees every one.
  void ClearRecords();
  // For a test that made its violations on purpose, after checking them.
  void ClearViolations();

 private:
  void Serve();
  void Watch();
  // One datagram of a connection; the answer to send.
  std::vector<uint8_t> Handle(const std::vector<uint8_t>& datagram);
  std::vector<uint8_t> Transfer(const std::vector<uint8_t>& request, uint32_t rxLength);
  // With the mutex held: the map's entry of a register (null: not mapped); whether the
  // transaction is allowed (else its violation is recorded).
  const MapEntry* Entry(uint32_t reg) const;
  bool Allowed(const Transaction& t);
  uint32_t ReadMapped(uint32_t reg);
  void WriteMapped(uint32_t reg, uint32_t value);
  void MoveCountLocked(uint32_t delta);
  // A capture enable of side changed from before to value.
  void CaptureLocked(uint32_t side, uint32_t before, uint32_t value);
  void UddsControlLocked(uint32_t before, uint32_t value);
  // Schedules the side's pulse of kind after ticks (at once for 0), as its fault says.
  void SchedulePulseLocked(uint32_t side, CapturePulse kind, uint32_t ticks);
  // Notes the time of an image-complete pulse about to be given.
  void RecordPulseLocked(uint32_t line);
  // Pulses every scheduled line that is due.
  void PulseDueLocked();
  double SpeedLocked();
  // The paper path: the clutch line, where the count is now, a level the model gave a
  // line, the documents' share of a move of the count, the levels after a change of
  // the tray or the pod.
  bool ClutchLocked();
  PaperMark MarkLocked();
  void PaperLineLocked(uint32_t line, bool level);
  void PaperMoveLocked(uint32_t delta);
  void PaperSettleLocked();
  // Moves the transport by seconds of travel at the current speed.
  void TravelLocked(double seconds);
  // Real time: brings the count up to now (nothing in lockstep).
  void SyncLocked();
  void Mover();

  struct Counter {
    uint32_t loaded = 0U;
    uint32_t start = 0U;
    bool running = false;
  };
  struct ScheduledPulse {
    uint32_t line;
    uint64_t dueTick;                                // lockstep
    std::chrono::steady_clock::time_point dueTime;  // real time
  };

  Layout m_layout;
  std::string m_path;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_server;
  std::thread m_watcher;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::map<uint32_t, uint32_t> m_registers;
  Fault m_fault = Fault::None;
  int m_delayMs = 0;
  bool m_refuse = false;
  enum class Config { Idle, Reset, Receiving } m_config = Config::Idle;
  std::vector<std::vector<uint8_t>> m_requests;
  std::vector<uint32_t> m_clockedIn;
  std::vector<Transaction> m_transactions;
  std::vector<Violation> m_violations;
  std::map<uint32_t, uint32_t> m_failReads;  // register -> reads still to fail
  Counter m_counters[32];
  uint32_t m_codecStatus = 1U;
  struct UddsCal {
    uint32_t reads = 1U;   // reads of 807 until done
    uint32_t error = 0U;   // transmit level: bits 6-7 when done
    bool never = false;    // never completes
    bool running = false;  // control bit on, not done yet
    uint32_t left = 0U;    // reads still to go
  } m_uddsCal[2];
  struct UddsFullCal {
    uint32_t pages = 0U;   // calibration pages that must pass the sensor
    bool never = false;    // never completes
    bool running = false;  // 777 bit 2 on, not done yet
    uint32_t passed = 0U;  // pages that passed since bit 2 rose
  } m_uddsFull;
  uint32_t m_multifeedPulses = 0U;
  std::vector<uint8_t> m_image;
  uint32_t m_mode = 1U;
  uint32_t m_bits = 8U;
  BuildMotion m_motion = MotionOfBuild(1);
  Clock m_clock = Clock::RealTime;
  double m_fraction = 0.0;  // travel beyond the count, below one count
  std::chrono::steady_clock::time_point m_since = std::chrono::steady_clock::now();
  uint64_t m_ticks = 0U;
  std::vector<MotionRecord> m_motionLog;
  std::vector<Crossing> m_crossings;
  uint32_t m_captureDelay[2] = {1U, 1U};  // start of capture, image complete
  double m_linesPerInch = 300.0;
  PulseFault m_pulseFault[2][2] = {{PulseFault::None, PulseFault::None}, {PulseFault::None, PulseFault::None}};
  std::vector<CaptureWindow> m_windows;
  std::vector<LinePulse> m_imageComplete;
  size_t m_openWindow[2] = {SIZE_MAX, SIZE_MAX};  // index in m_windows
  std::vector<ScheduledPulse> m_scheduled;
  bool m_holdPulses = false;
  bool m_heldPulse = false;
  PaperPath m_paper;
  bool m_watchClutch = false;
  std::vector<PaperLine> m_clutchLog;
  std::unique_ptr<PinTableMap> m_pins;  // the line table, once it could be opened
  std::condition_variable m_changed;  // wakes the real-time mover
  std::thread m_mover;
};

// The command line: "fpgasim [--plain] [--build 1|2|3] [SCRIPT]" (the register map unless --plain;
// one command a line on standard input, or from the script file): "reg N", "set N V",
// "move DELTA" (the distance count), "nextfire" (the counts until the nearest started
// counter fires, "nextfire none" when none runs), "failread N [COUNT]", "fault
// none|noend|size|garbage", "delay MS", "refuse 0|1", "requests" (each request's bytes
// in hex, then "end"), "log [N...]" ("read|write N VALUE [failed]" per register access,
// of the registers named when any, then "end"), "violations" ("violation read|write
// N REASON" each, then "end"), "image" (size and FNV-1a of the configuration bytes),
// "clear" (requests and log), "clock real|lockstep", "step [TICKS]", "speed" (counts
// per second), "motion" ("motion COUNT REG VALUE" each, then "end"), "crossings"
// ("crossing ID TARGET COUNT" each, then "end"), "hold 0|1" (line 133's pulses),
// "capture delays START END", "capture scale LINES_PER_INCH", "capture fault
// front|rear soc|eoc none|skip|repeat", "windows" ("window SIDE TRACKING ON OFF LINES
// open|closed" each, then "end"), "tray DOC..." (DOC: LENGTH with any of
// ",hole=START/LENGTH", ",second=OFFSET/LENGTH", ",stall=POSITION"), "pod 0|1", "paper
// clear|clearlog", "documents" ("document INDEX tray|picked|out LEAD" each), "edges"
// ("edge DOCUMENT lead|trail forward|back COUNT FRACTION TICK" each), "paperlines"
// ("paperline LINE LEVEL COUNT FRACTION TICK" each), each list then "end", "times [N...]"
// (the real times, CLOCK_MONOTONIC in ns, for latency and overshoot measures: "line LINE
// LEVEL COUNT NS" per level the paper path gave a line, "pulse LINE NS" per
// image-complete pulse, "crossing ID TARGET COUNT NS" per crossing, "access read|write N
// VALUE COUNT NS" per access of the registers named (none unless named), then "end"), "quit". Prints "ready" once
// listening, then the answers and "ok" or "error <line>".
int Run(int argc, char** argv);

}  // namespace fpgasim
