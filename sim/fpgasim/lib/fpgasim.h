#pragma once
// fpgasim, the FPGA simulator: the other end of the SPI device of the device folder
// (a SOCK_SEQPACKET socket at ScannerDevicePath(Spi)), with a register file behind
// the SPI-to-bus bridge and the configuration handshake on the simulated GPIO lines.
//
// Written apart from the program's FPGA access on purpose: the datagram layout of the
// simulated device and the bridge's bytes are spelled out here again, so a mistake
// on one side shows in the tests.
//
// Bridge packets: 0x7A starts a packet, 0x7C names a channel (the next byte), 0x7B
// says the next byte is the last, 0x7D escapes the next byte (XOR 0x20); below that
// 0x4A is an idle byte and 0x4D escapes the next byte (XOR 0x20). A transaction is
// code (0x04 write, 0x14 read, incrementing), 0, size (2 bytes, most significant
// first), byte address (4 bytes, most significant first), then a write's data.
// Answers: a write gets 0x84 0x00 and the size; a read gets the bytes. Answers carry
// no channel mark, are padded with idle bytes to the count clocked in.
//
// Registers are 32 bits by number; byte address = number * 4; values travel least
// significant byte first.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fpgasim {

// GPIO lines of the handshake.
constexpr uint32_t kLineInternalError = 134U;
constexpr uint32_t kLineInitDone = 111U;
constexpr uint32_t kLineConfDone = 112U;
constexpr uint32_t kLineStatus = 108U;
constexpr uint32_t kLineConfig = 109U;
constexpr uint32_t kSupplyLines[5] = {174U, 167U, 168U, 169U, 176U};

enum class Fault { None, NoEndMark, WrongSize, Garbage };

struct Transaction {
  uint8_t code = 0U;
  uint32_t size = 0U;
  uint32_t address = 0U;
  std::vector<uint8_t> data;  // a write's data
};

// Decodes one request packet (both byte layers). False when no whole packet is found.
bool DecodeRequest(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& packet);
// Splits a decoded packet into a transaction; false when it is malformed.
bool ParseTransaction(const std::vector<uint8_t>& packet, Transaction& out);
// A packet with start, end mark and both escapes, without channel mark.
std::vector<uint8_t> EncodeAnswer(const std::vector<uint8_t>& payload, bool endMark);

class Fpga {
 public:
  Fpga() = default;
  ~Fpga();
  Fpga(const Fpga&) = delete;
  Fpga& operator=(const Fpga&) = delete;

  // Listens at the device socket (a stale socket file is replaced) and, when the
  // line table exists, sets line 111 high and 134, 108 and 112 low and watches line
  // 109 for the configuration handshake.
  bool Open();
  void Close();

  uint32_t Register(uint32_t number);
  void SetRegister(uint32_t number, uint32_t value);
  void SetFault(Fault fault);
  void SetDelayMs(int ms);
  // Line 108 stays low when a configuration starts (the FPGA refuses the image).
  void SetRefuseConfiguration(bool refuse);

  // Every request's raw bytes, the transactions decoded, the configuration bytes
  // since the last start and the last mode and word size set.
  std::vector<std::vector<uint8_t>> Requests();
  // The count clocked in after each request.
  std::vector<uint32_t> ClockedIn();
  std::vector<Transaction> Transactions();
  std::vector<uint8_t> Image();
  uint32_t Mode();
  uint32_t WordBits();
  void ClearRecords();

 private:
  void Serve();
  void Watch();
  // One datagram of a connection; the answer to send.
  std::vector<uint8_t> Handle(const std::vector<uint8_t>& datagram);
  std::vector<uint8_t> Transfer(const std::vector<uint8_t>& request, uint32_t rxLength);

  std::string m_path;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_server;
  std::thread m_watcher;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::map<uint32_t, uint32_t> m_registers;
  Fault m_fault = Fault::None;
  int m_delayMs = 0;
  bool m_refuse = false;
  enum class Config { Idle, Reset, Receiving } m_config = Config::Idle;
  std::vector<std::vector<uint8_t>> m_requests;
  std::vector<uint32_t> m_clockedIn;
  std::vector<Transaction> m_transactions;
  std::vector<uint8_t> m_image;
  uint32_t m_mode = 1U;
  uint32_t m_bits = 8U;
};

// The command line (one command a line on standard input, or from a script file,
// the only argument): "reg N", "set N V", "fault none|noend|size|garbage",
// "delay MS", "refuse 0|1", "requests" (each request's bytes in hex, then "end"),
// "image" (size and FNV-1a of the configuration bytes), "clear", "quit". Prints
// "ready" once listening, then the answers and "ok" or "error <line>".
int Run(int argc, char** argv);

}  // namespace fpgasim
