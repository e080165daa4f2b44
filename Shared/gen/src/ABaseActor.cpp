/*
 * Gives actors their shared start, naming, reporting and posting code. A derived constructor
 * replaces the placeholder name and zero id set here, so both are in place when start prints and
 * traces them. Events from postStd come from the framework's pool and enter the actor's own queue
 * through post.
 */
#include "Shared/gen/src/ABaseActor.h"

#include <cstdio>

#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"

#ifndef NVQ_PANEL_ACTORS
#define NVQ_PANEL_ACTORS 0
#endif

namespace {

// The panel program's actors print no "Construct Base", no start report and no
// trace records.
constexpr bool kActorBaseReports = NVQ_PANEL_ACTORS == 0;

DebugLogModule g_log("../Shared/gen/src/ABaseActor", 0U, true);

}  // namespace

std::atomic<uint8_t> ABaseActor::s_actorCount{0U};

ABaseActor::ABaseActor(QP::QStateHandler const initial)
    : QP::QActive(initial), m_queueSto(), m_stackSto(), m_name(), m_id(0U) {
  setName("No Name");
  if (kActorBaseReports) {
    QP::QFCritSect cs;
    ConsolePrintf("Construct Base\n");
  }
  ++s_actorCount;
}

ABaseActor::~ABaseActor() {}

// Text beyond 15 characters is cut and the field stays terminated, so it can be printed as a
// string.
void ABaseActor::setName(const char* name) { snprintf(m_name, sizeof m_name, "%s", name); }

void ABaseActor::reportDropped(const DebugLogModule& module, int line, QP::QSignal sig) const {
  {
    QP::QFCritSect cs;
    ConsolePrintf("%sDropped Message (0x%x)\n", m_name, static_cast<unsigned>(sig));
  }
  LogTrace(module, line, "Dropped Message ", m_name, "(id,sig) ", m_id, sig);
}

void ABaseActor::start(uint8_t prio) {
  start(prio, m_queueSto, kQueueLength, nullptr, 0U);
  if (!kActorBaseReports) return;
  {
    // Both prints share one critical section so that the report comes out as one line; the section
    // ends before the trace calls.
    QP::QFCritSect cs;
    ConsolePrintf("%s", m_name);
    ConsolePrintf("has queue len(%lu), queue size(%lu), stack size(%lu)\n", static_cast<unsigned long>(kQueueLength),
                  static_cast<unsigned long>(kQueueReportBytes), static_cast<unsigned long>(sizeof m_stackSto));
  }
  LogTrace(g_log, __LINE__, "Actor ", m_name, "(Id,0) ", m_id, 0U);
  LogTrace(g_log, __LINE__, " Stack (size,0) ", static_cast<uint32_t>(sizeof m_stackSto), 0U);
  LogTrace(g_log, __LINE__, " Queue (size,len) ", kQueueReportBytes, kQueueLength);
}

bool ABaseActor::post(QP::QEvt const* const e) { return post_(e, QP::QF_NO_MARGIN, nullptr); }

void ABaseActor::postStd(QP::QSignal sig, uint32_t data0, uint32_t data1, uint32_t data2) {
  EStdMsg* const e = Q_NEW(EStdMsg, sig);
  if (e == nullptr) return;  // the empty pool is already reported
  e->data0 = data0;
  e->data1 = data1;
  e->data2 = data2;
  // An event that entered no queue has no receiver to recycle it, so it goes back to the pool
  // here.
  if (!post(e)) QP::QF::gc(e);  // the full queue is reported; the event is dropped
}
