// The real hub `wren -c` on its network main road, run in the namespace launcher: a
// network host at 127.0.0.2 holds the lock and moves blocks through "NetworkDataIn" to
// "IpcDataOut" and the engine ("Up<size>/ours", host bytes per second until the engine
// has them all) and back from the engine to the host ("Down<size>/ours"), beside the same
// bytes over a raw loopback TCP connection ("/raw_tcp", with the same block headers)
// and over a raw local socket of the socket library ("/raw_sockbridge"), measured in
// the same run (each peer writes a block as the hub's side of that direction does: the
// host's header and payload in two sends up, the hub's one gathered send down). The
// engine, its mailbox (answering state 2) and the panel's mailbox are played here, in
// C++, so the peers are no bottleneck (bench_hub.h); the hub ends with the benchmark.
//
// "LockGrant/ours": from the write of a lock request to the granted reply, with p50 and
// p99 in ms beside a bare TCP round trip of the same run ("LockGrant/raw_tcp_rtt") and the
// exchanges a grant itself needs, timed bare ("LockGrant/floor": the engine's activity
// notice and scanner-state question, the panel's notice, the request and its reply). The
// grant's case also times one round of those exchanges right before each grant and gives
// their p50 ("floor_p50_ms") and the grant's p50 over it ("p50_over_floor"): both from the
// same moments of the run.
// "DownWhileAsked/ours": 2 MiB blocks down while a second host at 127.0.0.3 keeps asking
// for the lock; "max_gap_ms" is the longest pause between two delivered blocks of a batch,
// "first_block_ms" the longest wait for a batch's first block (one block's way through
// the hub, not a pause of the flow, which the gap measured until now). Waits for
// bytes block (a spinning waiter would take processor time from the relay it waits
// for). Meaningful in an optimised build without sanitizers (scripts/bench).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/libsockbridge/UnixCommDevice.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "tests/bench/bench_hub.h"
#include "tests/support/loopback_pair.h"
#include "wren/BlockHeader.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 16U * 1024U * 1024U;  // bytes moved per iteration

bool SendAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = send(fd, at, size, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = recv(fd, at, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

int Connect(const char* local, const char* remote, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a benchmark socket without it still works
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (local != nullptr) {
    (void)inet_pton(AF_INET, local, &address.sin_addr);  // literal addresses
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
  }
  (void)inet_pton(AF_INET, remote, &address.sin_addr);  // a literal address
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One host's port pair, paired with the identifier echo.
struct Pair {
  int rx = -1;  // host to hub
  int tx = -1;  // hub to host
  void Close() {
    if (rx >= 0) close(rx);
    if (tx >= 0) close(tx);
    rx = tx = -1;
  }
  bool Open(const char* local, uint16_t rxPort, uint16_t txPort, const std::string& token) {
    Close();
    const std::string id = token + std::string(1, '\0');
    char echo[64];
    rx = Connect(local, "127.0.0.1", rxPort);
    if (rx < 0 || !SendAll(rx, id.data(), id.size()) || !RecvAll(rx, echo, id.size())) return false;
    tx = Connect(local, "127.0.0.1", txPort);
    return tx >= 0 && SendAll(tx, id.data(), id.size()) && RecvAll(tx, echo, id.size());
  }
};

bool SendBlock(int fd, const void* payload, size_t size, uint32_t lockId) {
  const BlockHeader header{static_cast<uint32_t>(size + sizeof(BlockHeader)), kBlockHeaderVersion, kBlockHeaderLength,
                           0, lockId};
  return SendAll(fd, &header, sizeof header) && SendAll(fd, payload, size);
}

// A block as the hub sends one: header and payload in one gathered send.
bool SendBlockGathered(int fd, const void* payload, size_t size, uint32_t lockId) {
  BlockHeader header{static_cast<uint32_t>(size + sizeof(BlockHeader)), kBlockHeaderVersion, kBlockHeaderLength, 0,
                     lockId};
  iovec pieces[2] = {{&header, sizeof header}, {const_cast<void*>(payload), size}};
  size_t left = sizeof header + size;
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  while (left > 0) {
    const ssize_t put = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    left -= static_cast<size_t>(put);
    for (size_t done = static_cast<size_t>(put); done > 0;) {
      const size_t step = std::min(done, message.msg_iov->iov_len);
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + step;
      message.msg_iov->iov_len -= step;
      done -= step;
      if (message.msg_iov->iov_len == 0) {
        ++message.msg_iov;
        --message.msg_iovlen;
      }
    }
  }
  return true;
}

// One block's payload into buffer (resized); false at the end.
bool RecvBlock(int fd, std::vector<char>& buffer) {
  BlockHeader header{};
  if (!RecvAll(fd, &header, sizeof header) || header.totalLength < sizeof header) return false;
  buffer.resize(header.totalLength - sizeof header);
  return RecvAll(fd, buffer.data(), buffer.size());
}

std::string Task(uint32_t id, const std::string& body) {
  std::string digits = std::to_string(id);
  digits = std::string(20 - digits.size(), '0') + digits;
  return "<task bytes='00000000000000000000' id='" + digits + "' reply='00000000000000000000'>" + body + "</task>";
}

std::string Item(const std::string& text, const std::string& name) {
  const size_t begin = text.find("<" + name + ">");
  const size_t end = text.find("</" + name + ">");
  if (begin == std::string::npos || end == std::string::npos) return "";
  return text.substr(begin + name.size() + 2, end - begin - name.size() - 2);
}

class World {
 public:
  static World& Get() {
    if (!s_world) s_world.reset(new World());
    return *s_world;
  }
  // The hub and its peers end here, after the runs.
  static void End() { s_world.reset(); }
  bool Ready() const { return m_hub.Ready(); }
  // A case failed: the hub's log is kept.
  void Failed(benchmark::State& state, const char* what) {
    state.SkipWithError(what);
    m_hub.Failed(what);
  }

  // Engine side.
  ByteCount& engineBytes() { return m_hub.engineBytes; }
  bool EngineSend(const void* data, uint32_t size) { return m_hub.EngineSend(data, size); }
  bool WaitEngineBytes(uint64_t target) { return engineBytes().WaitFor(target, std::chrono::seconds(60)); }

  // The data lock of host A, taken once.
  bool HoldData() {
    if (m_data.rx >= 0) return true;
    uint32_t lockId = 0;
    if (!Lock("127.0.0.2", &m_lock, &lockId, nullptr)) return false;
    m_lockId = lockId;
    return m_data.Open("127.0.0.2", 2000, 2001, "bench-data");
  }
  Pair& Data() { return m_data; }
  uint32_t LockId() const { return m_lockId; }

  // A lock request on a new lock pair; its grant time in seconds.
  bool Lock(const char* host, Pair* pair, uint32_t* lockId, double* seconds) {
    if (!pair->Open(host, 5000, 5001, "bench-lock")) return false;
    const std::string request = Task(++m_task, "<resourcelock><userid>bench</userid></resourcelock>");
    const auto begin = Clock::now();
    std::vector<char> reply;
    if (!SendBlock(pair->rx, request.data(), request.size(), 0) || !RecvBlock(pair->tx, reply)) return false;
    if (seconds != nullptr) *seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const std::string text(reply.begin(), reply.end());
    if (Item(text, "status") != "success") return false;
    *lockId = static_cast<uint32_t>(std::strtoul(Item(text, "lockid").c_str(), nullptr, 10));
    return true;
  }
  bool Unlock(Pair* pair, uint32_t lockId) {
    const std::string request =
        Task(++m_task, "<resourceunlock><lockid>" + std::to_string(lockId) + "</lockid></resourceunlock>");
    std::vector<char> reply;
    const bool ok = SendBlock(pair->rx, request.data(), request.size(), 0) && RecvBlock(pair->tx, reply);
    pair->Close();
    return ok;
  }
  ~World() {
    m_lock.Close();
    m_data.Close();
  }

 private:
  World() : m_hub(NVQ_WREN_PROGRAM, BenchHub::Engine::Count, "USB_ENABLED=OFF\n") {
    // The hub listens once the engine link is up.
    for (int i = 0; m_hub.Ready() && i < 200; ++i) {
      const int probe = Connect(nullptr, "127.0.0.1", 5000);
      if (probe >= 0) {
        close(probe);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static std::unique_ptr<World> s_world;
  BenchHub m_hub;
  Pair m_lock;
  Pair m_data;
  uint32_t m_lockId = 0;
  std::atomic<uint32_t> m_task{0};
};

std::unique_ptr<World> World::s_world;

// ---- up: host to engine ----

void UpOurs(benchmark::State& state) {
  World& world = World::Get();
  if (!world.Ready() || !world.HoldData()) {
    state.SkipWithError("no hub");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<char> payload(size, 'u');
  for (auto _ : state) {
    const uint64_t target = world.engineBytes().load() + kBatch;
    for (size_t sent = 0; sent < kBatch; sent += size) {
      if (!SendBlock(world.Data().rx, payload.data(), size, world.LockId())) {
        world.Failed(state, "send failed");
        return;
      }
    }
    if (!world.WaitEngineBytes(target)) {
      world.Failed(state, "the engine did not get every byte");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// The same blocks over one raw loopback TCP connection, read whole by a reader thread;
// sent as the host sends them (up) or as the hub does (down, gathered).
void RawTcp(benchmark::State& state, bool gathered) {
  const size_t size = static_cast<size_t>(state.range(0));
  int sender = -1;
  int receiver = -1;
  if (!LoopbackTcpPair(&sender, &receiver)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  ByteCount received;
  std::thread reader([receiver, &received] {
    std::vector<char> buffer;
    while (RecvBlock(receiver, buffer)) received.Add(buffer.size());
  });
  const std::vector<char> payload(size, 'u');
  for (auto _ : state) {
    const uint64_t target = received.load() + kBatch;
    for (size_t sent = 0; sent < kBatch; sent += size) {
      (void)(gathered ? SendBlockGathered(sender, payload.data(), size, 1)
                      : SendBlock(sender, payload.data(), size, 1));
    }
    if (!received.WaitFor(target, std::chrono::seconds(60))) {
      state.SkipWithError("the reader did not get every byte");
      break;
    }
  }
  shutdown(sender, SHUT_RDWR);
  reader.join();
  close(sender);
  close(receiver);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void UpRawTcp(benchmark::State& state) { RawTcp(state, false); }
void DownRawTcp(benchmark::State& state) { RawTcp(state, true); }

// The same bytes as messages of the socket library, read in parts as the hub reads.
void RawSockbridge(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  World::Get();  // the socket folder
  UnixCommDevice server;
  server.setPartialReads(true);
  if (!server.connect("BenchRaw")) {
    state.SkipWithError("no server");
    return;
  }
  UnixCommHost client;
  if (!client.connect("BenchRaw") || !client.open()) {
    state.SkipWithError("no client");
    return;
  }
  const int connection = server.open(5);
  ByteCount received;
  std::thread reader([&server, connection, &received] {
    std::vector<char> buffer(2U * 1024U * 1024U);
    uint32_t length = 0;
    while (server.read(connection, buffer.data(), static_cast<uint32_t>(buffer.size()), length) == 0) {
      received.Add(length);
    }
  });
  const std::vector<char> payload(size, 'u');
  for (auto _ : state) {
    const uint64_t target = received.load() + kBatch;
    for (size_t sent = 0; sent < kBatch; sent += size) {
      uint32_t written = 0;
      (void)client.write(payload.data(), static_cast<uint32_t>(size), written);  // counted at the reader
    }
    if (!received.WaitFor(target, std::chrono::seconds(60))) {
      state.SkipWithError("the reader did not get every byte");
      break;
    }
  }
  client.close();
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// ---- down: engine to host ----

// Moves one batch of blocks of payload from the engine to host A; the longest pause
// between two delivered blocks in ms, and the time to the batch's first block (a block's
// crossing, store and forward, and the engine thread's start: no pause between blocks).
// The payload is made once per case, as the raw peer's is.
bool MoveDown(World& world, const std::vector<char>& payload, double* longestGapMs, double* firstBlockMs) {
  const size_t size = payload.size();
  const auto begin = Clock::now();
  std::thread engine([&world, &payload, size] {
    for (size_t sent = 0; sent < kBatch; sent += size) {
      if (!world.EngineSend(payload.data(), static_cast<uint32_t>(size))) return;
    }
  });
  std::vector<char> buffer;
  uint64_t got = 0;
  auto last = begin;
  bool ok = true;
  while (got < kBatch) {
    if (!RecvBlock(world.Data().tx, buffer)) {
      ok = false;
      break;
    }
    const auto now = Clock::now();
    const double since = std::chrono::duration<double, std::milli>(now - last).count();
    double* const figure = got == 0 ? firstBlockMs : longestGapMs;
    if (figure != nullptr) *figure = std::max(*figure, since);
    last = now;
    got += buffer.size();
  }
  engine.join();
  return ok;
}

void DownOurs(benchmark::State& state) {
  World& world = World::Get();
  if (!world.Ready() || !world.HoldData()) {
    state.SkipWithError("no hub");
    return;
  }
  const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'd');
  for (auto _ : state) {
    if (!MoveDown(world, payload, nullptr, nullptr)) {
      world.Failed(state, "the host did not get every byte");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void DownWhileAsked(benchmark::State& state) {
  World& world = World::Get();
  if (!world.Ready() || !world.HoldData()) {
    state.SkipWithError("no hub");
    return;
  }
  std::atomic<bool> asking{true};
  std::atomic<int> refusals{0};
  std::thread other([&world, &asking, &refusals] {
    while (asking.load()) {
      Pair pair;
      uint32_t lockId = 0;
      if (!world.Lock("127.0.0.3", &pair, &lockId, nullptr)) refusals.fetch_add(1);
      pair.Close();
    }
  });
  double longest = 0;
  double first = 0;
  const std::vector<char> payload(2U * 1024U * 1024U, 'd');
  for (auto _ : state) {
    if (!MoveDown(world, payload, &longest, &first)) {
      world.Failed(state, "the host did not get every byte");
      break;
    }
  }
  asking.store(false);
  other.join();
  state.counters["max_gap_ms"] = longest;
  state.counters["first_block_ms"] = first;
  state.counters["refused_requests"] = refusals.load();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// ---- lock grant ----

double Percentile(std::vector<double> samples, double part) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(part * static_cast<double>(samples.size() - 1))];
}

// The exchanges a grant itself needs, bare, against the same played mailboxes: the
// engine's activity notice and its scanner-state question with the answer (a connection
// each, as the hub makes them), the panel's lock notice (a connection of its own), and the
// request and the granted reply over a loopback TCP connection. Their sum is the floor the
// grant's time is measured against.
class GrantFloor {
 public:
  GrantFloor() : m_request(Task(1, "<resourcelock><userid>bench</userid></resourcelock>")), m_reply(560, 'r') {
    if (!LoopbackTcpPair(&m_client, &m_server)) return;
    m_answerer = std::thread([this] {
      std::vector<char> block;
      while (RecvBlock(m_server, block)) {
        if (!SendBlockGathered(m_server, m_reply.data(), m_reply.size(), 0)) return;
      }
    });
  }
  ~GrantFloor() {
    if (m_client >= 0) shutdown(m_client, SHUT_RDWR);
    if (m_answerer.joinable()) m_answerer.join();
    for (const int fd : {m_client, m_server}) {
      if (fd >= 0) close(fd);
    }
  }
  bool Ready() const { return m_answerer.joinable(); }
  // The seconds of one round of the exchanges; false when one failed.
  bool Once(double* seconds) {
    const auto begin = Clock::now();
    std::vector<char> answer;
    const bool ok = Mailbox("IpcRx", SHARED_IPCONTROLLER_NT_ACTIVITY_SIG, 16, false) &&
                    Mailbox("IpcRx", SHARED_IPCONTROLLER_RQ_GET_SCANNER_STATE_SIG, 16, true) &&
                    Mailbox("DashRx", SHARED_DASH_NT_LOCK_NOTIFICATION_SIG, 70, false) &&
                    SendBlock(m_client, m_request.data(), m_request.size(), 0) && RecvBlock(m_client, answer);
    *seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return ok;
  }

 private:
  static bool Mailbox(const char* name, uint16_t signal, uint32_t size, bool answered) {
    UnixCommHost box;
    if (!box.connect(name) || !box.open()) return false;
    std::vector<char> message(size, '\0');
    message[0] = static_cast<char>(signal & 0xFF);
    message[1] = static_cast<char>(signal >> 8);
    uint32_t written = 0;
    bool ok = box.write(message.data(), size, written) == 0;
    if (ok && answered) {
      char answer[16];
      uint32_t got = 0;
      ok = box.read(answer, sizeof answer, got) == 0 && got == sizeof answer;
    }
    box.close();
    return ok;
  }

  const std::string m_request;
  const std::vector<char> m_reply;  // about a granted reply's size (the host reads it as one block)
  int m_client = -1;
  int m_server = -1;
  std::thread m_answerer;
};

void LockGrantOurs(benchmark::State& state) {
  World& world = World::Get();
  if (!world.Ready()) {
    state.SkipWithError("no hub");
    return;
  }
  // A round of the floor's exchanges right before each grant: the two p50s come from
  // the same moments of a machine whose speed drifts from second to second.
  GrantFloor floor;
  if (!floor.Ready()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::vector<double> samples;
  std::vector<double> floors;
  for (auto _ : state) {
    double bare = 0;
    if (!floor.Once(&bare)) {
      state.SkipWithError("an exchange of the floor failed");
      return;
    }
    floors.push_back(bare * 1000.0);
    Pair pair;
    uint32_t lockId = 0;
    double seconds = 0;
    if (!world.Lock("127.0.0.3", &pair, &lockId, &seconds)) {
      world.Failed(state, "no grant");
      return;
    }
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000.0);
    (void)world.Unlock(&pair, lockId);  // the next request shows whether it worked
  }
  const double p50 = Percentile(samples, 0.50);
  const double floorP50 = Percentile(floors, 0.50);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = Percentile(samples, 0.99);
  state.counters["floor_p50_ms"] = floorP50;
  state.counters["p50_over_floor"] = floorP50 > 0 ? p50 / floorP50 : 0;
}

void LockGrantRawRtt(benchmark::State& state) {
  int client = -1;
  int server = -1;
  if (!LoopbackTcpPair(&client, &server)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::thread echo([server] {
    char byte[256];
    for (;;) {
      const ssize_t got = recv(server, byte, sizeof byte, 0);
      if (got <= 0 || !SendAll(server, byte, static_cast<size_t>(got))) return;
    }
  });
  std::vector<double> samples;
  const std::string request = Task(1, "<resourcelock></resourcelock>");
  std::vector<char> answer(request.size());
  for (auto _ : state) {
    const auto begin = Clock::now();
    if (!SendAll(client, request.data(), request.size()) || !RecvAll(client, answer.data(), answer.size())) break;
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000.0);
  }
  shutdown(client, SHUT_RDWR);
  echo.join();
  close(client);
  close(server);
  state.counters["p50_ms"] = Percentile(samples, 0.50);
  state.counters["p99_ms"] = Percentile(samples, 0.99);
}

void LockGrantFloor(benchmark::State& state) {
  World& world = World::Get();
  if (!world.Ready()) {
    state.SkipWithError("no hub");
    return;
  }
  GrantFloor floor;
  if (!floor.Ready()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    double seconds = 0;
    if (!floor.Once(&seconds)) {
      state.SkipWithError("an exchange failed");
      break;
    }
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000.0);
  }
  state.counters["p50_ms"] = Percentile(samples, 0.50);
  state.counters["p99_ms"] = Percentile(samples, 0.99);
}

}  // namespace

// Lock grants first: nobody holds the lock yet.
BENCHMARK(LockGrantOurs)->Name("LockGrant/ours")->UseManualTime()->Iterations(200);
BENCHMARK(LockGrantRawRtt)->Name("LockGrant/raw_tcp_rtt")->UseManualTime()->Iterations(2000);
BENCHMARK(LockGrantFloor)->Name("LockGrant/floor")->UseManualTime()->Iterations(200);
BENCHMARK(UpOurs)->Name("Up4KiB/ours")->Arg(4096)->UseRealTime();
BENCHMARK(UpRawTcp)->Name("Up4KiB/raw_tcp")->Arg(4096)->UseRealTime();
BENCHMARK(RawSockbridge)->Name("Up4KiB/raw_sockbridge")->Arg(4096)->UseRealTime();
BENCHMARK(UpOurs)->Name("Up64KiB/ours")->Arg(65536)->UseRealTime();
BENCHMARK(UpRawTcp)->Name("Up64KiB/raw_tcp")->Arg(65536)->UseRealTime();
BENCHMARK(RawSockbridge)->Name("Up64KiB/raw_sockbridge")->Arg(65536)->UseRealTime();
BENCHMARK(UpOurs)->Name("Up2MiB/ours")->Arg(2 * 1024 * 1024)->UseRealTime();
BENCHMARK(UpRawTcp)->Name("Up2MiB/raw_tcp")->Arg(2 * 1024 * 1024)->UseRealTime();
BENCHMARK(RawSockbridge)->Name("Up2MiB/raw_sockbridge")->Arg(2 * 1024 * 1024)->UseRealTime();
BENCHMARK(DownOurs)->Name("Down4KiB/ours")->Arg(4096)->UseRealTime();
BENCHMARK(DownRawTcp)->Name("Down4KiB/raw_tcp")->Arg(4096)->UseRealTime();
BENCHMARK(DownOurs)->Name("Down64KiB/ours")->Arg(65536)->UseRealTime();
BENCHMARK(DownRawTcp)->Name("Down64KiB/raw_tcp")->Arg(65536)->UseRealTime();
BENCHMARK(DownOurs)->Name("Down2MiB/ours")->Arg(2 * 1024 * 1024)->UseRealTime();
BENCHMARK(DownRawTcp)->Name("Down2MiB/raw_tcp")->Arg(2 * 1024 * 1024)->UseRealTime();
BENCHMARK(DownWhileAsked)->Name("DownWhileAsked/ours")->UseRealTime()->Iterations(4);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  World::End();  // the hub and its peers end with the benchmark
  return 0;
}
