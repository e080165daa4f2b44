#pragma once
// Mailbox tests: the framework with the motion program's pool sizes (16, 1040 and
// 4096-byte blocks, so 4096 is the largest), a 1024-signal subscriber table,
// device logging on a 1 MiB trace buffer, and an actor that records every event
// published to the signals it subscribes to.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qpcpp.h"
#include "tests/platform/qp/support/framework_fixture.h"

// Records the bytes (from byte 4 on) and signal of every event it receives.
class RecordingSubscriber : public QP::QActive {
 public:
  struct Event {
    QP::QSignal sig;
    std::vector<uint8_t> bytes;  // the whole event, its header zeroed
  };
  explicit RecordingSubscriber(std::vector<QP::QSignal> signals);
  ~RecordingSubscriber() override { stop(); }
  void Start(uint_fast8_t prio) { start(prio, m_queueSto, 64U, nullptr, 0U); }
  std::vector<Event> Events();

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* e);
  static QP::QState Active(void* const me, QP::QEvt const* e);

  std::vector<QP::QSignal> m_signals;
  QP::QEvt const* m_queueSto[64];
  std::mutex m_mutex;
  std::vector<Event> m_events;
};

class MailboxTest : public FrameworkTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The dumped trace lines (every channel) that contain text.
  std::vector<std::string> Records(const std::string& text);
  // Free blocks of every pool, in pool order.
  static std::vector<unsigned> PoolFree();
  // A standard event (from the framework's pool) with its three words.
  static QP::QEvt* StdEvent(QP::QSignal sig, uint32_t d0, uint32_t d1, uint32_t d2);

  std::vector<uint8_t> m_trace = std::vector<uint8_t>(kDebugLogTraceBufferSize);
  std::vector<std::string> m_lines;  // every line dumped so far
  alignas(8) char m_pool1040[16U * 1040U];
  alignas(8) char m_pool4096[8U * 4096U];
};
