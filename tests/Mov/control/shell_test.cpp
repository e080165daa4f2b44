// The back shell of the real mover1 on a pseudo-terminal: the banner and help at
// start, what each key sends and prints, the end of the shell, and a program whose
// input is not a terminal; the test actor and the developer tests behind the keys;
// the test actor's tick counted on the lockstep clock of the scenario runner.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Mov/build/MoverBuild.h"
#include "platform/libpins/pin_table_sim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "sim/spcsim/lib/spcsim.h"
#include "tests/Mov/control/support/feed_fixture.h"
#include "tests/Mov/control/support/runner_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using mov_test::Count;
using mov_test::Find;
using mov_test::Joined;
using mov_test::Lines;
using mov_test::Peer;

const char* const kHelp[] = {
    "Sn      - send msg to IPC (1=LE, 2=TE, 3=DocInfo",
    "                           4=SoC,5=EoC,6=CaptComp)",
    "a       - alive msg to IPC via mailbox",
    "c       - clear trace/debug log",
    "t or d  - dump trace/debug log",
    "l/G or g- trace lengths/gaps from log",
    "Xn      - execute test n (0-9)",
    "        - (0=Toggle Start/Stop, 1=fpga test, 2=dir, 3=Halt, 4,5,6=Var Test",
    "           N/A=Sensors, 7=?, 8=clutch tog, 9=trans tog) ",
    "Dn      - execute Dx test n (0-9)",
    "Pn      - Ping n (1-9)",
    "Kn      - Error tests to IPC",
    "Un      - execute test n (0-9)",
    "        - (1=Show Fpga Registers, 2=Start Cal, 3=Request Power Normal, 3=Halt, 4=Stop Cal",
    "           5=IsPathBlocked, 6=Set Sensitivity, 7=Load Cal Data) ",
    "n       - line marker",
    "q       - quit shell",
};

std::string Marker(unsigned n) { return "--------------- " + std::to_string(n) + " ---------------"; }

std::string Hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(v));
  return text;
}

// Word i (0 first) of a standard event the second core received; 0xFFFFFFFF when short.
uint32_t Word(const spcsim::Event& e, size_t i) {
  const size_t at = 4U + 4U * i;
  if (e.bytes.size() < at + 4U) return 0xFFFFFFFFU;
  return e.bytes[at] | e.bytes[at + 1U] << 8 | e.bytes[at + 2U] << 16 | static_cast<uint32_t>(e.bytes[at + 3U]) << 24;
}

// Polls until done() holds, up to ms; whether it did.
template <typename F>
bool Eventually(F done, int ms = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// mover1 with its peers (the second core when the case asks for it); the shell's
// console on a pseudo-terminal unless the case says otherwise.
class ShellTest : public mov_test::FpgaRunnerTest {
 protected:
  void StartMover(ChildInput input, bool spc = false) {
    if (spc) {
      m_spc.reset(new spcsim::Core());
      ASSERT_TRUE(m_spc->Open());
    }
    m_panel.reset(new Peer(m_settings.Settings(), "panel"));
    ASSERT_TRUE(m_panel->Ready());
    m_runner.reset(new Child({NVQ_MOVER1}, m_settings.Settings(), input));
    if (spc) {
      ASSERT_TRUE(m_spc->Accept(60000));
    }
    m_printer.reset(new Peer(m_settings.Settings(), "printer"));
    ASSERT_TRUE(m_printer->Ready());
    // Power-up is over once the pod's state follows the alive notice.
    ASSERT_EQ(m_controller->Command("expect 30000 0x101:1:0:0 0x108"), "ok");
  }
  // The controller's ping (0x301) and then the version request, answered. A request
  // during the power-up's path clearing is deferred and its end recalls only one, so
  // the ping follows the first answer.
  void PingAfterPathClearing() {
    ASSERT_EQ(m_controller->Command("mark"), "ok");
    ASSERT_EQ(m_controller->Command("send 0x302 0 0 0"), "ok");
    ASSERT_EQ(m_controller->Command("expect 14000 0x1C1"), "ok");
    ASSERT_EQ(m_controller->Command("mark"), "ok");
    ASSERT_EQ(m_controller->Command("send 0x301 1 2 3"), "ok");
    ASSERT_EQ(m_controller->Command("send 0x302 0 0 0"), "ok");
    ASSERT_EQ(m_controller->Command("expect 14000 0x1C1"), "ok");
  }
  // The trace log as the controller's export (kind 0) writes it.
  std::string Trace() {
    EXPECT_EQ(m_controller->Command("mark"), "ok");
    EXPECT_EQ(m_controller->Command("send 0x306 0 0 0"), "ok");
    EXPECT_EQ(m_controller->Command("expect 14000 0x11A:0"), "ok");
    return ReadText(m_settings.Settings().tmpDir + "/tempLog.txt");
  }
  // The values written to reg so far, in order.
  std::vector<uint32_t> Written(uint32_t reg) {
    std::vector<uint32_t> values;
    for (const fpgasim::Access& a : m_fpga.Accesses({reg})) {
      if (a.write) values.push_back(a.value);
    }
    return values;
  }
  // Waits until reg has at least n writes (bounded); the count seen.
  size_t AwaitWrites(uint32_t reg, size_t n, int timeoutMs = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t seen = Written(reg).size();
    while (seen < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seen = Written(reg).size();
    }
    return seen;
  }
  // Waits until reg's writes stop coming (none for 200 ms, bounded): the simulator logs
  // a write a little after the program made it, so a count read at once may grow.
  std::vector<uint32_t> QuietWrites(uint32_t reg) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<uint32_t> seen = Written(reg);
    for (auto still = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::vector<uint32_t> now = Written(reg);
      if (now.size() != seen.size()) {
        seen = std::move(now);
        still = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still >= std::chrono::milliseconds(200)) {
        break;
      }
    }
    return seen;
  }
  // The controller's debug request to the test actor, and its print as the fence.
  void Debug2(uint32_t mode, uint32_t period, uint32_t repeat) {
    ASSERT_EQ(m_controller->Command("send 0x311 " + std::to_string(mode) + " " + std::to_string(period) + " " +
                                    std::to_string(repeat)),
              "ok");
    char data[80];
    snprintf(data, sizeof data, "ATaskOne Debug 2 (0x311) DATA (0x%x,0x%x,0x%x)", mode, period, repeat);
    ASSERT_TRUE(ReadUntil(data)) << Joined(m_out);
  }
  void EndOtherPeers() override {
    m_printer.reset();
    m_panel.reset();
    m_spc.reset();
  }
  // The values written to reg after the first from of them.
  std::vector<uint32_t> WrittenSince(uint32_t reg, size_t from) {
    const std::vector<uint32_t> all = Written(reg);
    return from < all.size() ? std::vector<uint32_t>(all.begin() + static_cast<long>(from), all.end())
                             : std::vector<uint32_t>{};
  }
  // The words of every event sig the second core received, in order.
  std::vector<std::vector<uint32_t>> SpcEvents(uint16_t sig) {
    std::vector<std::vector<uint32_t>> events;
    for (const spcsim::Event& e : m_spc->Events()) {
      if (e.Signal() == sig) events.push_back({Word(e, 0U), Word(e, 1U), Word(e, 2U)});
    }
    return events;
  }
  // Lines until one equals (or, with contains, holds) text; all of them are kept.
  bool ReadUntil(const std::string& text, Lines* got = nullptr, int timeoutMs = 30000, bool contains = false) {
    std::string line;
    while (m_runner->ReadLine(line, timeoutMs)) {
      m_out.push_back(line);
      // The FPGA lock's slow-wait warning comes from whichever thread waited, whenever
      // the machine is slow: it is no part of what a key printed.
      if (got != nullptr && line.rfind("WARN CHwiFpga::getLock() took ", 0) != 0) got->push_back(line);
      if (contains ? line.find(text) != std::string::npos : line == text) return true;
    }
    return false;
  }
  // Whether a line since from holds text, reading more lines as needed.
  bool SeenSince(size_t from, const std::string& text, int timeoutMs = 30000) {
    for (size_t i = from; i < m_out.size(); ++i) {
      if (m_out[i].find(text) != std::string::npos) return true;
    }
    return ReadUntil(text, nullptr, timeoutMs, true);
  }
  // Whether the lines since from hold text count times, reading more lines as needed.
  bool SeenTimes(size_t from, const std::string& text, int count, int timeoutMs = 30000) {
    const auto counted = [&] {
      int n = 0;
      for (size_t i = from; i < m_out.size(); ++i) n += m_out[i].find(text) != std::string::npos ? 1 : 0;
      return n;
    };
    std::string line;
    while (counted() < count) {
      if (!m_runner->ReadLine(line, timeoutMs)) return false;
      m_out.push_back(line);
    }
    return true;
  }
  // Types keys that post to the test actor (its prints come at their own time) and
  // waits for its "Test (n)" line; returns where the lines of the run begin.
  size_t RunTest(const std::string& keys, unsigned n) {
    const size_t from = m_out.size();
    (void)Type(keys);
    EXPECT_TRUE(SeenSince(from, "Test (" + std::to_string(n) + ")")) << keys << "\n" << Joined(m_out);
    return from;
  }
  // Types keys and then the line marker; returns what the shell printed before the
  // marker (the shell runs one command at a time, so the marker fences the keys'
  // own output).
  std::string Type(const std::string& keys) {
    const std::string marker = Marker(m_marker);
    m_marker = (m_marker + 1U) % 256U;
    EXPECT_TRUE(m_runner->WriteInput(keys + "n"));
    Lines got;
    EXPECT_TRUE(ReadUntil(marker, &got, 30000, true)) << keys << "\n" << Joined(m_out);
    std::string text = Joined(got);
    return text.substr(0, text.rfind(marker));
  }
  // Until the help at start has ended (its last line ends with an empty one).
  void AwaitShell() {
    ASSERT_TRUE(ReadUntil("q       - quit shell")) << Joined(m_out);
    ASSERT_TRUE(ReadUntil("")) << Joined(m_out);
  }

  std::unique_ptr<Peer> m_panel;
  std::unique_ptr<Peer> m_printer;
  std::unique_ptr<spcsim::Core> m_spc;
  Lines m_out;
  unsigned m_marker = 0U;
};

TEST_F(ShellTest, AtStartTheBannerAndTheHelpFollowWithoutAKey) {
  StartMover(ChildInput::Terminal);
  Lines lines;
  ASSERT_TRUE(ReadUntil("q       - quit shell", &lines)) << Joined(lines);
  const int banner = Find(lines, "Shell running (case sensitive) ...");
  ASSERT_GT(banner, 0) << Joined(lines);
  EXPECT_EQ(lines[static_cast<size_t>(banner - 1)], "");  // the banner's leading new line
  EXPECT_EQ(lines[static_cast<size_t>(banner)], "Shell running (case sensitive) ...");
  // The help lines in order, each whole: other actors may print between them.
  Lines help;
  for (size_t i = static_cast<size_t>(banner) + 1U; i < lines.size(); ++i) {
    for (const char* h : kHelp) {
      if (lines[i] == h) help.push_back(lines[i]);
    }
  }
  ASSERT_EQ(help.size(), 17U) << Joined(lines);
  for (size_t i = 0U; i < 17U; ++i) EXPECT_EQ(help[i], kHelp[i]) << i;
  Lines after;
  ASSERT_TRUE(ReadUntil("", &after)) << "the last help line ends with an empty line";
  EXPECT_EQ(Count(lines, "BackShell Enter IDLE"), 1) << Joined(lines);
  // 'h' and '?' print the same text again.
  for (const char* key : {"h", "?"}) {
    std::string expected;
    for (const char* h : kHelp) expected += std::string(h) + "\n";
    EXPECT_EQ(Type(key), expected + "\n") << key;
  }
}

TEST_F(ShellTest, EachKeyPrintsAndSendsWhatItsTableSays) {
  StartMover(ChildInput::Terminal);
  AwaitShell();
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  struct Case {
    const char* keys;
    const char* printed;
  };
  // Output with no controller event of its own.
  const Case quiet[] = {
      {"S0", ""},    {"S7", ":( "},   {"S8", ":( "},   {"S9", ":( "}, {"P2", ":( "},
      {"P9", ":( "}, {"K5", ":( \n"}, {"K9", ":( \n"}, {"\r", "\n"},  {"\n", "\n"},
      {" ", ""},     {"T", ""},       {"Z", ":( "},    {"L9", ""},    {"s", ":( "},
  };
  for (const Case& c : quiet) EXPECT_EQ(Type(c.keys), c.printed) << c.keys;
  EXPECT_EQ(m_controller->Command("order"), "order -");

  // The fake batch notifications: only S6 advances the document counter, after its post.
  const struct {
    const char* keys;
    uint32_t sig;
    uint32_t counter;
  } batch[] = {{"S6", 0x185U, 0U}, {"S6", 0x185U, 1U}, {"S1", 0x181U, 2U}, {"S2", 0x182U, 2U},
               {"S3", 0x186U, 2U}, {"S4", 0x183U, 2U}, {"S5", 0x184U, 2U}, {"S6", 0x185U, 2U}};
  for (const auto& b : batch) {
    ASSERT_EQ(m_controller->Command("mark"), "ok");
    char printed[64];
    snprintf(printed, sizeof printed, "Send msg (0x%x, %u) to IPC\n", b.sig, b.counter);
    EXPECT_EQ(Type(b.keys), printed);
    char pattern[64];
    snprintf(pattern, sizeof pattern, "expect 10000 0x%X:%u:0:0", b.sig, b.counter);
    EXPECT_EQ(m_controller->Command(pattern), "ok") << b.keys;
    snprintf(pattern, sizeof pattern, "count 0x%X", b.sig);
    EXPECT_EQ(m_controller->Command(pattern), "count 1") << b.keys;
  }

  // K4: forty error events with the test's code, each counted on the console.
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  std::string counts;
  for (unsigned i = 0U; i < 40U; ++i) counts += "Error count=" + std::to_string(i) + "\n";
  EXPECT_EQ(Type("K4"), counts + "\n");
  std::string forty = "expect 20000";
  for (int i = 0; i < 40; ++i) forty += " 0x160";
  EXPECT_EQ(m_controller->Command(forty), "ok");
  EXPECT_EQ(m_controller->Command("count 0x160:1111:47828:0"), "count 40");
  EXPECT_EQ(m_controller->Command("count 0x160"), "count 40");

  // a: a plain four-byte alive notice through the mailbox.
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  EXPECT_EQ(Type("a"), "");
  EXPECT_EQ(m_controller->Command("expect 10000 0x101"), "ok");
  const std::string alive = m_controller->Command("all 0x101");
  EXPECT_EQ(alive.size(), 4U + 8U) << alive;  // "all " and the four bytes
  EXPECT_EQ(alive.substr(0, 8), "all 0101") << alive;

  // P3: four pings to the transport actor, carrying its id; the actor prints them on
  // its own thread, so they may come before or after the marker.
  size_t from = m_out.size();
  (void)Type("P3");
  for (const char* data : {"(0x0,0x0,0x0)", "(0xa3,0x0,0x0)", "(0xa3,0x1,0x0)", "(0xa3,0x2,0x3)"}) {
    EXPECT_TRUE(SeenSince(from, std::string("ATransport Ping (0x3201)DATA ") + data)) << data << "\n" << Joined(m_out);
  }
  // P0: the main actor, with 160.
  from = m_out.size();
  (void)Type("P0");
  EXPECT_TRUE(SeenSince(from, "(0xa0,0x2,0x3)")) << Joined(m_out);
}

TEST_F(ShellTest, TheTraceKeysDumpClearAndMark) {
  StartMover(ChildInput::Terminal);
  AwaitShell();
  // K0 traces its eight forced errors; the whole-log dumps show them.
  (void)Type("K0");
  for (const char* keys : {"t", "d", "Lx", "L0"}) {
    const std::string dump = Type(keys);
    EXPECT_NE(dump.find("Force error"), std::string::npos) << keys << "\n" << dump;
    EXPECT_NE(dump.find("----"), std::string::npos) << keys;  // the markers' own records
  }
  // After a clear only the later records: the next marker's.
  EXPECT_EQ(Type("c"), "\n");
  const std::string afterClear = Type("t");
  EXPECT_EQ(afterClear.find("Force error"), std::string::npos) << afterClear;
  EXPECT_NE(afterClear.find("----"), std::string::npos) << afterClear;
  // The channel dumps hold none of the general records.
  for (const char* keys : {"L1", "L2", "L3", "l"}) {
    const std::string dump = Type(keys);
    EXPECT_EQ(dump.find("----"), std::string::npos) << keys << "\n" << dump;
  }
  // g: the feeder is asked for its gaps, and after the pause the gap channel follows.
  const std::string gaps = Type("g");
  EXPECT_EQ(gaps.substr(0, 2), "\n\n");
  EXPECT_EQ(gaps.substr(gaps.size() - 2), "\n\n");
  // The marker counts 0 to 255 and starts again at 0 (Type uses one per call).
  while (m_marker != 0U) (void)Type("");
  EXPECT_TRUE(m_runner->WriteInput("n"));
  EXPECT_TRUE(ReadUntil(Marker(0U))) << Joined(m_out);
}

TEST_F(ShellTest, TheTestKeysReachTheTestActorAndQuitEndsTheShellForGood) {
  StartMover(ChildInput::Terminal);
  AwaitShell();
  // X then q: test 0, the q taken as its argument; the shell goes on.
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  (void)RunTest("Xq", 0U);
  EXPECT_EQ(m_controller->Command("expect 14000 0x10F"), "ok");
  (void)RunTest("D4", 14U);
  // q: the shell stops and the console is closed for the whole process.
  EXPECT_TRUE(m_runner->WriteInput("q"));
  EXPECT_TRUE(ReadUntil("Shell stopped ...")) << Joined(m_out);
  PingAfterPathClearing();
  EXPECT_TRUE(m_runner->WriteInput("n"));  // nobody reads keys any more
  ASSERT_EQ(m_controller->Command("send 0x30B 2 1 0"), "ok");
  Lines rest;
  std::string line;
  while (m_runner->ReadLine(line, 30000)) rest.push_back(line);
  EXPECT_EQ(m_runner->Wait(), 0);
  EXPECT_EQ(Count(rest, "APaper Ping"), 0) << Joined(rest);
  EXPECT_EQ(Count(rest, "----"), 0) << Joined(rest);
  EXPECT_EQ(Count(rest, "Shell running"), 0) << Joined(rest);
}

TEST_F(ShellTest, WithoutATerminalTheProgramRunsSilentlyAndEndsCleanly) {
  StartMover(ChildInput::Pipe);
  // The banner is printed before the console is tried; nothing after it.
  ASSERT_TRUE(ReadUntil("Shell running (case sensitive) ...")) << Joined(m_out);
  PingAfterPathClearing();
  EXPECT_TRUE(m_runner->WriteInput("hn"));  // no shell reads them
  ASSERT_EQ(m_controller->Command("send 0x30B 2 1 0"), "ok");
  Lines rest;
  std::string line;
  while (m_runner->ReadLine(line, 30000)) rest.push_back(line);
  EXPECT_EQ(m_runner->Wait(), 0) << Joined(m_out) << Joined(rest);
  EXPECT_EQ(Count(rest, "APaper Ping"), 0) << Joined(rest);
  EXPECT_EQ(Count(rest, "quit shell"), 0) << Joined(rest);
  EXPECT_EQ(Count(rest, "----"), 0) << Joined(rest);
}

// In the program's own process: the I2C actor's read reply printed by the back shell,
// and a test number without a test leaving only its warning record.
TEST_F(ShellTest, TheShellPrintsAnI2cReadReplyAndTestTwentyOnlyWarns) {
  m_runner.reset(new Child({NVQ_SCENARIO_RUNNER, "shell-probe"}, m_settings.Settings()));
  Lines lines;
  std::string line;
  while (m_runner->ReadLine(line, 60000)) lines.push_back(line);
  EXPECT_EQ(m_runner->Wait(), 0) << Joined(lines);
  const int reply = Find(lines, "I2C Read: sizeInBytes 3");
  ASSERT_GE(reply, 0) << Joined(lines);
  EXPECT_EQ(lines[static_cast<size_t>(reply) + 1U], "0A B0 FF ") << Joined(lines);
  EXPECT_EQ(Count(lines, "Test (20)"), 1) << Joined(lines);
  const int trace = Find(lines, "verdict trace");
  ASSERT_GE(trace, 0);
  Lines records(lines.begin() + trace, lines.end());
  EXPECT_EQ(Count(records, "WARN: No Test "), 1) << Joined(records);
  EXPECT_EQ(Count(records, "CDevOne"), 1) << Joined(records);
}

// The runner's console switch: by default it gives the console a pseudo-terminal, the
// back shell runs and the console stays; with "--no-terminal" the shell finds no
// terminal and the output falls silent after the banner (the verdicts and the trace
// dump too), while the process runs on, takes the test's line and ends cleanly.
class ShellRunnerConsoleTest : public ShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShellRunnerConsoleTest, TheSwitchDecidesWhetherTheConsoleStays) {
  const bool terminal = GetParam();
  std::vector<std::string> args = {NVQ_SCENARIO_RUNNER, "wait"};
  if (!terminal) args.push_back("--no-terminal");
  m_runner.reset(new Child(args, m_settings.Settings()));
  ASSERT_TRUE(ReadUntil("Shell running (case sensitive) ...")) << Joined(m_out);
  if (terminal) AwaitShell();
  EXPECT_TRUE(m_runner->WriteInput("go\n"));
  std::string line;
  while (m_runner->ReadLine(line, 60000)) m_out.push_back(line);
  EXPECT_EQ(m_runner->Wait(), 0) << Joined(m_out);
  EXPECT_EQ(Count(m_out, "q       - quit shell"), terminal ? 1 : 0) << Joined(m_out);
  EXPECT_EQ(Count(m_out, "verdict trace"), terminal ? 1 : 0) << Joined(m_out);
  EXPECT_EQ(Count(m_out, "InitialTrans") > 0, terminal) << "the trace dump" << Joined(m_out);
  if (!terminal) {
    Lines printed;
    for (const std::string& l : m_out) {
      if (!l.empty()) printed.push_back(l);
    }
    EXPECT_EQ(printed.back(), "Shell running (case sensitive) ...") << Joined(m_out);
  }
}

INSTANTIATE_TEST_SUITE_P(Console, ShellRunnerConsoleTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Terminal" : "NoTerminal";
                         });

// How often a thread of process pid has given up its processor of its own accord
// (sleeps and waits), or -1 when it cannot be read.
long VoluntarySwitches(int pid, int tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// The test actor: the LED blinks at start, the controller's debug requests run the
// FPGA exercises on the tick, and the developer tests behind X and D.
TEST_F(ShellTest, TheDebugLedBlinksAtHalfASecond) {
  StartMover(ChildInput::Terminal);
  struct Edge {
    double ms;
    long sleeps;  // of the program's main thread, the ticker
  };
  std::vector<Edge> edges;
  bool level = false;
  ASSERT_TRUE(pinsim::Get(183U, level));
  const auto start = std::chrono::steady_clock::now();
  while (edges.size() < 11U && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    bool now = level;
    ASSERT_TRUE(pinsim::Get(183U, now));
    if (now != level) {
      const long sleeps = VoluntarySwitches(m_runner->Pid(), m_runner->Pid());
      ASSERT_GE(sleeps, 0L);
      edges.push_back(
          {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(), sleeps});
      level = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(edges.size(), 11U);
  std::vector<double> spacing;
  std::vector<long> ticks;
  std::ostringstream seen;  // for a failure's message
  for (size_t i = 1U; i < edges.size(); ++i) {
    spacing.push_back(edges[i].ms - edges[i - 1U].ms);
    ticks.push_back(edges[i].sleeps - edges[i - 1U].sleeps);
    seen << " " << spacing.back() << " ms/" << ticks.back();
  }
  std::sort(spacing.begin(), spacing.end());
  std::sort(ticks.begin(), ticks.end());
  // 500 ticks of the real clock. A tick is at least a millisecond; the ticker sleeps a
  // tick after each one, so a loaded machine stretches every tick (more than twice seen
  // under the sanitizers). The ticker gives up its processor once per tick (its sleep)
  // and now and then for the framework's lock: between two edges it does so 500 times
  // and a few more, far from the thousand of a whole second.
  EXPECT_GE(spacing[spacing.size() / 2U], 450.0) << seen.str();
  EXPECT_GE(ticks[ticks.size() / 2U], 450L) << seen.str();
  EXPECT_LT(ticks[ticks.size() / 2U], 750L) << seen.str();
}

TEST_F(ShellTest, TheControllersDebugRequestsRunTheFpgaExercisesOnTheTick) {
  StartMover(ChildInput::Terminal);
  AwaitShell();
  // The bursts come every twentieth tick or less often: a burst's register writes are
  // slow on a loaded machine, and bursts every tick would then fill the actor's queue
  // with ticks, keeping the next request out (what a tick does, tick by tick, is
  // TaskOneTickTest's).
  // (2, 20, 3): three counter values a burst, rising by one across bursts.
  Debug2(2U, 20U, 3U);
  ASSERT_GE(AwaitWrites(1797U, 30U), 30U);
  Debug2(0U, 0U, 0U);  // back to blinking: the bursts end
  std::vector<uint32_t> counter = QuietWrites(1797U);
  ASSERT_GE(counter.size(), 30U);
  EXPECT_EQ(counter.size() % 3U, 0U) << counter.size();
  for (size_t i = 0U; i < counter.size(); ++i) ASSERT_EQ(counter[i], static_cast<uint32_t>(i)) << i;
  // (1, 0, 7) changes only the repeat count: nothing runs, then (2, 20, 0) writes 7 a burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a stray burst would show below
  const size_t before = Written(1797U).size();
  EXPECT_EQ(before, counter.size());
  Debug2(1U, 0U, 7U);
  Debug2(2U, 20U, 0U);
  ASSERT_GE(AwaitWrites(1797U, before + 28U), before + 28U);
  Debug2(0U, 0U, 0U);
  counter = QuietWrites(1797U);
  EXPECT_EQ((counter.size() - before) % 7U, 0U) << counter.size() - before;
  for (size_t i = 0U; i < counter.size(); ++i) ASSERT_EQ(counter[i], static_cast<uint32_t>(i)) << i;
  // (3, 5, 0): 0 into register 1801 every five ticks.
  Debug2(3U, 5U, 0U);
  ASSERT_GE(AwaitWrites(1801U, 4U), 4U);
  Debug2(0U, 0U, 0U);
  for (uint32_t v : Written(1801U)) EXPECT_EQ(v, 0U);
  // A huge repeat count is held at 64, with its record; blinking comes back after.
  const size_t held = Written(1797U).size();
  Debug2(2U, 50U, 0xFFFFFFFFU);
  ASSERT_GE(AwaitWrites(1797U, held + 128U), held + 128U);
  Debug2(0U, 0U, 0U);
  const size_t burst = QuietWrites(1797U).size() - held;
  EXPECT_EQ(burst % 64U, 0U) << burst;
  bool level = false;
  ASSERT_TRUE(pinsim::Get(183U, level));
  const auto start = std::chrono::steady_clock::now();
  bool toggled = false;
  while (!toggled && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    bool now = level;
    ASSERT_TRUE(pinsim::Get(183U, now));
    toggled = now != level;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(toggled) << "blinking again";
  PingAfterPathClearing();
  const std::string trace = Trace();
  EXPECT_NE(trace.find("Repeat count clamped (req,used)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("0xFFFFFFFF"), std::string::npos);
}

TEST_F(ShellTest, TheFpgaRegisterTestWritesAndTracesItsSeventeenSteps) {
  StartMover(ChildInput::Terminal);
  AwaitShell();
  (void)RunTest("X1", 1U);
  ASSERT_GE(AwaitWrites(6U, 11U), 11U);
  EXPECT_EQ(Written(6U),
            (std::vector<uint32_t>{0x87654321U, 0x12345678U, 0x00001234U, 0xFFFFFFFFU, 0x7FFFFEFEU, 0x7FFFFEFFU,
                                   0x00FFFF00U, 0x00FFFF01U, 0x00FFFF03U, 0x00FFFF07U, 0x00FFFF0FU}));
  PingAfterPathClearing();
  const std::string trace = Trace();
  size_t at = 0U;
  for (const char* label : {"1a Read FPGA version", "2a Read Test Reg", "3a Read Test Reg", "3b Read Test Reg",
                            "3c Read Test Reg", "4a Read Test Reg", "5a Read Test Reg", "Bit is NOT set",
                            "Bit is NOT set", "5b Read Test Reg", "Bit is set", "Bit is NOT set", "6 Read Test Reg",
                            "6a Read Test Reg", "6b Read Test Reg", "6c Read Test Reg", "6d Read Test Reg"}) {
    const size_t next = trace.find(label, at);
    ASSERT_NE(next, std::string::npos) << label << "\n" << trace;
    at = next + 1U;
  }
  // Each step's record with its numbers: what was read back, or the bit tested.
  Lines steps;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("CDevOne") != std::string::npos) steps.push_back(line);
  }
  const struct {
    const char* label;
    uint32_t first;
    uint32_t second;
  } expected[] = {{"1a Read FPGA version ", 0x00010203U, 0x00010203U},
                  {"2a Read Test Reg ", 0U, 0U},
                  {"3a Read Test Reg ", 0x87654321U, 0U},
                  {"3b Read Test Reg ", 0x12345678U, 0U},
                  {"3c Read Test Reg ", 0x00001234U, 0U},
                  {"4a Read Test Reg ", 0xFFFFFFFFU, 0U},
                  {"5a Read Test Reg ", 0x7FFFFEFEU, 0U},
                  {"Bit is NOT set", 1U, 0U},
                  {"Bit is NOT set", 256U, 0U},
                  {"5b Read Test Reg ", 0x7FFFFEFFU, 0U},
                  {"Bit is set ", 1U, 0U},
                  {"Bit is NOT set", 256U, 0U},
                  {"6 Read Test Reg ", 0x00FFFF00U, 0U},
                  {"6a Read Test Reg ", 0x00FFFF01U, 0U},
                  {"6b Read Test Reg ", 0x00FFFF03U, 0U},
                  {"6c Read Test Reg ", 0x00FFFF07U, 0U},
                  {"6d Read Test Reg ", 0x00FFFF0FU, 0U}};
  ASSERT_EQ(steps.size(), 17U) << Joined(steps);
  for (size_t i = 0U; i < 17U; ++i) {
    EXPECT_NE(steps[i].find(expected[i].label), std::string::npos) << i << ": " << steps[i];
    EXPECT_EQ(mov_test::RecordNumber(steps[i], 0), expected[i].first) << i << ": " << steps[i];
    EXPECT_EQ(mov_test::RecordNumber(steps[i], 1), expected[i].second) << i << ": " << steps[i];
  }
}

TEST_F(ShellTest, TheDeveloperTestsDriveTheActors) {
  StartMover(ChildInput::Terminal);
  AwaitShell();
  // X0 four times: start, stop, start, stop.
  for (const char* sig : {"0x10F", "0x10A", "0x10F", "0x10A"}) {
    ASSERT_EQ(m_controller->Command("mark"), "ok");
    (void)RunTest("X0", 0U);
    EXPECT_EQ(m_controller->Command(std::string("expect 14000 ") + sig), "ok") << sig;
  }
  // D9 twice: the location each time, the single-instance report only the first.
  size_t from = RunTest("D9", 19U);
  EXPECT_TRUE(SeenSince(from, "Dx Location = 0x")) << Joined(m_out);
  from = RunTest("D9", 19U);
  EXPECT_TRUE(SeenSince(from, "Dx Location = 0x")) << Joined(m_out);
  EXPECT_EQ(Count(m_out, "Dx Location = 0x"), 2) << Joined(m_out);
  // The counter object and its hardware block each report once, on the first run.
  EXPECT_EQ(Count(m_out, "Assert failed: ctorCount == 1"), 2) << Joined(m_out);
  // D1 twice: the distance debug on and off.
  from = RunTest("D1", 11U);
  EXPECT_TRUE(SeenSince(from, "DxTest1: Dx Debug On ")) << Joined(m_out);
  from = RunTest("D1", 11U);
  EXPECT_TRUE(SeenSince(from, "DxTest1: Dx Debug Off ")) << Joined(m_out);
}

// The feeder's and the double-feed sensor's keys, and the clutch through the test actor.
TEST_F(ShellTest, TheFeederSensorAndClutchKeysReachTheirActors) {
  StartMover(ChildInput::Terminal);
  AwaitShell();
  // P4: four pings to the feeder with its id, printed on the feeder's own thread.
  size_t from = m_out.size();
  (void)Type("P4");
  for (const char* data : {"(0x0,0x0,0x0)", "(0xa2,0x0,0x0)", "(0xa2,0x1,0x0)", "(0xa2,0x2,0x3)"}) {
    EXPECT_TRUE(SeenSince(from, std::string("AFeed Ping (0x3101)DATA ") + data)) << data << "\n" << Joined(m_out);
  }
  // U1: the sensor's registers, one line each in this order, with the FPGA's values.
  from = m_out.size();
  (void)Type("U1");  // the sensor prints on its own thread, also after the marker
  const struct {
    uint32_t reg;
    const char* name;
  } dump[] = {{768U, "1PageUpperThresholdReg =    "}, {769U, "1PageLowerThresholdReg =    "},
              {770U, "2PageThresholdReg =         "}, {771U, "PhaseThresholdReg =         "},
              {772U, "2PageMultiplierSetupReg=    "}, {773U, "PhaseAverageSetupReg =      "},
              {774U, "TransmitLevelSetupReg =     "}, {775U, "FreeAirPhaseOffsetSetupReg= "},
              {776U, "2PageSampleIntervalReg =    "}, {777U, "ControlReg =                "},
              {778U, "PhaseClockPeriodReg =       "}, {779U, "ConsecutiveDoublesForMFReg= "},
              {780U, "TotalDoublesForMFReg =      "}, {800U, "CalcTwoPageDcAveReg =       "},
              {801U, "CalPhaseAverageReg =        "}, {802U, "CalTransmitLevelReg =       "},
              {803U, "CalFreeAirPhaseOffsetReg =  "}, {804U, "AmplitudeValueReg =         "},
              {806U, "RawPhaseValueReg =          "}, {807U, "StatusReg =                 "}};
  size_t at = from;
  for (const auto& d : dump) {
    char prefix[80];
    snprintf(prefix, sizeof prefix, "[0x%x]: %s0x", d.reg, d.name);
    ASSERT_TRUE(SeenSince(at, prefix)) << prefix << "\n" << Joined(m_out);
    size_t i = at;
    while (i < m_out.size() && m_out[i].find(prefix) == std::string::npos) ++i;
    ASSERT_LT(i, m_out.size());
    // The value printed is a hexadecimal number read from the register.
    const std::string value = m_out[i].substr(m_out[i].find(prefix) + strlen(prefix));
    EXPECT_FALSE(value.empty()) << m_out[i];
    EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << m_out[i];
    at = i + 1U;
  }
  // U5: whether the sensor is blocked, as 0 or 1 on a line of its own.
  from = m_out.size();
  (void)Type("U5");  // the sensor prints on its own thread, also after the marker
  const auto bit = [&] {
    for (size_t i = from; i < m_out.size(); ++i) {
      if (m_out[i] == "0" || m_out[i] == "1") return true;
    }
    return false;
  };
  std::string line;
  while (!bit() && m_runner->ReadLine(line, 10000)) m_out.push_back(line);
  EXPECT_TRUE(bit()) << Joined(m_out);
  // U7: the calibration data set again and printed as hexadecimal bytes.
  from = m_out.size();
  (void)Type("U7");  // the sensor prints on its own thread, also after the marker
  ASSERT_TRUE(SeenSince(from, "Setting CalibrationData")) << Joined(m_out);
  size_t cal = from;
  while (m_out[cal].find("Setting CalibrationData") == std::string::npos) ++cal;
  if (cal + 1U >= m_out.size()) {
    ASSERT_TRUE(m_runner->ReadLine(line, 10000));
    m_out.push_back(line);
  }
  const std::string bytes = m_out[cal + 1U];
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(bytes.size() % 3U, 0U) << bytes;
  for (size_t i = 0U; i < bytes.size(); i += 3U) {
    EXPECT_TRUE(isxdigit(static_cast<unsigned char>(bytes[i])) && isxdigit(static_cast<unsigned char>(bytes[i + 1U])) &&
                bytes[i + 2U] == ' ')
        << bytes;
  }
  // U0, U8 and U9 are no commands of the sensor: nothing printed, no question asked.
  EXPECT_EQ(Type("U0U8U9"), "");
  EXPECT_EQ(Count(m_out, "Sensitivity ?"), 0) << Joined(m_out);

  // G and g: the feeder's gap dump, no page fed yet (500 slots, none printed as a gap).
  from = m_out.size();
  (void)Type("G");
  EXPECT_TRUE(SeenSince(from, "Pages:\t0\t500")) << Joined(m_out);
  from = m_out.size();
  (void)Type("g");
  EXPECT_TRUE(SeenSince(from, "Pages:\t0\t500")) << Joined(m_out);
  EXPECT_EQ(Count(m_out, "Gap:\t"), 0) << Joined(m_out);

  // X6 toggles the clutch (line 148) each time; X3 halts the path and lets the clutch go.
  const auto clutchBecomes = [](bool wanted) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool level = !wanted;
    while (pinsim::Get(148U, level) && level != wanted && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return level == wanted;
  };
  (void)RunTest("X6", 6U);
  EXPECT_TRUE(clutchBecomes(true));
  (void)RunTest("X6", 6U);
  EXPECT_TRUE(clutchBecomes(false));
  (void)RunTest("X6", 6U);
  EXPECT_TRUE(clutchBecomes(true));
  (void)RunTest("X3", 3U);
  EXPECT_TRUE(clutchBecomes(false));
}

// X0 four times: the supervisor starts and stops the transport, and each start tells
// the second core its speed: speed 0 is the build's full speed, speed 2 the slowest.
TEST_F(ShellTest, TheTransportToggleTellsTheSecondCoreTheSpeedOfEachStart) {
  StartMover(ChildInput::Terminal, true);
  AwaitShell();
  PingAfterPathClearing();  // power-up's own strokes are over
  const size_t before = SpcEvents(0x25U).size();
  for (const char* sig : {"0x10F", "0x10A", "0x10F", "0x10A"}) {
    ASSERT_EQ(m_controller->Command("mark"), "ok");
    (void)RunTest("X0", 0U);
    EXPECT_EQ(m_controller->Command(std::string("expect 14000 ") + sig), "ok") << sig;
  }
  ASSERT_TRUE(Eventually([&] { return SpcEvents(0x25U).size() >= before + 2U; }));
  const std::vector<std::vector<uint32_t>> speeds = SpcEvents(0x25U);
  constexpr uint32_t kFullSpeed = 1775U;  // mover1's, in hundredths of an inch per second
  EXPECT_EQ(std::vector<std::vector<uint32_t>>(speeds.begin() + static_cast<long>(before), speeds.end()),
            (std::vector<std::vector<uint32_t>>{{kFullSpeed, kFullSpeed, 0U}, {443U, kFullSpeed, 0U}}));
}

// X9 energizes the motor and ramps it up; while it runs the trigger tests fire: D2's two
// triggers in their order, D3's numbered counters 0 to 31 and then 0 again (each fires,
// so the id is free once more); a second X9 ramps the motor down to a stop.
TEST_F(ShellTest, TheMotorToggleRunsTheTransportForTheTriggerTests) {
  StartMover(ChildInput::Terminal);
  AwaitShell();
  PingAfterPathClearing();  // power-up's own strokes are over
  // The first start is at speed 2: the period rows of its ramp, from the slowest.
  const MoverBuildConstants& build = MoverBuild();
  std::vector<uint32_t> rampUp;
  for (uint32_t row = 1U; row <= build.motor.rampSteps[2]; ++row) rampUp.push_back(build.motor.periods[row][0]);
  ASSERT_GE(rampUp.size(), 2U);
  size_t mark = Written(1043U).size();
  (void)RunTest("X9", 9U);
  ASSERT_TRUE(Eventually([&] { return WrittenSince(1043U, mark).size() >= rampUp.size(); })) << Joined(m_out);
  EXPECT_EQ(WrittenSince(1043U, mark), rampUp);
  EXPECT_NE(m_fpga.Register(1044U) & 0x2U, 0U) << "the driver is enabled";
  ASSERT_TRUE(Eventually([&] { return m_fpga.Speed() > 0.0; }));

  // D2: the trigger at 256 and then the one at 512, each printed with the count then.
  size_t from = RunTest("D2", 12U);
  ASSERT_TRUE(SeenSince(from, " Dist 01  handled")) << Joined(m_out);
  std::vector<std::string> handled;
  for (size_t i = from; i < m_out.size(); ++i) {
    if (m_out[i].find(" Dist 0") != std::string::npos) handled.push_back(m_out[i]);
  }
  ASSERT_EQ(handled.size(), 2U) << Joined(m_out);
  const char* const names[] = {" Dist 00  handled", " Dist 01  handled"};
  uint32_t counts[2] = {0U, 0U};
  for (size_t i = 0U; i < 2U; ++i) {
    const std::string& line = handled[i];
    const size_t end = line.find(names[i]);
    ASSERT_NE(end, std::string::npos) << line;
    EXPECT_EQ(end + strlen(names[i]), line.size()) << line;
    ASSERT_EQ(line.rfind("0x", 0), 0U) << line;
    const std::string hex = line.substr(2U, end - 2U);
    ASSERT_FALSE(hex.empty()) << line;
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    counts[i] = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
  }
  EXPECT_GT(counts[1] - counts[0], 0U);
  EXPECT_LT(counts[1] - counts[0], 0x80000000U) << "the later trigger fired further on";

  // D3 in the distancer's debug mode, 33 times: the counter ids run 0 to 31 and then 0.
  from = RunTest("D1", 11U);
  ASSERT_TRUE(SeenSince(from, "DxTest1: Dx Debug On ")) << Joined(m_out);
  mark = Written(1057U).size();
  std::vector<uint32_t> ids;
  for (uint32_t run = 0U; run < 33U; ++run) {
    const uint32_t k = run % 32U;
    from = RunTest("D3", 13U);
    ASSERT_TRUE(SeenSince(from, "ADistancer Set N (0x390a) DATA (" + Hex(k) + ",0x100,0x0)")) << run << Joined(m_out);
    ASSERT_TRUE(SeenSince(from, "ERROR: Dx Target Actor Not Set = " + std::to_string(k) + ", Sig=0x3900"))
        << run << Joined(m_out);
    ids.push_back(k);
  }
  EXPECT_EQ(Count(m_out, "Dx In Use"), 0) << Joined(m_out);
  EXPECT_EQ(WrittenSince(1057U, mark), ids) << "the counters selected for loading";
  from = RunTest("D1", 11U);
  ASSERT_TRUE(SeenSince(from, "DxTest1: Dx Debug Off ")) << Joined(m_out);

  // X9 again: down the same rows to a stop.
  mark = Written(1043U).size();
  (void)RunTest("X9", 9U);
  std::vector<uint32_t> rampDown(rampUp.rbegin() + 1, rampUp.rend());
  rampDown.push_back(0U);
  ASSERT_TRUE(Eventually([&] { return WrittenSince(1043U, mark).size() >= rampDown.size(); })) << Joined(m_out);
  EXPECT_EQ(WrittenSince(1043U, mark), rampDown);
  EXPECT_EQ(m_fpga.Speed(), 0.0);
}

// An image sensor's line seen at the same level twice (an edge missed between): the
// marker of that sensor and level reaches the test actor, which drops it.
TEST_F(ShellTest, AnImageSensorsRepeatedLevelEndsAsTheTestActorsDropMessage) {
  StartMover(ChildInput::Terminal);
  AwaitShell();
  const struct {
    uint32_t line;
    bool level;
    const char* marker;
  } sensors[] = {{136U, true, "TaskOne Dropped Message (0xf0be)"},
                 {136U, false, "TaskOne Dropped Message (0xf0ee)"},
                 {137U, true, "TaskOne Dropped Message (0xb0be)"},
                 {137U, false, "TaskOne Dropped Message (0xb0ee)"}};
  for (const auto& s : sensors) {
    const size_t from = m_out.size();
    // The level, then two edges that leave it: the thread reads it three times.
    ASSERT_TRUE(pinsim::Set(s.line, s.level));
    ASSERT_TRUE(pinsim::Pulse(s.line));
    ASSERT_TRUE(SeenTimes(from, s.marker, 2)) << s.marker << "\n" << Joined(m_out);
  }
  // The test actor's ping fences the notices: each pulse gave its two, nothing else.
  (void)Type("P5");
  ASSERT_TRUE(SeenSince(0U, "ATaskOne Ping (0x4001) DATA (0xd1,0x2,0x3)")) << Joined(m_out);
  for (const auto& s : sensors) EXPECT_EQ(Count(m_out, s.marker), 2) << s.marker << "\n" << Joined(m_out);
  EXPECT_EQ(Count(m_out, "TaskOne Dropped Message"), 8) << Joined(m_out);
}

// U2, U3 and U4 post the sensor's calibration start, power-normal request and
// calibration stop to itself: the full calibration's control bit follows, and a request
// that the sensor's state does not take is dropped with the sensor's drop message.
TEST_F(ShellTest, TheSensorsCalibrationKeysStartAndStopItsFullCalibration) {
  StartMover(ChildInput::Terminal);
  AwaitShell();
  PingAfterPathClearing();  // power-up has made the sensor operational
  constexpr uint32_t kUddsControl = 777U;
  constexpr uint32_t kFullCalBit = 0x4U;
  const struct {
    const char* keys;
    bool calibrating;     // the full calibration's bit afterwards
    const char* dropped;  // the sensor's drop message, or nothing
  } cases[] = {
      {"U3", false, "Udds Dropped Message (0x3C0E)"},  // operational already
      {"U4", false, "Udds Dropped Message (0x3C07)"},  // no calibration to stop
      {"U2", true, nullptr},
      {"U3", true, "Udds Dropped Message (0x3C0E)"},
      {"U4", false, nullptr},
      {"U2", true, nullptr},
      {"U4", false, nullptr},
  };
  int drops = 0;
  for (const auto& c : cases) {
    const size_t from = m_out.size();
    (void)Type(c.keys);  // the sensor prints on its own thread, also after the marker
    if (c.dropped != nullptr) {
      ++drops;
      EXPECT_TRUE(SeenSince(from, c.dropped)) << c.keys << "\n" << Joined(m_out);
    }
    EXPECT_TRUE(Eventually([&] { return ((m_fpga.Register(kUddsControl) & kFullCalBit) != 0U) == c.calibrating; }))
        << c.keys;
    // The sensor's ping fences what the keys made it do.
    (void)Type("P8");
    EXPECT_TRUE(SeenSince(from, "AUdds Ping (0x3C01) DATA (0xac,0x2,0x3)")) << c.keys << "\n" << Joined(m_out);
    // What the calibration posted to the actor just before a stop was handled (its
    // timer's poll 0x3C16, its ready notice 0x3C1D) arrives after the stop and is
    // dropped as well (a disarm cannot take back a posted event): only the other drops
    // are counted.
    const int own = Count(m_out, "Udds Dropped Message (0x3C16)") + Count(m_out, "Udds Dropped Message (0x3C1D)");
    EXPECT_EQ(Count(m_out, "Udds Dropped Message") - own, drops) << c.keys << "\n" << Joined(m_out);
  }
}

// The test actor on the lockstep clock, posted to directly: the clock held at chosen
// ticks gives windows of exact length, so what the ticks in one did to the LED line
// can be counted exactly.
class TaskOneTickTest : public mov_test::FeedRunnerTest {
 protected:
  static uint32_t LedChanges() {
    PinTableMap table;
    uint32_t changes = 0U;
    EXPECT_TRUE(table.Open(PinTablePath()) && table.Changes(183U, changes));
    return changes;
  }
  void Debug2(uint32_t mode, uint32_t period, uint32_t repeat) { Post("taskone", 0x311U, mode, period, repeat); }
  // The clock stopped (now, or once tick was taken); the tick it stopped at.
  uint32_t Hold(const std::string& at = "") {
    const std::string held = Do(at.empty() ? "hold" : "hold at " + at);
    EXPECT_EQ(held.rfind("verdict held ", 0), 0U) << Joined(m_lines);
    return held.rfind("verdict held ", 0) == 0U ? static_cast<uint32_t>(std::stoul(held.substr(13U))) : 0U;
  }
  void Release() { EXPECT_EQ(Do("release"), "verdict released") << Joined(m_lines); }
  // The LED's changes over the next ticks ticks, counted from a stopped clock that
  // then moves on to the last of them.
  uint32_t ChangesOver(uint32_t ticks) {
    const uint32_t from = Hold();
    const uint32_t before = LedChanges();
    EXPECT_EQ(Hold(std::to_string(from + ticks)), from + ticks);
    const uint32_t changes = LedChanges() - before;
    Release();
    return changes;
  }
};

TEST_F(TaskOneTickTest, ThePulseBurstPulsesTheLedRepeatCountTimesEachTick) {
  StartFeed(1, {}, false);
  EXPECT_EQ(ChangesOver(1000U), 2U) << "blinking: one change every 500 ticks";
  const struct {
    uint32_t period;
    uint32_t repeat;
    uint32_t ticks;
    uint32_t changes;  // over those ticks
  } bursts[] = {
      {0U, 2U, 50U, 200U},  // every tick, two pulses
      {1U, 3U, 20U, 120U},  // every tick, three
      {5U, 2U, 50U, 40U},   // every fifth tick, two
  };
  for (const auto& b : bursts) {
    Debug2(4U, b.period, b.repeat);
    (void)ChangesOver(b.period == 0U ? 1U : b.period);  // the first burst leaves the LED off whatever it was
    EXPECT_EQ(ChangesOver(b.ticks), b.changes) << b.period << " " << b.repeat;
  }
  Debug2(0U, 0U, 0U);
  EXPECT_EQ(ChangesOver(1000U), 2U) << "blinking again";
  (void)End();
}

}  // namespace
