// The host library against the real hub (`wren -c` with its engine and mailboxes played
// in C++, bench_hub.h, in the namespace launcher; it ends with the benchmark). "LockGrant/ours": lock and unlock cycles
// of one host through `COsUsbImpl`, timed from the lock request written to the grant read (the host library's own log
// lines of both, taken by a sink with the time), with p50 and p99 as counters; beside it
// "LockGrant/raw_tcp", a bare TCP round trip of a small message on the same loopback.
// "EchoNNN/ours": bytes per second of a block written on bulk-out and read back on bulk-in
// through the hub and its echoing engine; "EchoNNN/raw_tcp" the same bytes through a
// plain echo server on the loopback. Both engines echo what they read with plain socket
// calls, and both sides read the echo on a thread kept for the whole case.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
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

// One world for the run: the hub, one host and a plain echo server.
class World {
 public:
  static World& Get() {
    static World* world = new World();  // the host library's objects live until the process ends
    return *world;
  }
  // The hub and its peers end here, after the runs.
  static void End() { Get().m_hub.reset(); }
  bool Ready() const { return m_hub && m_hub->Ready() && m_echoPort != 0; }
  // A case failed: the hub's log is kept.
  void Failed(benchmark::State& state, const char* what) {
    state.SkipWithError(what);
    if (m_hub) m_hub->Failed(what);
  }

  EOSSTS Open() {
    m_info.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
    m_impl = std::make_unique<COsUsbImpl>(&m_owner, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr,
                                          nullptr, 0, nullptr, 0, true);
    m_owner.SetImpl(m_impl.get());
    m_impl->m_posusbinfo = &m_info;
    OsUsbOpen request{};
    request.pvHandle = &m_info.osusbfind;
    const int32_t pipes[] = {OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT, OS_USBPIPE_BULKOUT, OS_USBPIPE_BULKIN};
    for (size_t i = 0; i < 4; ++i) request.pipe[i].eosusbpipe = pipes[i];
    return m_impl->Open(&request, true);
  }
  EOSSTS Close() {
    const EOSSTS status = m_impl->Close(0, "bench", __LINE__);
    m_impl.reset();
    return status;
  }
  COsUsbImpl& Impl() { return *m_impl; }
  uint16_t EchoPort() const { return m_echoPort; }

 private:
  World() {
    m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
    m_hub = std::make_unique<BenchHub>(NVQ_WREN, BenchHub::Engine::Echo,
                                       "USB_ENABLED=OFF\nUSB_VID=0x1234\nUSB_PID=0x101A\n");
    // The hub listens once the engine link is up.
    for (int i = 0; m_hub->Ready() && i < 200 && !Listening(5000); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_folder = m_hub->Root() + "/host";
    m_cfg = new COsCfg("hubbench", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    for (const auto& setting : {std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_folder + "/root"),
                                std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_folder + "/root"),
                                std::make_pair(OS_CFGTAG_COMMONDIRECTORY, m_folder + "/common"),
                                std::make_pair(OS_CFGTAG_SYSTEMDIRECTORY, m_folder + "/system")}) {
      m_values.push_back(setting.second);                                            // the store keeps the pointer
      (void)m_cfg->Set(OS_CFGSECTION_MAIN, setting.first, m_values.back().c_str());  // tags in range
    }
    // No file, only the sink, with the test logger's mask.
    m_log = new COsLog("bench", nullptr, kLogEverything, nullptr);
    m_log->SetSink(Sink, nullptr);
    g_poslog = m_log;
    m_info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    m_info.osusbfind.lVid = 0x1234;
    m_info.osusbfind.lPid = 0x101A;
    SStrCpy(m_info.osusbfind.szAddress, sizeof m_info.osusbfind.szAddress, "127.0.0.2");
    SStrCpy(m_info.osusbfind.szSerialNumber, sizeof m_info.osusbfind.szSerialNumber, "HUB1");
    SStrCpy(m_info.osusbfind.szLockPortOut, sizeof m_info.osusbfind.szLockPortOut, "5000");
    SStrCpy(m_info.osusbfind.szLockPortIn, sizeof m_info.osusbfind.szLockPortIn, "5001");
    StartEcho();
  }
  static bool Listening(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }
  // A plain TCP echo server on 127.0.0.3, one connection at a time.
  void StartEcho() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000003);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    m_echoPort = ntohs(address.sin_port);
    std::thread([listener] {
      for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        const int on = 1;
        (void)setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::vector<char> buffer(1 << 20);
        for (;;) {
          const ssize_t got = recv(connection, buffer.data(), buffer.size(), 0);
          if (got <= 0) break;
          for (ssize_t sent = 0; sent < got;) {
            const ssize_t put = send(connection, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
            if (put <= 0) break;
            sent += put;
          }
        }
        close(connection);
      }
    }).detach();
  }

  COsMem* m_mem = nullptr;
  std::unique_ptr<BenchHub> m_hub;
  std::string m_folder;
  std::list<std::string> m_values;
  COsCfg* m_cfg = nullptr;
  COsLog* m_log = nullptr;
  OsUsbInfo m_info{};
  COsUsb m_owner;
  std::unique_ptr<COsUsbImpl> m_impl;
  uint16_t m_echoPort = 0;
};

int ConnectEcho() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7F000003);
  address.sin_port = htons(World::Get().EchoPort());
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void LockGrantOurs(benchmark::State& state) {
  World& world = World::Get();
  if (!world.Ready()) {
    world.Failed(state, "the hub did not come up");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    g_requestNs = 0;
    g_grantNs = 0;
    if (world.Open() != OS_STS_SUCCESS) {
      world.Failed(state, "the open failed");
      return;
    }
    const double grant = static_cast<double>(g_grantNs - g_requestNs) / 1e6;
    if (world.Close() != OS_STS_SUCCESS || g_requestNs == 0 || g_grantNs == 0) {
      world.Failed(state, "the close failed or a line was missing");
      return;
    }
    state.SetIterationTime(grant / 1000);
    ms.push_back(grant);
  }
  Percentiles(state, ms);
}

void LockGrantRaw(benchmark::State& state) {
  World& world = World::Get();
  const int fd = world.Ready() ? ConnectEcho() : -1;
  if (fd < 0) {
    state.SkipWithError("no echo server");
    return;
  }
  char message[64] = "a small message of the size of a lock request header";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (send(fd, message, sizeof message, MSG_NOSIGNAL) != sizeof message) break;
    size_t got = 0;
    while (got < sizeof message) {
      const ssize_t n = recv(fd, message + got, sizeof message - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000);
  }
  close(fd);
  Percentiles(state, ms);
}

void EchoOurs(benchmark::State& state) {
  World& world = World::Get();
  if (!world.Ready() || world.Open() != OS_STS_SUCCESS) {
    world.Failed(state, "the open failed");
    return;
  }
  COsUsbImpl& impl = world.Impl();
  std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> back(block.size());
  Worker reader;
  for (auto _ : state) {
    EOSSTS readStatus = OS_STS_SUCCESS;
    reader.Start([&] {
      size_t got = 0;
      while (got < back.size() && readStatus == OS_STS_SUCCESS) {
        uint32_t count = 0;
        readStatus = impl.IoctlSocket(OS_USBIOCTL_BULKIN, nullptr, 0, back.data() + got,
                                      static_cast<uint32_t>(back.size() - got), &count, false, 20000);
        got += count;
      }
    });
    uint32_t written = 0;
    const EOSSTS status = impl.IoctlSocket(OS_USBIOCTL_BULKOUT, nullptr, 0, block.data(),
                                           static_cast<uint32_t>(block.size()), &written, false, 20000);
    reader.Wait();
    if (status != OS_STS_SUCCESS || readStatus != OS_STS_SUCCESS) {
      world.Failed(state, "a transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  (void)world.Close();  // the next case opens afresh
}

void EchoRaw(benchmark::State& state) {
  const int fd = World::Get().Ready() ? ConnectEcho() : -1;
  if (fd < 0) {
    state.SkipWithError("no echo server");
    return;
  }
  std::vector<char> block(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<char> back(block.size());
  Worker reader;
  for (auto _ : state) {
    reader.Start([&] {
      size_t got = 0;
      while (got < back.size()) {
        const ssize_t n = recv(fd, back.data() + got, back.size() - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
    });
    for (size_t sent = 0; sent < block.size();) {
      const ssize_t n = send(fd, block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    reader.Wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  close(fd);
}

}  // namespace

BENCHMARK(LockGrantOurs)->Name("LockGrant/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(LockGrantRaw)->Name("LockGrant/raw_tcp")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2000);
BENCHMARK(EchoOurs)->Name("Echo64K/ours")->Arg(65536)->UseRealTime();
BENCHMARK(EchoRaw)->Name("Echo64K/raw_tcp")->Arg(65536)->UseRealTime();
BENCHMARK(EchoOurs)->Name("Echo2M/ours")->Arg(2 << 20)->UseRealTime();
BENCHMARK(EchoRaw)->Name("Echo2M/raw_tcp")->Arg(2 << 20)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  World::End();  // the hub and its peers end with the benchmark
  return 0;
}
