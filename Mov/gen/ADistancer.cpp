// The distance-trigger service: the trigger table, its requests, the fired counters'
// dispatch and the debug mode that sets and starts counters by number.
#include <cstdio>

#include "Mov/gen/MotionActors.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/gen/src/MainReply.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

namespace {

const DebugLogModule& Log() { return MotionActorModule("../Mov/gen/ADistancer"); }

constexpr uint32_t kDetailAllInUse = 213U;

struct SignalName {
  QP::QSignal sig;
  const char* name;
};
const SignalName kSignalNames[] = {
    {DISTANCER_PUBLIC_NOT_USED_SIG, "DISTANCER_PUBLIC_NOT_USED_SIG"},
    {DISTANCER_PING_SIG, "DISTANCER_PING_SIG"},
    {DISTANCER_PRESET_INFO_SIG, "DISTANCER_PRESET_INFO_SIG"},
    {DISTANCER_START_SIG, "DISTANCER_START_SIG"},
    {DISTANCER_CANCEL_SIG, "DISTANCER_CANCEL_SIG"},
    {DISTANCER_CANCEL_ALL_SIG, "DISTANCER_CANCEL_ALL_SIG"},
    {DISTANCER_GROUP0_FIRED_SIG, "DISTANCER_GROUP0_FIRED_SIG"},
    {DISTANCER_GROUP1_FIRED_SIG, "DISTANCER_GROUP1_FIRED_SIG"},
    {DISTANCER_GROUP2_FIRED_SIG, "DISTANCER_GROUP2_FIRED_SIG"},
    {DISTANCER_BEGIN_DEBUG_SIG, "DISTANCER_BEGIN_DEBUG_SIG"},
    {DISTANCER_SET_N_SIG, "DISTANCER_SET_N_SIG"},
    {DISTANCER_START_N_SIG, "DISTANCER_START_N_SIG"},
    {DISTANCER_CANCEL_N_SIG, "DISTANCER_CANCEL_N_SIG"},
    {DISTANCER_END_DEBUG_SIG, "DISTANCER_END_DEBUG_SIG"},
};

const EStdMsg* Std(QP::QEvt const* e) { return static_cast<const EStdMsg*>(e); }

void DataLine(QP::QEvt const* e) {
  const EStdMsg* m = Std(e);
  ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", static_cast<unsigned>(m->data0), static_cast<unsigned>(m->data1),
                static_cast<unsigned>(m->data2));
}

}  // namespace

ADistancer::ADistancer()
    : AFirstPiece("Distancer ", kActorId, "../Mov/gen/ADistancer", Q_STATE_CAST(&ADistancer::Initial)),
      m_pool(),
      m_dxIsr(),
      m_table(),
      m_pendingDebug(0U),
      m_reportBudget(kReportBudget) {
  // Free also sets the group to kNoGroup: an entry left with group 0 would match a start of group
  // 0, the one the feeder uses, and be started without a preset.
  for (uint32_t id = 0U; id < kEntries; ++id) Free(id);
}

// Clears the table entry without touching the counter, so Fired and Cancel expire or stop the
// counter first. The target and signal are lost here, which is why both are used before the call.
void ADistancer::Free(uint32_t id) {
  m_table[id] = Entry{static_cast<uint8_t>(kNoGroup), nullptr, DISTANCER_PUBLIC_NOT_USED_SIG, 0U, 0U, 0U};
}

QP::QState ADistancer::Initial(void* const me, QP::QEvt const* const) {
  ADistancer* const self = Q_ME(ADistancer);
  LogTrace(Log(), __LINE__, "InitialTrans ", 0U, 0U);
  {
    QP::QFCritSect cs;
    ConsolePrintf("Distancer Initial\n");
  }
  for (const SignalName& s : kSignalNames) QP::QS::sig_dict(s.sig, self, s.name);
  QS_FUN_DICTIONARY(&ADistancer::Context);
  QS_FUN_DICTIONARY(&ADistancer::Idle);
  QS_FUN_DICTIONARY(&ADistancer::Debug);
  (void)self->m_pool.firedBits(0U);  // left from an earlier run: discarded
  (void)self->m_pool.firedBits(2U);
  for (uint32_t id = 0U; id < kEntries; ++id) self->Free(id);
  // Started after the old fired bits are read away and the table is empty, so that the first pulse
  // it reports meets a clean start.
  self->m_dxIsr.StartThread();
  PostMainInitReply(self->m_id);
  return Q_TRAN(&ADistancer::Idle);
}

// Parent of Idle and Debug. The fired signals are handled here so that running counters expire in
// both states. Signals up to Q_INIT_SIG belong to the framework and go on to the top state; what
// is left over is dropped with a report.
QP::QState ADistancer::Context(void* const me, QP::QEvt const* const e) {
  ADistancer* const self = Q_ME(ADistancer);
  switch (e->sig) {
    case DISTANCER_PING_SIG: {
      // The mutex is held until the return, so the two prints come out as one line.
      QP::QFCritSect cs;
      ConsolePrintf("ADistancer Ping (0x%x)", static_cast<unsigned>(e->sig));
      DataLine(e);
      return Q_HANDLED();
    }
    case DISTANCER_GROUP0_FIRED_SIG:
      self->Fired(0U);
      return Q_HANDLED();
    case DISTANCER_GROUP2_FIRED_SIG:
      self->Fired(2U);
      return Q_HANDLED();
    case DISTANCER_TEST_0_SIG:
    case DISTANCER_TEST_1_SIG: {
      const uint32_t location = self->m_pool.location();
      QP::QFCritSect cs;
      ConsolePrintf(e->sig == DISTANCER_TEST_0_SIG ? "0x%x Dist 00  handled\n" : "0x%x Dist 01  handled\n",
                    static_cast<unsigned>(location));
      return Q_HANDLED();
    }
    default: break;
  }
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  self->Drop(e);
  return Q_HANDLED();
}

// Normal operation. A start and a cancel-all re-enter the state, which refills the report budget;
// a preset and a single cancel do not. A run of failed presets with no start in between therefore
// uses the budget up.
QP::QState ADistancer::Idle(void* const me, QP::QEvt const* const e) {
  ADistancer* const self = Q_ME(ADistancer);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "Enter:", "Idle ", 0U, 0U);
      self->m_reportBudget = static_cast<uint8_t>(kReportBudget);
      return Q_HANDLED();
    case DISTANCER_PRESET_INFO_SIG:
      self->Preset(e);
      return Q_HANDLED();
    case DISTANCER_START_SIG:
      self->Start(Std(e)->data0);
      return Q_TRAN(&ADistancer::Idle);
    case DISTANCER_CANCEL_SIG:
      self->Cancel(Std(e)->data0, false);
      return Q_HANDLED();
    case DISTANCER_CANCEL_ALL_SIG:
      self->Cancel(0U, true);
      return Q_TRAN(&ADistancer::Idle);
    case DISTANCER_BEGIN_DEBUG_SIG:
      return Q_TRAN(&ADistancer::Debug);
    default: break;
  }
  return Q_SUPER(&ADistancer::Context);
}

// Counters are set and started by number here. The group requests (preset, start, cancel) have no
// case in this state and end in Context's drop, while a counter that fires is still dispatched.
QP::QState ADistancer::Debug(void* const me, QP::QEvt const* const e) {
  ADistancer* const self = Q_ME(ADistancer);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "WARN: ", "Enter:", "Debug ", 0U, 0U);
      return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      LogTrace(Log(), __LINE__, "Exit:", "Debug ", 0U, 0U);
      return Q_HANDLED();
    case DISTANCER_SET_N_SIG:
      self->SetN(e);
      return Q_HANDLED();
    case DISTANCER_START_N_SIG:
      self->StartN(e);
      return Q_HANDLED();
    case DISTANCER_CANCEL_N_SIG:
      return Q_HANDLED();
    case DISTANCER_END_DEBUG_SIG:
      return Q_TRAN(&ADistancer::Idle);
    default: break;
  }
  return Q_SUPER(&ADistancer::Context);
}

void ADistancer::Fired(uint32_t bank) {
  if (bank != 0U) {
    (void)m_pool.firedBits(bank);  // no counters configured in bank 2
    return;
  }
  // With the bits a cancel read and kept for this pulse; the bits of its cancelled
  // counters only matter where no new fire set them again.
  const uint32_t bits = m_pool.firedBits(0U) | m_firedCarried;
  // A cancelled counter's bit counts as stale unless the same id has fired anew. With id 2
  // cancelled, m_firedStale is 0x4: if the fresh bits hold 0x4 too, stale becomes 0 and id 2
  // expires normally below.
  const uint32_t stale = m_firedStale & ~bits;
  m_firedCarried = 0U;
  m_firedStale = 0U;
  for (uint32_t id = 0U; id < CDistancer::kConfigured; ++id) {
    Entry& entry = m_table[id];
    if ((stale & (1U << id)) != 0U) {
      LogTrace(Log(), __LINE__, "WARN: ", "Dx Stale fired bit (n,sig)", id, entry.signal);
      continue;
    }
    if ((bits & (1U << id)) == 0U) continue;
    if (entry.allocated != 0U && entry.started == 0U) {
      // The counter fired for a trigger that was cancelled since; the id now belongs
      // to a preset that has not started counting.
      LogTrace(Log(), __LINE__, "WARN: ", "Dx Stale fired bit (n,sig)", id, entry.signal);
      continue;
    }
    if (entry.target != nullptr) {
      entry.target->postStd(entry.signal);
    } else {
      // Reached by counters set in debug mode, whose entries have no target, and by a fired bit
      // whose entry is free.
      QP::QFCritSect cs;
      ConsolePrintf("ERROR: Dx Target Actor Not Set = %u, Sig=0x%x\n", static_cast<unsigned>(id),
                    static_cast<unsigned>(entry.signal));
    }
    (void)m_pool.expire(id);
    LogTrace(Log(), __LINE__, "DX Expire(n,sig) ", id, entry.signal);
    Free(id);
  }
}

// Reserves the lowest free id of bank 0 and fills in its entry. No counter is loaded yet: that is
// done by Start for the whole group. Without a free id the request is lost and its target gets no
// signal.
void ADistancer::Preset(QP::QEvt const* e) {
  const EDxPreset* const request = static_cast<const EDxPreset*>(e);
  uint32_t found = kEntries;
  if (request->bank == 0U) {
    for (uint32_t id = 0U; id < CDistancer::kConfigured && found == kEntries; ++id) {
      if (m_table[id].allocated == 0U) found = id;
    }
  }  // bank 2 has no configured counters; other banks none at all
  if (found == kEntries) {
    LogTrace(Log(), __LINE__, "ERROR: ", "All group distancers in use! (group,errid) ", request->bank, kDetailAllInUse);
    // The budget limits the events to the controller and the console lines; the log record above
    // is written for each refusal.
    if (m_reportBudget != 0U) {
      --m_reportBudget;
      postToMailboxStd(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, EVENT_RESOURCE_NOT_AVAILABLE, kDetailAllInUse,
                       0U);
      QP::QFCritSect cs;
      ConsolePrintf("All group distancers in use! (group=%u,errid=0x%x)\n", static_cast<unsigned>(request->bank),
                    static_cast<unsigned>(kDetailAllInUse));
    }
    return;
  }
  Entry& entry = m_table[found];
  entry.allocated = 1U;
  entry.started = 0U;
  entry.distance = request->distance;
  entry.signal = static_cast<uint16_t>(request->signal);
  // Kept in eight bits, while Start compares with its full argument: a group must be below 256 and
  // differ from kNoGroup.
  entry.group = static_cast<uint8_t>(request->group);
  entry.target = request->target;
  LogTrace(Log(), __LINE__, "DX Set(n,sig) ", found, entry.signal);
}

uint16_t ADistancer::Clamped(uint32_t id, uint32_t distance) {
  if (distance <= kMaxDistance) return static_cast<uint16_t>(distance);
  // The counters count 16 bits: a wrapped distance would fire far too early.
  LogTrace(Log(), __LINE__, "WARN: ", "Dx Clamped (n,dist)", id, distance);
  // The largest distance fires early too, but far less so than a wrapped one: 65546 cut to 16 bits
  // would fire after 10 counts.
  return static_cast<uint16_t>(kMaxDistance);
}

// Loads the group's waiting entries first and then starts them with one call, so they begin
// together. Entries already started are skipped: a caller can preset more triggers for a running
// group and start it again without disturbing the counters under way.
void ADistancer::Start(uint32_t group) {
  if (group == kNoGroup) return;  // marks free entries: never a group to start
  uint32_t mask = 0U;
  for (uint32_t id = 0U; id < CDistancer::kConfigured; ++id) {
    Entry& entry = m_table[id];
    if (entry.group != group || entry.started != 0U) continue;
    entry.started = 1U;
    mask |= m_pool.set(id, Clamped(id, entry.distance), 0U);
  }
  if (mask != 0U) m_pool.start(mask, 0U);
}

void ADistancer::Cancel(uint32_t signal, bool all) {
  uint32_t cancelled = 0U;
  for (uint32_t id = 0U; id < kEntries; ++id) {
    Entry& entry = m_table[id];
    if (entry.allocated == 0U || (!all && entry.signal != signal)) continue;
    m_pool.cancel(id);
    LogTrace(Log(), __LINE__, "DX Cancel(n,sig) ", id, entry.signal);
    Free(id);
    if (id < CDistancer::kConfigured) cancelled |= 1U << id;
  }
  if (cancelled == 0U) return;
  // A counter that fired before its pause keeps its bit until the bits are read: read
  // later, it would end the next trigger on that id at once, even one started already
  // (a handler cancels, presets and starts in a row). The read clears every bit, so the
  // other counters' bits are kept for their own pulse.
  const uint32_t bits = m_pool.firedBits(0U);
  // For example, ids 1 and 2 have fired (bits 0x6) and id 1 was cancelled (0x2): 0x2 goes to the
  // stale bits and 0x4 is carried, so the next Fired(0) still expires id 2.
  m_firedStale |= bits & cancelled;
  m_firedCarried |= bits & ~cancelled;
}

void ADistancer::SetN(QP::QEvt const* e) {
  const EStdMsg* const m = Std(e);
  {
    QP::QFCritSect cs;
    ConsolePrintf("ADistancer Set N (0x%x) ", static_cast<unsigned>(e->sig));
    DataLine(e);
  }
  uint16_t distance = static_cast<uint16_t>(m->data1 > kMaxDistance ? kMaxDistance : m->data1);
  // A number past the table has no entry to fill; its distance was limited above without a log
  // record.
  if (m->data0 < kEntries) {
    Entry& entry = m_table[m->data0];
    // Marked allocated and started, with no group and no target: a preset will not take this id, a
    // group start passes it by, and Fired accepts its bit and prints the missing target.
    entry = Entry{static_cast<uint8_t>(kNoGroup), nullptr, DISTANCER_PUBLIC_NOT_USED_SIG, 1U, m->data1, 1U};
    distance = Clamped(m->data0, m->data1);
  }
  m_pendingDebug |= m_pool.set(m->data0, distance, 0U);
  QP::QFCritSect cs;
  ConsolePrintf("Pending Dx = 0x%x\n", static_cast<unsigned>(m_pendingDebug));
}

void ADistancer::StartN(QP::QEvt const* e) {
  {
    QP::QFCritSect cs;
    ConsolePrintf("ADistancer Start N(0x%x)", static_cast<unsigned>(e->sig));
    DataLine(e);
  }
  // Starts what the SetN calls since the last start have gathered; clearing the mask keeps a later
  // start from starting these counters again.
  m_pool.start(m_pendingDebug, Std(e)->data0);
  m_pendingDebug = 0U;
}

// Runs on the caller's thread and hands the request to the distancer as an event. Presets followed
// by DxStart work because both go to the same actor, which takes them one after the other.
void DxPreset(uint32_t group, uint32_t distance, uint32_t signal, ABaseActor* target, uint32_t bank) {
  if (g_pADistancer == nullptr) return;
  EDxPreset* const e = Q_NEW(EDxPreset, DISTANCER_PRESET_INFO_SIG);
  if (e == nullptr) return;  // reported by the framework
  e->distance = distance;
  e->signal = signal;
  e->group = group;
  e->unused = 0U;
  e->bank = bank;
  e->target = target;
  if (!g_pADistancer->POST(e, nullptr)) QP::QF::gc(e);  // reported by the framework
}

void DxStart(uint32_t group) {
  if (g_pADistancer != nullptr) g_pADistancer->postStd(DISTANCER_START_SIG, group);
}

// Works by signal, not by id: allocated entries with this signal are cancelled whatever their
// group or target.
void DxCancel(uint32_t signal) {
  if (g_pADistancer != nullptr) g_pADistancer->postStd(DISTANCER_CANCEL_SIG, signal);
}

void DxCancelAll() {
  if (g_pADistancer != nullptr) g_pADistancer->postStd(DISTANCER_CANCEL_ALL_SIG);
}
