#pragma once
// The feeder's scenario runner on fpgasim's lockstep clock, with the printer fake and,
// when a case asks for it, the second core: started, driven a command at a time, ended.
#include <memory>
#include <string>
#include <vector>

#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/spcsim/lib/spcsim.h"
#include "tests/Mov/control/support/runner_fixture.h"

namespace mov_test {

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
