// Local-channel throughput between this process and a second one started as a thread
// object's child, 64 KiB per write: one way ("OneWay64K") and echoed back
// ("BothWays64K"), through the channel object ("<case>/ours") against an AF_UNIX stream
// between the same two kinds of process moving the same blocks ("<case>/raw_unix").
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"

namespace {

// Used for the buffers and the byte totals, and sent to the peer as text, so both ends agree on
// 65536 bytes per block.
constexpr int32_t kBlock = 64 * 1024;

// The process's store, its log folder (the socket folder's parent) and the folder of
// named objects, made once in a folder of the run's own.
struct Setting {
  // The folder comes first because the environment variable and the settings below are built from
  // its path. The variable is set before this file makes any socket or thread object.
  Setting() {
    char pattern[] = "/tmp/channel-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so pattern has to be a writable array and not a
    // pointer to a literal.
    if (mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    setenv("NVQ_NAMEDOBJECTDIR", (folder + "/named").c_str(), 1);
    cfg = new COsCfg("channelbench", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    g_poscfg = cfg;
    (void)cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, folder.c_str());
    (void)cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, folder.c_str());
    (void)cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCESPAWNRETRY, "0");
  }
  // Member initialisers run before the constructor's body, so this object already exists when the
  // body creates the COsCfg.
  COsMem mem{OS_MEM_METHOD_MALLOC, true};
  COsCfg* cfg;
  std::string folder;
};

// Built on the first call and shared by later ones. Both benchmark bodies call it before anything
// else, so g_poscfg is set before they create a socket or a thread object.
Setting& Settings() {
  static Setting setting;
  return setting;
}

// Starts the peer program in mode with the port; false when it did not start.
bool StartPeer(COsThread& peer, const char* mode, const std::string& port) {
  const std::string parent = std::to_string(getpid());
  const std::string block = std::to_string(kBlock);
  // The strings are passed as bare pointers, so parent and block are named locals that live until
  // Spawn returns. The nullptr closes the argument list.
  return peer.Spawn(OS_SPAWNFLAGS_NORETRY, NVQ_CHANNEL_PEER, "channel_peer", Settings().folder.c_str(),
                    Settings().folder.c_str(), mode, port.c_str(), parent.c_str(), block.c_str(),
                    nullptr) == OS_STS_SUCCESS;
}

void Ours(benchmark::State& state, bool echo) {
  Settings();
  COsSocket socket;
  char port[1100] = {};
  // The address is read back after creation because that text is what the peer is started with.
  if (socket.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHAREDMEMORY, "bench") != OS_STS_SUCCESS ||
      socket.GetAddress(nullptr, 0, port, sizeof port) != OS_STS_SUCCESS) {
    state.SkipWithError("no channel");
    return;
  }
  COsThread peer;
  // Accept runs only if the peer started, so a failed start does not cost the 10000 wait.
  if (!StartPeer(peer, echo ? "echo" : "sink", port) || socket.Accept(10000, nullptr, nullptr) != OS_STS_SUCCESS) {
    peer.SpawnTerminate(5000);
    state.SkipWithError("no peer");
    return;
  }
  std::vector<char> block(kBlock, 'x');
  std::vector<char> back(kBlock);
  for (auto _ : state) {
    int32_t count = 0;
    if (socket.Write(block.data(), kBlock, &count, 0, 0) != OS_STS_SUCCESS) {
      state.SkipWithError("write failed");
      break;
    }
    // A read may deliver part of a block, so the counts are added up: 40000 bytes and then 25536
    // complete one. With echo false the loop never runs.
    for (int32_t got = 0; echo && got < kBlock; got += count) {
      if (socket.Read(back.data() + got, kBlock - got, &count, 10000, 0, nullptr, nullptr, false) != OS_STS_SUCCESS) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  // An echoed block counts twice because it crosses in both directions: 100 iterations give
  // 6,553,600 bytes one way and 13,107,200 echoed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * (echo ? 2 : 1));
  peer.SpawnTerminate(5000);
}

void RawUnix(benchmark::State& state, bool echo) {
  Settings();
  const std::string path = Settings().folder + "/raw.sock";
  // The library may call this function several times, and closing a socket leaves its file behind.
  // Without the unlink the next bind would fail with the address in use.
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // The socket listens before the peer is started, so a connect that comes early waits in the
  // backlog until accept4 takes it.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    state.SkipWithError("no socket");
    return;
  }
  COsThread peer;
  // A peer that did not start yields -1, which joins a failed accept in the single check below.
  const int fd = StartPeer(peer, echo ? "unixecho" : "unixsink", path) ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  // One connection is enough, and closing the listener leaves the accepted socket open.
  close(listener);
  if (fd < 0) {
    peer.SpawnTerminate(5000);
    state.SkipWithError("no peer");
    return;
  }
  std::vector<char> block(kBlock, 'x');
  std::vector<char> back(kBlock);
  for (auto _ : state) {
    // A stream write may take only part of the block, so the rest is sent from where the last
    // write stopped.
    for (size_t sent = 0; sent < block.size();) {
      const ssize_t n = write(fd, block.data() + sent, block.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    for (size_t got = 0; echo && got < back.size();) {
      const ssize_t n = read(fd, back.data() + got, back.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * (echo ? 2 : 1));
  close(fd);
  peer.SpawnTerminate(5000);
}

void OneWayOurs(benchmark::State& state) { Ours(state, false); }
void OneWayRaw(benchmark::State& state) { RawUnix(state, false); }
void BothWaysOurs(benchmark::State& state) { Ours(state, true); }
void BothWaysRaw(benchmark::State& state) { RawUnix(state, true); }

// Wall-clock time is used because much of the work happens in the peer process, which this
// thread's CPU time would miss.
BENCHMARK(OneWayOurs)->Name("OneWay64K/ours")->UseRealTime();
BENCHMARK(OneWayRaw)->Name("OneWay64K/raw_unix")->UseRealTime();
BENCHMARK(BothWaysOurs)->Name("BothWays64K/ours")->UseRealTime();
BENCHMARK(BothWaysRaw)->Name("BothWays64K/raw_unix")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
