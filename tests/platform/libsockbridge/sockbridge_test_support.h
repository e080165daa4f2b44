#pragma once
// Peers in child processes and the library's log lines for the socket tests.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/libtracelog/DebugLog.h"

// Collects every line the platform logger writes while it lives.
class SockLogCapture {
 public:
  SockLogCapture() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
    m_location = DebugLog::getLogLocation();
    DebugLog::setCustomLogger(&Take);
    DebugLog::setLogLocation(DebugLog::LOCATION_CUSTOM);
  }
  ~SockLogCapture() {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Pause() = {};
      HoldText().clear();
    }
    Released().notify_all();
    DebugLog::setLogLocation(m_location);
    DebugLog::setCustomLogger(nullptr);
  }
  // The number of lines containing text.
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(Mutex());
    size_t count = 0;
    for (const std::string& line : Lines()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(Mutex());
    std::string all;
    for (const std::string& line : Lines()) all += line + "\n";
    return all;
  }
  // The thread that logs a line containing text then sleeps for pause: widens a window
  // that follows the line, so a test can show what happens in it.
  void PauseAfter(const std::string& text, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(Mutex());
    Pause() = {text, pause};
  }
  // The thread that logs a line containing text then waits until Release: holds the
  // window that follows the line open until the test has done what it shows there.
  void HoldAfter(const std::string& text) {
    std::lock_guard<std::mutex> lock(Mutex());
    HoldText() = text;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      HoldText().clear();
    }
    Released().notify_all();
  }

 private:
  struct LinePause {
    std::string text;
    std::chrono::milliseconds pause{0};
  };
  static LinePause& Pause() {
    static LinePause pause;
    return pause;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::string& HoldText() {
    static std::string text;
    return text;
  }
  static std::condition_variable& Released() {
    static std::condition_variable released;
    return released;
  }
  static void Take(const char* module, int, const char* text) {
    std::chrono::milliseconds pause{0};
    {
      std::unique_lock<std::mutex> lock(Mutex());
      Lines().push_back(std::string(module) + ": " + text);
      if (!Pause().text.empty() && Lines().back().find(Pause().text) != std::string::npos) pause = Pause().pause;
      const std::string held = HoldText();
      if (!held.empty() && Lines().back().find(held) != std::string::npos) {
        Released().wait(lock, [&held] { return HoldText() != held; });
      }
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  int m_location;
};

// A peer process: body's result is the exit code (0 passed).
class ChildPeer {
 public:
  explicit ChildPeer(const std::function<int()>& body) {
    m_pid = fork();
    if (m_pid == 0) _exit(body());
  }
  ~ChildPeer() {
    if (m_pid > 0 && !m_reaped) {
      (void)kill(m_pid, SIGKILL);  // a peer left running by a failed test
      (void)Wait();
    }
  }
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;

  // The exit code, or 128 + signal, or -1.
  int Wait() {
    int status = 0;
    pid_t got;
    do {
      got = waitpid(m_pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    m_reaped = true;
    if (got != m_pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  bool m_reaped = false;
};

// Message bytes that tell the message's size and position apart.
inline std::vector<unsigned char> Pattern(size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
  return bytes;
}
