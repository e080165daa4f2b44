// The host library's USB path over the virtual cable against its network path, through
// the same real hub in one run (`wren -c` with its USB gadget on the recording back end,
// its engine and mailboxes played in C++, bench_hub.h; `usbcable` between the gadget
// files and the host's device folder; in the namespace launcher, ending with the
// benchmark). "EchoNNN/ours": bytes per second of a block written on bulk-out 0x04 and
// read back on bulk-in 0x83 through the hub and its echoing engine; "EchoNNN/network"
// the same through the hub's network path (the data path of wren_bench and
// hub_lock_bench). "LockGrant/ours": lock and unlock cycles over the lock pipes
// 0x02/0x81, timed from the lock request written to the grant read (the host library's
// own log lines, taken by a sink with the time), with p50 and p99; "LockGrant/network"
// the same over the hub's lock ports.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "tests/bench/bench_hub.h"
#include "tests/support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

using grant_clock::g_grantNs;
using grant_clock::g_requestNs;
using grant_clock::Now;
using grant_clock::Sink;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cable program: standard input on a pipe, output in a file; it ends with the
// benchmark ("quit", SIGKILL after 5 s, or the parent-death signal).
class Cable {
 public:
  bool Start(const ScannerSettings& s, const std::string& host, const std::string& log) {
    m_log = log;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0) _exit(126);
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(out, 2);
      execl(NVQ_USBCABLE, NVQ_USBCABLE, s.deviceDir.c_str(), s.sysDir.c_str(), host.c_str(), "60000",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    m_in = in[1];
    return m_pid > 0 && WaitOutput("listening", 30000);
  }
  bool WaitOutput(const std::string& text, int ms) const {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (ReadAll(m_log).find(text) == std::string::npos) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  ~Cable() {
    if (m_in >= 0) {
      (void)!write(m_in, "quit\n", 5);
      close(m_in);
    }
    if (m_pid <= 0) return;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        (void)kill(m_pid, SIGKILL);
        (void)waitpid(m_pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string m_log;
  pid_t m_pid = -1;
  int m_in = -1;
};

OsUsbOpenPipe Pipe(int32_t pipe, uint8_t endpoint) {
  OsUsbOpenPipe p{};
  p.eosusbpipe = pipe;
  p.endpoint = endpoint;
  return p;
}

// One host connection: over the cable (USB) or over the hub's network path.
class Host {
 public:
  explicit Host(bool usb) : m_usb(usb) {}
  EOSSTS Open(const OsUsbFind& find) {
    m_info = OsUsbInfo{};
    m_info.osusbfind = find;
    m_find = find;
    m_impl = std::make_unique<COsUsbImpl>(&m_owner, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr,
                                          nullptr, 0, nullptr, 0, !m_usb);
    m_owner.SetImpl(m_impl.get());
    m_impl->m_posusbinfo = &m_info;
    OsUsbOpen request{};
    request.pvHandle = &m_find;
    if (m_usb) {
      request.osusbfind = m_find;
      request.configuration = 1;
      const OsUsbOpenPipe pipes[] = {Pipe(OS_USBPIPE_CONTROL, 0), Pipe(OS_USBPIPE_BULKIN, 3),
                                     Pipe(OS_USBPIPE_BULKOUT, 4), Pipe(OS_USBPIPE_LOCKIN, 1),
                                     Pipe(OS_USBPIPE_LOCKOUT, 2)};
      for (size_t i = 0; i < 5; ++i) request.pipe[i] = pipes[i];
    } else {
      const int32_t pipes[] = {OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT, OS_USBPIPE_BULKOUT, OS_USBPIPE_BULKIN};
      for (size_t i = 0; i < 4; ++i) request.pipe[i].eosusbpipe = pipes[i];
    }
    return m_impl->Open(&request, true);
  }
  EOSSTS Close() {
    const EOSSTS status = m_impl->Close(0, "bench", __LINE__);
    OsUsbPipeRecordsFree(&m_info);
    m_impl->m_posusbinfo = nullptr;
    m_impl.reset();
    return status;
  }
  EOSSTS Transfer(uint32_t ioctl, uint8_t* data, uint32_t size, uint32_t* count) {
    return m_usb ? m_impl->Ioctl(ioctl, nullptr, 0, data, size, count, false, 20000)
                 : m_impl->IoctlSocket(ioctl, nullptr, 0, data, size, count, false, 20000);
  }

 private:
  bool m_usb;
  OsUsbFind m_find{};
  OsUsbInfo m_info{};
  COsUsb m_owner;
  std::unique_ptr<COsUsbImpl> m_impl;
};

// One world for the run: the hub with its USB gadget and network path, the cable, and
// what the host library needs.
class World {
 public:
  static World& Get() {
    static World* world = new World();  // the host library's objects live until the process ends
    return *world;
  }
  static void End() {
    Get().m_hub.reset();
    Get().m_cable.reset();
  }
  bool Ready() const { return m_ready; }
  const OsUsbFind& Find(bool usb) const { return usb ? m_usbFind : m_netFind; }
  // A case failed: the hub's log is kept.
  void Failed(benchmark::State& state, const char* what) {
    state.SkipWithError(what);
    if (m_hub) m_hub->Failed(what);
  }

 private:
  World() {
    m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
    m_cable = std::make_unique<Cable>();
    m_hub = std::make_unique<BenchHub>(
        NVQ_WREN, BenchHub::Engine::Echo, "USB_ENABLED=ON\nUSB_VID=0x1234\nUSB_PID=0x101A\n",
        std::vector<std::string>{"SCANNER_USB_GADGET=sim"}, [this](const ScannerSettings& s) {
          // Beside the settings' folders: the device entry holds at most 31 characters.
          m_host = s.tmpDir.substr(0, s.tmpDir.rfind('/')) + "/usb";
          mkdir(m_host.c_str(), 0700);
          return m_host.size() < sizeof m_usbFind.szDevicefilename &&
                 m_cable->Start(s, m_host, m_host + ".log");
        });
    if (!m_hub->Ready() || !m_cable->WaitOutput("ready", 60000)) {
      fprintf(stderr, "the hub or the cable did not come up (host folder %s)\n", m_host.c_str());
      return;
    }
    m_folder = m_hub->Root() + "/host";
    m_cfg = new COsCfg("cablebench", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    for (const auto& setting : {std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_folder + "/root"),
                                std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_folder + "/root"),
                                std::make_pair(OS_CFGTAG_COMMONDIRECTORY, m_folder + "/common"),
                                std::make_pair(OS_CFGTAG_SYSTEMDIRECTORY, m_folder + "/system")}) {
      m_values.push_back(setting.second);                                            // the store keeps the pointer
      (void)m_cfg->Set(OS_CFGSECTION_MAIN, setting.first, m_values.back().c_str());  // tags in range
    }
    m_log = new COsLog("bench", nullptr, kLogEverything, nullptr);
    m_log->SetSink(Sink, nullptr);
    g_poslog = m_log;
    m_usbFind.eosusbwire = OS_USBWIRE_USB;
    m_usbFind.lVid = 0x1234;
    m_usbFind.lPid = 0x101A;
    SStrCpy(m_usbFind.szSerialNumber, sizeof m_usbFind.szSerialNumber, "0000000000");
    SStrCpy(m_usbFind.szDevicefilename, sizeof m_usbFind.szDevicefilename, m_host.c_str());
    m_netFind.eosusbwire = OS_USBWIRE_ETHER;
    m_netFind.lVid = 0x1234;
    m_netFind.lPid = 0x101A;
    SStrCpy(m_netFind.szAddress, sizeof m_netFind.szAddress, "127.0.0.2");
    SStrCpy(m_netFind.szSerialNumber, sizeof m_netFind.szSerialNumber, "HUB1");
    SStrCpy(m_netFind.szLockPortOut, sizeof m_netFind.szLockPortOut, "5000");
    SStrCpy(m_netFind.szLockPortIn, sizeof m_netFind.szLockPortIn, "5001");
    // The hub takes configuration 1 after a debounce, and listens once its engine link is
    // up: both paths open once before the cases.
    for (bool usb : {true, false}) {
      bool opened = false;
      for (int i = 0; i < 300 && !opened; ++i) {
        Host host(usb);
        opened = host.Open(Find(usb)) == OS_STS_SUCCESS;
        if (opened) {
          (void)host.Close();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }
      if (!opened) {
        fprintf(stderr, "the %s path did not open\n", usb ? "USB" : "network");
        return;
      }
    }
    m_ready = true;
  }

  COsMem* m_mem = nullptr;
  std::unique_ptr<Cable> m_cable;
  std::unique_ptr<BenchHub> m_hub;
  std::string m_host;
  std::string m_folder;
  std::list<std::string> m_values;
  COsCfg* m_cfg = nullptr;
  COsLog* m_log = nullptr;
  OsUsbFind m_usbFind{};
  OsUsbFind m_netFind{};
  bool m_ready = false;
};

void Percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void LockGrant(benchmark::State& state, bool usb) {
  World& world = World::Get();
  if (!world.Ready()) {
    state.SkipWithError("the hub or the cable did not come up");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    g_requestNs = 0;
    g_grantNs = 0;
    Host host(usb);
    if (host.Open(world.Find(usb)) != OS_STS_SUCCESS) {
      world.Failed(state, "the open failed");
      return;
    }
    const double grant = static_cast<double>(g_grantNs - g_requestNs) / 1e6;
    if (host.Close() != OS_STS_SUCCESS || g_requestNs == 0 || g_grantNs == 0) {
      world.Failed(state, "the close failed or a line was missing");
      return;
    }
    state.SetIterationTime(grant / 1000);
    ms.push_back(grant);
  }
  Percentiles(state, ms);
}

void Echo(benchmark::State& state, bool usb) {
  World& world = World::Get();
  Host host(usb);
  if (!world.Ready() || host.Open(world.Find(usb)) != OS_STS_SUCCESS) {
    world.Failed(state, "the open failed");
    return;
  }
  std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> back(block.size());
  {
    Worker reader;
    for (auto _ : state) {
      EOSSTS readStatus = OS_STS_SUCCESS;
      reader.Start([&] {
        size_t got = 0;
        while (got < back.size() && readStatus == OS_STS_SUCCESS) {
          uint32_t count = 0;
          readStatus =
              host.Transfer(OS_USBIOCTL_BULKIN, back.data() + got, static_cast<uint32_t>(back.size() - got), &count);
          got += count;
        }
      });
      uint32_t written = 0;
      const EOSSTS status =
          host.Transfer(OS_USBIOCTL_BULKOUT, block.data(), static_cast<uint32_t>(block.size()), &written);
      reader.Wait();
      if (status != OS_STS_SUCCESS || readStatus != OS_STS_SUCCESS) {
        world.Failed(state, "a transfer failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  (void)host.Close();  // the next case opens afresh
}

}  // namespace

BENCHMARK_CAPTURE(LockGrant, usb, true)
    ->Name("LockGrant/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
BENCHMARK_CAPTURE(LockGrant, network, false)
    ->Name("LockGrant/network")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
BENCHMARK_CAPTURE(Echo, usb64k, true)->Name("Echo64K/ours")->Arg(65536)->UseRealTime();
BENCHMARK_CAPTURE(Echo, network64k, false)->Name("Echo64K/network")->Arg(65536)->UseRealTime();
BENCHMARK_CAPTURE(Echo, usb2m, true)->Name("Echo2M/ours")->Arg(2 << 20)->UseRealTime();
BENCHMARK_CAPTURE(Echo, network2m, false)->Name("Echo2M/network")->Arg(2 << 20)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  World::End();  // the hub, its peers and the cable end with the benchmark
  return 0;
}
