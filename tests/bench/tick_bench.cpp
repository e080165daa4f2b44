// Tick jitter of the framework's POSIX ticker at 1000 ticks per second under load: ten
// busy actors (each handles a self-posted event with about 200 us of work and posts
// again) and one measuring actor with a periodic time event of one tick. With the same
// load still running, cyclictest measures the wake-up latency of a plain thread with the
// ticker's policy, priority, period and duration, with absolute and with relative timers
// (the ticker's own pattern: a relative sleep after each tick). Runs under "normal", and
// under "real-time" when this process may use real-time priorities; each mode in a
// process of its own, pinned to two processors (what CI has) so that the real-time load
// cannot take a whole shared machine.
//
// Writes the p99 values as "<mode>_p99/ours" and "<mode>_p99/cyclictest_abs|_rel" into
// $BENCHMARK_OUT, so scripts/bench prints the ratio (cyclictest's p99 over ours).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/gen/src/ABaseActor.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr QP::QSignal kWorkSig = QP::Q_USER_SIG;
constexpr QP::QSignal kTickSig = QP::Q_USER_SIG + 1U;
constexpr int kBusyActors = 10;
constexpr int64_t kPeriodNs = 1000000;
constexpr auto kWork = std::chrono::microseconds(200);

std::atomic<bool> g_loadRunning{true};
std::atomic<bool> g_measured{false};
std::atomic<uint64_t> g_lostTicks{0};  // time events lost to a full queue
std::vector<int64_t> g_stamps;  // written by the measuring actor's thread only
size_t g_wanted = 0;

int64_t NowNs() {
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Handles its own event with about 200 us of work and posts it again while the load runs.
class Busy : public ABaseActor {
 public:
  Busy() : ABaseActor(Q_STATE_CAST(&Busy::Initial)) { setName("Busy "); }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const) { return Q_TRAN(&Busy::Running); }
  static QP::QState Running(void* const me, QP::QEvt const* const e) {
    Busy* const self = Q_ME(Busy);
    if (e->sig == kWorkSig) {
      Clock::time_point const end = Clock::now() + kWork;
      while (Clock::now() < end) {
      }
      if (g_loadRunning) self->postStd(kWorkSig);
      return Q_HANDLED();
    }
    return Q_SUPER(&QP::QHsm::top);
  }
};

// Notes the time of every periodic time event of one tick.
class Meter : public ABaseActor {
 public:
  Meter() : ABaseActor(Q_STATE_CAST(&Meter::Initial)), m_tick(this, kTickSig, 0U) { setName("Meter "); }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const) {
    Meter* const self = Q_ME(Meter);
    self->m_tick.armX(1U, 1U);
    return Q_TRAN(&Meter::Running);
  }
  static QP::QState Running(void* const me, QP::QEvt const* const e) {
    if (e->sig == kTickSig) {
      if (g_stamps.size() < g_wanted) {
        g_stamps.push_back(NowNs());
        if (g_stamps.size() == g_wanted) g_measured = true;
      }
      return Q_HANDLED();
    }
    return Q_SUPER(&QP::QHsm::top);
  }
  QP::QTimeEvt m_tick;
};

struct Figures {
  bool valid = false;
  double p50Us = 0.0;
  double p99Us = 0.0;
  double maxUs = 0.0;
  uint64_t samples = 0;
  uint64_t above2ms = 0;
};

// Runs a program to its end; its standard output goes to /dev/null. Returns its exit
// status, or -1 when it could not be started or was killed.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  (void)posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int const rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads cyclictest's JSON result: thread 0's histogram (latency in us -> count) and its
// cycle count; cycles beyond the histogram's range count at its "max".
Figures ReadCyclictest(const std::string& path) {
  Figures f;
  std::ifstream in(path);
  if (!in) return f;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string const text = buffer.str();
  size_t pos = text.find("\"histogram\"");
  if (pos == std::string::npos) return f;
  size_t const open = text.find('{', pos);
  size_t const close = text.find('}', open);
  if (open == std::string::npos || close == std::string::npos) return f;
  std::vector<std::pair<uint64_t, uint64_t>> buckets;
  pos = open + 1U;
  while (pos < close) {
    size_t const q1 = text.find('"', pos);
    if (q1 == std::string::npos || q1 >= close) break;
    size_t const q2 = text.find('"', q1 + 1U);
    size_t const colon = text.find(':', q2);
    if (q2 == std::string::npos || colon == std::string::npos || colon >= close) break;
    uint64_t const us = std::strtoull(text.c_str() + q1 + 1U, nullptr, 10);
    uint64_t const count = std::strtoull(text.c_str() + colon + 1U, nullptr, 10);
    buckets.emplace_back(us, count);
    pos = colon + 1U;
  }
  auto number = [&](const char* key, size_t from) -> double {
    size_t const k = text.find(key, from);
    if (k == std::string::npos) return -1.0;
    size_t const colon = text.find(':', k);
    return colon == std::string::npos ? -1.0 : std::strtod(text.c_str() + colon + 1U, nullptr);
  };
  double const cycles = number("\"cycles\"", close);
  double const maxUs = number("\"max\"", close);
  if (cycles <= 0.0 || maxUs < 0.0) return f;
  std::sort(buckets.begin(), buckets.end());
  uint64_t inHistogram = 0;
  for (const auto& b : buckets) inHistogram += b.second;
  uint64_t const total = static_cast<uint64_t>(cycles);
  uint64_t const overflow = total > inHistogram ? total - inHistogram : 0U;
  auto percentile = [&](double p) {
    uint64_t const rank = static_cast<uint64_t>(p * static_cast<double>(total - 1U));
    uint64_t seen = 0;
    for (const auto& b : buckets) {
      seen += b.second;
      if (seen > rank) return static_cast<double>(b.first);
    }
    return maxUs;  // in the overflow
  };
  f.valid = true;
  f.samples = total;
  f.p50Us = percentile(0.50);
  f.p99Us = percentile(0.99);
  f.maxUs = maxUs;
  for (const auto& b : buckets) {
    if (b.first > 2000U) f.above2ms += b.second;
  }
  f.above2ms += overflow;  // the histogram reaches 20 ms; beyond it all are above 2 ms
  return f;
}

bool HaveCyclictest() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::stringstream s(dirs);
  std::string dir;
  while (std::getline(s, dir, ':')) {
    if (!dir.empty() && access((dir + "/cyclictest").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// cyclictest at 1000 us for seconds with the ticker's policy and priority; relative
// timers when relative is set.
Figures RunCyclictest(bool realTime, bool relative, int seconds, const std::string& folder) {
  std::string const json = folder + (relative ? "/cyclictest-rel.json" : "/cyclictest-abs.json");
  (void)unlink(json.c_str());
  std::vector<std::string> args{"cyclictest", "-q", "--default-system", "-i", "1000", "-D",
                                std::to_string(seconds), "-h", "20000", "--json=" + json};
  if (realTime) {
    args.push_back("--policy=rr");
    args.push_back("-p");
    args.push_back(std::to_string(sched_get_priority_max(SCHED_RR) / 2));
  } else {
    args.push_back("--policy=other");
  }
  if (relative) args.push_back("-r");
  int const rc = RunProgram(args);
  if (rc != 0) {
    std::printf("cyclictest%s ended with status %d\n", relative ? " -r" : "", rc);
    return Figures{};
  }
  return ReadCyclictest(json);
}

void PrintRow(const char* label, const Figures& f) {
  if (!f.valid) {
    std::printf("  %-22s (no figures)\n", label);
    return;
  }
  std::printf("  %-22s p50 %8.1f us  p99 %8.1f us  max %9.1f us  above 2 ms %6" PRIu64 " of %" PRIu64 "\n", label,
              f.p50Us, f.p99Us, f.maxUs, f.above2ms, f.samples);
}

Busy g_busy[kBusyActors];
Meter g_meter;

// One mode, in this process: the load, the measured ticks, then cyclictest beside the
// same load. Writes "<key> <value>" lines to resultPath for the parent.
int RunMode(const std::string& mode, int seconds, const std::string& resultPath) {
  bool const realTime = mode == "real-time";
  g_wanted = static_cast<size_t>(seconds) * 1000U + 1U;
  g_stamps.reserve(g_wanted);
  QP::QF::init();
  static char pool[64 * 64];
  QP::QF::poolInit(pool, sizeof pool, 16U);
  for (int i = 0; i < kBusyActors; ++i) {
    g_busy[i].start(static_cast<uint8_t>(1 + i));
    g_busy[i].postStd(kWorkSig);
  }
  g_meter.start(static_cast<uint8_t>(kBusyActors + 1));

  bool const haveCyclictest = HaveCyclictest();
  std::string const folder = resultPath.substr(0, resultPath.find_last_of('/'));
  Figures abs, rel;
  // Waits for the measured ticks, then runs cyclictest while the ticker and the load go
  // on, then stops the ticker.
  std::thread side([&] {
    while (!g_measured) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (haveCyclictest) {
      abs = RunCyclictest(realTime, false, seconds, folder);
      rel = RunCyclictest(realTime, true, seconds, folder);
    }
    QP::QF::stop();
  });
  QP::QF::run();
  side.join();
  g_loadRunning = false;

  // Periods between consecutive time events.
  std::vector<double> errorsUs;
  uint64_t above2ms = 0;
  double maxUs = 0.0;
  for (size_t i = 1; i < g_stamps.size(); ++i) {
    int64_t const period = g_stamps[i] - g_stamps[i - 1U];
    double const err = static_cast<double>(period > kPeriodNs ? period - kPeriodNs : kPeriodNs - period) / 1000.0;
    errorsUs.push_back(err);
    if (period > 2 * kPeriodNs) ++above2ms;
    maxUs = std::max(maxUs, err);
  }
  std::sort(errorsUs.begin(), errorsUs.end());
  size_t const n = errorsUs.size();
  Figures ours;
  ours.valid = n > 0U;
  if (ours.valid) {
    ours.samples = n;
    ours.p50Us = errorsUs[static_cast<size_t>(0.50 * static_cast<double>(n - 1U))];
    ours.p99Us = errorsUs[static_cast<size_t>(0.99 * static_cast<double>(n - 1U))];
    ours.maxUs = maxUs;
    ours.above2ms = above2ms;
  }
  double const spanNs = static_cast<double>(g_stamps.back() - g_stamps.front());
  double const meanUs = spanNs / static_cast<double>(n) / 1000.0;
  double const driftMs = (spanNs - static_cast<double>(n) * static_cast<double>(kPeriodNs)) / 1e6;

  std::printf("tick jitter, %s, %d busy actors, %d s per side:\n", mode.c_str(), kBusyActors, seconds);
  std::printf("  ticker: mean period %.1f us, cumulative drift %.1f ms over %zu periods, %" PRIu64
              " tick events lost to a full queue\n",
              meanUs, driftMs, n, g_lostTicks.load());
  PrintRow("ticker period error", ours);
  if (!haveCyclictest) {
    std::printf("  cyclictest not found (Debian package rt-tests): only the ticker's figures\n");
  } else {
    PrintRow("cyclictest (absolute)", abs);
    PrintRow("cyclictest -r", rel);
    if (abs.valid && ours.p99Us > 0.0)
      std::printf("  p99 ratio cyclictest/ticker: absolute %.2f", abs.p99Us / ours.p99Us);
    if (rel.valid && ours.p99Us > 0.0) std::printf(", relative %.2f", rel.p99Us / ours.p99Us);
    std::printf("\n");
  }
  std::fflush(stdout);

  FILE* out = std::fopen(resultPath.c_str(), "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "ours %.3f\n", ours.p99Us);
  if (abs.valid) std::fprintf(out, "cyclictest_abs %.3f\n", abs.p99Us);
  if (rel.valid) std::fprintf(out, "cyclictest_rel %.3f\n", rel.p99Us);
  bool const ok = std::fclose(out) == 0;

  for (Busy& b : g_busy) b.stop();
  g_meter.stop();
  return ok ? 0 : 1;
}

// Whether this process may give a thread a real-time policy.
bool RealTimePermitted() {
  bool permitted = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    permitted = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
  });
  probe.join();
  return permitted;
}

// Starts this program again for one mode, on two processors, and waits for it.
bool RunChild(const char* self, const std::string& mode, int seconds, const std::string& resultPath) {
  std::string const policy = mode == "real-time" ? "real-time" : "normal";
  pid_t const pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    CPU_SET(1, &set);
    (void)sched_setaffinity(0, sizeof set, &set);  // one processor alone still measures
    setenv("SCANNER_SCHED_POLICY", policy.c_str(), 1);
    std::string const secs = std::to_string(seconds);
    execl(self, self, "--mode", mode.c_str(), secs.c_str(), resultPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::pair<std::string, double>> ReadResults(const std::string& path) {
  std::vector<std::pair<std::string, double>> rows;
  std::ifstream in(path);
  std::string key;
  double value = 0.0;
  while (in >> key >> value) rows.emplace_back(key, value);
  return rows;
}

}  // namespace

// A time event that found the measuring actor's queue full (the actor starved for 32
// ticks, as under the kernel's real-time throttling) is a lost tick: counted, not fatal.
extern "C" void Q_onAssert(char const* module, int location) {
  if (std::strcmp(module, "qf_time") == 0 && location == 510) {
    ++g_lostTicks;
    return;
  }
  std::fprintf(stderr, "assert %s %d\n", module, location);
  std::abort();
}
void QP::QF::onStartup() { QF_setTickRate(1000U); }
void QP::QF::onCleanup() {}
void QF_onClockTick() { QF_TICK_X(0U, nullptr); }

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--mode") == 0) {
    return RunMode(argv[2], std::atoi(argv[3]), argv[4]);
  }
  int seconds = 10;
  if (const char* s = std::getenv("NVQ_TICK_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));
  char folderTemplate[] = "/tmp/nvq-tick-bench-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string const folder = folderTemplate;
  std::vector<std::string> modes{"normal"};
  if (RealTimePermitted()) {
    modes.emplace_back("real-time");
  } else {
    std::printf("real-time priorities not permitted: \"normal\" only\n");
  }
  std::string json = "{\n  \"benchmarks\": [\n";
  bool first = true;
  int failures = 0;
  for (const std::string& mode : modes) {
    std::string const result = folder + "/" + mode + ".txt";
    if (!RunChild("/proc/self/exe", mode, seconds, result)) {
      std::printf("tick jitter, %s: the measuring process failed\n", mode.c_str());
      ++failures;
      continue;
    }
    std::string const caseName = (mode == "normal" ? "TickP99Normal" : "TickP99RealTime");
    for (const auto& row : ReadResults(result)) {
      if (row.second <= 0.0) continue;
      json += std::string(first ? "" : ",\n") + "    {\"name\": \"" + caseName + "/" + row.first +
              "\", \"run_type\": \"iteration\", \"real_time\": " + std::to_string(row.second) +
              ", \"time_unit\": \"us\"}";
      first = false;
    }
    (void)unlink(result.c_str());
  }
  json += "\n  ]\n}\n";
  for (const char* name : {"cyclictest-abs.json", "cyclictest-rel.json"}) (void)unlink((folder + "/" + name).c_str());
  (void)rmdir(folder.c_str());
  if (const char* out = std::getenv("BENCHMARK_OUT")) {
    std::string const tmp = std::string(out) + ".tmp";
    std::ofstream file(tmp, std::ios::trunc);
    file << json;
    file.close();
    if (!file || std::rename(tmp.c_str(), out) != 0) {
      std::printf("could not write %s\n", out);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
