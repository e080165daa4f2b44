#pragma once
// A network namespace of the test's own for the calling thread, with only its
// loopback interface up: servers a test starts there are reachable from nowhere
// else. Threads the calling thread starts afterwards share it; the destructor
// returns the calling thread to the namespace it came from.
#include <string>

class LoopbackNamespace {
 public:
  LoopbackNamespace();
  ~LoopbackNamespace();
  LoopbackNamespace(const LoopbackNamespace&) = delete;
  LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;

  // Empty when the namespace is in place, else why it could not be made.
  const std::string& Error() const { return m_error; }

 private:
  int m_previous = -1;
  std::string m_error;
};
