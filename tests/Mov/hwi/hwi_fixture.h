#pragma once
// The hardware interface classes on the simulators: the framework and device logging
// (MailboxTest), the GPIO line table, the FPGA semaphore the configuring process
// would have made, and the FPGA simulator with the motion program's register map in
// this process. Every access outside the map fails the case.
//
// The FPGA access object and the built-once counters are the process's: one case per
// process (as ctest runs them); a second case in one process is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"

class HwiTest : public MailboxTest {
 protected:
  void SetUp() override {
    static int cases = 0;
    if (++cases > 1) GTEST_SKIP() << "the FPGA access object and the built-once counts are the process's (ctest)";
    MailboxTest::SetUp();
    ASSERT_TRUE(pinsim::Init());
    m_semName = m_settings.Settings().fpgaSemaphore;
    sem_t* const s = sem_open(m_semName.c_str(), O_CREAT | O_EXCL, 0600, 1U);
    ASSERT_NE(s, SEM_FAILED);
    sem_close(s);
    ASSERT_TRUE(m_fpga.Open());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    std::string refused;
    for (const fpgasim::Violation& v : m_fpga.Violations()) {
      refused += (v.write ? "write " : "read ") + std::to_string(v.reg) + ": " + v.reason + "\n";
    }
    EXPECT_EQ(refused, "") << "accesses outside the register map";
    m_fpga.Close();
    (void)sem_unlink(m_semName.c_str());  // made by SetUp
    MailboxTest::TearDown();
  }

  // An access as the tables write it: "r1044=0x4", "w1044=0x5"; "!" marks a failure.
  static std::string Text(const fpgasim::Access& a) {
    char text[40];
    snprintf(text, sizeof text, "%c%u=0x%X%s", a.write ? 'w' : 'r', a.reg, a.value, a.ok ? "" : "!");
    return text;
  }
  // The accesses of regs since the last ClearRecords, in order (all when regs is empty).
  std::vector<std::string> Log(const std::vector<uint32_t>& regs = {}) {
    std::vector<std::string> log;
    for (const fpgasim::Access& a : m_fpga.Accesses(regs)) log.push_back(Text(a));
    return log;
  }
  // Registers first to last.
  static std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> regs;
    for (uint32_t r = first; r <= last; ++r) regs.push_back(r);
    return regs;
  }
  void Forget() {
    m_fpga.ClearRecords();
    DebugLogClear();
  }

  std::string m_semName;
  fpgasim::Fpga m_fpga;
};
