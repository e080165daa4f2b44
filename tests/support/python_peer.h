#pragma once
// A test peer in Python (sim/peers/<script>) run as a child process of the test: it
// prints "PORT <n>" once it listens, and is ended (SIGTERM, then reaped) with the object.
#include <sys/types.h>

#include <string>
#include <vector>

class PythonPeer {
 public:
  // script: a file name under sim/peers; args follow it. Waits up to 15 s for the port.
  PythonPeer(const std::string& script, const std::vector<std::string>& args);
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // 0 when the peer did not start.
  int Port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};
