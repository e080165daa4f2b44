/*
 * Active runs under the framework and copies the signal and bytes of each event into m_records,
 * while the test reads copies through Records and Words. m_mutex guards the record list and the
 * marker count that both sides touch. Sync posts a marker behind the events already queued and
 * polls until Active has counted it, so a test calls it before reading. The actor has to be
 * started first, because nothing handles the marker otherwise.
 */
#include "tests/Dash/support/dash_recorder.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "Shared/gen/src/EMailboxMessage.h"

namespace {
// The recorder's own marker: never a panel signal.
constexpr QP::QSignal kSyncSig = 0xFFF0U;
// The words of a standard event; fewer bytes read as zero.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  // At offset 8, twelve bytes yield their last word and eleven yield zero.
  uint32_t word = 0U;
  if (bytes.size() >= offset + 4U) std::memcpy(&word, bytes.data() + offset, 4U);
  return word;
}
}  // namespace

DashRecorder::DashRecorder() : QActive(Q_STATE_CAST(&DashRecorder::Initial)), m_queueSto() {}

std::vector<DashRecorder::Record> DashRecorder::Records() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records;
}

std::vector<std::vector<uint32_t>> DashRecorder::Words() const {
  std::vector<std::vector<uint32_t>> words;
  for (const Record& record : Records()) words.push_back({record.sig, record.data0, record.data1});
  return words;
}

void DashRecorder::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.clear();
}

bool DashRecorder::Sync() {
  unsigned target = 0U;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Calls must not overlap: two that read the same count would both wait for the same marker.
    target = m_syncs + 1U;
  }
  // Pool id 0 makes this a constant event that the framework does not recycle, so one static
  // object serves every call.
  static QP::QEvt const marker{kSyncSig, 0U, 0U};
  if (!POST(&marker, nullptr)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_syncs >= target) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

QP::QState DashRecorder::Initial(void* const me, QP::QEvt const* const) { return Q_TRAN(&DashRecorder::Active); }

QP::QState DashRecorder::Active(void* const me, QP::QEvt const* const e) {
  DashRecorder* const self = Q_ME(DashRecorder);
  // Signals below Q_USER_SIG are the framework's own, such as entry and exit, and stay out of the
  // records.
  if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
  if (e->sig == kSyncSig) {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    ++self->m_syncs;
    return Q_HANDLED();
  }
  Record record{};
  if (e->sig == MAILBOX_MESSAGE_SIG) {
    EMailboxMessage const* const message = static_cast<EMailboxMessage const*>(e);
    const uint8_t* const start = reinterpret_cast<const uint8_t*>(message->event);
    record.sig = message->event->sig;
    record.bytes.assign(start, start + message->size);
    // The bytes are copied before this call because gc may recycle the event's block.
    QP::QF::gc(message->event);
  } else {
    record.sig = e->sig;
    const uint8_t* const start = reinterpret_cast<const uint8_t*>(e);
    // The event's whole pool block (a constant event: its header).
    size_t size = sizeof(QP::QEvt);
    // Pool ids count from one, so id 1 is QF_pool_[0].
    if (e->poolId_ != 0U && e->poolId_ <= QP::QF_maxPool_) size = QP::QF_pool_[e->poolId_ - 1U].getBlockSize();
    record.bytes.assign(start, start + size);
  }
  record.data0 = Word(record.bytes, 4U);
  record.data1 = Word(record.bytes, 8U);
  std::lock_guard<std::mutex> lock(self->m_mutex);
  self->m_records.push_back(record);
  return Q_HANDLED();
}
