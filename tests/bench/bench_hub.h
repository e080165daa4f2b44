#pragma once
// The real hub `wren -c` for the benchmarks (run in the namespace launcher, where it
// may listen on its fixed ports), with its scanner engine ("HostComm") and mailboxes
// ("IpcRx", answering scanner state 2, and "DashRx") played here in C++, so the peers
// do no more work per block than a plain socket reader does and are no bottleneck.
//
// The hub ends with the object (SIGTERM, then SIGKILL after 5 s) and, should the
// benchmark die first, through the kernel's parent-death signal: a benchmark leaves no
// process behind, also on failure. Settings come from ScannerTestSettings (a fresh
// folder, removed at the end); the hub gets them through its environment.
//
// The hub's console log goes to a file beside the benchmark's results (the folder of
// BENCHMARK_OUT, else the working folder): removed at the end of a run that went well,
// kept (and named on standard error) when the benchmark reported a failure (Failed) or
// died, so a failure that comes once in a hundred runs can be read afterwards.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/libsockbridge/UnixCommDevice.h"
#include "tests/platform/support/scanner_test_settings.h"

extern char** environ;

// A count of bytes that one thread raises and another waits on without spinning (a
// spinning waiter would take processor time from the threads it waits for).
class ByteCount {
 public:
  uint64_t load() const { return m_value.load(); }
  void Add(uint64_t count) {
    if (m_value.fetch_add(count) + count < m_wanted.load()) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_reached.notify_all();
  }
  // False when target was not reached within limit.
  bool WaitFor(uint64_t target, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_wanted.store(target);
    const bool reached = m_reached.wait_for(lock, limit, [&] { return m_value.load() >= target; });
    m_wanted.store(UINT64_MAX);
    return reached;
  }

 private:
  std::atomic<uint64_t> m_value{0};
  std::atomic<uint64_t> m_wanted{UINT64_MAX};
  std::mutex m_lock;
  std::condition_variable m_reached;
};

// The lock-grant clock of the host-library benchmarks: the times of the last lock
// request written and the last grant read, taken from the library's log lines (Sink is
// the log's sink).
namespace grant_clock {
inline std::atomic<int64_t> g_requestNs{0};
inline std::atomic<int64_t> g_grantNs{0};
inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
inline void Sink(void*, const char*, int, uint32_t, const char* text) {
  if (strncmp(text, "usb>>> <task", 12) == 0 && strstr(text, "<resourcelock>") != nullptr) g_requestNs = Now();
  if (strncmp(text, "usb>>> <task", 12) == 0 && strstr(text, "<reportlock>") != nullptr) g_grantNs = Now();
}
}  // namespace grant_clock

// Runs one job at a time on a thread kept for the whole case: the reading side of an
// echo, with no thread started per block on either side.
class Worker {
 public:
  Worker() : m_thread([this] { Loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_end = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  void Start(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_job = std::move(job);
      m_busy = true;
    }
    m_changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return !m_busy; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      m_changed.wait(lock, [this] { return m_busy || m_end; });
      if (!m_busy) return;
      const std::function<void()> job = m_job;
      lock.unlock();
      job();
      lock.lock();
      m_busy = false;
      m_changed.notify_all();
    }
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::function<void()> m_job;
  bool m_busy = false;
  bool m_end = false;
  std::thread m_thread;
};

class BenchHub {
 public:
  // Count: the engine counts what arrives (engineBytes); Echo: it sends every message back.
  enum class Engine { Count, Echo };

  // storeText: the settings store's file (KEY=VALUE lines); extraEnv: further settings of
  // the hub; beforeHub: what must run before the hub starts (false: the hub does not).
  BenchHub(const char* program, Engine engine, const std::string& storeText,
           const std::vector<std::string>& extraEnv = {},
           const std::function<bool(const ScannerSettings&)>& beforeHub = nullptr)
      : m_echo(engine == Engine::Echo), m_extraEnv(extraEnv) {
    FILE* store = std::fopen(m_settings.Settings().settingsFile.c_str(), "w");
    if (store == nullptr) return;
    const bool written = std::fputs(storeText.c_str(), store) >= 0;
    if (std::fclose(store) != 0 || !written) return;
    m_engineServer.setPartialReads(true);
    if (!m_engineServer.connect("HostComm") || !m_ipc.connect("IpcRx") || !m_dash.connect("DashRx")) return;
    m_threads.emplace_back([this] { ServeMailbox(m_ipc); });
    m_threads.emplace_back([this] { ServeMailbox(m_dash); });
    if (beforeHub && !beforeHub(m_settings.Settings())) return;
    if (!StartHub(program)) return;
    const int link = m_engineServer.open(20);
    uint32_t written8 = 0;
    if (link < 0 || m_engineServer.write(link, "HOSTCOMM", 8, written8) != 0) return;
    m_engine = link;
    m_threads.emplace_back([this] { ServeEngine(); });
    m_ready = true;
  }

  ~BenchHub() {
    StopHub();  // its connections end, and with them every read of the peers
    m_stopping.store(true);
    for (std::thread& thread : m_threads) thread.join();
    if (m_logPath.empty()) return;
    if (m_keepLog.load()) {
      std::fprintf(stderr, "the hub's log of this failed run: %s\n", m_logPath.c_str());
    } else {
      (void)unlink(m_logPath.c_str());  // a run that went well leaves nothing
    }
  }
  BenchHub(const BenchHub&) = delete;
  BenchHub& operator=(const BenchHub&) = delete;

  bool Ready() const { return m_ready; }
  std::string Root() const { return m_settings.Root(); }
  // The benchmark failed: the hub's log is kept, with a line saying what failed and when
  // (the monotonic clock, as the hub's own lines carry no time of their own).
  void Failed(const std::string& what) {
    m_keepLog.store(true);
    if (m_logPath.empty()) return;
    const int log = open(m_logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (log < 0) return;
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    char line[512];
    const int length = std::snprintf(line, sizeof line, "=== benchmark: %s (monotonic %ld.%09ld)\n", what.c_str(),
                                     static_cast<long>(now.tv_sec), now.tv_nsec);
    if (length > 0) (void)!write(log, line, std::min(static_cast<size_t>(length), sizeof line - 1));
    (void)close(log);
  }
  const std::string& LogPath() const { return m_logPath; }

  // Engine side.
  ByteCount engineBytes;
  bool EngineSend(const void* data, uint32_t size) {
    uint32_t written = 0;
    return m_engineServer.write(m_engine, data, size, written) == 0;
  }

 private:
  bool StartHub(const char* program) {
    const ScannerSettings& s = m_settings.Settings();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).compare(0, 8, "SCANNER_") != 0) env.push_back(*e);
    }
    const std::pair<const char*, std::string> settings[] = {
        {"SCANNER_DEVICE_DIR", s.deviceDir},     {"SCANNER_SOCKET_DIR", s.socketDir},
        {"SCANNER_TMP_DIR", s.tmpDir},           {"SCANNER_SYS_DIR", s.sysDir},
        {"SCANNER_FILES_DIR", s.filesDir},       {"SCANNER_SETTINGS_FILE", s.settingsFile},
        {"SCANNER_STATUS_DIR", s.statusDir},     {"SCANNER_FPGA_SEMAPHORE", s.fpgaSemaphore},
        {"SCANNER_ASSERT_QUEUE", s.assertQueue}, {"SCANNER_SCHED_POLICY", "normal"},
        {"SCANNER_DNSSD_COMMAND", "true"},       {"SCANNER_WIREWEB_COMMAND", "true"},
    };
    for (const auto& setting : settings) env.push_back(std::string(setting.first) + "=" + setting.second);
    env.insert(env.end(), m_extraEnv.begin(), m_extraEnv.end());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), const_cast<char*>("-c"), nullptr};
    const int log = OpenLog();
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
      if (log >= 0) close(log);
      return false;
    }
    if (child == 0) {
      // Ends with the benchmark, whatever ends it; a parent already gone ends it now.
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
      const int quiet = open("/dev/null", O_RDWR);
      if (quiet >= 0) {
        dup2(quiet, 0);
        dup2(log >= 0 ? log : quiet, 1);
        dup2(log >= 0 ? log : quiet, 2);
      }
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    if (log >= 0) close(log);
    m_hub = child;
    return true;
  }

  // The log file, made new (a name of this process's own in a folder of the build):
  // -1 when it cannot be made, and the hub's output then goes nowhere.
  int OpenLog() {
    const char* out = std::getenv("BENCHMARK_OUT");
    std::string folder = ".";
    if (out != nullptr && std::strchr(out, '/') != nullptr) folder.assign(out, std::strrchr(out, '/') - out);
    const std::string path =
        folder + "/" + program_invocation_short_name + "-hub-" + std::to_string(getpid()) + "-" +
        std::to_string(s_hubs.fetch_add(1)) + ".log";
    const int log = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) m_logPath = path;
    return log;
  }

  void StopHub() {
    if (m_hub <= 0) return;
    (void)kill(m_hub, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const pid_t got = waitpid(m_hub, nullptr, WNOHANG);
      if (got == m_hub || got < 0) break;
      if (std::chrono::steady_clock::now() >= until) {
        (void)kill(m_hub, SIGKILL);
        (void)waitpid(m_hub, nullptr, 0);  // a killed child is reaped at once
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_hub = -1;
  }

  // A mailbox: each connection's messages are read; a scanner-state question is
  // answered with state 2. The hub's mailbox connections are short (one message, or a
  // question and its answer), so one thread serves them in turn.
  void ServeMailbox(UnixCommDevice& server) {
    while (!m_stopping.load()) {
      const int client = server.open(1);
      if (client < 0) continue;
      (void)server.setReadTimeout(client, 2000);  // a connection kept idle is let go
      char message[128];
      uint32_t length = 0;
      while (server.read(client, message, sizeof message, length) == 0) {
        if (length == 16 && (static_cast<uint8_t>(message[0]) | static_cast<uint8_t>(message[1]) << 8) == 314) {
          char reply[16] = {};
          reply[0] = static_cast<char>(298 & 0xFF);
          reply[1] = static_cast<char>(298 >> 8);
          reply[4] = 2;
          uint32_t written = 0;
          (void)server.write(client, reply, sizeof reply, written);  // the asker may have given up
        }
      }
      server.close(client);
    }
  }

  // The engine: reads every block (parts of up to 4 MiB) and counts it, or sends it back.
  void ServeEngine() {
    std::vector<char> buffer(4U * 1024U * 1024U);
    uint32_t length = 0;
    while (m_engineServer.read(m_engine, buffer.data(), static_cast<uint32_t>(buffer.size()), length) == 0) {
      if (m_echo && !EngineSend(buffer.data(), length)) break;
      engineBytes.Add(length);
    }
  }

  ScannerTestSettings m_settings;
  const bool m_echo;
  const std::vector<std::string> m_extraEnv;
  UnixCommDevice m_engineServer;
  UnixCommDevice m_ipc;
  UnixCommDevice m_dash;
  int m_engine = -1;
  pid_t m_hub = -1;
  bool m_ready = false;
  std::atomic<bool> m_stopping{false};
  std::vector<std::thread> m_threads;
  std::string m_logPath;
  std::atomic<bool> m_keepLog{false};
  static inline std::atomic<int> s_hubs{0};  // hubs started by this process
};
