#pragma once
// The feeder's scenario runner on fpgasim's lockstep clock, with the printer fake and,
// when a case asks for it, the second core: started, driven a command at a time, ended.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/spcsim/lib/spcsim.h"
#include "tests/Mov/control/support/runner_fixture.h"

namespace mov_test {

// The signals, registers and lengths several cases post and read, written down apart
// from the program.
constexpr uint32_t kFeedStart = 0x3103U, kFeedStop = 0x3104U, kFeedHalt = 0x3105U;
constexpr uint32_t kSetJamVar = 0x3124U, kSetGap = 0x3128U, kSetPrinterIndex = 0x312BU, kSetPageCount = 0x312EU;
constexpr uint32_t kSetExitStacking = 0x3133U, kSetTimeoutAction = 0x3136U;
constexpr uint32_t kTransportStart = 0x3203U, kRaiseGatesRequest = 0x3721U, kShutterStart = 0x3810U;
constexpr uint32_t kSetSensitivity = 0x3C05U;
constexpr uint32_t kUddsControl = 777U, kUddsStatus = 807U, kTransmitLevel = 0U;
constexpr uint32_t kA4 = 3131U;  // 297 mm in counts of mover1 and mover3

// The decimal number of a trace record (after its hex form): the first one or the second.
// A record reads "SEQ 0xTICK MODULE ( LINE ): 0xHEX DEC 0xHEX DEC TEXT", so the search
// starts after "): " (the tick is hex too).
inline uint32_t RecordNumber(const std::string& line, int which) {
  size_t at = line.find("): ");
  if (at == std::string::npos) return 0xFFFFFFFFU;
  for (int i = 0; i <= which; ++i) {
    at = line.find("0x", at);
    if (at == std::string::npos || at + 10U >= line.size()) return 0xFFFFFFFFU;
    at += 10U;
  }
  char* end = nullptr;
  const unsigned long n = strtoul(line.c_str() + at, &end, 10);
  return end == line.c_str() + at ? 0xFFFFFFFFU : static_cast<uint32_t>(n);
}

// The distance counter a record was stamped with (the hex number after the sequence).
inline uint32_t RecordStamp(const std::string& line) {
  const size_t at = line.find("0x");
  if (at == std::string::npos) return 0xFFFFFFFFU;
  return static_cast<uint32_t>(strtoul(line.c_str() + at, nullptr, 16));
}

// The feeder's records that hold text.
inline std::vector<std::string> Records(const Lines& trace, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& l : trace) {
    if (l.find(text) != std::string::npos && l.find("AFeed") != std::string::npos) found.push_back(l);
  }
  return found;
}

class FeedRunnerTest : public FpgaRunnerTest {
 protected:
  void EndOtherPeers() override {
    m_printer.reset();
    m_spc.reset();
  }
  // The build's runner in its "feed" scenario (or another driven the same way: "paper"),
  // with tray loaded first; the controller's link is up (it takes commands) once this
  // returns.
  void StartFeed(int build, const std::vector<fpgasim::Document>& tray, bool spc, const char* scenario = "feed") {
    static const char* const runners[] = {NVQ_SCENARIO_RUNNER, NVQ_SCENARIO_RUNNER2, NVQ_SCENARIO_RUNNER3};
    m_build = build;
    m_fpga.SetBuild(build);
    m_fpga.SetClock(fpgasim::Clock::Lockstep);
    if (!tray.empty()) m_fpga.LoadTray(tray);
    ScannerSettings settings = m_settings.Settings();
    settings.clock = ScannerClock::Lockstep;
    if (spc) {
      m_spc.reset(new spcsim::Core());
      ASSERT_TRUE(m_spc->Open());
    }
    m_runner.reset(new Child({runners[build - 1], scenario}, settings));
    if (spc) {
      ASSERT_TRUE(m_spc->Accept(60000));
    }
    m_printer.reset(new Peer(settings, "printer"));
    ASSERT_TRUE(m_printer->Ready());
    ASSERT_EQ(Until("verdict "), "verdict feed ready") << Joined(m_lines);
    ASSERT_EQ(m_controller->Command("auto 0x181 document 101"), "ok");
  }
  // A standard event to an actor of the runner ("feed", "transport", "shutter", "udds",
  // "paper").
  void Post(const char* actor, uint32_t sig, uint32_t w0 = 0U, uint32_t w1 = 0U, uint32_t w2 = 0U) {
    std::ostringstream c;
    c << "post " << actor << " " << sig << " " << w0 << " " << w1 << " " << w2;
    EXPECT_EQ(Do(c.str()), "verdict posted") << c.str() << "\n" << Joined(m_lines);
  }
  // Until the feeder's records hold text count times.
  bool Wait(int count, const std::string& text) {
    return Do("wait " + std::to_string(count) + " " + text) == "verdict seen";
  }
  // What a run posts before the feeder starts, then the feeder's start.
  void Run(uint32_t pages, uint32_t pauseKinds = 0U) {
    Post("feed", 0x312EU, pages);  // the page count
    Post("shutter", 0x3810U);      // the capture start
    Post("transport", 0x3203U);    // the transport start
    Post("feed", 0x3103U, pauseKinds);
  }
  // The feeder's settings as the runner reads them (the program idle): name to value.
  std::map<std::string, long> Parm() {
    std::map<std::string, long> fields;
    const std::string line = Do("parm");
    std::istringstream in(line);
    std::string word, name;
    in >> word >> word;  // "verdict parm"
    while (in >> name >> word) fields[name] = std::strtol(word.c_str(), nullptr, 10);
    return fields;
  }
  // The next line starting with prefix (the console lines before it are kept).
  std::string Until(const std::string& prefix) {
    std::string line;
    while (m_runner->ReadLine(line, 180000)) {
      m_lines.push_back(line);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
  }
  std::string Do(const std::string& command) {
    if (!m_runner->WriteInput(command + "\n")) return "";
    return Until("verdict ");
  }
  // Waits up to two minutes for the controller's events (the peer answers an expect
  // within its own 15 s read limit, so the wait is taken in steps).
  bool ControllerGets(const std::string& events) {
    for (int i = 0; i < 12; ++i) {
      if (m_controller->Command("expect 10000 " + events) == "ok") return true;
    }
    return false;
  }
  // Ends the runner; returns its trace.
  Lines End() {
    EXPECT_TRUE(m_runner->WriteInput("end\n"));
    std::string line;
    while (m_runner->ReadLine(line, 120000)) m_lines.push_back(line);
    EXPECT_EQ(m_runner->Wait(), 0) << Joined(m_lines);
    const int trace = Find(m_lines, "verdict trace");
    EXPECT_GE(trace, 0) << Joined(m_lines);
    return trace < 0 ? Lines{} : Lines(m_lines.begin() + trace, m_lines.end());
  }

  int m_build = 1;
  Lines m_lines;
  std::unique_ptr<Peer> m_printer;
  std::unique_ptr<spcsim::Core> m_spc;
};

}  // namespace mov_test
