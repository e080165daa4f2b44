#pragma once
// A child process that opens path for writing (creating it when missing), locks
// byte 0 as the whole-file helpers do, and holds it until this object goes.
#include <sys/types.h>

#include <string>

class FileLockHolder {
 public:
  explicit FileLockHolder(const std::string& path);
  ~FileLockHolder();
  FileLockHolder(const FileLockHolder&) = delete;
  FileLockHolder& operator=(const FileLockHolder&) = delete;

  // True once the child reported that it holds the lock.
  bool Locked() const { return m_locked; }

 private:
  pid_t m_pid = -1;
  int m_release = -1;
  bool m_locked = false;
};
