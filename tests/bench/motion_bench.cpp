// The motion program's timing on the simulators, in real time (never the lockstep
// clock), for each build at full speed:
// - ramp duration: a full ramp-up of speed id 0 from standstill, from the first to
//   the last write of the step period, beside the "about 30 ms" the ramp should take;
// - trigger overshoot of a bare reader: a counter loaded at full speed, a thread that
//   waits on line 133 and reads the count at once; the distance past the crossing in
//   counts and ms (p50, p99, max) beside one tick's travel.
// - trigger overshoot through the program: the scenario runner of the build with the
//   distance-trigger service and a recording target that reads the count on receipt,
//   one trigger of 200 counts at a time, beside the simulator's record of each crossing.
// - edge-to-report latency: from the image-complete pulse (lines 128, 130) to its
//   end-of-capture event at the fake controller, through the build's scenario runner
//   (the capture-window actor) and through a bare program that waits on the same lines
//   and writes one event each through the socket library (tests/bench/edge_peer.cpp).
// The bare sides are motion_bare.h's, shared with batch_bench.cpp (whole batches of the
// real programs).
#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Mov/control/motion/CTransMotor.h"
#include "Shared/common/src/CHwiFpga.h"
#include "platform/libpins/Gpio.h"
#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "platform/qp/qpcpp.h"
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

using Clock = std::chrono::steady_clock;

using motionbench::Command;
using motionbench::Latencies;
using motionbench::Percentile;

void PrintOvershoot(const char* what, int build, const std::vector<double>& counts, double perSecond, double tick) {
  printf("mover%d %s overshoot (counts): p50 %.1f p99 %.1f max %.1f; ms: p50 %.3f p99 %.3f max %.3f; one tick %.2f "
         "counts\n",
         build, what, Percentile(counts, 0.5), Percentile(counts, 0.99), Percentile(counts, 1.0),
         Percentile(counts, 0.5) * 1000.0 / perSecond, Percentile(counts, 0.99) * 1000.0 / perSecond,
         Percentile(counts, 1.0) * 1000.0 / perSecond, tick);
}

// The program's own overshoot: the build's scenario runner, its recording target reading
// 1064 on receipt of each trigger, against the crossings the simulator recorded.
int ProgramOvershoot(int build, fpgasim::Fpga& fpga, const ScannerSettings& settings, double perSecond,
                     double tick) {
  static const char* const kRunners[] = {NVQ_SCENARIO_RUNNER, NVQ_SCENARIO_RUNNER2, NVQ_SCENARIO_RUNNER3};
  static const uint32_t kFullSpeedPeriod[] = {1183U, 1053U, 2003U};
  Child controller({"/usr/bin/python3", std::string(NVQ_SOURCE_DIR) + "/sim/peers/fake_peer.py", "controller"},
                   settings);
  std::string line;
  if (!controller.ReadLine(line, 30000) || line != "ready") return 6;
  // The program remembers the start mask per process, as after a power-up: the bare
  // reader's last start must not be left in the register.
  fpga.SetRegister(1059U, 0U);
  fpga.SetRegister(1061U, 0U);
  const size_t before = fpga.Crossings().size();
  Child runner({kRunners[build - 1], "dx-overshoot"}, settings);
  while (runner.ReadLine(line, 60000) && line.find("verdict dx ready") == std::string::npos) {
  }
  if (line.find("verdict dx ready") == std::string::npos) return 7;
  // The transport actor's start switched the driver off: full speed again.
  fpga.SetRegister(1043U, kFullSpeedPeriod[build - 1]);
  fpga.SetRegister(1044U, 0x3U);
  if (!runner.WriteInput("go\n")) return 7;
  std::vector<uint32_t> got;
  std::vector<std::string> verdicts;
  while (runner.ReadLine(line, 60000)) {
    unsigned sig = 0U, count = 0U;
    if (sscanf(line.c_str(), "verdict got 0x%x %u", &sig, &count) == 2 && sig == 0x7001U) got.push_back(count);
    if (line.rfind("verdict", 0) == 0) verdicts.push_back(line);
  }
  const int status = runner.Wait();
  if (status != 0) {
    fprintf(stderr, "mover%d: the runner ended with %d after %zu triggers\n", build, status, got.size());
    for (size_t i = verdicts.size() > 5U ? verdicts.size() - 5U : 0U; i < verdicts.size(); ++i) {
      fprintf(stderr, "  %s\n", verdicts[i].c_str());
    }
    return 8;
  }
  const std::vector<fpgasim::Crossing> crossings = fpga.Crossings();
  if (crossings.size() < before + got.size() || got.empty()) return 9;
  std::vector<double> counts;
  for (size_t i = 0; i < got.size(); ++i) {
    counts.push_back(static_cast<double>(static_cast<uint32_t>(got[i] - crossings[before + i].target)));
  }
  PrintOvershoot("program", build, counts, perSecond, tick);
  return 0;
}

// Edge-to-report latency: from an image-complete pulse (line 128 or 130, as the
// simulator recorded it) to the arrival of its end-of-capture event (0x184) at the
// fake controller, in ms. Both sides alternate front and rear, one edge at a time.
constexpr int kLatencyDocuments = 100;  // as the runner's latency scenario

void PrintLatency(const char* what, int build, const std::vector<double>& ms) {
  printf("mover%d edge-to-report %s (ms, %zu edges): p50 %.3f p99 %.3f max %.3f\n", build, what, ms.size(),
         Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));
}

// Ours: the build's scenario runner with the capture-window actor; the controller
// announces each document and the runner closes each window when told.
bool ProgramLatency(int build, fpgasim::Fpga& fpga, const ScannerSettings& settings, std::vector<double>& ms) {
  static const char* const kRunners[] = {NVQ_SCENARIO_RUNNER, NVQ_SCENARIO_RUNNER2, NVQ_SCENARIO_RUNNER3};
  const std::string peer = std::string(NVQ_SOURCE_DIR) + "/sim/peers/fake_peer.py";
  Child controller({"/usr/bin/python3", peer, "controller"}, settings);
  std::string line;
  if (!controller.ReadLine(line, 30000) || line != "ready") return false;
  const size_t before = fpga.ImageCompletePulses().size();
  Child runner({kRunners[build - 1], "sh-latency"}, settings);
  Child printer({"/usr/bin/python3", peer, "printer"}, settings);
  int document = 0;
  int closed = 0;
  while (runner.ReadLine(line, 60000)) {
    std::string reply;
    if (line == "verdict shutter ready" || line == "verdict latency next") {
      ++document;
      char command[80];
      snprintf(command, sizeof command, "document %d 1 2 %d %d", document, 0x1000 + document, 0x2000 + document);
      if (!Command(controller, command, reply) || reply != "ok" || !runner.WriteInput("go\n")) return false;
    } else if (line == "verdict front closed" || line == "verdict rear closed") {
      char command[80];
      snprintf(command, sizeof command, "expect 10000 0x184:%d:%d", document, closed % 2);
      ++closed;
      if (!Command(controller, command, reply) || reply != "ok") {
        fprintf(stderr, "mover%d: no report of edge %d (%s)\n", build, closed, reply.c_str());
        return false;
      }
      if (!runner.WriteInput("go\n")) return false;
    }
  }
  const int status = runner.Wait();
  if (status != 0 || closed != 2 * kLatencyDocuments) {
    fprintf(stderr, "mover%d: the latency runner ended with %d after %d edges\n", build, status, closed);
    return false;
  }
  return Latencies(controller, fpga, before, 2U * kLatencyDocuments, ms);
}

int EdgeLatency(int build, fpgasim::Fpga& fpga, const ScannerSettings& settings) {
  std::vector<double> ours;
  std::vector<double> bare;
  if (!ProgramLatency(build, fpga, settings, ours)) return 10;
  if (!motionbench::BareLatency(NVQ_EDGE_PEER, (std::string(NVQ_SOURCE_DIR) + "/sim/peers/fake_peer.py").c_str(), fpga,
                                settings, 2U * kLatencyDocuments, bare)) {
    return 11;
  }
  PrintLatency("ours", build, ours);
  PrintLatency("bare", build, bare);
  const double p50 = Percentile(bare, 0.5);
  const double p99 = Percentile(bare, 0.99);
  const double max = Percentile(bare, 1.0);
  printf("mover%d edge-to-report ours/bare: p50 %.2f p99 %.2f max %.2f\n", build,
         p50 > 0.0 ? Percentile(ours, 0.5) / p50 : 0.0, p99 > 0.0 ? Percentile(ours, 0.99) / p99 : 0.0,
         max > 0.0 ? Percentile(ours, 1.0) / max : 0.0);
  return 0;
}

// One build, in a process of its own (the FPGA access object and the built-once
// counts are the process's).
int MeasureBuild(int build) {
  ScannerTestSettings settings;
  if (!pinsim::Init()) return 2;
  sem_t* const s = sem_open(settings.Settings().fpgaSemaphore.c_str(), O_CREAT | O_EXCL, 0600, 1U);
  if (s == SEM_FAILED) return 2;
  sem_close(s);
  fpgasim::Fpga fpga;
  fpga.SetBuild(build);
  if (!fpga.Open()) return 2;
  const MoverBuildConstants& constants = kMoverBuilds[build - 1];
  const double perSecond = constants.fullSpeed / 100.0 * constants.countsPerInch;
  {
    // Ramp duration: wall time of the ramp-up, first to last period write.
    CTransMotor motor(constants);
    motor.energize();
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      motor.halt();
      const auto begin = Clock::now();
      motor.start(0U);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    printf("mover%d ramp-up rows %u: p50 %.2f ms, max %.2f ms (about 30 ms expected)\n", build,
           constants.motor.rampSteps[0], Percentile(ms, 0.5), Percentile(ms, 1.0));
  }
  // Overshoot of a bare reader of line 133.
  std::vector<double> counts;
  std::vector<double> readMs;
  if (!motionbench::BareOvershoot(fpga, 200, counts, readMs)) return 4;
  const double tick = perSecond / 1000.0;
  PrintOvershoot("bare", build, counts, perSecond, tick);
  const int program = ProgramOvershoot(build, fpga, settings.Settings(), perSecond, tick);
  if (program != 0) return program;
  const int latency = EdgeLatency(build, fpga, settings.Settings());
  if (latency != 0) return latency;
  fpga.Close();
  (void)sem_unlink(settings.Settings().fpgaSemaphore.c_str());
  return 0;
}

}  // namespace

int main() {
  int failed = 0;
  for (int build = 1; build <= 3; ++build) {
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      const int rc = MeasureBuild(build);
      fflush(stdout);
      _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      printf("mover%d: measurement failed (status %d)\n", build, status);
      failed = 1;
    }
  }
  return failed;
}
