#pragma once
// Log-file tests: a temporary folder, the logger's environment variables under the
// test's control, and a reader that takes a log file apart line by line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coslog.h"
#include "tests/support/temp_dir.h"

// Sets (value non-null) or removes an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  bool m_had;
  std::string m_old;
};

// One line of a log file taken apart; ok is false when the prefix is malformed.
struct LogLine {
  bool ok = false;
  int counter = -1;
  std::string time;  // the twelve digits hhmmssmmmuuu
  std::string source;
  int line = 0;
  int lastError = 0;
  unsigned long long thread = 0;
  int tag = 0;
  char kind = 0;
  std::string text;
};

LogLine ParseLogLine(const std::string& raw);
// Every line of the file (split at CR LF; a last line without CR LF is kept as is).
std::vector<std::string> ReadLogLines(const std::string& path);

class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest();
  ~LogFileTest() override;
  std::string LogPath(const std::string& name = "x.log") const { return m_dir / name; }
  std::vector<LogLine> Parsed(const std::string& path) const;

  TempDir m_dir;
  ScopedEnv m_logDir{"NVQ_LOGDIR", nullptr};
  ScopedEnv m_debugDir{"NVQ_DEBUGDIR", nullptr};
  ScopedEnv m_assert{"NVQ_ASSERT", "0"};
  ScopedEnv m_state;
  COsLog* m_previous;
};
