#pragma once
// What the motion program's scenario tests share: the test peer (sim/peers/fake_peer.py)
// in a role, the line helpers, and a fixture that opens the FPGA simulator with the
// program's semaphore and a controller peer, and checks on the way out that every
// access stayed inside the register map.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/platform/support/scanner_test_settings.h"

#ifndef NVQ_SOURCE_DIR
#error "the peers live in the source tree"
#endif

namespace mov_test {

using Lines = std::vector<std::string>;

// Index of the first line at or after from that contains text; -1 when none.
inline int Find(const Lines& lines, const std::string& text, int from = 0) {
  for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

inline int Count(const Lines& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

inline std::string Joined(const Lines& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// The Python peer in one role ("controller", "printer", ...), a command a line.
class Peer {
 public:
  Peer(const ScannerSettings& settings, const char* role)
      : m_child({"/usr/bin/python3", std::string(NVQ_SOURCE_DIR) + "/sim/peers/fake_peer.py", role}, settings) {
    std::string line;
    m_ready = m_child.ReadLine(line, 30000) && line == "ready";
  }
  bool Ready() const { return m_ready; }
  // The peer's answer; the event lines it prints meanwhile are kept for Seen.
  std::string Command(const std::string& command) {
    if (!m_child.WriteInput(command + "\n")) return "";
    std::string line;
    while (m_child.ReadLine(line, 15000)) {
      if (line.rfind("event ", 0) != 0) return line;
      m_seen.push_back(line);
    }
    return "";
  }
  // The "event SIG W0 W1 W2 SIZE" lines read so far, for a failure's message.
  const std::vector<std::string>& Seen() const { return m_seen; }
  // Every event of sig since the mark, as its 32-bit words after the 4-byte header;
  // an event of another length than 40 bytes has no words.
  std::vector<std::vector<uint32_t>> All(uint32_t sig) {
    std::vector<std::vector<uint32_t>> events;
    const std::string reply = Command("all " + std::to_string(sig));
    if (reply.rfind("all ", 0) != 0 || reply == "all -") return events;
    std::stringstream list(reply.substr(4));
    std::string hex;
    while (std::getline(list, hex, ',')) {
      std::vector<uint32_t> words;
      for (size_t at = 8U; at + 8U <= hex.size(); at += 8U) {
        uint32_t w = 0U;
        for (size_t k = 0U; k < 4U; ++k) {
          w |= static_cast<uint32_t>(std::stoul(hex.substr(at + 2U * k, 2U), nullptr, 16)) << (8U * k);
        }
        words.push_back(w);
      }
      if (hex.size() != 80U) words.clear();
      events.push_back(words);
    }
    return events;
  }

 private:
  Child m_child;
  std::vector<std::string> m_seen;
  bool m_ready = false;
};

// The FPGA simulator and a controller peer around each case; the runner the case starts
// ends first.
class FpgaRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a runner that ended early fails the case, not the process
    ASSERT_TRUE(pinsim::Init());
    sem_t* const s = sem_open(m_settings.Settings().fpgaSemaphore.c_str(), O_CREAT | O_EXCL, 0600, 1U);
    ASSERT_NE(s, SEM_FAILED);
    sem_close(s);
    ASSERT_TRUE(m_fpga.Open());
    m_controller.reset(new Peer(m_settings.Settings(), "controller"));
    ASSERT_TRUE(m_controller->Ready());
  }
  void TearDown() override {
    m_runner.reset();
    EndOtherPeers();
    m_controller.reset();
    std::string refused;
    for (const fpgasim::Violation& v : m_fpga.Violations()) {
      refused += (v.write ? "write " : "read ") + std::to_string(v.reg) + ": " + v.reason + "\n";
    }
    EXPECT_EQ(refused, "") << "accesses outside the register map";
    m_fpga.Close();
    (void)sem_unlink(m_settings.Settings().fpgaSemaphore.c_str());
  }
  // Peers a case started besides the controller, ended before it.
  virtual void EndOtherPeers() {}

  ScannerTestSettings m_settings;
  fpgasim::Fpga m_fpga;
  std::unique_ptr<Peer> m_controller;
  std::unique_ptr<Child> m_runner;
};

}  // namespace mov_test
