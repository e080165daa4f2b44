#pragma once
// A child process started with the test's scanner settings in its environment
// (socket, device and tmp folders, group, FPGA semaphore, the "normal" policy), its standard input and output on
// pipes. Only exec follows the fork, so a test with threads may start one.
//
// ChildInput::Terminal gives the child a pseudo-terminal as its standard input
// instead (raw, no echo; its output stays a pipe): a scanner program whose input is
// not a terminal silences its console for good once its back shell starts.
#include <string>
#include <vector>

#include "platform/settings/scanner_settings.h"

enum class ChildInput { Pipe, Terminal };

class Child {
 public:
  Child(const std::vector<std::string>& args, const ScannerSettings& settings, ChildInput input = ChildInput::Pipe);
  ~Child();  // kills a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line of the child's output without its newline; false at the end of its
  // output or after timeoutMs.
  bool ReadLine(std::string& line, int timeoutMs = 10000);
  // Writes text to the child's standard input; false when it could not be written whole.
  bool WriteInput(const std::string& text);
  // Closes the child's standard input (a terminal's end: the child's reads fail).
  void CloseInput();
  // Ends the child with sig and returns its wait status.
  int Stop(int sig);
  // The child's wait status once it has ended. A child that is still running after
  // timeoutMs is killed (its status then says SIGKILL), so a program that fails to end
  // fails the case instead of hanging it.
  int Wait(int timeoutMs = 120000);
  // The child's process id (its main thread's id too), -1 when it did not start.
  int Pid() const { return m_pid; }

 private:
  int m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_pending;
};

// The source folder's Python peer name.
std::string PeerScript(const std::string& name);
