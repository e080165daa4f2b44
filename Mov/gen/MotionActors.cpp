/*
 * Builds and starts the motion actors and supplies the base class they share. Each start function
 * runs StartOnce, which constructs the actor, publishes its process-wide pointer and starts it
 * with the priority and queue length from its class. Starting leads to Initial, which reports to
 * the main actor and moves to Active, where events are dropped with a trace unless the actor
 * brought states of its own. Other threads must check Started as well as the pointer, because the
 * pointer is set first.
 */
#include "Mov/gen/MotionActors.h"

#include <cstdio>
#include <string>

#include "Mov/gen/APaper.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/MainReply.h"
#include "platform/qp/qs.h"

namespace {

// One trace module per actor source, as each actor's own file will have.
const DebugLogModule& ModuleFor(const char* path) {
  // The two tables must keep the same order, since the index found in paths selects the entry in
  // modules: "../Mov/gen/AFeed" is number 6 in both. The text is compared, not the pointer, and an
  // unknown path falls back to the first module.
  static const DebugLogModule modules[] = {
      {"../Mov/gen/ADistancer", 0U, true}, {"../Mov/gen/APaper", 0U, true},     {"../Mov/gen/ATaskOne", 0U, true},
      {"../Mov/gen/AUdds", 0U, true},      {"../Mov/gen/AShutter", 0U, true},   {"../Mov/gen/ATransport", 0U, true},
      {"../Mov/gen/AFeed", 0U, true},      {"../Mov/gen/ABackShell", 0U, true},
  };
  static const char* const paths[] = {"../Mov/gen/ADistancer", "../Mov/gen/APaper",    "../Mov/gen/ATaskOne",
                                      "../Mov/gen/AUdds",      "../Mov/gen/AShutter",  "../Mov/gen/ATransport",
                                      "../Mov/gen/AFeed",      "../Mov/gen/ABackShell"};
  for (size_t i = 0U; i < sizeof paths / sizeof paths[0]; ++i) {
    if (std::string(paths[i]) == path) return modules[i];
  }
  return modules[0];
}

template <typename Actor>
Actor* StartOnce(Actor** pointer, const char* qsName) {
  // Order matters here: the pointer is published and the trace name recorded before the start, so
  // both are in place when the actor begins to run.
  Actor* const a = new Actor();  // never destroyed: its thread runs until the process ends
  // Published with a release store: a watcher on another thread may poll the pointer.
  __atomic_store_n(pointer, a, __ATOMIC_RELEASE);
  QP::QS::obj_dict(a, qsName);
  a->startWithQueue(static_cast<uint8_t>(Actor::kPriority), Actor::kQueueLength);
  return a;
}


}  // namespace

const DebugLogModule& MotionActorModule(const char* path) { return ModuleFor(path); }

ADistancer* g_pADistancer = nullptr;
ATaskOne* g_pATaskOne = nullptr;
AShutter* g_pAShutter = nullptr;
ATransport* g_pATransport = nullptr;
AFeed* g_pAFeed = nullptr;
ABackShell* g_pABackShell = nullptr;

// Only the module pointer is kept, so the string must live as long as the actor; a literal does.
AFirstPiece::AFirstPiece(const char* name, uint32_t id, const char* module)
    : ABaseActor(Q_STATE_CAST(&AFirstPiece::Initial)), m_module(module), m_started(false), m_longQueue() {
  setName(name);
  m_id = id;
}

AFirstPiece::AFirstPiece(const char* name, uint32_t id, const char* module, QP::QStateHandler initial)
    : ABaseActor(initial), m_module(module), m_started(false), m_longQueue() {
  setName(name);
  m_id = id;
}

AFirstPiece::~AFirstPiece() {}

void AFirstPiece::startWithQueue(uint8_t prio, uint32_t queueLength) {
  // Up to the base class's length its own queue is used. ADistancer asks for 40, more than 32, and
  // gets m_longQueue; a request for 50 would also get 40, so the cap must match that array's size.
  if (queueLength <= kQueueLength) {
    start(prio);
    m_started = true;
    return;
  }
  const uint32_t length = queueLength < 40U ? queueLength : 40U;
  QP::QActive::start(prio, m_longQueue, length, nullptr, 0U);
  // Set only after start has returned, because QP runs the initial transition inside it; an
  // interrupt object that looks earlier drops its edge.
  m_started = true;
  const DebugLogModule& log = ModuleFor(m_module);
  LogTrace(log, __LINE__, "Start ", "Overridden Queue length ", 0U, 0U);
  {
    QP::QFCritSect cs;
    ConsolePrintf("%s", m_name);
    ConsolePrintf("has queue len(%lu), queue size(%lu), stack size(%lu)\n", static_cast<unsigned long>(length),
                  static_cast<unsigned long>(length * 4U), static_cast<unsigned long>(sizeof m_stackSto));
  }
  // The records ABaseActor::start writes for the others, with this queue's figures.
  LogTrace(log, __LINE__, "Actor ", m_name, "(Id,0) ", m_id, 0U);
  LogTrace(log, __LINE__, " Stack (size,0) ", static_cast<uint32_t>(sizeof m_stackSto), 0U);
  // The size counts four bytes for each entry, so 40 entries are shown as 160.
  LogTrace(log, __LINE__, " Queue (size,len) ", length * 4U, length);
}

QP::QState AFirstPiece::Initial(void* const me, QP::QEvt const* const) {
  AFirstPiece* const self = Q_ME(AFirstPiece);
  LogTrace(ModuleFor(self->m_module), __LINE__, "InitialTrans ", 0U, 0U);
  QS_FUN_DICTIONARY(&AFirstPiece::Active);
  PostMainInitReply(self->m_id);
  return Q_TRAN(&AFirstPiece::Active);
}

void AFirstPiece::Drop(QP::QEvt const* e) {
  reportDropped(ModuleFor(m_module), __LINE__, e->sig);
}

void AFirstPiece::DropInCapitals(QP::QEvt const* e) {
  {
    QP::QFCritSect cs;
    // The name carries its own trailing blank, which is why the format has none after it.
    ConsolePrintf("%sDropped Message (0x%X)\n", name(), static_cast<unsigned>(e->sig));
  }
  LogTrace(ModuleFor(m_module), __LINE__, "Dropped Message ", name(), "(id,sig) ", m_id, e->sig);
}

bool AFirstPiece::Whole(QP::QEvt const* e, uint32_t size) {
  // A constant event is its maker's whole object; a pool block knows the bytes asked.
  if (e->poolId_ == 0U) return true;
  // Pool ids start at 1 and the array at 0. For a 24-byte layout, a standard event of 16 bytes is
  // logged and refused, and the caller must then not read beyond the base fields.
  const uint32_t bytes = QP::QF_pool_[e->poolId_ - 1U].getUsed(e);
  if (bytes >= size) return true;
  LogTrace(ModuleFor(m_module), __LINE__, "ERROR: ", "Short event dropped (sig,len) ", e->sig, bytes);
  return false;
}

QP::QState AFirstPiece::Active(void* const me, QP::QEvt const* const e) {
  AFirstPiece* const self = Q_ME(AFirstPiece);
  // Signals up to Q_INIT_SIG are the framework's own, used for entry, exit, initial transitions
  // and finding the parent state. They must go to top; handled here, they would be reported as
  // dropped events.
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  self->Drop(e);
  return Q_HANDLED();
}

// The function-local static makes the start happen once, even with calls from several threads;
// later calls do nothing. The start functions below work the same way.
void startADistancer() {
  static ADistancer* const a = StartOnce(&g_pADistancer, "g_pADistancer");
  (void)a;  // built once
}
void startATaskOne() {
  static ATaskOne* const a = StartOnce(&g_pATaskOne, "g_pATaskOne");
  (void)a;  // built once
}
void startAUdds() {
  static AUdds* const a = StartOnce(&g_pAUdds, "g_pAUdds");
  (void)a;  // built once
}
// The four capture interrupt objects start their threads inside this constructor, so edges may
// come before g_pAShutter is set; the handlers drop those.
void startAShutter() {
  static AShutter* const a = StartOnce(&g_pAShutter, "g_pAShutter");
  (void)a;  // built once
}
void startATransport() {
  static ATransport* const a = StartOnce(&g_pATransport, "g_pATransport");
  (void)a;  // built once
}
void startAFeed() {
  static AFeed* const a = StartOnce(&g_pAFeed, "g_pAFeed");
  (void)a;  // built once
}
void startABackShell() {
  static ABackShell* const a = StartOnce(&g_pABackShell, "g_pABackShell");
  (void)a;  // built once
}
