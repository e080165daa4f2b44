#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// A second process of the test: this test program again, running only one disabled
// helper case. It is started afresh (not forked), so it inherits no thread of this
// process in the middle of anything (a lock held at a fork would hang the child). It
// reads single bytes from descriptor 3 and writes them to descriptor 4. With ownGroup it
// runs in a process group of its own, which End kills whole: whatever the helper started
// (a hub, its peers) goes with it.
class HelperProcess {
 public:
  // The disabled case helperCase of this program, with extraEnv added to the environment.
  HelperProcess(const std::vector<std::string>& extraEnv, const std::string& helperCase, bool ownGroup = false)
      : m_ownGroup(ownGroup) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=" + helperCase,
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {&self[0], &filter[0], &disabled[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], 3);
    posix_spawn_file_actions_adddup2(&actions, up[1], 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    const int spawned = posix_spawn(&m_pid, "/proc/self/exe", &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(down[0]);
    close(up[1]);
    m_to = down[1];
    m_from = up[0];
    if (spawned != 0) m_pid = -1;
  }
  ~HelperProcess() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_ownGroup ? -m_pid : m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_pid > 0 && m_ownGroup) kill(-m_pid, SIGKILL);  // what the helper left behind
    if (m_to >= 0) close(m_to);
    if (m_from >= 0) close(m_from);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  pid_t Pid() const { return m_pid; }
  void Send(char c) { (void)!write(m_to, &c, 1); }
  // One byte from the helper; false when it ended first.
  bool Receive() {
    char c;
    return read(m_from, &c, 1) == 1;
  }
  // One byte within timeoutMs (-1: no limit); false when none came or the helper ended.
  bool Receive(char* c, int timeoutMs) {
    pollfd entry{m_from, POLLIN, 0};
    return poll(&entry, 1, timeoutMs) == 1 && read(m_from, c, 1) == 1;
  }
  // The clean end: the helper's input closed (its sign to end), then up to limit for its
  // exit; past it the helper (with its group) is killed. Its exit code, -1 when killed.
  int End(std::chrono::milliseconds limit) {
    if (m_pid <= 0 || m_reaped) return -1;
    if (m_to >= 0) close(m_to);
    m_to = -1;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t got = waitpid(m_pid, &status, WNOHANG);
      if (got == m_pid) {
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (got < 0 || std::chrono::steady_clock::now() >= until) return -1;  // the destructor kills it
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The helper's exit code (0: its case passed), -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    if (m_pid <= 0 || waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  bool m_ownGroup = false;
  bool m_reaped = false;
  int m_to = -1;
  int m_from = -1;
};
