#pragma once
// The bare programs the motion program's timing is compared with, on an in-process
// FPGA simulator (real time) with the fake controller of sim/peers as the receiver:
// - the bare trigger reader: waits on line 133 and reads the count (1064) at once;
// - edge_peer (tests/bench/edge_peer.cpp): waits on the image-complete lines 128 and 130,
//   or on the UDDS line 170, with Gpio::waitForChange and writes one event per edge
//   through the socket library.
// Shared by the benchmarks of the motion program (motion_bench.cpp, batch_bench.cpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Shared/common/src/CHwiFpga.h"
#include "platform/libpins/Gpio.h"
#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "tests/Shared/gen/support/child_process.h"

namespace motionbench {

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1U))];
}

inline long long Nanoseconds(std::chrono::steady_clock::time_point t) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The bare reader's overshoot over `triggers` triggers of 100 counts with the transport
// at full speed (the caller set it): per trigger the counts read past the crossing and
// the real time from the crossing to the read, in ms. False when a trigger never fired.
inline bool BareOvershoot(fpgasim::Fpga& fpga, int triggers, std::vector<double>& counts, std::vector<double>& ms) {
  CHwiFpga& access = CHwiFpga::getInstance();
  Gpio line;
  if (!line.configure(fpgasim::kLineTrigger, Gpio::kRising) || !line.open(fpgasim::kLineTrigger, true)) return false;
  for (int i = 0; i < triggers; ++i) {
    uint32_t start = 0U;
    (void)access.readRegister(1064U, start);
    (void)access.writeRegister(1061U, 0U);
    (void)access.writeRegister(1059U, 0U);
    (void)access.writeRegister(1056U, 99U);
    (void)access.writeRegister(1057U, 0U);
    (void)access.writeRegister(1059U, 1U);
    bool level = false;
    if (!line.waitForChange(level, 2000)) return false;
    uint32_t read = 0U;
    (void)access.readRegister(1064U, read);
    const auto readAt = std::chrono::steady_clock::now();
    uint32_t fired = 0U;
    (void)access.readRegister(1063U, fired);  // clears the fired bit, as the program does
    const std::vector<fpgasim::Crossing> crossings = fpga.Crossings();
    if (crossings.empty()) return false;
    counts.push_back(static_cast<double>(read - crossings.back().target));
    ms.push_back(std::chrono::duration<double, std::milli>(readAt - crossings.back().when).count());
  }
  return true;
}

// A command's reply from the fake controller; its "event ..." lines are passed over.
inline bool Command(Child& peer, const std::string& command, std::string& reply) {
  if (!peer.WriteInput(command + "\n")) return false;
  while (peer.ReadLine(reply, 30000)) {
    if (reply.rfind("event ", 0) != 0) return true;
  }
  return false;
}

// When each event of sig since the controller's mark arrived (CLOCK_MONOTONIC, ns).
inline bool Arrivals(Child& controller, uint32_t sig, std::vector<long long>& arrived) {
  char command[32];
  snprintf(command, sizeof command, "times 0x%x", sig);
  std::string reply;
  if (!Command(controller, command, reply) || reply.rfind("times ", 0) != 0) return false;
  if (reply == "times -") return true;
  for (size_t at = 6U; at < reply.size();) {
    size_t end = reply.find(',', at);
    if (end == std::string::npos) end = reply.size();
    arrived.push_back(std::stoll(reply.substr(at, end - at)));
    at = end + 1U;
  }
  return true;
}

// The latencies of the last `edges` image-complete pulses against the controller's
// arrival times of 0x184, in ms; the pulses alternate front and rear.
inline bool Latencies(Child& controller, fpgasim::Fpga& fpga, size_t before, size_t edges, std::vector<double>& ms) {
  std::vector<long long> arrived;
  if (!Arrivals(controller, 0x184U, arrived)) return false;
  const std::vector<fpgasim::LinePulse> pulses = fpga.ImageCompletePulses();
  if (arrived.size() != edges || pulses.size() != before + edges) {
    fprintf(stderr, "%zu reports for %zu edges\n", arrived.size(), pulses.size() - before);
    return false;
  }
  for (size_t i = 0U; i < edges; ++i) {
    const fpgasim::LinePulse& p = pulses[before + i];
    if (p.line != fpgasim::kLineImageComplete[i % 2U]) return false;
    ms.push_back(static_cast<double>(arrived[i] - Nanoseconds(p.when)) / 1e6);
  }
  return true;
}

// edge_peer on the image-complete lines: it writes to a controller of its own (the fake
// controller takes one connection); the windows are opened and closed here through the
// simulator's control interface, as the program would write them. `edges` alternate
// front and rear.
inline bool BareLatency(const char* edgePeer, const char* fakePeer, fpgasim::Fpga& fpga,
                        const ScannerSettings& settings, size_t edges, std::vector<double>& ms) {
  Child controller({"/usr/bin/python3", fakePeer, "controller"}, settings);
  std::string line;
  if (!controller.ReadLine(line, 30000) || line != "ready") return false;
  Child bare({edgePeer, std::to_string(edges)}, settings);
  if (!bare.ReadLine(line, 30000) || line != "ready") return false;
  const size_t before = fpga.ImageCompletePulses().size();
  CHwiFpga& access = CHwiFpga::getInstance();
  static const uint32_t kCaptureRegister[2] = {258U, 514U};
  for (size_t i = 0U; i < edges; ++i) {
    const uint32_t side = static_cast<uint32_t>(i % 2U);
    if (!access.writeRegister(kCaptureRegister[side], 1U) || !access.writeRegister(kCaptureRegister[side], 0U)) {
      return false;
    }
    char command[80];
    snprintf(command, sizeof command, "expect 10000 0x184:%zu:%u", i / 2U + 1U, side);
    std::string reply;
    if (!Command(controller, command, reply) || reply != "ok") {
      fprintf(stderr, "bare: no report of edge %zu (%s)\n", i + 1U, reply.c_str());
      return false;
    }
  }
  if (bare.Wait() != 0) return false;
  return Latencies(controller, fpga, before, edges, ms);
}

// edge_peer on the UDDS line: the lead edge of a document under the sensor (line 170
// rising, raised here through the line table; the simulator leaves the line alone while
// it models no paper) to the lead-edge event 0x181 at a controller of its own, in ms.
inline bool BareLeadEdgeLatency(const char* edgePeer, const char* fakePeer, const ScannerSettings& settings,
                                size_t edges, std::vector<double>& ms) {
  Child controller({"/usr/bin/python3", fakePeer, "controller"}, settings);
  std::string line;
  if (!controller.ReadLine(line, 30000) || line != "ready") return false;
  if (!pinsim::Set(fpgasim::kLineUdds, false)) return false;
  Child bare({edgePeer, std::to_string(edges), "udds"}, settings);
  if (!bare.ReadLine(line, 30000) || line != "ready") return false;
  std::vector<long long> raised;
  for (size_t i = 0U; i < edges; ++i) {
    raised.push_back(Nanoseconds(std::chrono::steady_clock::now()));
    if (!pinsim::Set(fpgasim::kLineUdds, true)) return false;
    char command[80];
    snprintf(command, sizeof command, "expect 10000 0x181:%zu", i + 1U);
    std::string reply;
    if (!Command(controller, command, reply) || reply != "ok") {
      fprintf(stderr, "bare: no lead edge report %zu (%s)\n", i + 1U, reply.c_str());
      return false;
    }
    if (!pinsim::Set(fpgasim::kLineUdds, false)) return false;
  }
  if (bare.Wait() != 0) return false;
  std::vector<long long> arrived;
  if (!Arrivals(controller, 0x181U, arrived) || arrived.size() != edges) return false;
  for (size_t i = 0U; i < edges; ++i) ms.push_back(static_cast<double>(arrived[i] - raised[i]) / 1e6);
  return true;
}

}  // namespace motionbench
