#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Mov/control/MovAssert.h"
#include "Mov/build/MoverBuild.h"
#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "tests/Mov/control/support/runner_fixture.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_text.h"

namespace {

using mov_test::Count;
using mov_test::Find;
using mov_test::Joined;

std::string PeerPath() { return std::string(NVQ_SOURCE_DIR) + "/sim/peers/fake_peer.py"; }

// A fake peer as a child process, ready to talk.
class FakePeer {
 public:
  FakePeer(const char* role, const ScannerSettings& settings)
      : m_child({"/usr/bin/python3", PeerPath(), role}, settings) {
    std::string line;
    m_ready = m_child.ReadLine(line, 30000) && line == "ready";
  }
  bool Ready() const { return m_ready; }
  // The answer line of a command (event lines in between are skipped).
  std::string Command(const std::string& command, int timeoutMs = 15000) {
    if (!m_child.WriteInput(command + "\n")) return "";
    std::string line;
    while (m_child.ReadLine(line, timeoutMs)) {
      if (line.rfind("event ", 0) != 0) return line;
    }
    return "";
  }

 private:
  Child m_child;
  bool m_ready = false;
};

std::vector<std::string> AllLines(Child& child, int timeoutMs = 60000) {
  std::vector<std::string> lines;
  std::string line;
  while (child.ReadLine(line, timeoutMs)) lines.push_back(line);
  return lines;
}

// The lines up to and with the one that contains text.
std::vector<std::string> LinesUntil(Child& child, const std::string& text, int timeoutMs = 20000) {
  std::vector<std::string> lines;
  std::string line;
  while (child.ReadLine(line, timeoutMs)) {
    lines.push_back(line);
    if (line.find(text) != std::string::npos) break;
  }
  return lines;
}

// The program's simulators: the GPIO lines, and the FPGA with the semaphore the
// configuring process would have made (stamped trace records read the FPGA).
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pinsim::Init());
    sem_t* const s = sem_open(m_settings.Settings().fpgaSemaphore.c_str(), O_CREAT | O_EXCL, 0600, 1U);
    ASSERT_NE(s, SEM_FAILED);
    sem_close(s);
    ASSERT_TRUE(m_fpga.Open());
  }
  void TearDown() override {
    // The program reaches only the registers of its map.
    std::string refused;
    for (const fpgasim::Violation& v : m_fpga.Violations()) {
      refused += (v.write ? "write " : "read ") + std::to_string(v.reg) + ": " + v.reason + "\n";
    }
    EXPECT_EQ(refused, "") << "accesses outside the register map";
    m_fpga.Close();
    (void)sem_unlink(m_settings.Settings().fpgaSemaphore.c_str());  // made by SetUp
  }
  // The accesses of regs so far, in order: "r258=0x0", "w258=0x0".
  std::vector<std::string> Log(const std::vector<uint32_t>& regs) {
    std::vector<std::string> log;
    for (const fpgasim::Access& a : m_fpga.Accesses(regs)) {
      char text[40];
      snprintf(text, sizeof text, "%c%u=0x%X%s", a.write ? 'w' : 'r', a.reg, a.value, a.ok ? "" : "!");
      log.push_back(text);
    }
    return log;
  }
  ScannerTestSettings m_settings;
  fpgasim::Fpga m_fpga;
};

// Whether run appears in log as consecutive entries.
bool HasRun(const std::vector<std::string>& log, const std::vector<std::string>& run) {
  if (run.size() > log.size()) return false;
  for (size_t i = 0; i + run.size() <= log.size(); ++i) {
    if (std::equal(run.begin(), run.end(), log.begin() + static_cast<long>(i))) return true;
  }
  return false;
}

std::vector<uint32_t> Registers(uint32_t first, uint32_t last) {
  std::vector<uint32_t> regs;
  for (uint32_t r = first; r <= last; ++r) regs.push_back(r);
  return regs;
}

const char* const kActorReports[] = {"AI2c has queue",      "Distancer has queue", "Paper has queue",
                                     "TaskOne has queue",   "Udds has queue",      "Shutter has queue",
                                     "Transport has queue", "Feed has queue",      "BackShell has queue"};

TEST_F(StartTest, TheProgramStartsItsActorsInOrderWithItsPeersConnected) {
  FakePeer controller("controller", m_settings.Settings());
  FakePeer panel("panel", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  ASSERT_TRUE(panel.Ready());
  Child mover({NVQ_MOVER1}, m_settings.Settings());
  FakePeer printer("printer", m_settings.Settings());  // the program is its server
  ASSERT_TRUE(printer.Ready());
  const std::vector<std::string> lines = LinesUntil(mover, "BackShell has queue");
  const int begin = Find(lines, "MOV Main Begin");
  const int initial = Find(lines, "Main Initial");
  const int rtos = Find(lines, "RTOS Begin");
  ASSERT_GE(begin, 0) << Joined(lines);
  EXPECT_LT(begin, initial);
  EXPECT_LT(initial, rtos);
  int at = rtos;
  for (unsigned designator : {1U, 7U, 10U, 12U}) {
    const int next = Find(lines, "Mailbox(" + std::to_string(designator) + ") Started", at);
    EXPECT_GT(next, at) << designator << "\n" << Joined(lines);
    at = next;
  }
  for (const char* report : kActorReports) {
    const int next = Find(lines, report, at);
    EXPECT_GT(next, at) << report << "\n" << Joined(lines);
    at = next;
  }
  EXPECT_EQ(Find(lines, "m_gpio.open("), -1) << Joined(lines);  // every line of the table opens
  // It runs until stopped; the stop is the signal's.
  const int status = mover.Stop(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(StartTest, TheTraceShowsTenRepliesInTableOrderAndThenReady) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "startup"}, m_settings.Settings());
  const std::vector<std::string> lines = AllLines(runner);
  EXPECT_EQ(runner.Wait(), 0);
  const int trace = Find(lines, "verdict trace");
  ASSERT_GE(trace, 0) << Joined(lines);
  int at = trace;
  for (unsigned count = 1U; count <= 10U; ++count) {
    char numbers[64];
    snprintf(numbers, sizeof numbers, "0x00003002      12290 0x%08X %10u", count, count);
    const int next = Find(lines, numbers, at);
    EXPECT_GT(next, at) << count << "\n" << Joined(lines);
    at = next;
  }
  EXPECT_GT(Find(lines, "Enter:Ready (announce RQ sent)", at), at) << Joined(lines);
  EXPECT_EQ(Count(lines, "MOV Alive in 5"), 2);  // the announcement, once: console and trace
  EXPECT_EQ(controller.Command("count 0x160:1001"), "count 0");
}

// The distance-trigger service starts with its own 40-entry queue: the console line and
// the records of its start.
TEST_F(StartTest, TheDistancerReportsItsOwnQueueAtItsStart) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "startup"}, m_settings.Settings());
  const std::vector<std::string> lines = AllLines(runner);
  EXPECT_EQ(runner.Wait(), 0);
  EXPECT_EQ(Count(lines, "Distancer has queue len(40), queue size(160), stack size(16)"), 1) << Joined(lines);
  const int trace = Find(lines, "verdict trace");
  ASSERT_GE(trace, 0) << Joined(lines);
  const std::vector<std::string> records(lines.begin() + trace, lines.end());
  const char* const expected[] = {
      "0x00000000          0 0x00000000          0 Start Overridden Queue length ",
      "0x000000A6        166 0x00000000          0 Actor Distancer (Id,0) ",
      "0x00000010         16 0x00000000          0  Stack (size,0) ",
      "0x000000A0        160 0x00000028         40  Queue (size,len) ",
  };
  int at = 0;
  for (const char* record : expected) {
    const int next = Find(records, record, at);
    ASSERT_GE(next, at) << record << "\n" << Joined(records);
    EXPECT_NE(records[next].find("ADistancer"), std::string::npos) << records[next];
    at = next + 1;
  }
}

TEST_F(StartTest, ASilentActorIsReplacedAfterTheTimeOut) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "udds-silent"}, m_settings.Settings());
  const std::vector<std::string> lines = AllLines(runner);
  EXPECT_EQ(runner.Wait(), 0);
  const int verdict = Find(lines, "verdict shutter started after ");
  ASSERT_GE(verdict, 0) << Joined(lines);
  const std::string& line = lines[verdict];
  const long ms = std::stol(line.substr(line.find("after ") + 6));
  const size_t at = line.find("at tick ");
  ASSERT_NE(at, std::string::npos) << line;
  const long tick = std::stol(line.substr(at + 8));
  // The time-out is 3,500 ticks from the application start (tick 2). A tick is at least
  // a millisecond; a loaded machine stretches it, so the upper bound counts ticks (it
  // tells one time-out from two).
  EXPECT_GE(ms, 3400);
  EXPECT_GE(tick, 3502) << line;
  EXPECT_LT(tick, 5000) << line;
  EXPECT_EQ(controller.Command("expect 10000 0x160:1001:1:0"), "ok");
  EXPECT_EQ(controller.Command("count 0x160:1001"), "count 1");
  EXPECT_GE(Find(lines, "Enter:Ready (announce RQ sent)"), 0);
}

TEST_F(StartTest, TwoSilentActorsLeaveTheSequenceWaitingAfterOneTimeOut) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "two-silent"}, m_settings.Settings());
  const std::vector<std::string> lines = AllLines(runner);
  EXPECT_EQ(runner.Wait(), 0);
  EXPECT_GE(Find(lines, "verdict transport never started"), 0) << Joined(lines);
  EXPECT_EQ(Find(lines, "Enter:Ready"), -1);
  EXPECT_EQ(controller.Command("expect 10000 0x160:1001:1:0"), "ok");
  EXPECT_EQ(controller.Command("count 0x160:1001"), "count 1");
  // The second application start: reported, no second set of mailboxes.
  EXPECT_EQ(Count(lines, "App already started"), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, "Mailbox(1) Started"), 1);
  EXPECT_EQ(Count(lines, "Mailbox(12) Started"), 1);
}

TEST_F(StartTest, AFailingLineWaitAndSecondCoreWordsReachTheirPlaces) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child spc({NVQ_SPCSIM}, m_settings.Settings());
  std::string line;
  ASSERT_TRUE(spc.ReadLine(line));
  ASSERT_EQ(line, "ready");
  Child runner({NVQ_SCENARIO_RUNNER, "wait"}, m_settings.Settings());
  std::vector<std::string> lines = LinesUntil(runner, "BackShell has queue");
  ASSERT_GE(Find(lines, "BackShell has queue"), 0) << Joined(lines);
  ASSERT_TRUE(spc.WriteInput("wait\nring 256\nring 257\nquit\n"));
  std::vector<std::string> spcLines = AllLines(spc);
  EXPECT_EQ(spc.Wait(), 0);
  EXPECT_GE(Find(spcLines, "connected"), 0) << Joined(spcLines);
  EXPECT_EQ(Count(spcLines, "error"), 0) << Joined(spcLines);
  ASSERT_TRUE(pinsim::FailWaits(155U, true));
  EXPECT_EQ(controller.Command("expect 10000 0x160:1101:155:0"), "ok");
  // The acoustic jam word reaches the feeder, which reports the jam.
  EXPECT_EQ(controller.Command("expect 10000 0x160:6002"), "ok");
  // The unknown word's trace record is printed only at the runner's end: the runner itself
  // waits for it before the test lets it go.
  ASSERT_TRUE(runner.WriteInput("traced Unknown SPC Cmd Type\n"));
  std::string more;
  while (Find(lines, "verdict seen") < 0 && Find(lines, "verdict missing trace") < 0 && runner.ReadLine(more, 90000)) {
    lines.push_back(more);
  }
  EXPECT_GE(Find(lines, "verdict seen"), 0) << Joined(lines);
  // The program reports the line's end on its own thread: read until it came (bounded).
  const std::string terminating = "ERROR: InterruptHandlerThread(irqId=155) is terminating";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Find(lines, terminating) < 0 && std::chrono::steady_clock::now() < deadline && runner.ReadLine(more, 60000)) {
    lines.push_back(more);
  }
  ASSERT_TRUE(runner.WriteInput("go\n"));
  for (const std::string& l : AllLines(runner)) lines.push_back(l);
  EXPECT_EQ(runner.Wait(), 0);
  EXPECT_EQ(Count(lines, "ERROR: InterruptHandlerThread(irqId=155) is terminating"), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, "SND Bird dog (fed, docid) "), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, "Unknown SPC Cmd Type"), 1) << Joined(lines);
  EXPECT_EQ(Find(lines, "m_gpio.open("), -1);
}

TEST_F(StartTest, ALateReplyIsReportedAndChangesNothing) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "late-reply"}, m_settings.Settings());
  const std::vector<std::string> lines = AllLines(runner);
  EXPECT_EQ(runner.Wait(), 0);
  EXPECT_GE(Find(lines, "ERROR: Main INIT REPLY too later (0x3002), count (0xa) DATA (0x3e7,0x0,0x0)"), 0)
      << Joined(lines);
  EXPECT_EQ(Count(lines, "* Paper Control"), 1);  // the announcement, once
  EXPECT_EQ(Count(lines, "Handle next(rpCount,threadCount)"), 10);
}

TEST_F(StartTest, AnAssertionIsReportedOnceWithItsCode) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "assert"}, m_settings.Settings());
  const std::vector<std::string> lines = AllLines(runner);
  EXPECT_EQ(runner.Wait(), 0);
  EXPECT_EQ(Count(lines, "Assertion failed in qf_port, id 600"), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, "Assertion failed in"), 1);
  EXPECT_EQ(controller.Command("expect 5000 0x160:1111:161:0 0x160:1111:0x0F190258:0"), "ok");
  EXPECT_EQ(controller.Command("count 0x160:1111"), "count 2");
}

TEST(MovAssertCodeTest, CodesByTable) {
  const struct {
    const char* module;
    int id;
    uint32_t code;
  } rows[] = {{"qf_port", 600, 0x0F190258U},
              {"qf_act", 100, 0x0F0A0064U},
              {"../Mov/gen/APaper", 1747, 1747U},
              {"q", 5, 5U},
              {"xq!_Z", 1, (0U << 24) | (35U << 16) | 1U},
              {"Q9", 2, 2U}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.module);
    EXPECT_EQ(MovAssertCode(row.module, row.id), row.code);
  }
}

TEST(FakePeerTest, TheStandardEventCodecAgreesWithTheByteTable) {
  ScannerTestSettings settings;
  Child encode({"/usr/bin/python3", PeerPath(), "encode", "0x0303", "1", "2", "3"}, settings.Settings());
  std::string line;
  ASSERT_TRUE(encode.ReadLine(line));
  EXPECT_EQ(line, "03030000010000000200000003000000");
  EXPECT_EQ(encode.Wait(), 0);
}

// Processes whose environment names folder (the daemon of one test run).
std::vector<pid_t> ProcessesWith(const std::string& text) {
  std::vector<pid_t> found;
  DIR* const proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream environ("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
    std::stringstream all;
    all << environ.rdbuf();
    if (all.str().find(text) != std::string::npos) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

TEST_F(StartTest, TwoDaemonOptionsDaemoniseOnce) {
  Child mover({NVQ_MOVER1, "-b", "-b"}, m_settings.Settings(), ChildInput::Terminal);
  const std::vector<std::string> lines = AllLines(mover, 10000);  // ends when the parent leaves
  EXPECT_EQ(mover.Wait(), 0);
  EXPECT_EQ(Count(lines, "--- Daemonizing ---"), 1) << Joined(lines);
  const std::string mark = "SCANNER_DEVICE_DIR=" + m_settings.Settings().deviceDir;
  std::vector<pid_t> daemons;
  for (int i = 0; i < 50 && daemons.empty(); ++i) {
    daemons = ProcessesWith(mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(daemons.size(), 1U);
  for (pid_t pid : daemons) {
    if (pid != getpid()) (void)kill(pid, SIGKILL);  // the daemon this test started
  }
}

}  // namespace

namespace {

class BuildsTest : public StartTest, public ::testing::WithParamInterface<int> {};

std::string MoverPath(int build) {
  std::string path = NVQ_MOVER1;
  path[path.size() - 1] = static_cast<char>('0' + build);
  return path;
}

TEST_P(BuildsTest, EachBuildAnswersTheControllerAndTerminatesCleanly) {
  const int build = GetParam();
  m_fpga.SetRegister(1U, 0x00010203U);
  FakePeer controller("controller", m_settings.Settings());
  FakePeer panel("panel", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  ASSERT_TRUE(panel.Ready());
  Child mover({MoverPath(build)}, m_settings.Settings(), ChildInput::Terminal);
  FakePeer printer("printer", m_settings.Settings());
  ASSERT_TRUE(printer.Ready());
  // 1. Alive, 5 ticks after the announcement.
  EXPECT_EQ(controller.Command("expect 15000 0x101:1:0:0"), "ok");
  // 2. The version reply: 48 bytes, the build's firmware type and its description.
  EXPECT_EQ(controller.Command("send 0x302 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 30000 0x1C1"), "ok");
  const std::string shown = controller.Command("show 0x1C1");
  ASSERT_EQ(shown.size(), 6U + 96U) << shown;
  const std::string hex = shown.substr(6);
  const unsigned type = static_cast<unsigned>(std::stoul(hex.substr(8, 2), nullptr, 16));
  EXPECT_EQ(type, static_cast<unsigned>(9 + build));
  std::string description;
  for (size_t i = 16; i < hex.size(); i += 2)
    description += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(description.substr(0, 8), "MOV Dev ");
  EXPECT_EQ(description.find('\0'), 28U);
  EXPECT_EQ(description.substr(28), std::string(12, '\0'));
  // 3. At power-up the feeder reports the pod's current state (line 170 low: closed).
  EXPECT_EQ(controller.Command("expect 10000 0x160:1103:0:0 0x108"), "ok");
  // The hardware the actors built: the capture, sleeve and camera-sensor
  // initialisations, the microphone enable switched off, the double-feed block with
  // the build's sample interval; at power normal the calibration record, then the
  // forced sample interval and phase clock.
  const unsigned interval = build == 2 ? 67U : 71U;
  char si[16];
  snprintf(si, sizeof si, "0x%X", interval);
  const std::string r776 = "r776=0x0";
  const std::string w776 = std::string("w776=") + si;
  EXPECT_TRUE(HasRun(Log({258U, 514U}), {"r258=0x0", "w258=0x0", "r514=0x0", "w514=0x0"}));
  EXPECT_TRUE(HasRun(Log({276U, 277U, 281U, 532U, 533U, 537U}),
                     {"r276=0x0", "r532=0x0", "w276=0x1", "w532=0x1", "r277=0x0", "w277=0x0", "r533=0x0", "w533=0x0",
                      "r281=0x0", "w281=0xFFFFFFFF", "r537=0x0", "w537=0xFFFFFFFF"}));
  EXPECT_TRUE(HasRun(Log(Registers(384U, 643U)),
                     {"r384=0x0", "w384=0x14", "r640=0x0", "w640=0x14", "r385=0x0", "w385=0xA", "r641=0x0", "w641=0xA",
                      "r386=0x0", "w386=0x4E", "r642=0x0", "w642=0x4E", "r387=0x0", "w387=0x5", "r643=0x0",
                      "w643=0x5"}));
  EXPECT_TRUE(HasRun(Log({848U}), {"r848=0x0", "w848=0x0"}));
  // The distance triggers: the trigger distance 0 (forced) and every counter cancelled
  // (paused) one by one, ids 0 to 31; the transport motor initialised once (its mode
  // is written by the initialisation only).
  EXPECT_TRUE(HasRun(Log({1056U}), {"r1056=0x0", "w1056=0x0"})) << Joined(Log({1056U}));
  std::vector<std::string> pauses;
  for (unsigned id = 0U; id < 32U; ++id) {
    char text[24];
    snprintf(text, sizeof text, "w1061=0x%X", 1U << id);
    pauses.push_back(text);
  }
  EXPECT_EQ(Log({1061U}), pauses);
  EXPECT_EQ(Log({1045U}), (std::vector<std::string>{"r1045=0x0", "w1045=0x2"}));
  // The period is written first by the initialisation; the supervisor's power-normal
  // stroke may have begun since (its ramp writes the period), so only the first is fixed.
  const std::vector<std::string> periods = Log({1043U});
  ASSERT_FALSE(periods.empty());
  EXPECT_EQ(periods.front(), "w1043=0x0") << Joined(periods);
  EXPECT_TRUE(HasRun(Log(Registers(768U, 807U)),
                     {"r777=0x0",  "w777=0x0",  "w777=0x2",  "r770=0x0",    "w770=0x3C", "r771=0x0",  "w771=0x2F",
                      "r777=0x2",  "w777=0x22", "r778=0x0",  "w778=0xFA",   r776,        w776,        "r779=0x0",
                      "w779=0x14", "r780=0x0",  "w780=0xF",  "r781=0x0",    "w781=0xDE", "r782=0x0",  "w782=0x32",
                      "r783=0x0",  "w783=0x7D", "r784=0x0",  "w784=0x3C",   "r785=0x0",  "w785=0x1E", "w774=0x5AC",
                      "r768=0x0",  "w768=0x3900", "r769=0x0", "w769=0x15FA"}))
      << Joined(Log(Registers(768U, 807U)));
  const std::vector<std::string> calibration = {"w772=0x20",  "w773=0x4D", "w774=0x5AC", "w775=0x3C",
                                                "r776=" + w776.substr(5), w776, "r778=0xFA",  "w778=0xFA"};
  EXPECT_TRUE(WaitFor([&] { return HasRun(Log(Registers(772U, 778U)), calibration); }, 15000))
      << Joined(Log(Registers(772U, 778U)));
  EXPECT_EQ(panel.Command("expect 10000 0x39A:1104 0x39A:1135 0x39A:1131 0x39A:1016"), "ok");
  EXPECT_EQ(panel.Command("count 0x39A"), "count 4");
  // Opening the pod, then closing it again; each change looked at on its own.
  EXPECT_EQ(controller.Command("mark"), "ok");
  EXPECT_EQ(panel.Command("mark"), "ok");
  ASSERT_TRUE(pinsim::Set(170U, true));
  EXPECT_EQ(controller.Command("expect 5000 0x160:1102:0:0 0x107"), "ok");
  EXPECT_EQ(controller.Command("count 0x108"), "count 0");
  EXPECT_EQ(controller.Command("mark"), "ok");
  ASSERT_TRUE(pinsim::Set(170U, false));
  EXPECT_EQ(controller.Command("expect 5000 0x160:1103:0:0 0x108"), "ok");
  EXPECT_EQ(panel.Command("expect 5000 0x39A:1104 0x39A:1135 0x39A:1131 0x39A:1016"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more follows
  EXPECT_EQ(controller.Command("count 0x108"), "count 1");
  EXPECT_EQ(controller.Command("count 0x107"), "count 0");
  EXPECT_EQ(panel.Command("count 0x39A"), "count 4");
  // The UDDS line's thread runs since power-up: a failing wait ends it with its report.
  ASSERT_TRUE(pinsim::FailWaits(170U, true));
  EXPECT_EQ(controller.Command("expect 5000 0x160:1101:170:0"), "ok");
  // 4. The trace file appears whole, and its length comes back.
  EXPECT_EQ(controller.Command("send 0x306 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 30000 0x11A:0"), "ok");
  const std::string reply = controller.Command("show 0x11A");
  ASSERT_GE(reply.size(), 6U + 32U);
  // Word 1, bytes 8 to 11, least significant first.
  const uint32_t length = static_cast<uint32_t>(
      std::stoul(reply.substr(6 + 22, 2) + reply.substr(6 + 20, 2) + reply.substr(6 + 18, 2) + reply.substr(6 + 16, 2),
                 nullptr, 16));
  EXPECT_GT(length, 0U);
  EXPECT_EQ(ReadText(m_settings.Settings().tmpDir + "/tempLog.txt").size(), length);
  // 5. Termination: status 0, no post-mortem record.
  EXPECT_EQ(controller.Command("send 0x30B 2 1 0"), "ok");
  EXPECT_EQ(mover.Wait(), 0);
  EXPECT_NE(access((m_settings.Settings().tmpDir + "/postmortem").c_str(), F_OK), 0);
}

// The three set-ups against the program itself, each sent after the answer to the one
// before: every actor confirms and each is answered 0.
TEST_P(BuildsTest, EachBuildAnswersTheThreeSetups) {
  FakePeer controller("controller", m_settings.Settings());
  FakePeer panel("panel", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  ASSERT_TRUE(panel.Ready());
  Child mover({MoverPath(GetParam())}, m_settings.Settings(), ChildInput::Terminal);
  FakePeer printer("printer", m_settings.Settings());
  ASSERT_TRUE(printer.Ready());
  EXPECT_EQ(controller.Command("expect 15000 0x101:1:0:0"), "ok");
  EXPECT_EQ(controller.Command("mark"), "ok");
  EXPECT_EQ(controller.Command("record 0x282 128 16=1200 96=100 100=100 32=4 36=1"), "ok");
  EXPECT_EQ(controller.Command("expect 60000 0x119:0"), "ok");
  EXPECT_EQ(controller.Command("mark"), "ok");
  EXPECT_EQ(controller.Command("record 0x283 64 16=100 20=-100"), "ok");
  EXPECT_EQ(controller.Command("expect 60000 0x1F0:0"), "ok");
  EXPECT_EQ(controller.Command("mark"), "ok");
  EXPECT_EQ(controller.Command("record 0x284 44 12=3 16=2 24=1"), "ok");
  EXPECT_EQ(controller.Command("expect 60000 0x119:0"), "ok");
  EXPECT_EQ(controller.Command("count 0x160:1006"), "count 0");
  EXPECT_EQ(controller.Command("send 0x30B 2 1 0"), "ok");
  EXPECT_EQ(mover.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Movers, BuildsTest, ::testing::Values(1, 2, 3));

class ShortMemoryTest : public BuildsTest {};

// A memory file that ends long before the link window: the mapping fails with its
// report, the second core's link stays down, and the program runs and ends as asked.
TEST_P(ShortMemoryTest, AShortMemoryFileTakesTheMappingFailureAndTheProgramRunsOn) {
  const std::string mem = m_settings.Settings().deviceDir + "/mem";
  {
    std::ofstream file(mem, std::ios::binary);
    file << std::string(64U * 1024U, '\0');
  }
  // The second core's mailbox is there to be opened, as on the scanner: a listening
  // socket takes the driver's connection and its configuration words.
  const int mailbox = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(mailbox, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string mailboxPath = m_settings.Settings().deviceDir + "/mbox5";
  ASSERT_LT(mailboxPath.size(), sizeof address.sun_path);
  memcpy(address.sun_path, mailboxPath.c_str(), mailboxPath.size() + 1U);
  ASSERT_EQ(bind(mailbox, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(mailbox, 1), 0);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{mailbox};
  FakePeer controller("controller", m_settings.Settings());
  FakePeer panel("panel", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  ASSERT_TRUE(panel.Ready());
  Child mover({MoverPath(GetParam())}, m_settings.Settings(), ChildInput::Terminal);
  const std::vector<std::string> lines = LinesUntil(mover, "BackShell has queue");
  ASSERT_EQ(Count(lines, "ERROR: mmap(size=15872, addr=0x8CFFFC00) failed"), 1) << Joined(lines);
  FakePeer printer("printer", m_settings.Settings());
  ASSERT_TRUE(printer.Ready());
  EXPECT_EQ(controller.Command("expect 15000 0x101:1:0:0"), "ok");
  EXPECT_EQ(controller.Command("send 0x306 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 30000 0x11A:0"), "ok");
  const std::string trace = ReadText(m_settings.Settings().tmpDir + "/tempLog.txt");
  EXPECT_NE(trace.find("mmap failed"), std::string::npos) << trace;
  EXPECT_NE(trace.find("MAILBOX - Initialize FAILED (mbox)"), std::string::npos) << trace;
  EXPECT_EQ(controller.Command("send 0x30B 2 1 0"), "ok");
  const int status = mover.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(access((m_settings.Settings().tmpDir + "/postmortem").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Movers, ShortMemoryTest, ::testing::Values(1, 2, 3));

// The console's version report, its trace records and the reply to the controller all
// name the one build date and time the motion core was compiled with.
TEST_F(StartTest, TheVersionReportAndReplyNameTheOneBuildTime) {
  const std::string built = std::string(kMoverBuildDate) + " " + kMoverBuildTime;
  ASSERT_EQ(built.size(), 20U);
  FakePeer controller("controller", m_settings.Settings());
  FakePeer panel("panel", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  ASSERT_TRUE(panel.Ready());
  Child mover({MoverPath(1)}, m_settings.Settings(), ChildInput::Terminal);
  FakePeer printer("printer", m_settings.Settings());
  ASSERT_TRUE(printer.Ready());
  const std::vector<std::string> lines = LinesUntil(mover, "MOV Alive in 5");
  EXPECT_GE(Find(lines, "* Description:   MOV Dev " + built), 0) << Joined(lines);
  EXPECT_GE(Find(lines, "* Built:         " + built), 0) << Joined(lines);
  EXPECT_GE(Find(lines, "* Sending Description:   MOV Dev " + built), 0) << Joined(lines);
  EXPECT_EQ(controller.Command("send 0x302 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 30000 0x1C1"), "ok");
  const std::string shown = controller.Command("show 0x1C1");
  ASSERT_EQ(shown.size(), 6U + 96U) << shown;
  std::string description;
  for (size_t i = 6U + 16U; i < shown.size(); i += 2U) {
    const char c = static_cast<char>(std::stoul(shown.substr(i, 2U), nullptr, 16));
    if (c == '\0') break;
    description += c;
  }
  EXPECT_EQ(description, "MOV Dev " + built);
  EXPECT_EQ(controller.Command("send 0x306 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 30000 0x11A:0"), "ok");
  const std::string trace = ReadText(m_settings.Settings().tmpDir + "/tempLog.txt");
  // The description record and the "Built: " record.
  size_t named = 0U;
  for (size_t at = trace.find(built); at != std::string::npos; at = trace.find(built, at + 1U)) ++named;
  EXPECT_EQ(named, 2U) << trace;
  EXPECT_NE(trace.find("MOV Dev " + built), std::string::npos) << trace;
  EXPECT_EQ(controller.Command("send 0x30B 2 1 0"), "ok");
  EXPECT_EQ(mover.Wait(), 0);
}

}  // namespace

namespace {

// The supervisor as the controller drives it after power-up: power low waits for the
// gate raise, power off holds it in its off state, where stop and halt are ignored
// and version and trace requests are still answered; terminations that are not
// exactly (2, 1, 0) change nothing; the parameter ping is dropped.
TEST_F(StartTest, TheSupervisorAnswersPowerTraceAndTerminateRequests) {
  FakePeer controller("controller", m_settings.Settings());
  FakePeer panel("panel", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  ASSERT_TRUE(panel.Ready());
  Child mover({MoverPath(1)}, m_settings.Settings(), ChildInput::Terminal);
  FakePeer printer("printer", m_settings.Settings());
  ASSERT_TRUE(printer.Ready());
  std::vector<std::string> out;
  auto drainUntil = [&](const std::string& text) {
    const std::vector<std::string> more = LinesUntil(mover, text, 10000);
    out.insert(out.end(), more.begin(), more.end());
    return !more.empty() && more.back().find(text) != std::string::npos;
  };
  ASSERT_EQ(controller.Command("expect 15000 0x101:1:0:0"), "ok");
  // Power-up is over (a power-low request before it is dropped): the pod's state came
  // after the feeder's power-normal reply, the other two follow at once.
  ASSERT_EQ(controller.Command("expect 10000 0x108"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Power low: the tray is empty, so the gates are raised again (their reverse stroke
  // ends in Idle) and the answer follows.
  EXPECT_EQ(controller.Command("mark"), "ok");
  EXPECT_EQ(controller.Command("send 0x30A 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 10000 0x129:1:0:0"), "ok");
  // Power off: accepted at once; stop and halt are ignored from then on.
  EXPECT_EQ(controller.Command("mark"), "ok");
  EXPECT_EQ(controller.Command("send 0x307 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 5000 0x127:0:0:0"), "ok");
  EXPECT_EQ(controller.Command("send 0x304 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("send 0x305 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("send 0x302 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 30000 0x1C1"), "ok");
  // Trace kind 1 writes an empty file; kind 4 leaves the file as it is.
  const std::string tracePath = m_settings.Settings().tmpDir + "/tempLog.txt";
  EXPECT_EQ(controller.Command("mark"), "ok");
  EXPECT_EQ(controller.Command("send 0x306 1 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 30000 0x11A:0:0:0"), "ok");
  EXPECT_EQ(access(tracePath.c_str(), F_OK), 0);
  EXPECT_EQ(ReadText(tracePath), "");
  {
    std::ofstream planted(tracePath);
    planted << "kept";
  }
  EXPECT_EQ(controller.Command("mark"), "ok");
  EXPECT_EQ(controller.Command("send 0x306 4 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 30000 0x11A:0:0:0"), "ok");
  EXPECT_EQ(ReadText(tracePath), "kept");
  // The log-only messages and the microphone test result.
  EXPECT_EQ(controller.Command("mark"), "ok");
  EXPECT_EQ(controller.Command("send 0x301 1 2 3"), "ok");
  EXPECT_EQ(controller.Command("send 0x312 176 0 0"), "ok");
  EXPECT_EQ(controller.Command("send 0x315 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("send 0x315 5 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 5000 0x160:6020:0:0 0x160:6019:0:0"), "ok");
  EXPECT_TRUE(drainUntil("APaper Received Alive (0x312) DATA (0xb0,0x0,0x0)")) << Joined(out);
  EXPECT_GE(Find(out, "APaper Ping (0x301) DATA (0x1,0x2,0x3)"), 0) << Joined(out);
  // Terminations with other data, then the parameter ping: the program stays.
  EXPECT_EQ(controller.Command("send 0x30B 2 1 1"), "ok");
  EXPECT_EQ(controller.Command("send 0x30B 2 0 0"), "ok");
  EXPECT_EQ(controller.Command("send 0x281 0 0 0"), "ok");
  EXPECT_TRUE(drainUntil("Paper Dropped Message (0x281)")) << Joined(out);
  EXPECT_EQ(controller.Command("mark"), "ok");
  EXPECT_EQ(controller.Command("send 0x302 0 0 0"), "ok");
  EXPECT_EQ(controller.Command("expect 30000 0x1C1"), "ok");
  EXPECT_EQ(controller.Command("send 0x30B 2 1 0"), "ok");
  const std::vector<std::string> rest = AllLines(mover);
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(mover.Wait(), 0);
  EXPECT_GE(Find(out, "DATA (0x2,0x1,0x1)"), 0) << Joined(out);
  EXPECT_GE(Find(out, "DATA (0x2,0x0,0x0)"), 0) << Joined(out);
  EXPECT_EQ(Count(out, "Dropped Message (0x304)"), 0) << Joined(out);
  EXPECT_EQ(Count(out, "Dropped Message (0x305)"), 0) << Joined(out);
}

}  // namespace

namespace {

// A set-up request before the announcement is refused with -1 and not kept for later.
TEST_F(StartTest, ASetupRequestBeforeTheAnnouncementIsRefusedOnce) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "setup-early"}, m_settings.Settings());
  const std::vector<std::string> lines = AllLines(runner);
  EXPECT_EQ(runner.Wait(), 0);
  const int posted = Find(lines, "verdict setup posted");
  ASSERT_GE(posted, 0) << Joined(lines);
  EXPECT_GT(Find(lines, "MOV Alive in 5", posted), posted) << Joined(lines);  // announced after it
  EXPECT_EQ(controller.Command("expect 5000 0x119:0xFFFFFFFF:0:0"), "ok");
  EXPECT_EQ(controller.Command("count 0x119"), "count 1");
  EXPECT_GE(Find(lines, "Setup Request rejected in Busy(sig,result)"), 0) << Joined(lines);
  EXPECT_EQ(Count(lines, "in Normal (sig,0)"), 0) << Joined(lines);
}

// The feeder's first piece: with the S0 sensor covered the path is blocked and a gate
// raise is skipped.
TEST_F(StartTest, TheFeederReportsACoveredS0Sensor) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "feed-s0"}, m_settings.Settings());
  const std::vector<std::string> lines = AllLines(runner);
  EXPECT_EQ(runner.Wait(), 0);
  const int edge = Find(lines, "verdict s0 edge");
  ASSERT_GE(edge, 0) << Joined(lines);
  EXPECT_EQ(Find(lines, "S0 blocked"), Find(lines, "S0 blocked", edge)) << Joined(lines);  // not before the edge
  EXPECT_GT(Find(lines, "S0 blocked", edge), edge) << Joined(lines);
  const int trace = Find(lines, "verdict trace");
  ASSERT_GE(trace, 0);
  EXPECT_GE(Find(lines, "Blocked in Check Path", trace), 0) << Joined(lines);
  EXPECT_GE(Find(lines, "raise gates skipped", trace), 0) << Joined(lines);
}

}  // namespace

namespace {

std::vector<std::string> LinesFrom(const std::vector<std::string>& lines, int from) {
  return std::vector<std::string>(lines.begin() + (from < 0 ? static_cast<int>(lines.size()) : from), lines.end());
}

// The supervisor names its own signals and the received shared ones for itself, the
// controller's, event, file, printer and panel signals for every object, and its
// twenty registered states; the rest stays unnamed.
TEST_F(StartTest, TheSupervisorEntersItsSignalAndStateNamesInTheTraceDictionary) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "startup"}, m_settings.Settings());
  const std::vector<std::string> all = AllLines(runner);
  EXPECT_EQ(runner.Wait(), 0);
  const std::vector<std::string> lines = LinesFrom(all, Find(all, "verdict trace"));
  ASSERT_FALSE(lines.empty()) << Joined(all);
  const char* const own[] = {
      "PAPER_PING_SIG=0x3701",
      "PAPER_DI_ANNOUNCE_SIG=0x3702",
      "PAPER_POD_OPEN_SIG=0x3703",
      "PAPER_POD_CLOSED_SIG=0x3704",
      "PAPER_RP_PATH_BLOCKED_SIG=0x3705",
      "PAPER_RP_PATH_CLEAR_SIG=0x3706",
      "PAPER_RP_CAPT_PAGELESS_READY_SIG=0x3707",
      "PAPER_RP_CAPT_PAGES_READY_SIG=0x3708",
      "PAPER_RP_TRANS_STARTED_SIG=0x3709",
      "PAPER_NT_TRANS_STARTED_SIG=0x370A",
      "PAPER_RP_FEED_STARTED_SIG=0x370B",
      "PAPER_RP_POWER_NORMAL_SIG=0x370C",
      "PAPER_RP_POWER_LOW_SIG=0x370D",
      "PAPER_RP_HALTED_SIG=0x370E",
      "PAPER_RP_FEED_STOPPED_SIG=0x370F",
      "PAPER_RP_TRANS_STOPPED_SIG=0x3710",
      "PAPER_RP_CAPT_STOPPED_SIG=0x3711",
      "PAPER_RP_UDDS_READY_SUCCESS_SIG=0x3712",
      "PAPER_RP_UDDS_READY_FAIL_SIG=0x3713",
      "PAPER_RP_BACKGROUND_MOVED_SIG=0x3714",
      "PAPER_RP_SETUP_CONFIRM_SIG=0x3715",
      "PAPER_NT_UDDS_UART_LEVEL_REACHED_SIG=0x3716",
      "PAPER_DI_EMPTY_UDDS_UART_SIG=0x3717",
      "PAPER_NT_UDDS_VERSION_INFO_SIG=0x3718",
      "PAPER_NT_ELEVATOR_VERSION_INFO_SIG=0x3719",
      "PAPER_NT_SND_VERSION_INFO_SIG=0x371A",
      "PAPER_NT_PDMD_VERSION_INFO_SIG=0x371B",
      "PAPER_RP_TRANS_ENERGIZED_SIG=0x371D",
      "PAPER_RP_STROKE_COMPLETE_SIG=0x371E",
      "PAPER_RP_RAISE_GATES_DONE_SIG=0x371F",
      "PAPER_DI_CLEAR_RAISE_GATES_SIG=0x3720",
      "PAPER_DI_RAISE_GATES_SIG=0x3721",
      "PAPER_RP_ACTIVE_FEED_DONE_SIG=0x3722",
      "PAPER_DI_START_ACTIVE_FEED_SIG=0x3723",
      "PAPER_INIT_TIMEOUT_SIG=0x3725",
      "PAPER_TIMEOUT_SIG=0x3726",
      "SHARED_FEED_DI_PAGE_PAUSE_SIG=0x0264",
      "SHARED_FEED_DI_PAGE_RESUME_SIG=0x0265",
      "SHARED_PARAM_NT_PING_SIG=0x0281",
      "SHARED_PARAM_RQ_SETUP_PAPER_SIG=0x0282",
      "SHARED_PARAM_RQ_SETUP_CAPT_SIG=0x0283",
      "SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG=0x0284",
      "SHARED_PARAM_DI_PROCESS_ALTERATIONS_SIG=0x0285",
      "SHARED_PAPER_UNSUPPORTED_SIG=0x0300",
      "SHARED_PAPER_NT_PING_SIG=0x0301",
      "SHARED_PAPER_RQ_VERSION_INFO_SIG=0x0302",
      "SHARED_PAPER_DI_START_TRANSPORT_SIG=0x0303",
      "SHARED_PAPER_DI_STOP_TRANSPORT_SIG=0x0304",
      "SHARED_PAPER_DI_HALT_TRANSPORT_SIG=0x0305",
      "SHARED_PAPER_RQ_TRACE_SIG=0x0306",
      "SHARED_PAPER_RQ_TURN_POWER_OFF_SIG=0x0307",
      "SHARED_PAPER_DI_TURN_POWER_OFF_SIG=0x0308",
      "SHARED_PAPER_DI_CLEAR_PATH_SIG=0x0309",
      "SHARED_PAPER_RQ_POWER_LOW_SIG=0x030A",
      "SHARED_PAPER_DI_TERMINATE_SIG=0x030B",
      "SHARED_PAPER_DI_ADF_HANDLING_SIG=0x030C",
      "SHARED_PAPER_DI_DEBUG_1_SIG=0x0310",
      "SHARED_PAPER_NT_ALIVE_SIG=0x0312",
      "SHARED_PAPER_NT_READY_SIG=0x0313",
      "SHARED_PAPER_RP_ACK_SIG=0x0314",
      "SHARED_PAPER_RP_MIC_TEST_RESULT_SIG=0x0315",
      "SHARED_PAPER_RP_SETUP_CONFIRM_SIG=0x0316",
      "I2C_READ_MESSAGE_SIG=0x2101",
  };
  for (const char* name : own) {
    EXPECT_EQ(Count(lines, std::string("SIG_DICT ") + name + " obj=g_pAPaper"), 1) << name;
  }
  const char* const forAll[] = {
      "SHARED_IPCONTROLLER_NT_ALIVE_SIG=0x0101",
      "SHARED_IPCONTROLLER_NT_TRANSPORT_INACTIVITY_TIMEOUT_SIG=0x0102",
      "SHARED_IPCONTROLLER_NT_REQUESTED_DOCS_FED_SIG=0x0104",
      "SHARED_IPCONTROLLER_NT_TRAY_HAS_PAPER_SIG=0x0105",
      "SHARED_IPCONTROLLER_NT_TRAY_IS_EMPTY_SIG=0x0106",
      "SHARED_IPCONTROLLER_NT_POD_OPENED_SIG=0x0107",
      "SHARED_IPCONTROLLER_NT_POD_CLOSED_SIG=0x0108",
      "SHARED_IPCONTROLLER_NT_TRANSPORT_STOPPED_SIG=0x010A",
      "SHARED_IPCONTROLLER_NT_TRANSPORT_STARTED_SIG=0x010F",
      "SHARED_IPCONTROLLER_RP_SETUP_SIG=0x0119",
      "SHARED_IPCONTROLLER_RP_TRACE_SIG=0x011A",
      "SHARED_IPCONTROLLER_RP_DIAG_FEED_INFO_SIG=0x011B",
      "SHARED_IPCONTROLLER_RP_LOG_DATA_SIG=0x011E",
      "SHARED_IPCONTROLLER_RP_TURN_POWER_OFF_SIG=0x0127",
      "SHARED_IPCONTROLLER_DI_UDDS_CALIBRATION_DATA_SIG=0x0130",
      "SHARED_EVENTMGR_NT_EVENT_SIG=0x0160",
      "SHARED_FILEMGR_RP_MOV_VERSION_INFO_SIG=0x01C1",
      "SHARED_PRINTER_DI_ENABLE_SIG=0x0361",
      "SHARED_PRINTER_DI_DISABLE_SIG=0x0362",
      "SHARED_PRINTER_DI_MAKE_STRING_SIG=0x0363",
      "SHARED_PRINTER_DI_LOAD_JOBSPEC_SIG=0x0364",
      "SHARED_PRINTER_DI_LOAD_RASTER_SIG=0x0365",
      "SHARED_DASH_DI_CLEAR_EVENT_ID_SIG=0x039A",
  };
  for (const char* name : forAll) {
    EXPECT_EQ(Count(lines, std::string("SIG_DICT ") + name + " obj=*"), 1) << name;
  }
  // Not named: the two missing numbers, the five shown bare, others' signals.
  for (const char* name :
       {"=0x371C", "=0x3724", "SHARED_IPCONTROLLER_RP_POWER_LOW_SIG", "SHARED_IPCONTROLLER_RP_UDDS_SENSOR_STATUS_SIG",
        "SHARED_IPCONTROLLER_RP_SETUP_CAPT_SIG", "SHARED_PRINTER_DI_BEGIN_PRINTING_SIG",
        "SHARED_PRINTER_DI_END_PRINTING_SIG", "SHARED_BATCH_NT_LEAD_EDGE_SIG"}) {
    EXPECT_EQ(Count(lines, std::string("SIG_DICT ") + name), 0) << name;
  }
  // The test actor's request, named by the test actor alone.
  EXPECT_EQ(Count(lines, "SIG_DICT SHARED_PAPER_DI_DEBUG_2_SIG"), 1) << Joined(lines);
  const char* const states[] = {"Init",      "Ready",       "Idle",        "Busy",      "Prepare",
                                "CheckPath", "Capture",     "Transport",   "Feed",      "Process",
                                "Pageless",  "Pages",       "Stop",        "Capturing", "Transporting",
                                "Feeding",   "Distraction", "PowerLowOff", "Clearing",  "CheckFeedPath"};
  for (const char* state : states) {
    EXPECT_EQ(Count(lines, std::string("FUN_DICT &APaper::") + state + "=0x"), 1) << state;
  }
  for (const char* state : {"Normal", "CheckUdds", "ClearPath"}) {
    EXPECT_EQ(Count(lines, std::string("FUN_DICT &APaper::") + state + "="), 0) << state;
  }
}

// The I2C read print: the I2C actor's replies with one, no and two command bytes, and
// replies of another device, of no bytes and of more bytes than the event carries.
TEST_F(StartTest, TheSupervisorPrintsI2cReadReplies) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "i2c-read"}, m_settings.Settings());
  const std::vector<std::string> lines = AllLines(runner);
  EXPECT_EQ(runner.Wait(), 0);
  std::string bytes300 = " 0x9";
  for (unsigned i = 1U; i < 255U; ++i) {
    char b[8];
    snprintf(b, sizeof b, " 0x%x", (9U + i) & 0xFFU);
    bytes300 += b;
  }
  const std::vector<std::string> expected[] = {
      {"APaper I2C Read (0x2101) CODEC: devId, cmd, nbytes (0x0,0x10,0x3)", " 0xa1 0xb2 0x3", ""},
      {"APaper I2C Read (0x2101) CODEC: devId, nbytes (0x0,0x2)", " 0x44 0x55", ""},
      {"APaper I2C Read (0x2101) CODEC: devId, cmd[0,1], nbytes (0x0,[0x20,0x30],0x2)", " 0x66 0x77", ""},
      {"APaper I2C Read (0x2101) Other Device (add to list): devId, cmd, nbytes (0x22,0x5,0x1)", " 0x9", ""},
      // More bytes than the event carries: the count as given, the bytes it holds.
      {"APaper I2C Read (0x2101) CODEC: devId, cmd[0,1], nbytes (0x0,[0x5,0x6],0x12c)", bytes300, ""},
  };
  for (const auto& block : expected) {
    const int first = Find(lines, block[0]);
    ASSERT_GE(first, 0) << block[0] << "\n" << Joined(lines);
    ASSERT_LE(static_cast<size_t>(first) + block.size(), lines.size());
    for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(lines[first + i], block[i]) << block[0];
  }
  // No bytes: the prefix only, and the next console line follows on it.
  EXPECT_GE(Find(lines, "APaper I2C Read (0x2101) APaper Ping (0x301) DATA (0xe,0x0,0x0)"), 0) << Joined(lines);
  EXPECT_EQ(Count(lines, "APaper I2C Read (0x2101)"), 6) << Joined(lines);
  EXPECT_EQ(Count(lines, "CI2c::DevReadN"), 0) << Joined(lines);
}

// The deferred queue holds eight events: a ninth is dropped with its trace line, and
// each exit from the clearing states recalls the oldest one.
TEST_F(StartTest, TheSupervisorsDeferredQueueHoldsEight) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "defer-full"}, m_settings.Settings());
  const std::vector<std::string> all = AllLines(runner, 30000);
  EXPECT_EQ(runner.Wait(), 0);
  const int over = Find(all, "verdict first check over");
  const int trace = Find(all, "verdict trace");
  ASSERT_GE(over, 0) << Joined(all);
  ASSERT_GT(trace, over) << Joined(all);
  const std::vector<std::string> console(all.begin(), all.begin() + trace);
  const std::vector<std::string> lines = LinesFrom(all, trace);
  // The first check: eight pings deferred, the ninth dropped; the limit ends it and
  // the first ping comes back, the others stay.
  EXPECT_EQ(Count(lines, "0x00000301        769 0x00000000          0 Defer in Clearing (sig,0)"), 8) << Joined(lines);
  EXPECT_EQ(Count(lines, "0x00000301        769 0x00000000          0 ERROR: Defer  failed no space (sig,0)"), 1)
      << Joined(lines);
  // Without the transport, power-up's forward stroke and the two raises' reverse
  // strokes end by the limit.
  EXPECT_EQ(Count(console, "ERROR: Timed out waiting for Reply"), 3) << Joined(console);
  EXPECT_EQ(Count(lines, "Recall from clearing"), 2) << Joined(lines);
  const int ping1 = Find(console, "APaper Ping (0x301) DATA (0x1,0x0,0x0)");
  EXPECT_GE(ping1, 0) << Joined(console);
  EXPECT_LT(ping1, over);
  // The second check's exit brings back the second ping, and only it.
  EXPECT_GT(Find(console, "APaper Ping (0x301) DATA (0x2,0x0,0x0)"), over) << Joined(console);
  for (unsigned i = 3U; i <= 9U; ++i) {
    EXPECT_EQ(Count(console, "APaper Ping (0x301) DATA (0x" + std::to_string(i) + ","), 0) << i;
  }
  EXPECT_EQ(Count(console, "Dropped Message (0x301)"), 0);
  EXPECT_EQ(controller.Command("count 0x119"), "count 0");  // nothing reported to the controller
}

// With eight events deferred a multifeed set-up is answered -1 at once and the eight
// stay queued: the next recall brings back the oldest ping.
TEST_F(StartTest, AMultifeedSetupFindingTheDeferredQueueFullIsRefusedAtOnce) {
  FakePeer controller("controller", m_settings.Settings());
  ASSERT_TRUE(controller.Ready());
  Child runner({NVQ_SCENARIO_RUNNER, "defer-setup"}, m_settings.Settings());
  const std::vector<std::string> all = AllLines(runner, 30000);
  EXPECT_EQ(runner.Wait(), 0);
  const int over = Find(all, "verdict setups over");
  const int trace = Find(all, "verdict trace");
  ASSERT_GE(over, 0) << Joined(all);
  ASSERT_GT(trace, over) << Joined(all);
  const std::vector<std::string> console(all.begin(), all.begin() + trace);
  const std::vector<std::string> lines = LinesFrom(all, trace);
  EXPECT_EQ(Count(lines, "0x00000284        644 0x00000000          0 Defer in Idle (sig,0)"), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, "0x00000284        644 0x00000000          0 ERROR: Defer  failed no space (sig,0)"), 1)
      << Joined(lines);
  // The refusal is the only answer (the second set-up, unconfirmed by the absent
  // feeder, ends with event 1006).
  EXPECT_EQ(controller.Command("expect 5000 0x119:0xFFFFFFFF 0x160:1006:0x284"), "ok");
  EXPECT_EQ(controller.Command("count 0x119"), "count 1");
  EXPECT_EQ(Count(lines, "Paper Setup "), 0) << Joined(lines);
  EXPECT_EQ(Count(lines, "CheckUdds is undetermined "), 0) << Joined(lines);
  EXPECT_GT(Find(console, "APaper Ping (0x301) DATA (0x2,0x0,0x0)", over), over) << Joined(console);
  for (unsigned i = 3U; i <= 9U; ++i) {
    EXPECT_EQ(Count(console, "APaper Ping (0x301) DATA (0x" + std::to_string(i) + ","), 0) << i;
  }
}

}  // namespace
