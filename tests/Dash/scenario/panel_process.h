#pragma once
// A panel process (the program or the scenario runner) started with one test's scanner
// settings, its standard input and output on pipes, standard error in a file of the
// test's folder. Only exec follows the fork, so a test with threads may start one.
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/platform/support/scanner_test_settings.h"

class PanelProcess {
 public:
  // With terminal, standard input is that terminal device (the program's console)
  // instead of a pipe, and Write writes nothing. A setting of extraEnv replaces the
  // panel environment's setting of the same name.
  PanelProcess(const ScannerTestSettings& test, const std::vector<std::string>& argv,
               const std::vector<std::string>& extraEnv = {}, const std::string& terminal = "");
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

// A virtual X display of 128 x 128 pixels (Xvfb, on a display number it picks itself)
// for the panel on a real screen ("xcb"); the server ends with the object.
class XvfbScreen {
 public:
  XvfbScreen();
  ~XvfbScreen();
  XvfbScreen(const XvfbScreen&) = delete;
  XvfbScreen& operator=(const XvfbScreen&) = delete;
  // Whether the program is installed: without it there is nothing to start.
  static bool Installed();
  // ":N" once the server runs, "" when it did not start.
  const std::string& Display() const { return m_display; }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

// The environment that moves every panel folder into the test's root.
std::vector<std::string> PanelEnvironment(const ScannerTestSettings& test);

// One command to the scenario runner and the output lines it should give.
struct Step {
  std::string command;
  std::vector<std::string> out;
};

// How often part stands in text (overlapping occurrences counted).
size_t CountOf(const std::string& text, const std::string& part);

// A Python peer of the panel (sim/peers/fake_dash_peers.py in role); Command returns its
// answer line, skipping event lines. The including target defines NVQ_SOURCE_DIR.
class Peer {
 public:
  Peer(const ScannerTestSettings& test, const char* role)
      : m_process(test, {"/usr/bin/python3", NVQ_SOURCE_DIR "/sim/peers/fake_dash_peers.py", role}) {
    std::string line;
    m_ready = m_process.ReadLine(line, 30000) && line == "ready";
  }
  ~Peer() {
    (void)m_process.Write("quit\n");  // a peer that already ended is killed below
    (void)m_process.Stop(SIGKILL);
  }
  bool Ready() const { return m_ready; }
  std::string Command(const std::string& command) {
    if (!m_process.Write(command + "\n")) return "error write";
    std::string line;
    while (m_process.ReadLine(line, 30000)) {
      if (line.rfind("event ", 0) == 0) continue;
      return line;
    }
    return "error no answer";
  }

 private:
  PanelProcess m_process;
  bool m_ready = false;
};
