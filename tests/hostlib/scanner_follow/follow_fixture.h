#pragma once
// The processes of the follow case: a second process of this program in a process group
// of its own (a helper case, ended with its whole group also when the test fails), the
// helpers' side of their byte channel, and the scanner's settings every process shares.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// The scanner on both wires: the hub's ids (its store holds them), one model folder.
constexpr int32_t kVid = 0x1234;
constexpr int32_t kPid = 0x101A;
// The scanner's serial number: one of each run (the named objects of its USB pipes are
// named after it and other runs may be at work beside this one), handed to the helpers
// in NVQ_FOLLOW_SERIAL.
inline std::string Serial() {
  const char* given = getenv("NVQ_FOLLOW_SERIAL");
  return given != nullptr ? given : "FW" + std::to_string(getpid());
}
constexpr const char* kClient = "model";
// The veth pair between the test's namespace (the client and the service) and the peer
// namespace (the hub and the responder).
constexpr const char* kHostAddress = "10.77.0.1";
constexpr const char* kPeerAddress = "10.77.0.2";

// The driver's device list: the model on USB and on the network, in the scanner
// service's folder "model".
inline std::string Definitions() {
  std::string list = "<devicelist>";
  for (const char* wire : {"usb", "ether"}) {
    list += std::string("<device><group>models</group><devicetype>adf</devicetype><model>fi-8190</model>") +
            "<devicefriendlyname>Desk</devicefriendlyname><folder>" + kClient +
            "</folder><vudaduzidevaziro>true</vudaduzidevaziro><" + wire + "><vid>0x1234</vid><pid>0x101a</pid></" +
            wire + "></device>";
  }
  return list + "</devicelist>";
}

// Runs a command line without a shell's output; its exit status.
inline int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This program again, running one disabled helper case with extra environment, in a
// process group of its own: whatever it starts (the hub, its peers, the responder) goes
// with the group. Bytes go down on its descriptor 3 and come up on its descriptor 4; the
// end of its input asks it to end cleanly.
class GroupProcess {
 public:
  GroupProcess(const std::string& helperCase, const std::vector<std::string>& extraEnv) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) return;
    if (pipe2(up, O_CLOEXEC) != 0) {
      close(down[0]);
      close(down[1]);
      return;
    }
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
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&m_pid, "/proc/self/exe", &actions, &attributes, argv, envp.data()) != 0) m_pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(down[0]);
    close(up[1]);
    m_to = down[1];
    m_from = up[0];
  }
  // Asks for the clean end (its input closed), waits up to 30 s, then kills the group.
  ~GroupProcess() { (void)End(std::chrono::seconds(30)); }
  GroupProcess(const GroupProcess&) = delete;
  GroupProcess& operator=(const GroupProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  void Send(char c) { (void)!write(m_to, &c, 1); }
  // One byte within ms; 0 when none came or the helper ended.
  char Receive(int ms) {
    pollfd entry{m_from, POLLIN, 0};
    char c = 0;
    if (poll(&entry, 1, ms) != 1 || read(m_from, &c, 1) != 1) return 0;
    return c;
  }
  // The helper's exit code after the clean end (-1: killed or not ended in time); the
  // group is killed whatever happened, so nothing it started stays.
  int End(std::chrono::milliseconds limit) {
    if (m_pid <= 0) return -1;
    if (m_to >= 0) close(m_to);
    m_to = -1;
    int code = -1;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t got = waitpid(m_pid, &status, WNOHANG);
      if (got == m_pid) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (got < 0 || std::chrono::steady_clock::now() >= until) {
        kill(-m_pid, SIGKILL);
        (void)waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-m_pid, SIGKILL);  // what the helper left behind
    if (m_from >= 0) close(m_from);
    m_from = -1;
    m_pid = -1;
    return code;
  }

 private:
  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
};

// The helper's side of the channel: descriptors 3 (down) and 4 (up).
inline void Say(char c) { (void)!write(4, &c, 1); }
// The next byte from the test; 0 at the end of its input.
inline char Hear() {
  char c = 0;
  return read(3, &c, 1) == 1 ? c : 0;
}
