#pragma once
// A memory manager and a log capture for the scanner-access tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

// The exit status of a forked child that could not have a mount namespace of its own.
constexpr int kNoNamespace = 77;

// xmllint's verdict on a text: true when well formed.
inline bool Lint(const std::string& xml) {
  TempDir dir;
  WriteText(dir / "d.xml", xml);
  const std::string command = "xmllint --noout '" + (dir / "d.xml") + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

class ScannerTest : public ::testing::Test {
 protected:
  ~ScannerTest() override { delete m_mem; }
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;
};
