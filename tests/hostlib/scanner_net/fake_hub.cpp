/*
 * Plays the hub's end of the network protocol over real TCP sockets, so host code can be driven
 * through pairing, block traffic and lock requests. The socket helpers at the top report a
 * time-out, an error and a closed peer alike, as false, -1 or an empty vector. The port pair
 * builds on them: a connection is accepted first, and only then can blocks be read or sent. The
 * lock hub owns such a pair and serves its script on a thread, sharing the recorded requests with
 * the test under a mutex.
 */
#include "tests/hostlib/scanner_net/fake_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The port in sa stays 0, so the system picks a free one and getsockname reads it back. On failure
// the result is -1 and *port is left as it was.
int ListeningSocket(const char* address, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(fd, 5) != 0) {
    close(fd);
    return -1;
  }
  socklen_t size = sizeof sa;
  (void)getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size);
  *port = ntohs(sa.sin_port);
  return fd;
}

// An ended or reset connection also makes poll return 1, so true means the next call has something
// to report, not that data is there.
bool Ready(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

int AcceptWithin(int listener, int timeoutMs) {
  if (!Ready(listener, timeoutMs)) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The time-out applies to each wait, not to the whole read: a header arriving in three pieces may
// take nearly three times timeoutMs. Bytes taken before a failure are gone from the stream.
bool ReadExactly(int fd, void* buffer, size_t size, int timeoutMs) {
  size_t got = 0;
  while (got < size) {
    if (!Ready(fd, timeoutMs)) return false;
    const ssize_t n = recv(fd, static_cast<uint8_t*>(buffer) + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const void* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would by
    // default end the whole test process.
    const ssize_t n = send(fd, static_cast<const uint8_t*>(data) + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One receive of at most 32 bytes, as the hub takes an identifier.
std::vector<uint8_t> ReadIdentifier(int fd, int timeoutMs) {
  if (!Ready(fd, timeoutMs)) return {};
  uint8_t bytes[32];
  // Whatever has arrived counts as the identifier, so one sent in pieces yields just its first
  // piece, and bytes past 32 stay queued for the next read.
  const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
  if (n <= 0) return {};
  return std::vector<uint8_t>(bytes, bytes + n);
}

}  // namespace

FakePortPair::FakePortPair(const char* address, uint32_t lockId) : m_lockId(lockId) {
  m_rxListen = ListeningSocket(address, &m_rxPort);
  m_txListen = ListeningSocket(address, &m_txPort);
}

FakePortPair::~FakePortPair() {
  CloseRx();
  CloseTx();
  for (int fd : {m_rxListen, m_txListen})
    if (fd >= 0) close(fd);
}

// m_tx is left alone, and SendBlock uses RX only while m_tx is negative. The SetEcho setting has
// no effect here.
bool FakePortPair::AcceptSingle(int timeoutMs) {
  CloseRx();
  m_rx = AcceptWithin(m_rxListen, timeoutMs);
  if (m_rx < 0) return false;
  m_identifier = ReadIdentifier(m_rx, 5000);
  return !m_identifier.empty() && SendAll(m_rx, m_identifier.data(), m_identifier.size());
}

bool FakePortPair::AcceptWithoutEcho(int timeoutMs) {
  CloseRx();
  CloseTx();
  m_rx = AcceptWithin(m_rxListen, timeoutMs);
  if (m_rx < 0) return false;
  m_tx = AcceptWithin(m_txListen, timeoutMs);
  return m_tx >= 0;
}

bool FakePortPair::Pair(int timeoutMs) {
  CloseRx();
  CloseTx();
  m_rx = AcceptWithin(m_rxListen, timeoutMs);
  if (m_rx < 0) return false;
  m_identifier = ReadIdentifier(m_rx, 5000);
  if (m_identifier.empty()) return false;
  // RX stays open on this return, so the host meets silence and not an ended connection.
  if (m_echo == FakeEcho::kNoAnswer) return false;
  if (m_echo == FakeEcho::kWrongText) {
    std::vector<uint8_t> wrong = m_identifier;
    // Flipping every bit of the first byte guarantees a difference at equal length: 0x41 becomes
    // 0xBE.
    wrong[0] ^= 0xFF;
    (void)SendAll(m_rx, wrong.data(), wrong.size());  // the host sees the wrong text, or nothing
    return false;
  }
  if (m_echo == FakeEcho::kLate) usleep(static_cast<useconds_t>(m_lateMs) * 1000);
  if (!SendAll(m_rx, m_identifier.data(), m_identifier.size())) return false;
  // A TX connection with another identifier is closed and the 5 s wait starts afresh. A failed
  // read gives an empty vector, which can't match because m_identifier is not empty here.
  for (;;) {
    const int tx = AcceptWithin(m_txListen, 5000);
    if (tx < 0) return false;
    if (ReadIdentifier(tx, 5000) == m_identifier) {
      m_tx = tx;
      return SendAll(m_tx, m_identifier.data(), m_identifier.size());
    }
    close(tx);
  }
}

bool FakePortPair::ReadBlock(FakeBlock* block, int timeoutMs) {
  uint8_t header[16];
  if (m_rx < 0 || !ReadExactly(m_rx, header, sizeof header, timeoutMs)) return false;
  memcpy(&block->total, header, 4);
  memcpy(&block->version, header + 4, 2);
  memcpy(&block->headerLength, header + 6, 2);
  memcpy(&block->sequence, header + 8, 4);
  memcpy(&block->lockId, header + 12, 4);
  // total counts the header, so 17 means one payload byte. Checking before the subtraction below
  // matters: a total of 8 would wrap to a huge size.
  if (block->version != 1 || block->headerLength != 16 || block->total < 17 || block->total > 0x200400) return false;
  if (m_lockId != 0xFFFFFFFFu && block->lockId != m_lockId) return false;
  block->payload.assign(block->total - 16, 0);
  return ReadExactly(m_rx, block->payload.data(), block->payload.size(), timeoutMs);
}

std::vector<uint8_t> FakePortPair::ReadRaw(size_t count, int timeoutMs) {
  std::vector<uint8_t> bytes(count);
  if (m_rx < 0 || !ReadExactly(m_rx, bytes.data(), count, timeoutMs)) return {};
  return bytes;
}

bool FakePortPair::SendBlock(const std::vector<uint8_t>& payload) {
  uint8_t header[16];
  const uint32_t total = static_cast<uint32_t>(payload.size() + 16);
  const uint16_t version = 1;
  const uint16_t length = 16;
  // Closing or pairing again doesn't reset the count, so numbering runs on across connections.
  const uint32_t sequence = ++m_sequence;
  memcpy(header, &total, 4);
  memcpy(header + 4, &version, 2);
  memcpy(header + 6, &length, 2);
  memcpy(header + 8, &sequence, 4);
  memcpy(header + 12, &m_lockId, 4);
  const int fd = m_tx >= 0 ? m_tx : m_rx;
  return fd >= 0 && SendAll(fd, header, sizeof header) && SendAll(fd, payload.data(), payload.size());
}

bool FakePortPair::SendRaw(const std::vector<uint8_t>& bytes) {
  const int fd = m_tx >= 0 ? m_tx : m_rx;
  return fd >= 0 && SendAll(fd, bytes.data(), bytes.size());
}

std::vector<std::string> FakePortPair::WatchEnds(int timeoutMs) {
  std::vector<std::string> ends;
  bool rxOpen = m_rx >= 0;
  bool txOpen = m_tx >= 0;
  while (rxOpen || txOpen) {
    // poll skips a negative descriptor and clears its revents, so index 0 stays RX and 1 stays TX
    // after one side has ended.
    pollfd fds[2] = {{rxOpen ? m_rx : -1, POLLIN, 0}, {txOpen ? m_tx : -1, POLLIN, 0}};
    // Each event restarts the time-out. When it runs out, the ends seen so far are returned.
    if (poll(fds, 2, timeoutMs) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      uint8_t scratch[4096];
      const ssize_t n = recv(fds[i].fd, scratch, sizeof scratch, 0);
      if (n > 0) continue;  // data before the end is dropped
      ends.push_back(std::string(i == 0 ? "rx" : "tx") + (n == 0 ? ":fin" : ":rst"));
      if (i == 0) {
        rxOpen = false;
        CloseRx();
      } else {
        txOpen = false;
        CloseTx();
      }
    }
  }
  return ends;
}

// Accepted connections stay open. The -1 keeps the destructor from closing a descriptor twice.
void FakePortPair::StopListening() {
  for (int* fd : {&m_rxListen, &m_txListen}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void FakePortPair::CloseRx() {
  if (m_rx >= 0) close(m_rx);
  m_rx = -1;
}

void FakePortPair::CloseTx() {
  if (m_tx >= 0) close(m_tx);
  m_tx = -1;
}

std::string FakeLockReplyText(const FakeReply& r, uint64_t taskId) {
  char id[32];
  snprintf(id, sizeof id, "%020llu", static_cast<unsigned long long>(taskId));
  std::string body;
  if (r.granted)
    body += "   <reportlock>\n       <lockid>" + std::to_string(r.lockId) + "</lockid>\n   </reportlock>\n";
  if (r.granted && r.inquiry) {
    body += "   <reportinquiry>\n       <interface0>\n           <bulkout>" + std::to_string(r.bulkout) +
            "</bulkout>\n           <bulkin>" + std::to_string(r.bulkin) + "</bulkin>\n           <bulkoutinterrupt>" +
            std::to_string(r.bulkoutinterrupt) + "</bulkoutinterrupt>\n           <bulkinterrupt>" +
            std::to_string(r.bulkinterrupt) + "</bulkinterrupt>\n           <interrupt>" + std::to_string(r.interrupt) +
            "</interrupt>\n       </interface0>\n       <readtimeout>" + std::to_string(r.readtimeout) +
            "</readtimeout>\n   </reportinquiry>\n";
  }
  body += "   <reportstatus>\n       <status>" + r.status + "</status>\n";
  if (r.status == "waking")
    body += "       <wakingcount>" + std::to_string(r.wakingCount) + "</wakingcount>\n       <wakingmax>" +
            std::to_string(r.wakingMax) + "</wakingmax>\n";
  body += "       <vid>" + r.vid + "</vid>\n       <pid>" + r.pid + "</pid>\n   </reportstatus>\n</task>\n";
  std::string text =
      std::string("<task bytes='00000000000000000000' id='") + id + "' reply='00000000000000000000'>\n" + body;
  char bytes[32];
  snprintf(bytes, sizeof bytes, "%020zu", text.size());
  // The 20 digits start at offset 13, just after "<task bytes='". Replacing 20 characters with 20
  // keeps the length just measured true: a text of 345 bytes gets 00000000000000000345.
  text.replace(13, 20, bytes);
  return text;
}

FakeLockHub::FakeLockHub(const char* address, std::vector<FakeReply> script)
    : m_pair(address, 0xFFFFFFFFu), m_script(std::move(script)) {}

// The thread uses the members, so it must end before they go; destroying a joinable std::thread
// would also terminate the process.
FakeLockHub::~FakeLockHub() { Join(); }

// Raw replies must be set before this call, since the thread reads m_raw without the mutex. Any
// failed pairing, read or send ends the thread with the rest of the script unused.
void FakeLockHub::Start() {
  m_thread = std::thread([this] {
    bool paired = false;
    for (size_t n = 0; n < m_script.size(); ++n) {
      const FakeReply& reply = m_script[n];
      // A host that was refused or unlocked comes back on new connections.
      if (!paired && !m_pair.Pair(10000)) return;
      paired = true;
      FakeBlock request;
      if (!m_pair.ReadBlock(&request, 10000)) return;
      const std::string text(request.payload.begin(), request.payload.end());
      {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Recorded before the answer is sent, so a host holding its reply can count on finding the
        // request in Requests().
        m_requests.push_back(text);
      }
      uint64_t taskId = 0;
      const size_t at = text.find("id='");
      // The 4 skips "id='", and strtoull stops at the closing quote; base 10 keeps leading zeros
      // from meaning octal. Without an id the reply carries 0.
      if (at != std::string::npos) taskId = strtoull(text.c_str() + at + 4, nullptr, 10);
      const std::string answer = m_raw.count(n) != 0 ? m_raw[n] : FakeLockReplyText(reply, taskId);
      if (!m_pair.SendBlock(std::vector<uint8_t>(answer.begin(), answer.end()))) return;
      // The network lock port ends its connection after an unlock and after a refusal.
      const bool refused = !reply.granted && text.find("<resourcelock>") != std::string::npos;
      if (text.find("<resourceunlock>") != std::string::npos || refused) {
        m_pair.CloseTx();
        m_pair.CloseRx();
        paired = false;
      }
    }
  });
}

void FakeLockHub::Join() {
  if (m_thread.joinable()) m_thread.join();
}

std::vector<std::string> FakeLockHub::Requests() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_requests;
}
