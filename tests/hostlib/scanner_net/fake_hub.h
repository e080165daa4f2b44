#pragma once
// A scripted stand-in for the hub's network side, written from the hub's behaviour (port
// pairs, identifier echo, block header), not from the host code. It listens at a
// loopback address on system-chosen ports and runs on threads of the test's process.
//
// One port pair: accept RX, read at most 32 bytes of identifier and echo them; accept
// TX within 5 s, pair it when its identifier is equal, echo it. Blocks from the host are
// read from RX and checked as the hub checks them; blocks to the host go out on TX with
// sequence numbers from 1.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The hub's address, in the network namespace each case makes.
inline constexpr const char* kHub = "127.0.0.2";

struct FakeBlock {
  uint32_t total = 0;
  uint16_t version = 0;
  uint16_t headerLength = 0;
  uint32_t sequence = 0;
  uint32_t lockId = 0;
  std::vector<uint8_t> payload;
};

// How the hub answers the host's identifier on the RX connection.
enum class FakeEcho { kEcho, kWrongText, kNoAnswer, kLate };

class FakePortPair {
 public:
  // lockId: the id the hub expects on blocks from the host (0xFFFFFFFF: not checked,
  // as on lock connections) and writes on its own blocks.
  FakePortPair(const char* address, uint32_t lockId);
  ~FakePortPair();
  FakePortPair(const FakePortPair&) = delete;
  FakePortPair& operator=(const FakePortPair&) = delete;

  uint16_t RxPort() const { return m_rxPort; }
  uint16_t TxPort() const { return m_txPort; }
  // Accepts and pairs one host (up to timeoutMs for the RX connection): true when paired.
  bool Pair(int timeoutMs);
  // One connection on the RX port alone with the identifier echo (a single-socket pipe).
  bool AcceptSingle(int timeoutMs);
  // Accepts RX, then TX, taking no identifier: what a host without the echo gets.
  bool AcceptWithoutEcho(int timeoutMs);
  // One block from the host; false when the connection ended or the header is one the
  // hub refuses (version 1, header length 16, 17 <= total <= 0x200400, the lock id).
  bool ReadBlock(FakeBlock* block, int timeoutMs);
  // Raw bytes from the host (the echo tokens, or anything without framing).
  std::vector<uint8_t> ReadRaw(size_t count, int timeoutMs);
  // A block to the host with the next sequence number and the pair's lock id, and raw
  // bytes: on TX, or on the single connection of AcceptSingle (the event port).
  bool SendBlock(const std::vector<uint8_t>& payload);
  bool SendRaw(const std::vector<uint8_t>& bytes);
  // Waits until the host has ended both connections and tells in which order and how:
  // "rx:fin" / "tx:fin" for an orderly end, ":rst" for a reset. An orderly end of RX is
  // answered by closing it, so a host that waits for the peer's end goes on.
  std::vector<std::string> WatchEnds(int timeoutMs);
  // Closes both listeners: connects to the ports are refused.
  void StopListening();
  // Closes the host's connections (both, or one side).
  void CloseRx();
  void CloseTx();
  const std::vector<uint8_t>& Identifier() const { return m_identifier; }
  // The RX echo of the next Pair: a wrong text, none, or the right one after lateMs.
  void SetEcho(FakeEcho echo, int lateMs = 0) {
    m_echo = echo;
    m_lateMs = lateMs;
  }

 private:
  int m_rxListen = -1;
  int m_txListen = -1;
  int m_rx = -1;
  int m_tx = -1;
  uint16_t m_rxPort = 0;
  uint16_t m_txPort = 0;
  uint32_t m_lockId;
  uint32_t m_sequence = 0;
  std::vector<uint8_t> m_identifier;
  FakeEcho m_echo = FakeEcho::kEcho;
  int m_lateMs = 0;
};

// One scripted lock reply with the hub's texts.
struct FakeReply {
  std::string status = "success";  // success, busy, waking, notowner, fail
  bool granted = false;            // success with <reportlock>
  bool inquiry = false;            // and <reportinquiry>
  uint32_t lockId = 0;
  uint32_t bulkout = 2000, bulkin = 2001, bulkoutinterrupt = 0, bulkinterrupt = 4001, interrupt = 0;
  uint32_t readtimeout = 33;
  uint32_t wakingCount = 0, wakingMax = 30;
  std::string vid = "0x1a2b", pid = "0x3c4d";
};
// A granted lock, with the data port pair's ports when there is one.
inline FakeReply Granted(uint32_t lockId, FakePortPair* data) {
  FakeReply r;
  r.granted = true;
  r.lockId = lockId;
  if (data != nullptr) {
    r.inquiry = true;
    r.bulkout = data->RxPort();
    r.bulkin = data->TxPort();
  }
  return r;
}
// The reply text for a request's task id, with its bytes field patched.
std::string FakeLockReplyText(const FakeReply& reply, uint64_t taskId);

// A lock port pair that answers requests from a script, one reply per request, and
// closes the connection after answering an unlock or a refused lock, as the hub's
// network lock port does. It records every request text.
class FakeLockHub {
 public:
  FakeLockHub(const char* address, std::vector<FakeReply> script);
  ~FakeLockHub();
  FakeLockHub(const FakeLockHub&) = delete;
  FakeLockHub& operator=(const FakeLockHub&) = delete;
  FakePortPair& Pair() { return m_pair; }
  // The reply to request n is this text instead of the script's.
  void SetRawReply(size_t n, const std::string& text) { m_raw[n] = text; }
  // Serves the script on a thread of its own, pairing again after each closed connection.
  void Start();
  void Join();
  std::vector<std::string> Requests();

 private:
  FakePortPair m_pair;
  std::vector<FakeReply> m_script;
  std::vector<std::string> m_requests;
  std::map<size_t, std::string> m_raw;
  std::mutex m_mutex;
  std::thread m_thread;
};
