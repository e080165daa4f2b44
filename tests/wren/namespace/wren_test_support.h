#pragma once
// Fixtures of the hub tests: an agent whose reads come from a pipe of length-prefixed
// blocks and whose writes are recorded, and a thread that plays TubeMaster's reader.
#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/libwreniface/CommunicationAgent.h"
#include "wren/TubeMaster.h"

// A block of size bytes drawn from seed: the same seed, the same block.
inline std::string RandomBlock(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string block(size, '\0');
  for (char& c : block) c = static_cast<char>(random());
  return block;
}

// Reads: every block the test feeds, whole; a fed error is returned as the read's
// result; the end of the pipe is EHOSTDOWN. Every port reads the one feed, unless the
// test gave one port a feed of its own (FeedPort). Writes: recorded per port, optionally slowed.
class FakeAgent : public CommunicationAgent {
 public:
  FakeAgent() {
    if (pipe2(m_pipe, O_CLOEXEC) != 0) m_pipe[0] = m_pipe[1] = -1;
  }
  ~FakeAgent() override {
    if (m_writer.joinable()) m_writer.join();
    CloseFeed();
    if (m_pipe[0] >= 0) ::close(m_pipe[0]);
    if (m_events[0] >= 0) ::close(m_events[0]);
  }

  // Feeds blocks on a thread of its own (a pipe holds less than a big block).
  void Feed(std::vector<std::string> blocks) {
    if (m_writer.joinable()) m_writer.join();
    m_writer = std::thread([this, blocks]() {
      for (const std::string& block : blocks) {
        const uint32_t length = static_cast<uint32_t>(block.size());
        WriteAll(&length, sizeof length);
        WriteAll(block.data(), block.size());
      }
    });
  }
  // Blocks waiting on one port alone, written at once (they must fit a pipe); before
  // the agent's readers start.
  void FeedPort(ReadPortType port, const std::vector<std::string>& blocks) {
    if (m_events[1] < 0 && pipe2(m_events, O_CLOEXEC) != 0) return;
    m_ownPort = port;
    for (const std::string& block : blocks) {
      const uint32_t length = static_cast<uint32_t>(block.size());
      WriteAll(m_events[1], &length, sizeof length);
      WriteAll(m_events[1], block.data(), block.size());
    }
  }
  void FeedError(int error) {
    if (m_writer.joinable()) m_writer.join();
    const uint32_t marker[2] = {kErrorMarker, static_cast<uint32_t>(error)};
    WriteAll(marker, sizeof marker);
  }
  void CloseFeed() {
    if (m_writer.joinable()) m_writer.join();
    for (int* end : {&m_pipe[1], &m_events[1]}) {
      if (*end >= 0) ::close(*end);
      *end = -1;
    }
  }

  std::vector<std::string> Written(ReadPortType port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written[port];
  }
  void SetWriteDelay(std::chrono::milliseconds delay) { m_writeDelayMs.store(static_cast<int>(delay.count())); }
  std::atomic<int> writesBegun{0};
  std::atomic<int> readsBegun{0};

  bool init() override { return true; }
  bool connect() override { return true; }
  void disconnect() override {}
  bool open(uint32_t, uint16_t) override { return true; }
  bool close(uint16_t) override { return true; }
  int read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t) override {
    readsBegun.fetch_add(1);
    const int from = port == m_ownPort && m_events[0] >= 0 ? m_events[0] : m_pipe[0];
    uint32_t header = 0;
    if (!ReadAll(from, &header, sizeof header)) return EHOSTDOWN;
    if (header == kErrorMarker) {
      uint32_t error = 0;
      return ReadAll(from, &error, sizeof error) ? static_cast<int>(error) : EHOSTDOWN;
    }
    if (header > size) return EMSGSIZE;
    if (!ReadAll(from, buffer, header)) return EHOSTDOWN;
    *length = header;
    return 0;
  }
  int write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t) override {
    writesBegun.fetch_add(1);
    const int delay = m_writeDelayMs.load();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_written[port].emplace_back(static_cast<const char*>(data), size);
    *written = size;
    return 0;
  }

 private:
  static constexpr uint32_t kErrorMarker = 0xFFFFFFFF;
  bool ReadAll(int fd, void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t got = ::read(fd, static_cast<char*>(data) + done, size - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  void WriteAll(const void* data, size_t size) { WriteAll(m_pipe[1], data, size); }
  void WriteAll(int fd, const void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t put = ::write(fd, static_cast<const char*>(data) + done, size - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return;
      done += static_cast<size_t>(put);
    }
  }

  int m_pipe[2] = {-1, -1};
  int m_events[2] = {-1, -1};  // the feed of m_ownPort
  ReadPortType m_ownPort = MgmtPort;
  std::thread m_writer;
  std::mutex m_mutex;
  std::map<int, std::vector<std::string>> m_written;
  std::atomic<int> m_writeDelayMs{0};
};

// Opens the hub's queue for the test and marks its reader running; Drain reads what
// is there (or waits for more) in place of TubeMaster's thread.
class QueueFixture {
 public:
  QueueFixture() : ok(TubeMaster::getInstance().openQueue() == 0) { TubeMaster::getInstance().setRunning(ok); }
  ~QueueFixture() {
    TubeMaster::getInstance().setRunning(false);
    TubeMaster::getInstance().closeQueue();
  }
  QueueFixture(const QueueFixture&) = delete;
  QueueFixture& operator=(const QueueFixture&) = delete;

  // Receives messages until none arrives within quiet.
  std::vector<TubeMasterMsg> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    std::vector<TubeMasterMsg> messages;
    for (;;) {
      TubeMasterMsg message{};
      timespec due;
      clock_gettime(CLOCK_REALTIME, &due);
      const long long ns = due.tv_nsec + static_cast<long long>(quiet.count()) * 1000000LL;
      due.tv_sec += static_cast<time_t>(ns / 1000000000LL);
      due.tv_nsec = static_cast<long>(ns % 1000000000LL);
      const ssize_t got = mq_timedreceive(TubeMaster::getInstance().queueDescriptor(),
                                          reinterpret_cast<char*>(&message), sizeof message, nullptr, &due);
      if (got != static_cast<ssize_t>(sizeof message)) {
        // The quiet time stands for TubeMaster's look after a take: blocks read from here
        // on post again. Whether a restart would be due is no concern of a queue reader.
        (void)TubeMaster::getInstance().dataActivity().recheck();
        return messages;
      }
      if (message.msgId == TUBEMASTER_MSG_DATA_ACTIVITY) TubeMaster::getInstance().dataActivity().taken();
      messages.push_back(message);
    }
  }
  long Pending() const {
    mq_attr attributes{};
    if (mq_getattr(TubeMaster::getInstance().queueDescriptor(), &attributes) != 0) return -1;
    return attributes.mq_curmsgs;
  }
  static size_t CountOf(const std::vector<TubeMasterMsg>& messages, uint32_t id) {
    size_t count = 0;
    for (const TubeMasterMsg& message : messages) count += message.msgId == id ? 1 : 0;
    return count;
  }

  const bool ok;
};
