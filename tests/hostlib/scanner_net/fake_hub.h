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
#include <string>
#include <vector>

struct FakeBlock {
  uint32_t total = 0;
  uint16_t version = 0;
  uint16_t headerLength = 0;
  uint32_t sequence = 0;
  uint32_t lockId = 0;
  std::vector<uint8_t> payload;
};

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
  // One block from the host; false when the connection ended or the header is one the
  // hub refuses (version 1, header length 16, 17 <= total <= 0x200400, the lock id).
  bool ReadBlock(FakeBlock* block, int timeoutMs);
  // Raw bytes from the host (the echo tokens, or anything without framing).
  std::vector<uint8_t> ReadRaw(size_t count, int timeoutMs);
  // A block to the host with the next sequence number and the pair's lock id.
  bool SendBlock(const std::vector<uint8_t>& payload);
  bool SendRaw(const std::vector<uint8_t>& bytes);
  // Closes the host's connections (both, or one side).
  void CloseRx();
  void CloseTx();
  const std::vector<uint8_t>& Identifier() const { return m_identifier; }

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
};
