/*
 * Connects parent and child by two pipes made before the fork, so both sides hold them. Each side
 * has its own copy of the object, and m_inChild, set only in the child's, picks the ends Send and
 * Receive use.
 */
#include "tests/support/forked_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

ForkedChild::ForkedChild(const std::function<int(ForkedChild&)>& body, bool closeInherited) {
  if (pipe(m_toChild) != 0 || pipe(m_toParent) != 0) return;
  m_pid = fork();
  if (m_pid == 0) {
    m_inChild = true;
    if (closeInherited) {
      close(m_toChild[1]);
      close(m_toParent[0]);
      // The two kept descriptors split everything from 3 up into three gaps: with 5 and 8 kept,
      // 3-4, 6-7 and 9 upwards are closed.
      const unsigned low = static_cast<unsigned>(std::min(m_toChild[0], m_toParent[1]));
      const unsigned high = static_cast<unsigned>(std::max(m_toChild[0], m_toParent[1]));
      (void)close_range(3, low - 1, 0);  // nothing left to close is no failure
      (void)close_range(low + 1, high - 1, 0);
      (void)close_range(high + 1, ~0u, 0);
    }
    // _exit runs no exit handlers and flushes no stdio buffers copied from the parent, so the
    // parent's pending output is not written twice.
    _exit(body(*this));
  }
}

ForkedChild::~ForkedChild() {
  if (m_pid > 0 && !m_reaped) {
    Kill();
    (void)Wait();  // the child's result no longer matters
  }
  for (int fd : {m_toChild[0], m_toChild[1], m_toParent[0], m_toParent[1]}) {
    if (fd >= 0) close(fd);
  }
}

void ForkedChild::Send(char c) { (void)!write(m_inChild ? m_toParent[1] : m_toChild[1], &c, 1); }

bool ForkedChild::Receive() {
  char c;
  return read(m_inChild ? m_toChild[0] : m_toParent[0], &c, 1) == 1;
}

int ForkedChild::Wait() {
  int status = 0;
  // Set even when waitpid fails, so the destructor does not signal or wait for this pid again.
  m_reaped = true;
  if (waitpid(m_pid, &status, 0) != m_pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ForkedChild::Kill() {
  // kill would take -1 as every process it may signal and 0 as the caller's whole group.
  if (m_pid > 0) kill(m_pid, SIGKILL);
}

long PidOfProcessHandle(uint64_t handle) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(handle));
  std::string word;
  while (info >> word) {
    if (word == "Pid:") {
      long pid = 0;
      info >> pid;
      return pid;
    }
  }
  return 0;
}
