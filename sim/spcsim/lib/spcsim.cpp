/*
 * Plays the far side of a shared-memory link: event bytes cross in a mapped window, while one-word
 * datagrams on a Unix socket tell when a slot is filled or emptied. Open comes first, then Accept,
 * which starts two threads: Receive rebuilds incoming events and counts acknowledgements, and
 * Confirm answers two chosen signals. Send fills the outgoing slot and waits for the count that
 * Receive raises, so it works only while that thread runs. m_mutex guards the state the threads
 * share, m_changed announces its changes, and Run turns script lines into calls on one Core.
 */
#include "sim/spcsim/lib/spcsim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/settings/scanner_settings.h"

namespace spcsim {

namespace {

constexpr uint32_t kConfigureTag = 0x47464E43U;  // "CNFG", the driver's configuration datagram

// Built byte by byte, lowest first, so the result does not depend on the host's byte order: F8 01
// 00 00 gives 0x1F8, which is 504.
uint32_t Load32(const volatile uint8_t* p) {
  uint32_t value = 0U;
  for (unsigned i = 0U; i < 4U; ++i) value |= static_cast<uint32_t>(p[i]) << (8U * i);
  return value;
}

void Store32(volatile uint8_t* p, uint32_t value) {
  for (unsigned i = 0U; i < 4U; ++i) p[i] = static_cast<uint8_t>(value >> (8U * i));
}

}  // namespace

// Input of four bytes or fewer never enters the loop and yields the start value 2166136261.
uint32_t Fingerprint(const std::vector<uint8_t>& bytes) {
  uint32_t hash = 2166136261U;  // FNV-1a
  for (size_t i = 4U; i < bytes.size(); ++i) hash = (hash ^ bytes[i]) * 16777619U;
  return hash;
}

// A size below 4 is raised to 4 so that the header always exists. The pattern wraps at 256: with
// seed 0, byte 4 is 28 and byte 37 is 259 - 256 = 3.
std::vector<uint8_t> MakeEvent(uint16_t sig, uint32_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size < 4U ? 4U : size);
  bytes[0] = static_cast<uint8_t>(sig);
  bytes[1] = static_cast<uint8_t>(sig >> 8);
  for (size_t i = 4U; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7U);
  return bytes;
}

namespace {
// Limit for each block of an answer sent by Confirm, not for the whole answer.
constexpr int kSendTimeoutMs = 10000;
}  // namespace

Core::~Core() {
  {
    // The flag changes under the mutex so that Confirm cannot test it, miss the notification and
    // then sleep on.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stopping = true;
    m_changed.notify_all();
  }
  if (m_fd >= 0) (void)shutdown(m_fd, SHUT_RDWR);  // wakes the receive thread; it may be gone already
  if (m_confirmThread.joinable()) m_confirmThread.join();  // its send ends with the link
  if (m_thread.joinable()) m_thread.join();
  // The descriptor and, below, the mapping go only after both joins, because the threads use them
  // until they end.
  if (m_fd >= 0) (void)close(m_fd);                                    // nothing to do about a failed close
  if (m_listen >= 0) (void)close(m_listen);                            // likewise
  if (!m_socketPath.empty()) (void)unlink(m_socketPath.c_str());       // a later run replaces it anyway
  if (m_mapping != nullptr) (void)munmap(m_mapping, m_mappingLength);  // our own mapping
}

bool Core::Open() {
  const std::string memPath = ScannerDevicePath(ScannerDevice::Mem);
  const int mem = open(memPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (mem < 0) return false;
  struct stat st;
  // The window sits at its physical address within the file, so the file must reach 0x8CFFFC00 +
  // 0x200 = 0x8CFFFE00. A file that is already longer keeps its size.
  const off_t end = static_cast<off_t>(kWindowPhysical) + kWindowSize;
  bool ok = fstat(mem, &st) == 0 && S_ISREG(st.st_mode) && (st.st_size >= end || ftruncate(mem, end) == 0);
  const long page = sysconf(_SC_PAGESIZE);
  ok = ok && page > 0;
  if (ok) {
    // mmap accepts only page-aligned offsets, so the mapping starts at the page that holds the
    // window. With 4096-byte pages base is 0x8CFFF000, the window begins 0xC00 bytes into the
    // mapping, and the length is 0xC00 + 0x200 = 0xE00.
    const uint32_t base = kWindowPhysical & ~static_cast<uint32_t>(page - 1);
    m_mappingLength = kWindowPhysical - base + kWindowSize;
    void* const p = mmap(nullptr, m_mappingLength, PROT_READ | PROT_WRITE, MAP_SHARED, mem, static_cast<off_t>(base));
    ok = p != MAP_FAILED;
    if (ok) {
      m_mapping = p;
      m_window = static_cast<volatile uint8_t*>(p) + (kWindowPhysical - base);
    }
  }
  (void)close(mem);  // the mapping stays valid
  if (!ok) return false;

  const std::string path = ScannerDevicePath(ScannerDevice::Mailbox, kMailbox);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The equal case is refused too, since the terminating zero needs a place.
  if (path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1U);
  // lstat looks at the name itself, so a symbolic link here counts as something other than a
  // socket and is left alone.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || unlink(path.c_str()) != 0) return false;  // only a stale socket is replaced
  }
  // SOCK_SEQPACKET keeps message boundaries: one recv returns one word or one configuration, never
  // a mixture.
  m_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (m_listen < 0) return false;
  if (bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  // Recorded only once bind has made the socket, so the destructor does not unlink a path this
  // object never created.
  m_socketPath = path;
  return listen(m_listen, 1) == 0;
}

bool Core::Accept(int timeoutMs) {
  // One connection per object: once m_fd is set, a further call fails.
  if (m_listen < 0 || m_fd >= 0) return false;
  pollfd p{m_listen, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  m_fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
  if (m_fd < 0) return false;
  // The driver configures the mailbox right after opening it.
  uint32_t datagram[4] = {};
  p = pollfd{m_fd, POLLIN, 0};
  do {
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  // The buffer has room for one word more than the 12 bytes expected, so a longer datagram returns
  // 16 and is refused instead of passing as a cut-off 12.
  const ssize_t n = recv(m_fd, datagram, sizeof datagram, 0);
  if (n != 12 || datagram[0] != kConfigureTag) return false;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_config = {datagram[1], datagram[2]};
  }
  // Started only after the configuration has been read, so that Receive does not compete for that
  // datagram.
  m_thread = std::thread(&Core::Receive, this);
  m_confirmThread = std::thread(&Core::Confirm, this);
  return true;
}

void Core::SetConfirm(bool on, uint32_t id, uint32_t result) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_confirmOn = on;
  m_confirmId = id;
  m_confirmResult = result;
}

void Core::SetMicResult(bool on, uint32_t result) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_micOn = on;
  m_micResult = result;
}

// Answers from its own thread: the receive thread must stay free to take the word
// that acknowledges each block of the answer.
void Core::Confirm() {
  std::unique_lock<std::mutex> hold(m_mutex);
  for (;;) {
    // m_confirmSeen is a cursor into m_events, which only grows. Each event is looked at once,
    // with the settings in force at that moment; switching answers on later does not bring back an
    // event already passed.
    m_changed.wait(hold, [&] { return m_stopping || m_closed || m_confirmSeen < m_events.size(); });
    if (m_stopping || m_closed) return;
    const Event e = m_events[m_confirmSeen++];
    std::vector<uint8_t> reply(16U, 0U);
    if (m_confirmOn && e.Signal() == kSetupConfirmRequest && e.bytes.size() >= 8U) {
      reply[0] = static_cast<uint8_t>(kSetupConfirmReply & 0xFFU);
      reply[1] = static_cast<uint8_t>(kSetupConfirmReply >> 8);
      // Word 0 of the request is echoed, which is why the request must have at least 8 bytes.
      for (size_t i = 4U; i < 8U; ++i) reply[i] = e.bytes[i];
      for (uint32_t i = 0U; i < 4U; ++i) {
        reply[8U + i] = static_cast<uint8_t>(m_confirmId >> (8U * i));
        reply[12U + i] = static_cast<uint8_t>(m_confirmResult >> (8U * i));
      }
    } else if (m_micOn && e.Signal() == kMicTestStop) {
      reply[0] = static_cast<uint8_t>(kMicTestResult & 0xFFU);
      reply[1] = static_cast<uint8_t>(kMicTestResult >> 8);
      for (uint32_t i = 0U; i < 4U; ++i) reply[4U + i] = static_cast<uint8_t>(m_micResult >> (8U * i));
    } else {
      continue;
    }
    // Send locks m_mutex itself, and Receive needs it to count the acknowledgement, so holding it
    // here would block both.
    hold.unlock();
    (void)Send(reply, kSendTimeoutMs);  // a link that ended has nobody to answer
    hold.lock();
  }
}

std::vector<uint32_t> Core::Config() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_config;
}

bool Core::WriteWord(uint32_t word) {
  if (m_fd < 0) return false;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that would end
    // the process.
    n = send(m_fd, &word, sizeof word, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof word);
}

void Core::Receive() {
  for (;;) {
    uint8_t datagram[16];
    // MSG_TRUNC makes recv report the datagram's real length, so an oversized one cannot pass for
    // a shorter one.
    const ssize_t n = recv(m_fd, datagram, sizeof datagram, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (n != 4) continue;  // only words travel after the configuration
    uint32_t word;
    memcpy(&word, datagram, sizeof word);
    if (word == kBlockAvailable) {
      // The block is copied out before the acknowledgement, because that word lets the program
      // overwrite the slot.
      TakeBlock();
      if (!WriteWord(kBlockTaken)) break;
    } else {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (word == kBlockTaken) {
        ++m_taken;
      } else {
        m_otherWords.push_back(word);
      }
      m_changed.notify_all();
    }
  }
  std::lock_guard<std::mutex> hold(m_mutex);
  // Releases a Send still waiting for an acknowledgement, and ends Confirm.
  m_closed = true;
  m_changed.notify_all();
}

void Core::TakeBlock() {
  const volatile uint8_t* const slot = m_window + kFromProgram;
  const Block block{Load32(slot), Load32(slot + 4)};
  // Clamped so that the copy stays inside the slot (8 + 248 = 256 bytes). The block is still
  // recorded with the length it announced, so the "events" command shows the original figure.
  const uint32_t length = block.length < kSlotData ? block.length : kSlotData;
  std::lock_guard<std::mutex> hold(m_mutex);
  for (uint32_t i = 0U; i < length; ++i) m_partial.bytes.push_back(static_cast<uint8_t>(slot[8U + i]));
  m_partial.blocks.push_back(block);
  // A block that disagrees with the event's total, or brings nothing, ends it as it is.
  if (m_partial.bytes.size() >= block.total || block.total != m_partial.blocks.front().total || length == 0U) {
    m_events.push_back(std::move(m_partial));
    m_partial = Event{};
    m_changed.notify_all();
  }
}

bool Core::Send(const std::vector<uint8_t>& event, int timeoutMs, int badBlock, uint32_t badLength) {
  // There is one outgoing slot and one acknowledgement counter, so the script's sends and
  // Confirm's answers must take turns for whole events.
  std::lock_guard<std::mutex> sending(m_sendLock);
  if (m_window == nullptr || event.empty() || event.size() > UINT32_MAX) return false;
  const uint32_t total = static_cast<uint32_t>(event.size());
  volatile uint8_t* const slot = m_window + kToProgram;
  uint32_t offset = 0U;
  for (int block = 0; offset < total; ++block) {
    const uint32_t length = total - offset < kSlotData ? total - offset : kSlotData;
    Store32(slot, total);
    // Only the announced length is falsified; the data copied below is still the block's real
    // share.
    Store32(slot + 4, block == badBlock ? badLength : length);
    for (uint32_t i = 0U; i < length; ++i) slot[8U + i] = event[offset + i];
    uint64_t taken;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      // Read before the word goes out: an acknowledgement arriving before the wait begins then
      // still shows as m_taken > taken.
      taken = m_taken;
    }
    if (!WriteWord(kBlockAvailable)) return false;
    std::unique_lock<std::mutex> hold(m_mutex);
    if (!m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_taken > taken || m_closed; }) ||
        m_taken == taken) {
      return false;
    }
    if (block == badBlock) return true;  // the malformed block ends its event
    offset += length;
  }
  return true;
}

bool Core::SendAlive(int timeoutMs) {
  std::vector<uint8_t> alive = MakeEvent(kAliveSignal, 16U, 0U);
  // Clears MakeEvent's pattern, so that only the signal and word 0 are non-zero.
  for (size_t i = 4U; i < alive.size(); ++i) alive[i] = 0U;
  alive[4] = static_cast<uint8_t>(kAliveWord0);
  return Send(alive, timeoutMs);
}

bool Core::Ring(uint32_t word) { return WriteWord(word); }

std::vector<Event> Core::Events() {
  std::lock_guard<std::mutex> hold(m_mutex);
  // Returns a copy, so the caller can walk it without the lock while Receive appends more.
  return m_events;
}

std::vector<uint32_t> Core::OtherWords() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_otherWords;
}

bool Core::WaitForEvents(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(m_mutex);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_events.size() >= count; });
}

namespace {

constexpr int kTimeoutMs = 10000;

bool Number(const std::string& text, uint32_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the notation from the prefix: "16", "0x10" and "020" all give 16. Overflow shows
  // only in errno, which strtoul does not reset, hence the clearing above.
  const unsigned long n = strtoul(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFUL) return false;
  value = static_cast<uint32_t>(n);
  return true;
}

// Expects at least one word. Each command checks its word count and ranges in its condition, so a
// malformed one matches nothing and reaches the final return false, just like an unknown name.
bool Execute(Core& core, const std::vector<std::string>& words, bool& quit) {
  const std::string& command = words[0];
  uint32_t a = 0U;
  uint32_t b = 0U;
  uint32_t c = 0U;
  uint32_t d = 0U;
  if (command == "wait" && words.size() == 1U) {
    if (!core.Accept(kTimeoutMs)) return false;
    const std::vector<uint32_t> config = core.Config();
    // Indexing is valid because a successful Accept has stored exactly two words.
    printf("connected %u %u\n", config[0], config[1]);
    return true;
  }
  if (command == "send" && (words.size() == 3U || words.size() == 4U) && Number(words[1], a) && a <= 0xFFFFU &&
      Number(words[2], b) && b >= 4U && (words.size() == 3U || (Number(words[3], c) && c <= 0xFFU))) {
    return core.Send(MakeEvent(static_cast<uint16_t>(a), b, static_cast<uint8_t>(c)), kTimeoutMs);
  }
  if (command == "alive" && words.size() == 1U) return core.SendAlive(kTimeoutMs);
  if (command == "ring" && words.size() == 2U && Number(words[1], a)) return core.Ring(a);
  if (command == "bad" && words.size() == 5U && Number(words[1], a) && a <= 0xFFFFU && Number(words[2], b) && b >= 4U &&
      Number(words[3], c) && c < 0x7FFFFFFFU && Number(words[4], d)) {
    return core.Send(MakeEvent(static_cast<uint16_t>(a), b, 0U), kTimeoutMs, static_cast<int>(c), d);
  }
  if (command == "events" && words.size() == 1U) {
    for (const Event& event : core.Events()) {
      printf("event 0x%X %zu %08X", static_cast<unsigned>(event.Signal()), event.bytes.size(),
             Fingerprint(event.bytes));
      for (const Block& block : event.blocks) printf(" %u/%u", block.total, block.length);
      printf("\n");
    }
    printf("end\n");
    return true;
  }
  if (command == "confirm" && words.size() == 2U && words[1] == "off") {
    core.SetConfirm(false, 0U, 0U);
    return true;
  }
  if (command == "confirm" && words.size() == 3U && Number(words[1], a) && Number(words[2], b)) {
    core.SetConfirm(true, a, b);
    return true;
  }
  if (command == "mic" && words.size() == 2U && words[1] == "off") {
    core.SetMicResult(false, 0U);
    return true;
  }
  if (command == "mic" && words.size() == 2U && Number(words[1], a)) {
    core.SetMicResult(true, a);
    return true;
  }
  if (command == "bytes" && words.size() == 2U && Number(words[1], a) && a <= 0xFFFFU) {
    for (const Event& event : core.Events()) {
      if (event.Signal() != a) continue;
      printf("bytes ");
      for (uint8_t byte : event.bytes) printf("%02x", static_cast<unsigned>(byte));
      printf("\n");
    }
    return true;
  }
  if (command == "sleep" && words.size() == 2U && Number(words[1], a)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(a));
    return true;
  }
  if (command == "quit" && words.size() == 1U) {
    quit = true;
    return true;
  }
  return false;
}

}  // namespace

// Returns 2 for wrong usage or an unreadable script and 1 when the link cannot be opened or a
// command failed. A failed command does not stop the script, and the end of input works like
// "quit".
int Run(int argc, char** argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: spcsim [SCRIPT]   (commands one a line; see sim/README.md)\n");
    return 2;
  }
  std::ifstream file;
  if (argc == 2) {
    file.open(argv[1]);
    if (!file) {
      fprintf(stderr, "spcsim: cannot read %s\n", argv[1]);
      return 2;
    }
  }
  std::istream& in = argc == 2 ? static_cast<std::istream&>(file) : std::cin;
  Core core;
  if (!core.Open()) {
    fprintf(stderr, "spcsim: cannot open the memory file or the mailbox socket of %s\n",
            ScannerDevicePath(ScannerDevice::Mem).c_str());
    return 1;
  }
  printf("ready\n");
  (void)fflush(stdout);  // the driving test waits for the line; nothing to do if it is gone
  int status = 0;
  bool quit = false;
  std::string line;
  while (!quit && std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.empty() || words[0][0] == '#') continue;
    if (Execute(core, words, quit)) {
      printf("ok\n");
    } else {
      printf("error %s\n", line.c_str());
      status = 1;
    }
    (void)fflush(stdout);  // as above
  }
  return status;
}

}  // namespace spcsim
