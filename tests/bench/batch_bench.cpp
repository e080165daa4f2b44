// The motion program's timing over whole batches, in real time (never the lockstep
// clock): the real mover1, mover2 and mover3, each run by the scenario driver
// (tests/Mov/scenarios, scenario "bench-batch": 50 A4 documents in one run that ends by
// itself) on fpgasim, spcsim and the fake peers, each beside the same run's bare programs
// on an in-process simulator of the same build at full speed (tests/bench/motion_bare.h).
// - Edge-to-report latency: a lead edge under the UDDS sensor (line 170 rising, as
//   fpgasim's paper path raised it) to the lead-edge report 0x181, and an image-complete
//   pulse (line 128 front, 130 rear, the simulator's time just before it) to the
//   end-of-capture report 0x184 of that side, at the fake controller's receive thread
//   (time.monotonic_ns(), the same clock); the k-th edge with the k-th report. Bare:
//   edge_peer waiting on the same lines with Gpio::waitForChange and writing one event
//   per edge through the socket library to a fake controller.
// - Trigger overshoot: the accesses a trigger's target makes with the count during the
//   batch, against the last crossing of a distance trigger before each: the feeder's read
//   of 1064 at each lead edge at the take-away (the count its trace records, found in
//   fpgasim's access log as the first read of the batch that returned it) and every
//   capture write (258 front, 514 rear, on and off, with the count then); the counts
//   past the crossing's target, and those in ms at full speed. Bare: a reader that
//   waits on line 133 and reads 1064 at once. Beside one tick's travel at the build's
//   full speed.
// Figures go to standard output and, as "<case>/ours" and "<case>/<peer>" in ms, to the
// JSON file BENCHMARK_OUT names, which scripts/bench turns into ratios.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/qp/qpcpp.h"
#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/bench/motion_bare.h"
#include "tests/platform/support/scanner_test_settings.h"

// The framework's callbacks (no framework runs here).
void QP::QF::onStartup() {}
void QP::QF::onCleanup() {}
void QF_onClockTick() {}
extern "C" void Q_onAssert(char const* module, int location) {
  fprintf(stderr, "assertion %s %d\n", module, location);
  _exit(5);
}

namespace {

using motionbench::Percentile;

constexpr size_t kPages = 50U;              // the driver's bench scenario
constexpr size_t kBareEdges = 2U * kPages;  // image-complete edges of the bare side
constexpr int kBareTriggers = 200;

// One figure for the JSON file: "<case>/<side>/mover<N>/<stat>" in ms.
struct Figure {
  std::string name;
  double ms;
};

struct Record {
  std::vector<long long> udds;           // line 170 rising
  std::vector<long long> pulses[2];      // lines 128, 130
  std::vector<long long> reports181;     // lead-edge reports
  std::vector<long long> reports184[2];  // end-of-capture reports by side
  struct Crossing {
    uint32_t target;
    long long ns;
  };
  std::vector<Crossing> crossings;
  struct Access {
    uint32_t count;
    long long ns;
  };
  std::vector<Access> reads;        // of 1064: the count read
  std::vector<Access> captures;     // writes of 258 and 514
  std::vector<uint32_t> takeaways;  // the counts the feeder read at lead edges at the take-away
};

bool ReadRecord(const std::string& path, Record& r) {
  std::ifstream in(path);
  if (!in) return false;
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream words(text);
    std::string kind;
    words >> kind;
    if (kind == "line") {
      uint32_t line = 0U, count = 0U;
      int level = 0;
      long long ns = 0;
      if (!(words >> line >> level >> count >> ns)) return false;
      if (line == fpgasim::kLineUdds && level == 1) r.udds.push_back(ns);
    } else if (kind == "pulse") {
      uint32_t line = 0U;
      long long ns = 0;
      if (!(words >> line >> ns)) return false;
      r.pulses[line == fpgasim::kLineImageComplete[0] ? 0 : 1].push_back(ns);
    } else if (kind == "crossing") {
      uint32_t id = 0U, target = 0U, count = 0U;
      long long ns = 0;
      if (!(words >> id >> target >> count >> ns)) return false;
      r.crossings.push_back({target, ns});
    } else if (kind == "access") {
      std::string dir;
      uint32_t reg = 0U, value = 0U, count = 0U;
      long long ns = 0;
      if (!(words >> dir >> reg >> value >> count >> ns)) return false;
      if (dir == "read" && reg == 1064U) r.reads.push_back({value, ns});
      if (dir == "write" && (reg == 258U || reg == 514U)) r.captures.push_back({count, ns});
    } else if (kind == "takeaway") {
      uint32_t count = 0U;
      if (!(words >> count)) return false;
      r.takeaways.push_back(count);
    } else if (kind == "report") {
      std::string sig;
      uint32_t w0 = 0U, w1 = 0U;
      long long ns = 0;
      if (!(words >> sig >> w0 >> w1 >> ns)) return false;
      if (sig == "0x181") r.reports181.push_back(ns);
      if (sig == "0x184" && w1 < 2U) r.reports184[w1].push_back(ns);
    }
  }
  return true;
}

// The k-th edge against the k-th report, in ms; false when the numbers differ.
bool Pair(const std::vector<long long>& edges, const std::vector<long long>& reports, std::vector<double>& ms) {
  if (edges.size() != reports.size()) return false;
  for (size_t i = 0U; i < edges.size(); ++i) ms.push_back(static_cast<double>(reports[i] - edges[i]) / 1e6);
  return true;
}

void Stats(const char* what, int build, const char* side, const std::vector<double>& ms, std::vector<Figure>& figures) {
  static const char* const kStats[] = {"p50", "p99", "max"};
  static const double kAt[] = {0.5, 0.99, 1.0};
  for (int i = 0; i < 3; ++i) {
    figures.push_back(
        {std::string(what) + "/" + side + "/mover" + std::to_string(build) + "/" + kStats[i], Percentile(ms, kAt[i])});
  }
  printf("mover%d %s %s (ms, %zu): p50 %.3f p99 %.3f max %.3f\n", build, what, side, ms.size(), Percentile(ms, 0.5),
         Percentile(ms, 0.99), Percentile(ms, 1.0));
}

// The overshoot in counts, and in ms at the build's full speed (tick: counts per ms);
// `real` is the time from the simulator's record of each crossing to the access, which
// comes short when the simulator's own thread was late (its count then jumps past the
// target, and the crossing is recorded at the jump).
void Overshoot(int build, const char* side, const std::vector<double>& counts, const std::vector<double>& real,
               double tick, std::vector<Figure>& figures) {
  printf(
      "mover%d Overshoot %s (%zu triggers): dx p50 %.1f p99 %.1f max %.1f; ms p50 %.3f p99 %.3f max %.3f; one "
      "tick %.2f dx; from the simulator's record, ms p50 %.3f p99 %.3f max %.3f\n",
      build, side, counts.size(), Percentile(counts, 0.5), Percentile(counts, 0.99), Percentile(counts, 1.0),
      Percentile(counts, 0.5) / tick, Percentile(counts, 0.99) / tick, Percentile(counts, 1.0) / tick, tick,
      Percentile(real, 0.5), Percentile(real, 0.99), Percentile(real, 1.0));
  static const char* const kStats[] = {"p50", "p99", "max"};
  static const double kAt[] = {0.5, 0.99, 1.0};
  for (int i = 0; i < 3; ++i) {
    figures.push_back({std::string("Overshoot/") + side + "/mover" + std::to_string(build) + "/" + kStats[i],
                       Percentile(counts, kAt[i]) / tick});
  }
}

// Ours: the real program through the driver's batch; the figures of its record.
bool Ours(int build, const ScannerSettings& settings, double tick, std::vector<Figure>& figures) {
  const char* const base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/batch-bench-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return false;
  const std::string folder(name.data());
  const std::string record = std::string(folder) + "/record.txt";
  const std::string out = std::string(folder) + "/failed";
  bool ok = false;
  {
    static const char* const kMovers[] = {NVQ_MOVER1, NVQ_MOVER2, NVQ_MOVER3};
    const std::vector<std::string> argv = {"/usr/bin/python3",
                                           std::string(NVQ_SOURCE_DIR) + "/tests/Mov/scenarios/scenario_driver.py",
                                           "--mover",
                                           kMovers[build - 1],
                                           "--build",
                                           std::to_string(build),
                                           "--fpgasim",
                                           NVQ_FPGASIM,
                                           "--spcsim",
                                           NVQ_SPCSIM,
                                           "--pinsim",
                                           NVQ_PINSIM,
                                           "--scenario",
                                           "bench-batch",
                                           "--seconds",
                                           "400",
                                           "--out",
                                           out,
                                           "--bench",
                                           record};
    Child driver(argv, settings);
    std::string line;
    std::string last;
    while (driver.ReadLine(line, 600000)) last = line;
    // At the end of its output the driver has ended; after the long wait without a line,
    // SIGTERM makes it end the run and reap the programs it started (its own limit
    // should have come first).
    const int status = driver.Stop(SIGTERM);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
      fprintf(stderr, "mover%d: the driver ended with %d: %s\n", build, status, last.c_str());
      std::ifstream why(out + "/failure.txt");
      std::string text;
      while (std::getline(why, text)) fprintf(stderr, "  %s\n", text.c_str());
    }
  }
  Record r;
  if (ok && !ReadRecord(record, r)) {
    fprintf(stderr, "mover%d: no record\n", build);
    ok = false;
  }
  // The record is ours to remove; the driver keeps its artefacts (in `out`) only on
  // failure, and then the folder stays for a look.
  (void)unlink(record.c_str());
  if (!ok) {
    fprintf(stderr, "mover%d: kept in %s\n", build, out.c_str());
    return false;
  }
  if (rmdir(folder.c_str()) != 0) fprintf(stderr, "mover%d: %s could not be removed\n", build, folder.c_str());
  std::vector<double> lead;
  std::vector<double> eoc;
  if (!Pair(r.udds, r.reports181, lead) || r.udds.size() != kPages) {
    fprintf(stderr, "mover%d: %zu lead edges under the sensor, %zu lead-edge reports\n", build, r.udds.size(),
            r.reports181.size());
    return false;
  }
  for (int side = 0; side < 2; ++side) {
    if (!Pair(r.pulses[side], r.reports184[side], eoc) || r.pulses[side].size() != kPages) {
      fprintf(stderr, "mover%d: side %d: %zu image-complete pulses, %zu end-of-capture reports\n", build, side,
              r.pulses[side].size(), r.reports184[side].size());
      return false;
    }
  }
  Stats("LeadEdgeLatency", build, "ours", lead, figures);
  Stats("EndOfCaptureLatency", build, "ours", eoc, figures);
  // Each acting access of the batch (from its first lead edge under the sensor to its
  // last image-complete pulse) against the last crossing before it.
  const long long begin = r.udds.front();
  const long long end = std::max(r.pulses[0].back(), r.pulses[1].back());
  std::vector<double> counts;
  std::vector<double> ms;
  size_t unread = 0U;
  const auto against = [&](const Record::Access& acted) {
    const Record::Crossing* last = nullptr;
    for (const Record::Crossing& x : r.crossings) {
      if (x.ns <= acted.ns) last = &x;
    }
    if (last == nullptr || last->ns < begin) return;
    counts.push_back(static_cast<double>(static_cast<uint32_t>(acted.count - last->target)));
    ms.push_back(static_cast<double>(acted.ns - last->ns) / 1e6);
  };
  // The feeder's read: the first read of 1064 in the batch that returned its count.
  for (uint32_t count : r.takeaways) {
    const Record::Access* read = nullptr;
    for (const Record::Access& a : r.reads) {
      if (a.ns >= begin && a.count == count) {
        read = &a;
        break;
      }
    }
    if (read == nullptr) {
      ++unread;
      continue;
    }
    against(*read);
  }
  const size_t feeder = counts.size();
  for (const Record::Access& a : r.captures) {
    if (a.ns >= begin && a.ns <= end) against(a);
  }
  if (feeder == 0U || counts.size() == feeder) {
    fprintf(stderr, "mover%d: %zu feeder reads at the take-away, %zu capture writes\n", build, feeder,
            counts.size() - feeder);
    return false;
  }
  printf(
      "mover%d Overshoot ours: %zu feeder reads at lead edges at the take-away (%zu traced, %zu not in the access "
      "log), %zu capture writes\n",
      build, feeder, r.takeaways.size(), unread, counts.size() - feeder);
  // Each kind apart (printed only), then both together (the compared case).
  const std::vector<double> feederCounts(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(feeder));
  const std::vector<double> captureCounts(counts.begin() + static_cast<std::ptrdiff_t>(feeder), counts.end());
  printf(
      "mover%d Overshoot ours, feeder reads: dx p50 %.1f p99 %.1f max %.1f; capture writes: dx p50 %.1f p99 %.1f "
      "max %.1f\n",
      build, Percentile(feederCounts, 0.5), Percentile(feederCounts, 0.99), Percentile(feederCounts, 1.0),
      Percentile(captureCounts, 0.5), Percentile(captureCounts, 0.99), Percentile(captureCounts, 1.0));
  Overshoot(build, "ours", counts, ms, tick, figures);
  return true;
}

// The bare programs on an in-process simulator of the build at full speed.
bool Bare(int build, const ScannerTestSettings& settings, double tick, std::vector<Figure>& figures) {
  if (!pinsim::Init()) return false;
  sem_t* const s = sem_open(settings.Settings().fpgaSemaphore.c_str(), O_CREAT | O_EXCL, 0600, 1U);
  if (s == SEM_FAILED) return false;
  sem_close(s);
  fpgasim::Fpga fpga;
  fpga.SetBuild(build);
  bool ok = fpga.Open();
  const std::string peer = std::string(NVQ_SOURCE_DIR) + "/sim/peers/fake_peer.py";
  std::vector<double> lead;
  std::vector<double> eoc;
  if (ok) {
    ok = motionbench::BareLeadEdgeLatency(NVQ_EDGE_PEER, peer.c_str(), settings.Settings(), kPages, lead) &&
         motionbench::BareLatency(NVQ_EDGE_PEER, peer.c_str(), fpga, settings.Settings(), kBareEdges, eoc);
    if (!ok) fprintf(stderr, "mover%d: the bare edge program failed\n", build);
  }
  std::vector<double> counts;
  std::vector<double> ms;
  if (ok) {
    // The transport at the build's full speed, as the program drives it in the batch.
    fpga.SetRegister(1043U, fpgasim::MotionOfBuild(build).fullSpeedPeriod);
    fpga.SetRegister(1044U, 0x3U);
    ok = motionbench::BareOvershoot(fpga, kBareTriggers, counts, ms);
    fpga.SetRegister(1044U, 0x0U);
    if (!ok) fprintf(stderr, "mover%d: the bare reader failed\n", build);
  }
  fpga.Close();
  (void)sem_unlink(settings.Settings().fpgaSemaphore.c_str());
  if (!ok) return false;
  Stats("LeadEdgeLatency", build, "edge_peer", lead, figures);
  Stats("EndOfCaptureLatency", build, "edge_peer", eoc, figures);
  Overshoot(build, "bare_reader", counts, ms, tick, figures);
  return true;
}

// One build, in a process of its own (the FPGA access object is the process's); its
// figures as "NAME MS" lines on fd.
int MeasureBuild(int build, int fd) {
  ScannerTestSettings settings;
  const fpgasim::BuildMotion& motion = fpgasim::MotionOfBuild(build);
  const double tick = motion.fullSpeed / 100.0 * motion.countsPerInch / 1000.0;
  std::vector<Figure> figures;
  if (!Ours(build, settings.Settings(), tick, figures)) return 2;
  if (!Bare(build, settings, tick, figures)) return 3;
  std::string text;
  for (const Figure& f : figures) text += f.name + " " + std::to_string(f.ms) + "\n";
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4;
}

// "<case>/ours" against "<case>/<peer>" for scripts/bench: the JSON of the benchmark
// library's form, written whole to a temporary name and renamed.
bool WriteJson(const char* path, const std::vector<Figure>& figures) {
  const std::string temporary = std::string(path) + ".tmp";
  FILE* f = fopen(temporary.c_str(), "w");
  if (f == nullptr) return false;
  fprintf(f, "{\n  \"benchmarks\": [\n");
  for (size_t i = 0U; i < figures.size(); ++i) {
    fprintf(f, "    {\"name\": \"%s\", \"run_type\": \"iteration\", \"real_time\": %.6f, \"time_unit\": \"ms\"}%s\n",
            figures[i].name.c_str(), figures[i].ms, i + 1U < figures.size() ? "," : "");
  }
  fprintf(f, "  ]\n}\n");
  const bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
  if (fclose(f) != 0 || !ok) return false;
  return rename(temporary.c_str(), path) == 0;
}

}  // namespace

int main() {
  int failed = 0;
  std::vector<Figure> figures;
  for (int build = 1; build <= 3; ++build) {
    fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const int rc = MeasureBuild(build, fds[1]);
      fflush(stdout);
      _exit(rc);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while (pid > 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      printf("mover%d: measurement failed (status %d)\n", build, status);
      failed = 1;
      continue;
    }
    std::istringstream lines(text);
    Figure f;
    while (lines >> f.name >> f.ms) figures.push_back(f);
  }
  // The ratios: the peer's time over ours, per case.
  for (const Figure& ours : figures) {
    const size_t at = ours.name.find("/ours/");
    if (at == std::string::npos) continue;
    const std::string what = ours.name.substr(0, at);
    const std::string rest = ours.name.substr(at + 6U);
    for (const Figure& peer : figures) {
      const size_t p = peer.name.find('/');
      if (peer.name.compare(0, p, what) != 0 || peer.name.find("/ours/") != std::string::npos) continue;
      const size_t q = peer.name.find('/', p + 1U);
      if (q == std::string::npos || peer.name.substr(q + 1U) != rest) continue;
      const std::string name = what + "/" + rest;
      const std::string side = peer.name.substr(p + 1U, q - p - 1U);
      printf("%s/ours %.3f ms, %s/%s %.3f ms: %.2f x %s\n", name.c_str(), ours.ms, name.c_str(), side.c_str(), peer.ms,
             ours.ms > 0.0 ? peer.ms / ours.ms : 0.0, side.c_str());
    }
  }
  const char* out = getenv("BENCHMARK_OUT");
  if (out != nullptr && !WriteJson(out, figures)) {
    printf("cannot write %s\n", out);
    failed = 1;
  }
  return failed;
}
