/*
 * Starts a program with a controlled environment and talks to it through its standard input and
 * output. The constructor prepares everything before the fork; afterwards the parent keeps one end
 * of each channel and the child's process id. ReadLine cuts the output into lines, and Wait reaps
 * the child once and then forgets its id, which Stop and the destructor rely on. If setup fails,
 * the members stay at -1 and the methods report failure.
 */
#include "tests/Shared/gen/support/child_process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

// A pseudo-terminal pair in raw mode: the master for the test, the slave for the
// child's standard input. False when none can be had.
bool OpenTerminal(int* master, int* slave) {
  int const m = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return false;
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return false;
  }
  int const s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    close(m);
    return false;
  }
  termios attributes;
  if (tcgetattr(s, &attributes) != 0) {
    close(s);
    close(m);
    return false;
  }
  // Raw mode turns off echo, line editing and newline translation, so the child reads exactly the
  // bytes written.
  cfmakeraw(&attributes);
  if (tcsetattr(s, TCSANOW, &attributes) != 0) {
    close(s);
    close(m);
    return false;
  }
  *master = m;
  *slave = s;
  return true;
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const ScannerSettings& settings, ChildInput input) {
  std::vector<std::string> env = {
      "SCANNER_SOCKET_DIR=" + settings.socketDir,
      "SCANNER_DEVICE_DIR=" + settings.deviceDir,
      "SCANNER_SCHED_POLICY=normal",
      "SCANNER_GROUP=" + settings.group,
      "SCANNER_TMP_DIR=" + settings.tmpDir,
      "SCANNER_FPGA_SEMAPHORE=" + settings.fpgaSemaphore,
      std::string("SCANNER_CLOCK=") + (settings.clock == ScannerClock::Lockstep ? "lockstep" : "real")};
  for (char** e = environ; *e != nullptr; ++e) {
    // The test's own SCANNER_ variables are left out, so the child sees only the values set above.
    if (strncmp(*e, "SCANNER_", 8) != 0) env.emplace_back(*e);
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers are taken once env is complete, because a growing vector may move its strings.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int in[2];
  int out[2];
  if (input == ChildInput::Terminal) {
    if (!OpenTerminal(&in[1], &in[0])) return;
  } else if (pipe2(in, O_CLOEXEC) != 0) {
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // The argument and environment arrays are built before this point: in a child forked from a
  // threaded process, allocating memory could block on a lock held by another thread.
  m_pid = fork();
  if (m_pid == 0) {
    // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive the exec while the
    // originals close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, ReadLine would never see the end of the child's output.
  close(out[1]);
  m_in = in[1];
  m_out = out[0];
}

Child::~Child() {
  (void)Stop(SIGKILL);
  if (m_in >= 0) close(m_in);
  if (m_out >= 0) close(m_out);
}

bool Child::ReadLine(std::string& line, int timeoutMs) {
  for (;;) {
    // One read may bring several lines or part of one. After "a\nb" the call returns "a", and "b"
    // stays in m_pending until its newline arrives.
    size_t const end = m_pending.find('\n');
    if (end != std::string::npos) {
      line = m_pending.substr(0, end);
      m_pending.erase(0, end + 1);
      return true;
    }
    pollfd p{m_out, POLLIN, 0};
    if (m_out < 0 || poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t const n = read(m_out, buffer, sizeof buffer);
    if (n <= 0) return false;
    m_pending.append(buffer, static_cast<size_t>(n));
  }
}

bool Child::WriteInput(const std::string& text) {
  size_t done = 0U;
  while (m_in >= 0 && done < text.size()) {
    ssize_t const n = write(m_in, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // With the input closed the loop does not run, so only an empty text counts as written.
  return done == text.size();
}

void Child::CloseInput() {
  if (m_in >= 0) close(m_in);
  m_in = -1;
}

int Child::Stop(int sig) {
  if (m_pid <= 0) return -1;
  (void)kill(m_pid, sig);  // it may have ended already
  return Wait();
}

int Child::Wait(int timeoutMs) {
  if (m_pid <= 0) return -1;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const pid_t got = waitpid(m_pid, &status, WNOHANG);
    if (got == m_pid) break;
    if (got < 0 && errno != EINTR) {  // not our child any more: no status to report
      m_pid = -1;
      return -1;
    }
    if (got == 0 && std::chrono::steady_clock::now() >= until) {
      (void)kill(m_pid, SIGKILL);  // it may have ended meanwhile
      while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A forgotten id makes later Wait and Stop calls return -1, and no signal can reach an unrelated
  // process that was given the same number.
  m_pid = -1;
  return status;
}

std::string PeerScript(const std::string& name) {
  return std::string(NVQ_SOURCE_DIR) + "/tests/Shared/gen/peers/" + name;
}
