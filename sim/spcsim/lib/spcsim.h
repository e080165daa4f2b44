#pragma once
// spcsim, the second-core simulator: the other side of the shared-memory link of
// mailbox designator 10. It maps the memory file of the device folder (the 512-byte
// window at 0x8CFFFC00: the slot at offset 0 it writes, the slot at offset 256 the
// program writes) and listens at the socket of mailbox 5, whose other end the
// program's hardware mailbox driver connects. Word 1 means "a block is in the slot",
// word 2 "the block was taken". The layout is written out here on purpose, not taken
// from the program's headers, so a change on one side shows in the tests.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spcsim {

constexpr uint32_t kWindowPhysical = 0x8CFFFC00U;
constexpr uint32_t kWindowSize = 512U;
constexpr uint32_t kToProgram = 0U;      // slot the simulator writes
constexpr uint32_t kFromProgram = 256U;  // slot the program writes
constexpr uint32_t kSlotData = 248U;
constexpr uint32_t kMailbox = 5U;
constexpr uint32_t kBlockAvailable = 1U;
constexpr uint32_t kBlockTaken = 2U;
constexpr uint16_t kAliveSignal = 0x312U;  // SHARED_PAPER_NT_ALIVE_SIG
constexpr uint32_t kAliveWord0 = 176U;
constexpr uint16_t kSetupConfirmRequest = 0x27U;  // SPC_SETUP_CONFIRM_SIG
constexpr uint16_t kSetupConfirmReply = 0x316U;   // SHARED_PAPER_RP_SETUP_CONFIRM_SIG
constexpr uint16_t kMicTestStop = 0x26U;          // SPC_SND_MIC_TEST_STOP_SIG
constexpr uint16_t kMicTestResult = 0x315U;       // SHARED_PAPER_RP_MIC_TEST_RESULT_SIG

struct Block {
  uint32_t total;
  uint32_t length;
};

// An event the program sent, as its blocks rebuilt it.
struct Event {
  std::vector<uint8_t> bytes;
  std::vector<Block> blocks;
  uint16_t Signal() const { return bytes.size() < 2U ? 0U : static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
};

// size bytes with signal sig in the first two, bytes 2 and 3 zero, the rest a
// pattern of seed that tells events apart. size must be at least 4.
std::vector<uint8_t> MakeEvent(uint16_t sig, uint32_t size, uint8_t seed);

// FNV-1a of the bytes after the 4-byte header (whose last two bytes the sender's
// framework uses for itself).
uint32_t Fingerprint(const std::vector<uint8_t>& bytes);

class Core {
 public:
  Core() = default;
  ~Core();  // stops the receive thread and closes everything
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Maps the window of the memory file (made, or lengthened to cover the window,
  // when needed) and listens at the mailbox socket (a stale socket file is replaced).
  bool Open();
  // Waits up to timeoutMs for the program to connect and send its configuration
  // words; then the receive thread runs.
  bool Accept(int timeoutMs);
  // The configuration words the program sent (empty before Accept).
  std::vector<uint32_t> Config();

  // Sends event block by block (at most 248 data bytes each, each announcing the
  // whole size), waiting up to timeoutMs for word 2 after each block. With
  // badBlock >= 0 that block (0 first) announces badLength data bytes instead of its
  // own, and the event ends there, as a core that lost its way would stop.
  bool Send(const std::vector<uint8_t>& event, int timeoutMs, int badBlock = -1, uint32_t badLength = 0U);
  // "alive": the 16-byte standard event SHARED_PAPER_NT_ALIVE_SIG, word 0 = 176.
  bool SendAlive(int timeoutMs);
  // Rings a bare word (commands 256 to 511; 256 is the acoustic jam).
  bool Ring(uint32_t word);

  // Every event received whole so far, in order.
  std::vector<Event> Events();
  // Words received that were neither 1 nor 2.
  std::vector<uint32_t> OtherWords();
  // Waits up to timeoutMs until count events were received.
  bool WaitForEvents(size_t count, int timeoutMs);
  // The set-up confirmation (event 0x27, word 0 the set-up): answered, while on, with
  // the standard event 0x316 (word 0 from the request, word 1 id, word 2 result) from
  // a thread of its own; off, the core stays silent. Off until set.
  void SetConfirm(bool on, uint32_t id, uint32_t result);
  // The end of a microphone test run (event 0x26): answered, while on, with the standard
  // event 0x315 carrying result in word 0, from the same thread; off, silent. Off until set.
  void SetMicResult(bool on, uint32_t result);

 private:
  void Receive();
  void Confirm();
  void TakeBlock();
  bool WriteWord(uint32_t word);

  int m_listen = -1;
  int m_fd = -1;
  void* m_mapping = nullptr;
  size_t m_mappingLength = 0U;
  volatile uint8_t* m_window = nullptr;
  std::string m_socketPath;
  std::thread m_thread;

  std::mutex m_sendLock;  // one event at a time
  std::mutex m_mutex;     // what follows
  std::condition_variable m_changed;
  std::vector<uint32_t> m_config;
  uint64_t m_taken = 0U;  // words 2 received
  bool m_closed = false;  // the program went away
  Event m_partial;        // the event being rebuilt
  std::vector<Event> m_events;
  std::vector<uint32_t> m_otherWords;
  std::thread m_confirmThread;
  bool m_stopping = false;  // the confirming thread ends
  bool m_confirmOn = false;
  uint32_t m_confirmId = 0U;
  uint32_t m_confirmResult = 0U;
  bool m_micOn = false;
  uint32_t m_micResult = 0U;
  size_t m_confirmSeen = 0U;  // events the confirming thread has looked at
};

// The command line and script: commands one a line from the file named by the
// only argument, or from standard input:
//   wait                       accept the program ("connected W1 W2")
//   send SIG SIZE [SEED]       an event of SIZE bytes
//   alive                      the alive event
//   ring WORD                  a bare word
//   bad SIG SIZE BLOCK LENGTH  an event whose block BLOCK announces LENGTH bytes
//   events                     "event SIG SIZE FINGERPRINT T/L T/L ..." per event, then "end"
//   bytes SIG                  "bytes HEX" per event of SIG received so far, in order
//   confirm ID RESULT | confirm off   answer the set-up confirmations (SetConfirm)
//   mic RESULT | mic off       answer the end of a microphone test (SetMicResult)
//   sleep MS
//   quit
// Prints "ready" once listening, "ok" after each command that worked and
// "error <command>" after one that failed. Returns the exit status.
int Run(int argc, char** argv);

}  // namespace spcsim
