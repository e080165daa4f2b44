/*
 * Runs the console probe as a child on a pseudo-terminal and talks to it through the master side.
 * Type writes keystrokes there; ReadFor collects what comes back in m_output, which WaitFor
 * searches and Take empties. The probe's output is read only inside these calls, so a test that
 * stops calling them leaves it in the terminal.
 */
#include "tests/Shared/common/console_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace {

std::string ProbePath() {
  const char* build = std::getenv("NVQ_TEST_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/tests/Shared/common/probe/console_probe";
}

termios TerminalSettings() {
  termios t{};
  t.c_iflag = 0;
  t.c_oflag = 0;  // no output processing: "\n" stays "\n"
  t.c_cflag = CS8 | CREAD;
  t.c_lflag = ICANON | ECHO | ISIG;
  // Byte 3 is Ctrl-C. With ISIG set, typing it makes the terminal send SIGINT to the foreground
  // process group.
  t.c_cc[VINTR] = 3;
  t.c_cc[VERASE] = 127;
  t.c_cc[VMIN] = 1;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

}  // namespace

ConsoleSession::ConsoleSession(const std::string& deviceDir, const char* mode) {
  const std::string probe = ProbePath();
  termios settings = TerminalSettings();
  winsize size{24, 200, 0, 0};
  // The child returns here with 0 and the terminal as its standard streams; the parent gets the
  // child's pid and the master. On failure m_pid is -1 and Started() is false.
  m_pid = forkpty(&m_master, nullptr, &settings, &size);
  if (m_pid == 0) {
    setenv("SCANNER_DEVICE_DIR", deviceDir.c_str(), 1);
    setenv("SCANNER_SCHED_POLICY", "normal", 1);
    execl(probe.c_str(), probe.c_str(), mode, static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers the child
    // inherited from the test process.
    _exit(127);
  }
}

ConsoleSession::~ConsoleSession() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    // Reaps the killed child so that it does not stay behind as a zombie.
    waitpid(m_pid, nullptr, 0);
  }
  if (m_master >= 0) close(m_master);
}

void ConsoleSession::Type(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    ssize_t const n = write(m_master, keys.data() + done, keys.size() - done);
    if (n <= 0) return;
    // The terminal may accept part of the keys, so the next write continues after the bytes
    // already taken.
    done += static_cast<size_t>(n);
  }
}

void ConsoleSession::ReadFor(int ms) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Computed anew each round, so steady output cannot push the deadline back.
    int const left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return;
    pollfd p{m_master, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return;
    char buffer[4096];
    ssize_t const n = read(m_master, buffer, sizeof buffer);
    if (n <= 0) return;
    m_output.append(buffer, static_cast<size_t>(n));
  }
}

bool ConsoleSession::WaitFor(const std::string& text, int timeoutMs, bool contains) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    bool const found = contains ? m_output.find(text) != std::string::npos
                                : m_output.size() >= text.size() &&
                                      m_output.compare(m_output.size() - text.size(), text.size(), text) == 0;
    if (found) return true;
    // Checked after the search, so even a timeout of 0 finds text that has already been read.
    if (std::chrono::steady_clock::now() >= end) return false;
    ReadFor(20);
  }
}

std::string ConsoleSession::Take(int quietMs) {
  if (quietMs > 0) ReadFor(quietMs);
  std::string taken;
  taken.swap(m_output);
  return taken;
}

void ConsoleSession::Signal(int signal) { kill(m_pid, signal); }

bool ConsoleSession::Alive() { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

bool ConsoleSession::LocalFlags(unsigned* flags) const {
  termios t{};
  if (tcgetattr(m_master, &t) != 0) return false;
  *flags = static_cast<unsigned>(t.c_lflag);
  return true;
}

bool ConsoleSession::WaitForExit(int timeoutMs) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    ReadFor(10);  // keeps the terminal drained so the probe never blocks writing
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      // The child has been reaped and its pid may be reused; -1 keeps the destructor from
      // signalling it.
      m_pid = -1;
      return true;
    }
  }
  return false;
}
