/*
 * Implements the shared base of the mailbox tests: memory pools, trace logging with a fixed clock,
 * and an actor that copies each event it receives. SetUp builds on the framework fixture and
 * TearDown undoes its steps before handing back to it. Records reads the trace by dumping it into
 * memory and filtering the lines.
 */
#include "tests/Shared/gen/support/mailbox_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Shared/gen/src/EStdMsg.h"
#include "platform/qp/qs.h"

namespace {

// A constant clock keeps the time in trace lines the same from run to run.
uint32_t FixedTime() { return 1234U; }

}  // namespace

RecordingSubscriber::RecordingSubscriber(std::vector<QP::QSignal> signals)
    : QActive(Q_STATE_CAST(&RecordingSubscriber::Initial)), m_signals(std::move(signals)), m_queueSto() {}

std::vector<RecordingSubscriber::Event> RecordingSubscriber::Events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

QP::QState RecordingSubscriber::Initial(void* const me, QP::QEvt const*) {
  RecordingSubscriber* const self = Q_ME(RecordingSubscriber);
  for (QP::QSignal const sig : self->m_signals) self->subscribe(sig);
  return Q_TRAN(&RecordingSubscriber::Active);
}

QP::QState RecordingSubscriber::Active(void* const me, QP::QEvt const* e) {
  RecordingSubscriber* const self = Q_ME(RecordingSubscriber);
  if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
  // The size of a pool event is its block's; the tests compare the known prefix.
  uint32_t const size = e->poolId_ == 0U ? 4U : QP::QF_pool_[e->poolId_ - 1U].getBlockSize();
  Event event{e->sig,
              std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(e), reinterpret_cast<const uint8_t*>(e) + size)};
  // The header holds the framework's bookkeeping, which would upset comparisons; the signal is
  // already kept in sig.
  memset(event.bytes.data(), 0, 4U);
  std::lock_guard<std::mutex> lock(self->m_mutex);
  self->m_events.push_back(std::move(event));
  return Q_HANDLED();
}

void MailboxTest::SetUp() {
  FrameworkTest::SetUp();
  // QP requires pools to be registered in ascending block size, so 1040 comes before 4096.
  QP::QF::poolInit(m_pool1040, sizeof m_pool1040, 1040U);
  QP::QF::poolInit(m_pool4096, sizeof m_pool4096, 4096U);
  DebugLogSetTimeSource(&FixedTime);
  DebugLogSetStampSource(nullptr);
  DebugLogInit(m_trace.data(), static_cast<uint32_t>(m_trace.size()), kDebugLogChannels);
}

void MailboxTest::TearDown() {
  DebugLogClear();
  QP::QS::filterOff(QP::QS_ALL_RECORDS);
  DebugLogSetTimeSource(nullptr);
  FrameworkTest::TearDown();
}

std::vector<std::string> MailboxTest::Records(const std::string& text) {
  char* all = nullptr;
  size_t size = 0U;
  FILE* const stream = open_memstream(&all, &size);
  DebugLogDump(stream, 0, 0U);
  // Closing the stream flushes it and sets all and size to their final values; the buffer then
  // belongs to the caller, hence the free below.
  fclose(stream);
  std::string const dumped(all, size);
  free(all);
  m_lines.clear();
  for (size_t start = 0U; start < dumped.size();) {
    size_t end = dumped.find('\n', start);
    // A last line without a newline still counts and runs to the end of the text.
    if (end == std::string::npos) end = dumped.size();
    m_lines.push_back(dumped.substr(start, end - start));
    start = end + 1U;
  }
  std::vector<std::string> found;
  for (const std::string& line : m_lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::vector<unsigned> MailboxTest::PoolFree() {
  std::vector<unsigned> free;
  for (uint_fast8_t i = 0U; i < QP::QF_maxPool_; ++i) free.push_back(QP::QF_pool_[i].getNFree());
  return free;
}

QP::QEvt* MailboxTest::StdEvent(QP::QSignal sig, uint32_t d0, uint32_t d1, uint32_t d2) {
  EStdMsg* const e = Q_NEW(EStdMsg, sig);
  e->data0 = d0;
  e->data1 = d1;
  e->data2 = d2;
  return e;
}
