#pragma once
// Test helpers for code on the framework: a fixture with the framework started
// (one 16-byte pool, a 1024-signal subscriber table, the "normal" scheduling
// policy) and a capture of what the console writes to standard output.
#include <gtest/gtest.h>

#include <string>

#include "platform/qp/qpcpp.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"

class FrameworkTest : public ::testing::Test {
 protected:
  static constexpr unsigned kPoolBlocks = 256U;
  static constexpr unsigned kMaxSignal = 1024U;

  void SetUp() override;
  void TearDown() override;
  // Free blocks of the 16-byte pool.
  static QP::QMPoolCtr FreeBlocks() { return QP::QF_pool_[0].getNFree(); }

  ScannerTestSettings m_settings;
  alignas(8) char m_pool[kPoolBlocks * 16U];
  QP::QSubscrList m_subscribers[kMaxSignal];
};

// Sends standard output (descriptor 1) to a memory file while the object lives.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far.
  std::string Text() const;

 private:
  int m_saved;
  int m_file;
};
