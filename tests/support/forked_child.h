#pragma once
// A forked child process that runs body and exits with its result (0 = passed); the
// parent and the child talk through two pipes of single bytes. The destructor kills and
// reaps a child that was not waited for.
#include <cstdint>
#include <functional>

#include <sys/types.h>

class ForkedChild {
 public:
  // closeInherited: like a program of its own, the child keeps none of the parent's
  // open files (and so none of their locks), only its two pipes.
  explicit ForkedChild(const std::function<int(ForkedChild&)>& body, bool closeInherited = false);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t Pid() const { return m_pid; }
  // Either side: send one byte to the other, or wait for one (false when it went).
  void Send(char c);
  bool Receive();
  // The child's exit code, or -1 when it did not exit normally.
  int Wait();
  void Kill();

 private:
  int m_toChild[2] = {-1, -1};
  int m_toParent[2] = {-1, -1};
  pid_t m_pid = -1;
  bool m_inChild = false;
  bool m_reaped = false;
};

// The process id behind a process handle (a pidfd) of this process; 0 when it has none.
long PidOfProcessHandle(uint64_t handle);
