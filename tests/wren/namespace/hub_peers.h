#pragma once
// Runs one of the hub's Python test peers (sim/hubpeers/hubpeers.py) as a child
// process with the test's socket folder, talking to it a line at a time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef NVQ_SOURCE_DIR
#error "the peers live in the source tree"
#endif

class HubPeer {
 public:
  HubPeer(const std::string& socketDir, const std::vector<std::string>& args) {
    std::vector<std::string> all{"python3", "-u", NVQ_SOURCE_DIR "/sim/hubpeers/hubpeers.py"};
    all.insert(all.end(), args.begin(), args.end());
    Spawn(socketDir, all);
  }
  // A fixture program with the same line protocol (its whole command line).
  struct Command {
    std::vector<std::string> words;
  };
  HubPeer(const std::string& socketDir, const Command& command) { Spawn(socketDir, command.words); }
  ~HubPeer() {
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      (void)Wait();
    }
  }
  HubPeer(const HubPeer&) = delete;
  HubPeer& operator=(const HubPeer&) = delete;

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) m_failed = true;
  }
  // The next line, "" after the time-out or the end. The default bound is generous: a
  // peer starting on a loaded machine may take seconds to say "ready".
  std::string Line(std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "";
      pollfd wait{m_out, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(m_out, chunk, sizeof chunk);
      if (got <= 0) return "";
      m_buffer.append(chunk, static_cast<size_t>(got));
    }
  }
  // Skips lines until one starts with prefix; "" when none came in time.
  std::string Expect(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const std::string line =
          Line(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
      if (line.empty()) break;
    }
    return "";
  }
  int Wait() {
    int status = 0;
    m_reaped = true;
    if (waitpid(m_pid, &status, 0) != m_pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool failed() const { return m_failed; }

 private:
  void Spawn(const std::string& socketDir, std::vector<std::string> all) {
    // Everything the child needs is made before the fork: the test's threads run on, and
    // a child of a threaded process that allocates (setenv, a vector) may wait for ever
    // on a lock another thread held at the fork.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "SCANNER_SOCKET_DIR=", 19) != 0) env.emplace_back(*e);
    }
    env.push_back("SCANNER_SOCKET_DIR=" + socketDir);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }

  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  bool m_reaped = false;
  bool m_failed = false;
  std::string m_buffer;
};
