#pragma once
// A panel process (the program or the scenario runner) started with one test's scanner
// settings, its standard input and output on pipes, standard error in a file of the
// test's folder. Only exec follows the fork, so a test with threads may start one.
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/platform/support/scanner_test_settings.h"

class PanelProcess {
 public:
  PanelProcess(const ScannerTestSettings& test, const std::vector<std::string>& argv,
               const std::vector<std::string>& extraEnv = {});
  ~PanelProcess();  // kills a process still running
  PanelProcess(const PanelProcess&) = delete;
  PanelProcess& operator=(const PanelProcess&) = delete;

  // One line of output without its newline; false at the end of the output or after
  // timeoutMs.
  bool ReadLine(std::string& line, int timeoutMs = 30000);
  // Lines up to (not including) the first line equal to end; false when it never came.
  bool ReadUntil(const std::string& end, std::vector<std::string>& lines, int timeoutMs = 30000);
  // Everything up to the end of the output (at most timeoutMs).
  std::string ReadAll(int timeoutMs = 30000);
  bool Write(const std::string& text);
  int Stop(int sig);  // the wait status
  int Wait();
  pid_t Pid() const { return m_pid; }
  std::string Err() const;

 private:
  std::string m_errPath;
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  bool m_reaped = false;
  int m_status = 0;
  std::string m_pending;
};

// The environment that moves every panel folder into the test's root.
std::vector<std::string> PanelEnvironment(const ScannerTestSettings& test);
