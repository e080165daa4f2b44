/*
 * Hands out distance counters by id and keeps a free flag and a user value for each. A free id is
 * taken by set, which loads the counter and returns its bit; start is then given such bits, and
 * expire or cancel releases the record. A refused set leaves a trace record, posts an event and
 * returns 0, which no accepted id can give.
 */
#include "Mov/control/motion/CDistancer.h"

#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qpcpp.h"

namespace {

DebugLogModule g_log("../Mov/control/CDistancer", 0U, true);
constexpr char kSource[] = "../Mov/control/CDistancer.cpp";

void Report(uint32_t eventId, uint32_t detail) {
  postToMailboxStd(g_pAMailbox, nullptr, SHARED_EVENTMGR_NT_EVENT_SIG, eventId, detail, 0U);
}

void OutOfRange(int line, uint32_t id, uint32_t detail) {
  LogTrace(g_log, line, "ERROR: ", "(FW) ", "Out of Range ", "(n,id)", id, detail);
  Report(EVENT_FIRMWARE_ERROR, detail);
}

// Id 37 is in bank 1 with bit 5, mask 0x20.
uint8_t Bank(uint32_t id) { return static_cast<uint8_t>(id / CDistancer::kBankSize); }
uint32_t Bit(uint32_t id) { return 1U << (id % CDistancer::kBankSize); }

}  // namespace

std::atomic<uint32_t> CDistancer::s_instances{0U};

CDistancer::CDistancer() : m_hwi() {
  CHwiCheckBuiltOnce(s_instances, kSource, __LINE__, g_log);
  for (Record& r : m_records) r = Record{0U, 0U};  // in use until cancelled
  cancelAll();
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

uint32_t CDistancer::set(uint32_t id, uint16_t distance, uint8_t user) {
  if (id >= kIds) {
    OutOfRange(__LINE__, id, kDetailSetRange);
    return 0U;
  }
  // Checked before the hardware is touched, so a counter already handed out keeps its distance and
  // user value.
  if (m_records[id].free == 0U) {
    LogTrace(g_log, __LINE__, "ERROR: ", "(FW) ", "Dx In Use (n,id)", id, kDetailInUse);
    {
      QP::QFCritSect cs;
      ConsolePrintf("ERROR: Dx In Use [DxId=%u]\n", static_cast<unsigned>(id));
    }
    Report(EVENT_RESOURCE_NOT_AVAILABLE, kDetailInUse);
    return 0U;
  }
  // 500 loads 499. Without the test for 0 the subtraction would wrap to 65535.
  const uint16_t hardware = distance == 0U ? 0U : static_cast<uint16_t>(distance - 1U);
  m_hwi.setTriggerDistance(hardware, Bank(id), false);
  if (Bank(id) == 0U) m_hwi.setTriggerIndex(static_cast<uint16_t>(id));  // no counters in the other banks
  m_records[id] = Record{0U, user};
  return Bit(id);
}

void CDistancer::start(uint32_t bits, uint32_t bank) { m_hwi.startTriggers(bits, static_cast<uint8_t>(bank)); }

void CDistancer::cancel(uint32_t id) {
  // The counter is paused before its record is freed, so the id cannot be handed out while its old
  // count still runs. An out-of-range id skips the hardware and is reported by release.
  if (id < kIds) m_hwi.pauseTriggers(Bit(id), Bank(id));
  release(id);
}

void CDistancer::cancelAll() {
  LogTrace(g_log, __LINE__, "CancelAll (totalDx, 0) ", kConfigured, 0U);
  for (uint32_t id = 0U; id < kConfigured; ++id) cancel(id);
}

uint8_t CDistancer::userValue(uint32_t id) {
  if (id >= kIds) {
    OutOfRange(__LINE__, id, kDetailReadRange);
    return 0U;
  }
  return m_records[id].user;
}

uint8_t CDistancer::expire(uint32_t id) {
  // Read before release, which sets the user value to 0. An out-of-range id is reported by both
  // steps and gives 0.
  const uint8_t user = userValue(id);
  release(id);
  return user;
}

uint32_t CDistancer::firedBits(uint32_t bank) { return m_hwi.readTriggerStatus(static_cast<uint8_t>(bank)); }

uint32_t CDistancer::location() { return m_hwi.readDistance(); }

void CDistancer::release(uint32_t id) {
  if (id >= kIds) {
    OutOfRange(__LINE__, id, kDetailReleaseRange);
    return;
  }
  if (id >= kConfigured) return;  // no counter behind it: stays in use
  m_records[id] = Record{1U, 0U};
}
