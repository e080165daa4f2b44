#pragma once
// A recording actor for the panel's actor tests: it stands in for a peer actor or a
// mailbox and keeps what it is sent. A standard event becomes (signal, data words);
// a mailbox message becomes the signal and bytes of the event it carries (which it
// then returns to the framework, as a mailbox actor does).
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/qp/qpcpp.h"

class DashRecorder : public QP::QActive {
 public:
  struct Record {
    unsigned sig;
    uint32_t data0;
    uint32_t data1;
    // The event's bytes, header included: a mailbox message's carried event as sent,
    // any other event its whole pool block.
    std::vector<uint8_t> bytes;
  };

  DashRecorder();
  ~DashRecorder() override { stop(); }
  void Start(uint_fast8_t prio) { start(prio, m_queueSto, kQueueLength, nullptr, 0U); }

  std::vector<Record> Records() const;
  // (sig, data0, data1) of each record.
  std::vector<std::vector<uint32_t>> Words() const;
  void Clear();
  // Returns once every event posted before the call was recorded (false after 5 s).
  bool Sync();

  static constexpr unsigned kQueueLength = 32U;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Active(void* const me, QP::QEvt const* const e);

  QP::QEvt const* m_queueSto[kQueueLength];
  mutable std::mutex m_mutex;
  std::vector<Record> m_records;
  unsigned m_syncs = 0U;
};
