// Document runs in the scenario runner's "paper" scenario: the program's own actors on
// the lockstep clock, the controller's requests from the fake controller, and a relay in
// the places of the feeder, transport, capture and double-feed actors that passes every
// request of the supervisor on except those a case silences. A silenced request is
// never answered, so its step ends by its limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/fpgasim/lib/fpgasim.h"
#include "tests/Mov/control/support/feed_fixture.h"

namespace {

using mov_test::Count;
using mov_test::FeedRunnerTest;
using mov_test::Joined;
using mov_test::Lines;
using mov_test::kFeedStart, mov_test::kFeedStop, mov_test::kFeedHalt, mov_test::kTransportStart,
    mov_test::kRaiseGatesRequest, mov_test::kShutterStart;

// The requests of a run, written down apart from the program.
constexpr uint32_t kUddsReady = 0x3C0FU, kUddsHalt = 0x3C12U, kUddsCalStart = 0x3C06U, kUddsCalStop = 0x3C07U;
constexpr uint32_t kCheckPath = 0x3102U, kTransportStop = 0x3204U, kShutterStop = 0x3811U;
constexpr uint32_t kSetupConfirms[] = {0x311CU, 0x3209U, 0x381CU, 0x3C0DU};
constexpr uint32_t kPodOpen = 0x3703U, kPodClosed = 0x3704U, kUddsReadySuccess = 0x3712U;
constexpr uint32_t kRaiseGates = 0x3137U;

constexpr uint32_t kFullSpeed[] = {1775U, 2096U, 1068U};

struct Relayed {
  uint32_t passed = 0U;
  uint32_t kept = 0U;
  std::vector<std::vector<uint32_t>> words;
};

class PaperTest : public FeedRunnerTest {
 protected:
  // The build's runner with the tray; the second core when spc.
  void Start(int build, const std::vector<fpgasim::Document>& tray = {}, bool spc = false) {
    StartFeed(build, tray, spc, "paper");
  }
  void Silence(const std::vector<uint32_t>& sigs) {
    std::string c = "silence";
    for (uint32_t s : sigs) c += " " + std::to_string(s);
    ASSERT_EQ(Do(c), "verdict silenced") << Joined(m_lines);
  }
  Relayed Requests(uint32_t sig) {
    Relayed r;
    if (!m_runner->WriteInput("relayed " + std::to_string(sig) + "\n")) return r;
    std::string line;
    while (m_runner->ReadLine(line, 60000)) {
      m_lines.push_back(line);
      unsigned s = 0U, a = 0U, b = 0U, c = 0U;
      if (sscanf(line.c_str(), "verdict words 0x%x %u %u %u", &s, &a, &b, &c) == 4) r.words.push_back({a, b, c});
      if (sscanf(line.c_str(), "verdict relayed 0x%x %u %u", &s, &a, &b) == 3) {
        r.passed = a;
        r.kept = b;
        break;
      }
    }
    return r;
  }
  // The run's requests of these signals, in the order they reached the relay.
  std::string Order(const std::vector<uint32_t>& sigs) {
    const std::string line = Do("order");
    std::stringstream all(line.substr(line.find("order") + 5U));
    std::string out;
    for (std::string hex; all >> hex;) {
      const uint32_t s = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
      for (uint32_t want : sigs) {
        if (s == want) out += (out.empty() ? "" : " ") + hex;
      }
    }
    return out;
  }
  bool Traced(int count, const std::string& text) {
    return Do("waitin APaper " + std::to_string(count) + " " + text) == "verdict seen";
  }
  int TraceCount(const std::string& text) {
    unsigned n = 0U;
    const std::string line = Do("count APaper " + text);
    return sscanf(line.c_str(), "verdict count %u", &n) == 1 ? static_cast<int>(n) : -1;
  }
  void Ticks(uint32_t n) { ASSERT_EQ(Do("ticks " + std::to_string(n)), "verdict ticked"); }
  void Send(const std::string& words) { ASSERT_EQ(m_controller->Command("send " + words), "ok"); }
  std::string Controller(const std::string& c) { return m_controller->Command(c); }
  // The paper set-up (ADF timeout in seconds, page count, run mode), answered 0.
  // extra: more words of the record ("OFFSET=VALUE ...").
  void PaperSetup(uint32_t adfSeconds, uint32_t pages = 0U, uint32_t runMode = 0U, const std::string& extra = "") {
    const int idles = TraceCount("Enter:Idle ");
    ASSERT_EQ(Controller("mark"), "ok");
    ASSERT_EQ(Controller("record 0x282 128 4=1 8=" + std::to_string(adfSeconds) + " 12=" + std::to_string(pages) +
                         " 20=" + std::to_string(runMode) + " 28=100 " + extra),
              "ok");
    ASSERT_TRUE(ControllerGets("0x119:0")) << Joined(m_controller->Seen());
    // Its answer starts an active feed (the gates): the run's start waits for its end.
    ASSERT_TRUE(Traced(idles + 1, "Enter:Idle "));
  }
  // A start whose run reaches APaper::Pages without the feeder (its start silenced):
  // event 1028 with 4 after 3000 ticks, then 0x10F.
  void StartWithoutFeeder(uint32_t pauseKind = 0U) {
    ASSERT_EQ(Controller("mark"), "ok");
    Send("0x303 0 " + std::to_string(pauseKind) + " 0");
    ASSERT_TRUE(ControllerGets("0x160:1028:4 0x10F")) << Joined(m_controller->Seen());
    ASSERT_TRUE(Traced(1, "Enter:Pages "));
  }
  // mover1 in a run whose feeder neither starts nor stops: the controller's records
  // are counted from here.
  void RunWithSilentFeeder() {
    Start(1);
    PaperSetup(1U);
    Silence({kFeedStart, kFeedStop});
    StartWithoutFeeder();
    ASSERT_EQ(Controller("mark"), "ok");
  }
};

// The first number of the first record of the trace that holds text (its hex form after
// "): "); 0xFFFFFFFF when there is none.
uint32_t FirstNumber(const Lines& trace, const std::string& text) {
  for (const std::string& line : trace) {
    if (line.find(text) == std::string::npos) continue;
    const size_t at = line.find("): 0x");
    if (at == std::string::npos) continue;
    return static_cast<uint32_t>(std::stoul(line.substr(at + 5U, 8U), nullptr, 16));
  }
  return 0xFFFFFFFFU;
}

// Each start step with its actor silent: event 1028 with the step's datum, the run goes
// on where the step says, and a stop after it does what that state allows.
struct StartRow {
  const char* name;
  uint32_t silenced;
  uint32_t datum;
  const char* state;      // the state the run rests in
  uint32_t feedStarts;    // feeder starts asked
  uint32_t feedStops;     // feeder stops asked by the later stop
  uint32_t shutterStops;  // capture stops asked by the later stop
};

void PrintTo(const StartRow& r, std::ostream* os) { *os << r.name; }

class StartStepTest : public PaperTest, public ::testing::WithParamInterface<StartRow> {};

TEST_P(StartStepTest, ASilentActorEndsItsStepByItsLimit) {
  const StartRow& r = GetParam();
  Start(1);
  PaperSetup(1U);
  Silence({r.silenced});
  const uint32_t checks = Requests(kCheckPath).passed;  // the power-up's
  ASSERT_EQ(Controller("mark"), "ok");
  Send("0x303 0 0 0");
  ASSERT_TRUE(ControllerGets("0x160:1028:" + std::to_string(r.datum) + " 0x10F")) << Joined(m_controller->Seen());
  ASSERT_TRUE(Traced(1, r.state)) << r.name;
  EXPECT_EQ(Controller("count 0x160:1028"), "count 1") << r.name;
  EXPECT_EQ(Controller("count 0x10F"), "count 1") << r.name;
  EXPECT_EQ(Requests(kFeedStart).passed + Requests(kFeedStart).kept, r.feedStarts) << r.name;
  if (r.datum == 1U) {  // the path was never checked, the capture never started
    EXPECT_EQ(Requests(kCheckPath).passed, checks);
    EXPECT_EQ(Requests(kShutterStart).passed, 0U);
  }
  ASSERT_EQ(Controller("mark"), "ok");
  Send("0x304 0 0 0");
  ASSERT_TRUE(ControllerGets("0x10A")) << r.name << Joined(m_controller->Seen());
  ASSERT_EQ(Do("settle"), "verdict settled");
  EXPECT_EQ(Requests(kFeedStop).passed + Requests(kFeedStop).kept, r.feedStops) << r.name;
  EXPECT_EQ(Requests(kShutterStop).passed, r.shutterStops) << r.name;
  EXPECT_EQ(Controller("count 0x10A"), "count 1") << r.name;
  EXPECT_EQ(Controller("count 0x160"), "count 0") << r.name;  // no 1002: every stop step answered
  const Lines trace = End();
  EXPECT_EQ(Count(trace, "Assertion failed"), 0) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Steps, StartStepTest,
                         ::testing::Values(
                             // Process itself: the stop has nothing to do.
                             StartRow{"udds", kUddsReady, 1U, "Enter:Proc ", 0U, 0U, 0U},
                             // Pageless: a stop only stops the capture.
                             StartRow{"capture", kShutterStart, 2U, "Enter:Pageless ", 0U, 0U, 1U},
                             // Pages without a feeder start; the stop runs whole.
                             StartRow{"transport", kTransportStart, 3U, "Enter:Pages ", 0U, 1U, 1U},
                             StartRow{"feeder", kFeedStart, 4U, "Enter:Pages ", 1U, 1U, 1U}),
                         [](const ::testing::TestParamInfo<StartRow>& i) { return std::string(i.param.name); });

// Each stop step with its actor silent: event 1002 with the step's datum after its
// limit, and the stop goes on to the transport-stopped notification.
struct StopRow {
  const char* name;
  uint32_t silenced;
  const char* stop;  // the stop request's words
  uint32_t datum;
  const char* allowance;  // the record of the silent step's limit
  uint32_t limit;
};

void PrintTo(const StopRow& r, std::ostream* os) { *os << r.name; }

class StopStepTest : public PaperTest, public ::testing::WithParamInterface<StopRow> {};

TEST_P(StopStepTest, ASilentActorGivesEvent1002AndTheStopGoesOn) {
  const StopRow& r = GetParam();
  Start(1);
  ASSERT_EQ(m_printer->Command("mark"), "ok");
  PaperSetup(1U);
  Silence({kFeedStart, r.silenced});
  StartWithoutFeeder();
  ASSERT_EQ(Controller("mark"), "ok");
  ASSERT_EQ(m_printer->Command("mark"), "ok");
  Send(std::string("0x304 ") + r.stop + " 0");
  ASSERT_TRUE(ControllerGets("0x160:1002:" + std::to_string(r.datum) + " 0x10A")) << Joined(m_controller->Seen());
  EXPECT_EQ(Controller("count 0x160"), "count 1") << r.name;
  EXPECT_EQ(m_printer->Command("expect 10000 0x362"), "ok") << r.name;  // also after a silent transport stop
  EXPECT_EQ(m_printer->Command("count 0x362"), "count 1") << r.name;
  const Relayed transportStop = Requests(kTransportStop);
  ASSERT_EQ(transportStop.words.size(), 1U);
  EXPECT_EQ(transportStop.words[0][0], std::string(r.stop).substr(0, 1) == "1" ? 1U : 0U) << r.name;
  const Relayed feedStop = Requests(kFeedStop);
  ASSERT_EQ(feedStop.words.size(), 1U);
  EXPECT_EQ(feedStop.words[0][0], std::string(r.stop).substr(2, 1) == "1" ? 1U : 0U) << r.name;
  EXPECT_EQ(Order({kFeedStop, kTransportStop, kShutterStop}), "0x3104 0x3204 0x3811") << r.name;
  const Lines trace = End();
  EXPECT_EQ(FirstNumber(trace, r.allowance), r.limit) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Steps, StopStepTest,
                         ::testing::Values(
                             // With halt: limit A + 2000 (ADF timeout 1 s, no length: 3000), mover1's speed.
                             StopRow{"feeder", kFeedStop, "0 1", 4U, "Allowed(time,len) ", 3000U},
                             // Held at the exit: the transport is told so; 2 x 400 ticks at 1775.
                             StopRow{"transport", kTransportStop, "1 0", 3U, "Allowed(time,speed) ", 800U},
                             StopRow{"capture", kShutterStop, "0 0", 2U, "Allowed(time,speed) ", 800U}),
                         [](const ::testing::TestParamInfo<StopRow>& i) { return std::string(i.param.name); });

// A halt with one actor silent: the controller hears that transport stopped as Busy is
// left, then event 1002 with 0 once the 100 ticks are over, and again transport stopped
// as the halt ends in Idle.
TEST_F(PaperTest, AHaltWithOneActorSilentEndsAfterItsLimit) {
  Start(1);
  PaperSetup(1U);
  Silence({kFeedStart, kUddsHalt});
  StartWithoutFeeder();
  ASSERT_EQ(Controller("mark"), "ok");
  Send("0x305 0 0 0");
  ASSERT_TRUE(ControllerGets("0x10A 0x160:1002:0 0x10A")) << Joined(m_controller->Seen());
  ASSERT_TRUE(Traced(1, "Halt (sig,replycount) "));
  ASSERT_TRUE(Traced(1, "---- Halt "));
  EXPECT_EQ(Requests(kFeedHalt).passed, 1U);
  EXPECT_EQ(Requests(kUddsHalt).kept, 1U);
  EXPECT_EQ(TraceCount("Halted (sig,id) "), 3);
  EXPECT_EQ(Controller("count 0x10A"), "count 2");
  EXPECT_EQ(Order({kTransportStop, kShutterStop}), "");  // a halt is no stop
  // Idle again: the next start runs.
  Silence({0U});
  ASSERT_EQ(Controller("mark"), "ok");
  Send("0x303 0 0 0");
  EXPECT_TRUE(ControllerGets("0x10F")) << Joined(m_controller->Seen());
  End();
}

// A halt from each state it is accepted in, with the double-feed actor's halt silent:
// its 100-tick limit holds through the start and stop steps' exits, so event 1002 with
// 0 follows and the supervisor is back in Idle for the next row. The rows run in one
// program, each from Idle; a step's own actor is kept silent so that the halt meets
// the supervisor in that step.
TEST_F(PaperTest, AHaltFromEveryStepEndsAfterItsLimit) {
  const struct {
    const char* name;
    std::vector<uint32_t> silenced;
    const char* request;  // what brings the supervisor to the step
    const char* reached;  // the record of the step's entry
    const char* events;   // what the controller hears from the halt on
    int stopped;          // transport-stopped notifications among them
  } rows[] = {
      {"idle", {}, nullptr, nullptr, "0x160:1002:0 0x10A", 1},
      {"check path", {kUddsReady}, "0x303 0 0 0", "Enter:Prep CheckPath", "0x10A 0x160:1002:0 0x10A", 2},
      {"capture", {kShutterStart}, "0x303 0 0 0", "Enter:Prep Capture ", "0x10A 0x160:1002:0 0x10A", 2},
      {"transport", {kTransportStart}, "0x303 0 0 0", "Enter:Prep Transport ", "0x10A 0x160:1002:0 0x10A", 2},
      {"feed", {kFeedStart}, "0x303 0 0 0", "Enter:Prep Feed ", "0x10A 0x160:1002:0 0x10A", 2},
      {"feeding", {kFeedStop}, "0x304 0 0 0", "Feed Stop Allowed(time,len) ", "0x10A 0x160:1002:0 0x10A", 2},
      {"transporting", {kTransportStop}, "0x304 0 0 0", "Enter:Stop Transporting", "0x10A 0x160:1002:0 0x10A", 2},
      {"capturing", {kShutterStop}, "0x304 0 0 0", "Enter:Stop Capture ", "0x10A 0x160:1002:0 0x10A", 2},
  };
  Start(1);
  PaperSetup(1U);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Silence({0U});
    std::vector<uint32_t> silenced = r.silenced;
    silenced.push_back(kUddsHalt);
    Silence(silenced);
    const int expired = TraceCount("Halt (sig,replycount) ");
    const int idles = TraceCount("Enter:Idle ");
    ASSERT_EQ(Controller("mark"), "ok");
    if (r.request != nullptr) {
      // The clock stops as the step is entered: under load the test's halt would come
      // after the step's own limit (500 ticks for the capture steps).
      const int entered = TraceCount(r.reached);
      ASSERT_TRUE(m_runner->WriteInput("hold in APaper " + std::to_string(entered + 1) + " " + r.reached + "\n"));
      Send(r.request);
      ASSERT_EQ(Until("verdict ").rfind("verdict held ", 0), 0U) << Joined(m_lines);
    }
    ASSERT_EQ(Do("post paper " + std::to_string(0x305U)), "verdict posted");  // the controller's halt
    if (r.request != nullptr) {
      ASSERT_EQ(Do("release"), "verdict released");
    }
    Ticks(300U);
    const bool limited = TraceCount("Halt (sig,replycount) ") == expired + 1;
    EXPECT_TRUE(limited) << "no limit after 300 ticks";
    if (!limited) {  // the silent actor's reply ends the wait, for the next row
      ASSERT_EQ(Do("post paper " + std::to_string(0x370EU) + " 166"), "verdict posted");
      ASSERT_TRUE(Traced(idles + 1, "Enter:Idle "));
      continue;
    }
    EXPECT_TRUE(ControllerGets(r.events)) << Joined(m_controller->Seen());
    EXPECT_EQ(Controller("count 0x160"), "count 1");
    EXPECT_EQ(Controller("count 0x10A"), "count " + std::to_string(r.stopped));
    ASSERT_TRUE(Traced(idles + 1, "Enter:Idle "));
  }
  const Lines trace = End();
  EXPECT_EQ(Count(trace, "Assertion failed"), 0);
}

// The stop requests: a feed-stop variant raised while the feeder stops asks it again
// with halt; lowered, it only traces; a stop during the start-up waits for the run.
TEST_F(PaperTest, AStopWithHaltAfterANormalStopAsksTheFeederAgain) {
  ASSERT_NO_FATAL_FAILURE(RunWithSilentFeeder());
  Send("0x304 0 0 0");
  ASSERT_TRUE(Traced(1, "Stop Feed Normal "));
  Ticks(4000U);  // a normal feeder stop has no limit
  EXPECT_EQ(Controller("count 0x160"), "count 0");
  Send("0x304 0 1 0");
  ASSERT_TRUE(ControllerGets("0x160:1002:4 0x10A")) << Joined(m_controller->Seen());
  EXPECT_EQ(TraceCount("feed upgraded (stopvar,feedvar) "), 1);
  const Relayed stops = Requests(kFeedStop);
  ASSERT_EQ(stops.words.size(), 2U);
  EXPECT_EQ(stops.words[0][0], 0U);
  EXPECT_EQ(stops.words[1][0], 1U);
  End();
}

TEST_F(PaperTest, AStopWithoutHaltAfterOneWithHaltOnlyTraces) {
  ASSERT_NO_FATAL_FAILURE(RunWithSilentFeeder());
  Send("0x304 0 1 0");
  ASSERT_TRUE(Traced(1, "Stop Feed with HALT "));
  Send("0x304 0 0 0");
  ASSERT_TRUE(ControllerGets("0x160:1002:4 0x10A")) << Joined(m_controller->Seen());
  EXPECT_EQ(TraceCount("Requested already feed stopping (stopvar,feedvar) "), 1);
  EXPECT_EQ(Requests(kFeedStop).kept, 1U);
  EXPECT_EQ(Controller("count 0x160"), "count 1");
  End();
}

TEST_F(PaperTest, AStopInIdleRunsTheWholeStopSequence) {
  Start(1);
  ASSERT_EQ(m_printer->Command("mark"), "ok");
  ASSERT_EQ(Controller("mark"), "ok");
  Send("0x304 0 0 0");
  ASSERT_TRUE(ControllerGets("0x10A")) << Joined(m_controller->Seen());
  EXPECT_EQ(m_printer->Command("expect 10000 0x362"), "ok");
  EXPECT_EQ(Order({kFeedStop, kTransportStop, kShutterStop}), "0x3104 0x3204 0x3811");
  EXPECT_EQ(TraceCount("Requested already stopping (stopvar,0) "), 1);
  EXPECT_EQ(Controller("count 0x160"), "count 0");
  EXPECT_EQ(Controller("count 0x10F"), "count 0");
  End();
}

TEST_F(PaperTest, AStopDuringTheStartUpIsRecalledWhenTheRunBegins) {
  Start(1);
  PaperSetup(1U);
  Silence({kUddsReady});
  ASSERT_EQ(Controller("mark"), "ok");
  Send("0x303 0 0 0");
  ASSERT_TRUE(Traced(1, "Enter:Prep CheckPath"));
  Send("0x304 0 0 0");
  ASSERT_TRUE(Traced(1, "in Prep (sig,0) "));
  ASSERT_TRUE(ControllerGets("0x160:1028:1 0x10F 0x10A")) << Joined(m_controller->Seen());
  EXPECT_EQ(TraceCount("Recall in proc"), 1);
  EXPECT_EQ(TraceCount("Nothing to do (stopvar,0) "), 1);
  End();
}

// The pod during a run: opened, the controller is told without event 1102; closed, it
// is ignored, so the next start is refused with 1083 and nothing else.
TEST_F(PaperTest, APodOpenedDuringARunRefusesTheNextStart) {
  Start(1);
  PaperSetup(1U);
  Silence({kFeedStart});
  StartWithoutFeeder();
  ASSERT_EQ(Controller("mark"), "ok");
  ASSERT_EQ(Do("post paper " + std::to_string(kPodOpen)), "verdict posted");
  ASSERT_EQ(Do("post paper " + std::to_string(kPodClosed)), "verdict posted");
  ASSERT_TRUE(ControllerGets("0x107")) << Joined(m_controller->Seen());
  EXPECT_EQ(TraceCount("Pod closed batch "), 1);
  Send("0x304 0 0 0");
  ASSERT_TRUE(ControllerGets("0x107 0x10A")) << Joined(m_controller->Seen());
  EXPECT_EQ(Controller("count 0x160:1102"), "count 0");
  EXPECT_EQ(Controller("count 0x108"), "count 0");
  ASSERT_EQ(Controller("mark"), "ok");
  Send("0x303 0 0 0");
  ASSERT_TRUE(ControllerGets("0x160:1083:2")) << Joined(m_controller->Seen());
  ASSERT_TRUE(Traced(1, "Pod is open on start request "));
  ASSERT_EQ(Do("settle"), "verdict settled");
  EXPECT_EQ(Controller("count 0x10F"), "count 0");
  EXPECT_EQ(Controller("count 0x160"), "count 1");
  End();
}

// Run mode 2: bit 7 of the pause kind in the feeder's start, the calibration started
// after it and stopped after the transport stop. A resume during the start-up clears
// its bits from the pause kind first; a pause there is only traced.
TEST_F(PaperTest, ACalibrationRunMarksThePauseKindAndFramesTheRun) {
  Start(1);
  PaperSetup(1U, 0U, 2U);
  Silence({kUddsReady, kFeedStart});
  ASSERT_EQ(Controller("mark"), "ok");
  Send("0x303 0 0x0F 0");
  ASSERT_TRUE(Traced(1, "Enter:Prep CheckPath"));
  Send("0x265 3 0 0");
  Send("0x264 1 0 0");
  ASSERT_TRUE(Traced(1, "ignored pause in Prepare "));
  ASSERT_EQ(Do("post paper " + std::to_string(kUddsReadySuccess)), "verdict posted");
  ASSERT_TRUE(ControllerGets("0x160:1028:4 0x10F")) << Joined(m_controller->Seen());
  const Relayed start = Requests(kFeedStart);
  ASSERT_EQ(start.words.size(), 1U);
  EXPECT_EQ(start.words[0][0], 0x8CU);
  Send("0x304 0 0 0");
  ASSERT_TRUE(ControllerGets("0x10A")) << Joined(m_controller->Seen());
  EXPECT_EQ(Order({kFeedStart, kUddsCalStart, kTransportStop, kUddsCalStop}), "0x3103 0x3c06 0x3204 0x3c07");
  End();
}

// Run mode 7 on the second core: the microphone test starts with the transport and is
// stopped after it; its result is event 6020 for 0 and 6019 otherwise. The second core
// hears the transport speed with the build's full speed.
TEST_F(PaperTest, AMicrophoneRunTellsTheSecondCoreAndReportsItsResult) {
  Start(1, {}, true);
  PaperSetup(1U, 0U, 7U);
  Silence({kFeedStart});
  for (uint32_t result : {0U, 5U}) {
    m_spc->SetMicResult(true, result);
    const size_t before = m_spc->Events().size();
    StartWithoutFeeder();
    Send("0x304 0 0 0");
    // The result comes from the second core's own thread: before or after the end of the
    // capture stop.
    ASSERT_TRUE(ControllerGets("0x10A")) << Joined(m_controller->Seen());
    ASSERT_TRUE(ControllerGets(result == 0U ? "0x160:6020" : "0x160:6019")) << Joined(m_controller->Seen());
    const std::vector<spcsim::Event> events = m_spc->Events();
    std::vector<std::vector<uint32_t>> got;
    for (size_t i = before; i < events.size(); ++i) {
      std::vector<uint32_t> w{events[i].Signal()};
      for (size_t at = 4U; at + 4U <= events[i].bytes.size() && at < 16U; at += 4U) {
        w.push_back(static_cast<uint32_t>(events[i].bytes[at] | events[i].bytes[at + 1] << 8 |
                                          events[i].bytes[at + 2] << 16 |
                                          static_cast<uint32_t>(events[i].bytes[at + 3]) << 24));
      }
      got.push_back(w);
    }
    const std::vector<std::vector<uint32_t>> want = {
        {0x24U, 3U, 0U, 0U}, {0x25U, kFullSpeed[0], kFullSpeed[0], 0U}, {0x26U, 0U, 0U, 0U}};
    EXPECT_EQ(got, want);
  }
  End();
}

// A set-up that comes during a run is deferred; discarded as the stop begins (or by a
// halt), it is answered -1, never left without an answer.
TEST_F(PaperTest, ASetupDiscardedDuringARunIsAnsweredMinusOne) {
  Start(1);
  PaperSetup(1U);
  Silence({kFeedStart});
  StartWithoutFeeder();
  ASSERT_EQ(Controller("mark"), "ok");
  ASSERT_EQ(Controller("record 0x283 64"), "ok");
  ASSERT_TRUE(Traced(1, "in Normal (sig,0) "));
  Send("0x304 0 0 0");
  ASSERT_TRUE(ControllerGets("0x1F0:4294967295 0x10A")) << Joined(m_controller->Seen());
  EXPECT_EQ(TraceCount("discarded setup answered (sig,0) "), 1);
  EXPECT_EQ(TraceCount("canceled entry Stop "), 1);
  StartWithoutFeeder();
  ASSERT_EQ(Controller("mark"), "ok");
  ASSERT_EQ(Controller("record 0x282 128 4=1 8=1"), "ok");
  ASSERT_TRUE(Traced(2, "in Normal (sig,0) "));
  Send("0x305 0 0 0");
  ASSERT_TRUE(ControllerGets("0x119:4294967295 0x10A 0x10A")) << Joined(m_controller->Seen());
  EXPECT_EQ(TraceCount("canceled on halt "), 1);
  EXPECT_EQ(Controller("count 0x119"), "count 1");
  End();
}

// A multifeed set-up waits for the feeder's path check behind a capture set-up left
// deferred by a gate raise: blocked (the check unanswered), it answers itself once with
// -1; clear, it is the one taken up. Either way the capture set-up keeps its place and
// is answered when the next clearing ends.
struct MultifeedWaitRow {
  const char* name;
  bool blocked;
  const char* answer;
};

void PrintTo(const MultifeedWaitRow& r, std::ostream* os) { *os << r.name; }

class MultifeedWaitTest : public PaperTest, public ::testing::WithParamInterface<MultifeedWaitRow> {};

TEST_P(MultifeedWaitTest, AMultifeedSetupWaitingForThePathCheckAnswersItselfOnce) {
  const MultifeedWaitRow& r = GetParam();
  Start(1);
  // A gate raise unanswered for its 1500 ticks: both capture set-ups are deferred, its
  // end takes up the first.
  Silence({kRaiseGates});
  const int deferred = TraceCount("in Clearing (sig,0) ");
  int idles = TraceCount("Enter:Idle ");
  ASSERT_EQ(Do("post paper " + std::to_string(kRaiseGatesRequest) + " 0"), "verdict posted");
  // The clock stands while both arrive (under load they could come after the raise's limit).
  ASSERT_EQ(Do("hold").rfind("verdict held ", 0), 0U) << Joined(m_lines);
  ASSERT_EQ(Controller("mark"), "ok");
  ASSERT_EQ(Controller("record 0x283 64"), "ok");
  ASSERT_EQ(Controller("record 0x283 64"), "ok");
  ASSERT_TRUE(Traced(deferred + 2, "in Clearing (sig,0) "));
  ASSERT_EQ(Do("release"), "verdict released");
  ASSERT_TRUE(Traced(idles + 1, "Enter:Idle "));
  ASSERT_TRUE(ControllerGets("0x1F0:0")) << Joined(m_controller->Seen());
  Silence({0U});
  if (r.blocked) Silence({kCheckPath});
  ASSERT_EQ(Controller("record 0x284 44 16=2"), "ok");
  ASSERT_TRUE(ControllerGets(r.answer)) << Joined(m_controller->Seen());
  ASSERT_EQ(Do("settle"), "verdict settled");
  EXPECT_EQ(Controller("count 0x1F0"), "count 1");  // the second capture set-up waits
  // The next clearing's end takes it up; the multifeed set-up is not answered again.
  Silence({0U});
  idles = TraceCount("Enter:Idle ");
  ASSERT_EQ(Do("post paper " + std::to_string(kRaiseGatesRequest) + " 0"), "verdict posted");
  ASSERT_TRUE(Traced(idles + 1, "Enter:Idle "));
  EXPECT_TRUE(ControllerGets("0x1F0:0 0x1F0:0")) << Joined(m_controller->Seen());
  ASSERT_EQ(Do("ticks 1000"), "verdict ticked");
  EXPECT_EQ(Controller("count 0x119"), "count 1");
  EXPECT_EQ(Controller("count 0x1F0"), "count 2");
  End();
}

INSTANTIATE_TEST_SUITE_P(Checks, MultifeedWaitTest,
                         ::testing::Values(MultifeedWaitRow{"blocked", true, "0x119:4294967295"},
                                           MultifeedWaitRow{"clear", false, "0x119:0"}),
                         [](const ::testing::TestParamInfo<MultifeedWaitRow>& i) { return std::string(i.param.name); });

// A set-up still counting its confirmations in Idle holds the reply timer: a start then
// gets the whole 5000 ticks of the path check (not the set-up's 2500) and no assertion
// report; a stop then gets no event 1002 from the set-up's deadline.
TEST_F(PaperTest, ASetupCountingInIdleLeavesTheRunItsOwnLimits) {
  Start(1);
  PaperSetup(1U);
  Silence({kSetupConfirms[0], kSetupConfirms[1], kSetupConfirms[2], kSetupConfirms[3], kUddsReady});
  ASSERT_EQ(Controller("mark"), "ok");
  ASSERT_EQ(Controller("record 0x283 64"), "ok");
  ASSERT_EQ(Do("settle"), "verdict settled");  // the set-up counts, unanswered
  Send("0x303 0 0 0");
  ASSERT_TRUE(Traced(1, "Enter:Prep CheckPath"));
  Ticks(4000U);
  EXPECT_EQ(Controller("count 0x160:1028"), "count 0");  // the set-up's 2500 ticks are not the path check's
  ASSERT_TRUE(ControllerGets("0x160:1028:1 0x10F")) << Joined(m_controller->Seen());
  Send("0x304 0 0 0");
  ASSERT_TRUE(ControllerGets("0x10A")) << Joined(m_controller->Seen());
  // Counting again, then a stop whose feeder stays silent without a limit.
  Silence({kFeedStop});
  ASSERT_EQ(Controller("mark"), "ok");
  ASSERT_EQ(Controller("record 0x283 64"), "ok");
  ASSERT_EQ(Do("settle"), "verdict settled");
  Send("0x304 0 0 0");
  ASSERT_TRUE(Traced(1, "Requested already stopping (stopvar,0) "));
  Ticks(4000U);
  EXPECT_EQ(Controller("count 0x160:1002"), "count 0");
  Send("0x305 0 0 0");  // ends the wait
  ASSERT_TRUE(ControllerGets("0x10A 0x10A")) << Joined(m_controller->Seen());
  const Lines trace = End();
  EXPECT_EQ(Count(m_lines, "Assertion failed"), 0) << Joined(m_lines);
}

// Power off during a run halts it and turns the power off in Idle; during the stop it
// waits for the stop to end.
TEST_F(PaperTest, PowerOffDuringARunHaltsAndDuringAStopWaits) {
  Start(1);
  PaperSetup(1U);
  Silence({kFeedStart});
  StartWithoutFeeder();
  ASSERT_EQ(Controller("mark"), "ok");
  Send("0x308 0 0 0");
  ASSERT_TRUE(ControllerGets("0x10A 0x10A 0x127:0")) << Joined(m_controller->Seen());
  EXPECT_EQ(TraceCount("Unexpected power down, not stopped or idle "), 1);
  ASSERT_EQ(Controller("mark"), "ok");
  Send("0x304 0 0 0");
  Send("0x305 0 0 0");
  Send("0x302 0 0 0");
  ASSERT_TRUE(ControllerGets("0x1C1")) << Joined(m_controller->Seen());
  EXPECT_EQ(Controller("count 0x10A"), "count 0");
  End();
}

TEST_F(PaperTest, PowerOffRequestedWhileStoppingFollowsInIdle) {
  ASSERT_NO_FATAL_FAILURE(RunWithSilentFeeder());
  Send("0x304 0 0 0");
  ASSERT_TRUE(Traced(1, "Stop Feed Normal "));
  Send("0x307 0 0 0");
  ASSERT_TRUE(Traced(1, "Power down while stopping ...  "));
  EXPECT_EQ(Controller("count 0x127"), "count 0");
  Send("0x304 0 1 0");
  ASSERT_TRUE(ControllerGets("0x160:1002:4 0x10A 0x127:0")) << Joined(m_controller->Seen());
  End();
}

// Three pages on the controller's commands, each build: the set-ups, the start, every
// page reported in its order, the page count reached, the stop by the feeder itself and
// transport stopped last; the printer disabled at the end; the second core told the
// transport's speed with the build's full speed.
class ThreePagesTest : public PaperTest, public ::testing::WithParamInterface<int> {};

TEST_P(ThreePagesTest, ThreePagesRunFromStartToStop) {
  const int build = GetParam();
  fpgasim::Document page;
  page.length = 3131U;
  m_fpga.SetUddsCalibration(0U, 1U, 0U, false);
  m_fpga.SetUddsCalibration(1U, 1U, 0U, false);
  Start(build, {page, page, page}, true);
  ASSERT_EQ(m_printer->Command("mark"), "ok");
  // Gaps of 3.5 inches: a gap of 0 would give mover3's slower feeder gaps below its
  // minimum (event 1087).
  PaperSetup(120U, 3U, 0U, "96=350 100=350");
  ASSERT_EQ(Controller("mark"), "ok");
  ASSERT_EQ(Controller("record 0x283 64"), "ok");
  ASSERT_TRUE(ControllerGets("0x1F0:0")) << Joined(m_controller->Seen());
  ASSERT_EQ(Controller("mark"), "ok");
  ASSERT_EQ(Controller("record 0x284 44 16=2"), "ok");
  ASSERT_TRUE(ControllerGets("0x119:0")) << Joined(m_controller->Seen());
  ASSERT_EQ(Controller("mark"), "ok");
  ASSERT_EQ(m_printer->Command("mark"), "ok");
  Send("0x303 0 0 0");
  std::string pages = "0x10F";
  for (int i = 0; i < 3; ++i) pages += " 0x181 0x183 0x183 0x182 0x186";
  ASSERT_TRUE(ControllerGets(pages + " 0x104:3:3:0 0x10A")) << Joined(m_controller->Seen());
  // Each document's own reports in their order (a document's may interleave with the
  // next one's): sides, information with its printer index, ends of capture, exit.
  for (uint32_t k = 1U; k <= 3U; ++k) {
    const std::string id = std::to_string(100U + k);
    EXPECT_EQ(Controller("expect 1000 0x183:" + id + ":0 0x183:" + id + ":1 0x186:" + id + ":" +
                         std::to_string(99U + k) + ":0 0x184:" + id + ":0 0x184:" + id + ":1 0x185:" + id),
              "ok")
        << k << Joined(m_controller->Seen());
  }
  for (const char* sig : {"0x181", "0x182", "0x186", "0x185"}) {
    EXPECT_EQ(Controller(std::string("count ") + sig), "count 3") << sig;
  }
  EXPECT_EQ(Controller("count 0x10F"), "count 1");
  EXPECT_EQ(Controller("count 0x10A"), "count 1");
  EXPECT_EQ(Controller("count 0x160"), "count 0") << Joined(m_controller->Seen());  // from the start on
  EXPECT_EQ(m_printer->Command("expect 10000 0x362"), "ok");
  const std::string order = m_printer->Command("order");
  EXPECT_EQ(order.substr(order.rfind(',') + 1U).substr(0, 5), "0x362") << order;
  bool speed = false;
  for (const spcsim::Event& e : m_spc->Events()) {
    if (e.Signal() != 0x25U || e.bytes.size() < 12U) continue;
    const uint32_t w0 = e.bytes[4] | e.bytes[5] << 8 | e.bytes[6] << 16 | static_cast<uint32_t>(e.bytes[7]) << 24;
    const uint32_t w1 = e.bytes[8] | e.bytes[9] << 8 | e.bytes[10] << 16 | static_cast<uint32_t>(e.bytes[11]) << 24;
    speed = speed || (w0 == kFullSpeed[build - 1] && w1 == kFullSpeed[build - 1]);
  }
  EXPECT_TRUE(speed);
  EXPECT_EQ(Order({kFeedStop, kTransportStop, kShutterStop}), "0x3204 0x3811");  // the feeder stopped itself
  End();
}

INSTANTIATE_TEST_SUITE_P(Builds, ThreePagesTest, ::testing::Values(1, 2, 3));

}  // namespace
