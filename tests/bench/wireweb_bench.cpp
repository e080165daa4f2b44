// The real `wireweb` daemon answering requests whose script writes 64 KiB, 2 MiB
// and 16 MiB ("<case>/ours", reply bytes per second, script included) beside a raw
// transfer of the same bytes over the socket library in the same run
// ("<case>/raw_sockbridge": a peer process sends them in transfers of 65,536 bytes
// when asked), and small GETs per second. The benchmark plays the hub's "Wireweb"
// server; run as root, the bridge and its scripts run as www-data.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/libsockbridge/UnixCommDevice.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "platform/settings/scanner_settings.h"

extern char** environ;

namespace {

constexpr size_t kTransfer = 65536;

std::string Le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// One scanner world for the whole run: folders, the script link and the daemon.
class World {
 public:
  static World& Get() {
    static World* world = new World();  // lives until the process ends
    return *world;
  }
  bool Ready() const { return m_connection >= 0; }
  UnixCommDevice& Server() { return m_server; }
  int Connection() const { return m_connection; }

  ~World() = delete;

 private:
  World() {
    char pattern[] = "/tmp/wireweb-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    m_root = pattern;
    chmod(m_root.c_str(), 0711);
    for (const char* folder : {"/sock", "/tmp", "/api"}) mkdir((m_root + folder).c_str(), 0711);
    chmod((m_root + "/api").c_str(), 0755);
    const std::string writer = std::string(NVQ_WIREWEB_SCRIPTS) + "/writer";
    if (symlink(writer.c_str(), (m_root + "/api/config").c_str()) != 0) std::abort();
    setenv("SCANNER_SOCKET_DIR", (m_root + "/sock").c_str(), 1);
    setenv("SCANNER_TMP_DIR", (m_root + "/tmp").c_str(), 1);
    setenv("SCANNER_WIREWEB_API_DIR", (m_root + "/api").c_str(), 1);
    if (geteuid() != 0) {
      const passwd* self = getpwuid(geteuid());
      if (self != nullptr) setenv("SCANNER_WIREWEB_USER", self->pw_name, 1);
    }
    ScannerSettingsReplace(ScannerSettingsGet());
    if (!m_server.connect("Wireweb")) return;
    const std::string program = std::string(NVQ_WIREWEB_PROGRAM);
    const pid_t starter = fork();
    if (starter == 0) {
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-b"), nullptr};
      execve(program.c_str(), argv, environ);
      _exit(127);
    }
    int status = 0;
    (void)waitpid(starter, &status, 0);  // the daemon's starter; the daemon goes on
    m_connection = m_server.open(20);
    ucred peer{};
    socklen_t size = sizeof peer;
    if (m_connection >= 0 && getsockopt(m_connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
      m_daemon = peer.pid;
      atexit([] { kill(World::Get().m_daemon, SIGTERM); });
    }
  }

  std::string m_root;
  UnixCommDevice m_server;
  int m_connection = -1;
  pid_t m_daemon = -1;
};

// Sends a request whose script writes size bytes and reads the whole reply.
bool Exchange(World& world, size_t size, std::vector<char>& buffer) {
  const std::string request = "GET http://usb/api/config/out HTTP/1.1\r\nHost: USB\r\n\r\n" + std::to_string(size);
  const std::string frame = Le32(static_cast<uint32_t>(request.size() + 8)) + "9" + std::string(3, '\0') + request;
  uint32_t written = 0;
  if (world.Server().write(world.Connection(), frame.data(), static_cast<uint32_t>(frame.size()), written) != 0) {
    return false;
  }
  uint32_t length = 0;
  if (world.Server().read(world.Connection(), buffer.data(), static_cast<uint32_t>(buffer.size()), length) != 0 ||
      length < 8) {
    return false;
  }
  uint64_t total = static_cast<uint8_t>(buffer[0]) | static_cast<uint8_t>(buffer[1]) << 8 |
                   static_cast<uint8_t>(buffer[2]) << 16 | static_cast<uint64_t>(static_cast<uint8_t>(buffer[3])) << 24;
  uint64_t seen = length;
  while (seen < total) {
    if (world.Server().read(world.Connection(), buffer.data(), static_cast<uint32_t>(buffer.size()), length) != 0) {
      return false;
    }
    seen += length;
  }
  return total == size + 8;
}

void Ours(benchmark::State& state, size_t size) {
  World& world = World::Get();
  if (!world.Ready()) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  std::vector<char> buffer(kTransfer + 16);
  for (auto _ : state) {
    if (!Exchange(world, size, buffer)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The same bytes from a peer process over the socket library, asked for by a
// small message as the bridge is asked by a request.
void Raw(benchmark::State& state, size_t size) {
  UnixCommDevice device;
  if (!device.connect("BenchRaw")) {
    state.SkipWithError("no socket");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    UnixCommHost host;
    while (!host.connect("BenchRaw") || !host.open()) usleep(1000);
    std::vector<unsigned char> data(size, 0x5A);
    char ask[16];
    uint32_t length = 0;
    while (host.read(ask, sizeof ask, length) == sockbridge::kOk) {
      for (size_t at = 0; at < size; at += kTransfer) {
        const size_t step = size - at < kTransfer ? size - at : kTransfer;
        uint32_t written = 0;
        if (host.write(data.data() + at, static_cast<uint32_t>(step), written) != sockbridge::kOk) _exit(1);
      }
    }
    _exit(0);
  }
  const int connection = device.open(10);
  std::vector<char> buffer(kTransfer + 16);
  for (auto _ : state) {
    uint32_t written = 0;
    if (device.write(connection, "go", 2, written) != sockbridge::kOk) {
      state.SkipWithError("write failed");
      break;
    }
    size_t seen = 0;
    while (seen < size) {
      uint32_t length = 0;
      if (device.read(connection, buffer.data(), static_cast<uint32_t>(buffer.size()), length) != sockbridge::kOk) {
        break;
      }
      seen += length;
    }
  }
  device.close(connection);
  int status = 0;
  (void)waitpid(child, &status, 0);  // it ends when the connection closes
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Reply64KiBOurs(benchmark::State& state) { Ours(state, 64 * 1024); }
void Reply64KiBRaw(benchmark::State& state) { Raw(state, 64 * 1024); }
void Reply2MiBOurs(benchmark::State& state) { Ours(state, 2 * 1024 * 1024); }
void Reply2MiBRaw(benchmark::State& state) { Raw(state, 2 * 1024 * 1024); }
void Reply16MiBOurs(benchmark::State& state) { Ours(state, 16 * 1024 * 1024); }
void Reply16MiBRaw(benchmark::State& state) { Raw(state, 16 * 1024 * 1024); }

void SmallGet(benchmark::State& state) {
  World& world = World::Get();
  if (!world.Ready()) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  std::vector<char> buffer(kTransfer + 16);
  for (auto _ : state) {
    if (!Exchange(world, 16, buffer)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(Reply64KiBOurs)->Name("Reply64KiB/ours")->UseRealTime();
BENCHMARK(Reply64KiBRaw)->Name("Reply64KiB/raw_sockbridge")->UseRealTime();
BENCHMARK(Reply2MiBOurs)->Name("Reply2MiB/ours")->UseRealTime();
BENCHMARK(Reply2MiBRaw)->Name("Reply2MiB/raw_sockbridge")->UseRealTime();
BENCHMARK(Reply16MiBOurs)->Name("Reply16MiB/ours")->UseRealTime();
BENCHMARK(Reply16MiBRaw)->Name("Reply16MiB/raw_sockbridge")->UseRealTime();
BENCHMARK(SmallGet)->Name("SmallGet/ours")->UseRealTime();

BENCHMARK_MAIN();
