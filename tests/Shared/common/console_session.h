#pragma once
// The console probe on a real pseudo-terminal: what the tests type goes to its
// keyboard, what it prints comes back. Output processing is off, so the bytes are
// exactly what the console wrote.
#include <sys/types.h>

#include <string>

class ConsoleSession {
 public:
  ConsoleSession(const std::string& deviceDir, const char* mode);
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  bool Started() const { return m_pid > 0; }
  void Type(const std::string& keys);
  // Reads until the output since the last Take ends with suffix (or contains it when
  // contains is set); false after timeoutMs.
  bool WaitFor(const std::string& text, int timeoutMs = 10000, bool contains = true);
  // The output since the last Take, after reading for quietMs more.
  std::string Take(int quietMs = 0);
  void Signal(int signal);
  bool Alive();
  // The local-mode flags the terminal has now (the program's side shares them).
  bool LocalFlags(unsigned* flags) const;
  // Waits up to timeoutMs for the probe to end; true when it did.
  bool WaitForExit(int timeoutMs);

 private:
  void ReadFor(int ms);

  pid_t m_pid = -1;
  int m_master = -1;
  std::string m_output;
};
