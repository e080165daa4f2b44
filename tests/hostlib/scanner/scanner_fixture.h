#pragma once
// A memory manager and a log capture for the scanner-access tests.
#include <gtest/gtest.h>

#include <string>

#include "hostlib/base/os_cosmem.h"
#include "tests/support/log_capture.h"

class ScannerTest : public ::testing::Test {
 protected:
  ~ScannerTest() override { delete m_mem; }
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;
};
