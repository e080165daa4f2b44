/*
 * Runs a panel program as a child process on pipes and starts a virtual X server for it. The
 * constructor prepares everything before the fork, ReadLine splits the child's output into lines
 * for ReadUntil and ReadAll, and Stop and Wait collect the child once and keep its status. A
 * failed start leaves the pid unset, and Stop and Wait then return at once. XvfbScreen follows the
 * same pattern, with one pipe that carries the display number back.
 */
#include "tests/Dash/scenario/panel_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

// This is the child's whole environment: apart from PATH, nothing of the test's own environment is
// passed on.
std::vector<std::string> PanelEnvironment(const ScannerTestSettings& test) {
  const ScannerSettings& s = test.Settings();
  std::vector<std::string> env = {std::string(kScannerEnvDeviceDir) + "=" + s.deviceDir,
                                  std::string(kScannerEnvSocketDir) + "=" + s.socketDir,
                                  std::string(kScannerEnvTmpDir) + "=" + s.tmpDir,
                                  std::string(kScannerEnvSysDir) + "=" + s.sysDir,
                                  std::string(kScannerEnvFilesDir) + "=" + s.filesDir + "/",
                                  std::string(kScannerEnvSettingsFile) + "=" + s.settingsFile,
                                  std::string(kScannerEnvStatusDir) + "=" + s.statusDir,
                                  std::string(kScannerEnvFpgaSemaphore) + "=" + s.fpgaSemaphore,
                                  std::string(kScannerEnvAssertQueue) + "=" + s.assertQueue,
                                  std::string(kScannerEnvSchedPolicy) + "=normal",
                                  "QT_QPA_PLATFORM=offscreen",
                                  "ASAN_OPTIONS=detect_leaks=0"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

PanelProcess::PanelProcess(const ScannerTestSettings& test, const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv, const std::string& terminal)
    : m_errPath(test.Root() + "/err-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt") {
  std::vector<std::string> env = PanelEnvironment(test);
  // A setting of extraEnv takes the place of the same name's (the first one counts).
  for (const std::string& extra : extraEnv) {
    // The name keeps its "=", so "PATH=/x" gives "PATH=" and removes only that setting, not one
    // whose name merely starts with PATH.
    std::string const name = extra.substr(0, extra.find('=') + 1U);
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&name](const std::string& e) { return e.compare(0, name.size(), name) == 0; }),
              env.end());
    env.push_back(extra);
  }
  // execve wants writable, null-terminated pointer arrays. They are built before the fork because
  // the child of a threaded process must not allocate memory, and they point into args and env,
  // which must not change from here on.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv, cenv;
  for (std::string& a : args) cargv.push_back(a.data());
  for (std::string& e : env) cenv.push_back(e.data());
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    (void)close(in[0]);  // nothing was started
    (void)close(in[1]);
    return;
  }
  // If this open fails, the child keeps the test's own standard error.
  const int err = open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // O_NOCTTY keeps the device from becoming the test process's controlling terminal.
  const int console = terminal.empty() ? -1 : open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  m_pid = fork();
  if (m_pid == 0) {
    // The descriptors dup2 makes do not carry close-on-exec, so they outlive execve while the
    // originals close there.
    if (dup2(console >= 0 ? console : in[0], 0) < 0 || dup2(out[1], 1) < 0 || (err >= 0 && dup2(err, 2) < 0) ||
        chdir(test.Root().c_str()) != 0) {
      // _exit skips the exit handlers and stream buffers copied from the test. Status 126 means
      // the set-up failed, 127 that execve did.
      _exit(126);
    }
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  (void)close(in[0]);  // the child's ends
  (void)close(out[1]);
  if (console >= 0) (void)close(console);
  if (err >= 0) (void)close(err);
  // Since the parent's copy of the output's write end is closed, read reports the end once no
  // process holds it any more.
  m_in = in[1];
  m_out = out[0];
}

PanelProcess::~PanelProcess() {
  (void)Stop(SIGKILL);  // its status is of no interest any more
  if (m_in >= 0) (void)close(m_in);
  if (m_out >= 0) (void)close(m_out);
}

// Bytes after the newline stay in m_pending for the next call: a read of "a\nb" yields "a", and
// "b" waits for its newline or the end of the output. A time-out keeps such a partial line too.
bool PanelProcess::ReadLine(std::string& line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t end = m_pending.find('\n');
    if (end != std::string::npos) {
      line = m_pending.substr(0, end);
      m_pending.erase(0, end + 1);
      return true;
    }
    if (m_out < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{m_out, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    // A signal only restarts the loop, which recomputes the time left, so interruptions do not
    // extend the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(m_out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without a newline is still delivered; the call after it returns false.
      if (!m_pending.empty()) {
        line = m_pending;
        m_pending.clear();
        return true;
      }
      return false;
    }
    m_pending.append(buffer, static_cast<size_t>(n));
  }
}

// timeoutMs applies to each line afresh, and lines is appended to, not cleared.
bool PanelProcess::ReadUntil(const std::string& end, std::vector<std::string>& lines, int timeoutMs) {
  std::string line;
  while (ReadLine(line, timeoutMs)) {
    if (line == end) return true;
    lines.push_back(line);
  }
  return false;
}

std::string PanelProcess::ReadAll(int timeoutMs) {
  std::string text;
  std::string line;
  while (ReadLine(line, timeoutMs)) text += line + "\n";
  return text;
}

// A pipe may take only part of the text, so the loop continues from what was written.
bool PanelProcess::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(m_in, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int PanelProcess::Stop(int sig) {
  // Without this check kill(-1) would signal every process it may, and a collected pid could
  // already belong to another process.
  if (m_pid <= 0 || m_reaped) return m_status;
  (void)kill(m_pid, sig);  // it may have ended already: the wait below tells
  return Wait();
}

int PanelProcess::Wait() {
  // waitpid(-1) would collect any child of the test, hence the same check.
  if (m_pid <= 0 || m_reaped) return m_status;
  while (waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
  }
  m_reaped = true;
  return m_status;
}

std::string PanelProcess::Err() const {
  std::ifstream in(m_errPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character on, so "aa" counts twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

namespace {
constexpr char kXvfb[] = "/usr/bin/Xvfb";
}  // namespace

bool XvfbScreen::Installed() { return access(kXvfb, X_OK) == 0; }

XvfbScreen::XvfbScreen() {
  int numbers[2];
  if (pipe2(numbers, O_CLOEXEC) != 0) return;
  // The write end is the one descriptor the server inherits: it names its display there.
  std::string const fd = std::to_string(numbers[1]);
  std::vector<std::string> args = {kXvfb,        "-displayfd", fd,    "-screen", "0",
                                   "128x128x24", "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Close-on-exec is cleared in the child only, so other processes the test starts do not
    // inherit this pipe end.
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(devnull, 1) < 0 || dup2(devnull, 2) < 0 ||
        fcntl(numbers[1], F_SETFD, 0) != 0) {
      _exit(126);
    }
    execv(kXvfb, argv.data());
    _exit(127);
  }
  (void)close(numbers[1]);  // the server's end
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m_pid > 0 && number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{numbers[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[32];
    const ssize_t n = read(numbers[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server ended without a display
    number.append(buffer, static_cast<size_t>(n));
  }
  (void)close(numbers[0]);  // read only
  // The newline proves the number is complete: "99\n" becomes ":99", while a number cut short
  // leaves the display empty.
  if (number.find('\n') != std::string::npos) m_display = ":" + number.substr(0, number.find('\n'));
}

XvfbScreen::~XvfbScreen() {
  if (m_pid <= 0) return;
  (void)kill(m_pid, SIGTERM);  // it may have ended already: the wait below collects it
  int status = 0;
  while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
}
