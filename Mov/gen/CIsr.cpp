/*
 * Gives each watched GPIO line or hardware mailbox a real-time thread that turns an edge or a word
 * into a call of the owning object's Handler. Control runs from Open to StartThread, then into the
 * thread's wait loop, and from there through Handler to postStd on an actor. Object and thread
 * share one State block: handlerMutex guards the owner pointer, so a handler and the object's end
 * cannot overlap. Failures to open, to start or to keep waiting are sent to the mailbox actor as
 * an event. Edges that come before the target actor is started are logged and dropped.
 */
#include "Mov/gen/CIsr.h"

#include <sched.h>

#include "Mov/gen/MotionActors.h"
#include "Shared/common/src/CHwiFpga.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/ThreadBanner.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qpcpp.h"
#include "platform/settings/scanner_settings.h"

namespace {

DebugLogModule g_log("../Mov/gen/CIsr", 0U, true);
DebugLogModule g_spcLog("../Mov/gen/CSpcIsr", 0U, true);

// The feeder signals the handlers post are declared with the feeder (Mov/gen/AFeed.h).

void Report1101(uint32_t word1) {
  postToMailboxStd(g_pAMailbox, nullptr, SHARED_EVENTMGR_NT_EVENT_SIG, EVENT_INTERRUPT_FAILED, word1, 0U);
}

// The four attribute steps of an interrupt thread; false (with the console line) at
// the first that fails.
bool InterruptAttributes(pthread_attr_t* attr) {
  // Half of the highest FIFO priority is asked for; on Linux, where the maximum is 99, that is 49.
  const ScannerSched sched = ScannerSchedule(SCHED_FIFO, sched_get_priority_max(SCHED_FIFO) / 2);
  // Without explicit scheduling a new thread inherits its creator's policy and priority, and the
  // two settings below would have no effect.
  int rc = pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
  if (rc != 0) {
    QP::QFCritSect cs;
    ConsolePrintf("ERROR: pthread_attr_setinheritsched = %d\n", rc);
    return false;
  }
  // The policy has to be set before the priority: glibc checks the priority against the policy
  // already held in attr, and a FIFO priority is out of range for the default policy.
  rc = pthread_attr_setschedpolicy(attr, sched.policy);
  if (rc != 0) {
    QP::QFCritSect cs;
    ConsolePrintf("ERROR: pthread_attr_setschedpolicy = %d\n", rc);
    return false;
  }
  sched_param param{};
  param.sched_priority = sched.priority;
  rc = pthread_attr_setschedparam(attr, &param);
  if (rc != 0) {
    QP::QFCritSect cs;
    ConsolePrintf("ERROR: setschedparam = %d\n", rc);
    return false;
  }
  // Nothing joins these threads, so they are detached and release their resources themselves when
  // they end.
  rc = pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    QP::QFCritSect cs;
    ConsolePrintf("ERROR: pthread_attr_setdetachstate = %d\n", rc);
    return false;
  }
  return true;
}

// Starts routine with arg as an interrupt thread; false after its console line.
bool StartInterruptThread(void* (*routine)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = InterruptAttributes(&attr);
  if (ok) {
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, routine, arg);
    if (rc != 0) {
      QP::QFCritSect cs;
      ConsolePrintf("ERROR: pthread_create = %d\n", rc);
      ok = false;
    }
  }
  (void)pthread_attr_destroy(&attr);  // cannot fail for an initialised object
  return ok;
}

// Both tests are needed: interrupt objects are built inside their actor's constructor, so an edge
// can arrive while the process-wide pointer is still null, or after it is set but before the actor
// has started.
template <typename Actor>
bool Ready(Actor* actor) {
  return actor != nullptr && actor->Started();
}

// The repeat notices of the two image sensors: 1 low, 2 high (each touched only by
// its own thread).
std::atomic<int> g_frontLast{1};
std::atomic<int> g_rearLast{1};

// Posts only when the same level is seen twice in a row. From the starting value 1, a high posts
// nothing, a second high posts highNotice, a low then posts nothing and a second low posts
// lowNotice. The exchange comes before the readiness test, so the last level stays current even
// while the test actor is not started.
void RepeatNotice(std::atomic<int>& last, bool high, QP::QSignal highNotice, QP::QSignal lowNotice) {
  const int previous = last.exchange(high ? 2 : 1);
  if (!Ready(g_pATaskOne)) return;
  if (high && previous != 1) g_pATaskOne->postStd(highNotice);
  if (!high && previous != 2) g_pATaskOne->postStd(lowNotice);
}

}  // namespace

// Block shared by the object and its thread through shared_ptr, so it lives as long as either of
// them. owner is read and cleared only under handlerMutex once the thread runs. started is guarded
// by startMutex and stays set after a thread has ended, so StartThread does not replace a thread
// whose wait failed.
struct CIsr::State {
  std::mutex handlerMutex;  // held while the handler runs; the object's end takes it too
  CIsr* owner = nullptr;
  std::mutex startMutex;
  bool started = false;
  Gpio gpio;
  uint32_t line = 0U;
  uint32_t edgeType = 0U;
  std::atomic<bool> opened{false};
  std::atomic<bool> running{false};
};

namespace {

void* InterruptHandlerThread(void* arg) {
  // The argument is a heap-held shared_ptr made for this thread. It is copied before it is
  // deleted, which keeps the block alive until the thread returns.
  std::shared_ptr<CIsr::State>* const held = static_cast<std::shared_ptr<CIsr::State>*>(arg);
  const std::shared_ptr<CIsr::State> state = *held;
  delete held;
  PrintThreadBanner("CIsr(%u)", state->line);
  bool level = false;
  (void)state->gpio.read(level);  // the starting value; a failing line shows in the wait
  while (state->gpio.waitForChange(level, -1)) {
    // Changes are still waited for after Detach, but they no longer reach a handler.
    if (!state->running) continue;
    std::lock_guard<std::mutex> lock(state->handlerMutex);
    // The owner is tested again under the lock, because Detach may have run between the check of
    // running and this point.
    if (state->owner != nullptr) state->owner->Handler();
  }
  state->running = false;
  {
    QP::QFCritSect cs;
    ConsolePrintf("ERROR: InterruptHandlerThread(irqId=%d) is terminating\n", static_cast<int>(state->line));
  }
  // Posted after the block above has closed, so the critical section covers only the print.
  Report1101(state->line);
  return nullptr;
}

}  // namespace

CIsr::CIsr() : m_state(std::make_shared<State>()) { m_state->owner = this; }

// By now the derived part is gone, so this call cannot stand in for the one in the derived
// destructor. After that one it only writes the same values again.
CIsr::~CIsr() { Detach(); }

void CIsr::Detach() {
  // Clearing the flag first turns away new edges; taking the mutex then waits for a handler
  // already running. It must not be called from inside Handler, which runs with that same
  // non-recursive mutex held.
  m_state->running = false;
  std::lock_guard<std::mutex> lock(m_state->handlerMutex);
  m_state->owner = nullptr;  // a waiting thread keeps its block and calls nothing more
}

bool CIsr::Open(uint32_t line, uint32_t edgeType) {
  // Stored before anything can fail, since the failure report and the thread's messages take the
  // number from here.
  m_state->line = line;
  m_state->edgeType = edgeType;
  // configure's result is not looked at: open tells whether the line can be used.
  (void)m_state->gpio.configure(line, edgeType);
  if (!m_state->gpio.open(line, true)) {
    {
      QP::QFCritSect cs;
      ConsolePrintf("m_gpio.open(%d) failed\n", static_cast<int>(line));
    }
    Report1101(line);
    return false;
  }
  m_state->opened = true;
  return true;
}

void CIsr::StartThread() {
  std::lock_guard<std::mutex> lock(m_state->startMutex);
  if (!m_state->opened || m_state->started) return;
  // Both flags are set before the thread exists: a thread that woke while running was still false
  // would skip its edge. When the start fails they are put back, so a later call can try again.
  m_state->running = true;
  m_state->started = true;
  if (!StartInterruptThread(&InterruptHandlerThread, new std::shared_ptr<State>(m_state))) {
    m_state->running = false;
    m_state->started = false;
    Report1101(m_state->line);
  }
}

// A failed read counts as low, so the handlers below then post their low-level event.
bool CIsr::IsHigh() {
  bool level = false;
  return m_state->gpio.read(level) && level;
}

void CIsr::ReadLine() {
  bool level = false;
  (void)m_state->gpio.read(level);  // the value is not used
}

// Does not look at running, so it also works before StartThread. Like Detach, it must not be
// called from inside a handler.
void CIsr::RunHandlerOnce() {
  std::lock_guard<std::mutex> lock(m_state->handlerMutex);
  if (m_state->owner != nullptr) m_state->owner->Handler();
}

uint32_t CIsr::line() const { return m_state->line; }
bool CIsr::opened() const { return m_state->opened; }
bool CIsr::threadRunning() const { return m_state->running; }

// Hands its argument back, so a handler can test and log in one condition. The level in the trace
// is read now and may differ from the one that caused the edge.
bool CIsr::OwnerReady(bool ready) {
  if (!ready) LogTrace(g_log, __LINE__, "Early edge dropped (irqId,level) ", m_state->line, IsHigh() ? 1U : 0U);
  return ready;
}

// The thread is started from the most derived constructor, where Handler already resolves to this
// class; started from CIsr's constructor, an early edge would meet a pure virtual function.
CTraySensorIsr::CTraySensorIsr() {
  if (Open(191U, Gpio::kBoth)) StartThread();
}
void CTraySensorIsr::Handler() {
  // The event follows the level at the time of handling, not the direction of the edge that woke
  // the thread.
  if (OwnerReady(Ready(g_pAFeed))) g_pAFeed->postStd(IsHigh() ? FEED_TRAY_NOT_EMPTY_SIG : FEED_TRAY_EMPTY_SIG);
  ReadLine();
}

CUrgingSensorIsr::CUrgingSensorIsr() {
  if (Open(155U, Gpio::kFalling)) StartThread();
}
void CUrgingSensorIsr::Handler() {
  if (OwnerReady(Ready(g_pAFeed))) g_pAFeed->postStd(FEED_URGING_ROLLER_STOPPED_SIG);
  ReadLine();
}

CUddsIsr::CUddsIsr() { (void)Open(170U, Gpio::kBoth); }  // AFeed starts its thread
void CUddsIsr::Handler() {
  if (OwnerReady(Ready(g_pAFeed))) g_pAFeed->postStd(IsHigh() ? FEED_UDDS_LEAD_EDGE_SIG : FEED_UDDS_TRAIL_EDGE_SIG);
  ReadLine();
}

CFrontImageSensorIsr::CFrontImageSensorIsr() {
  if (Open(136U, Gpio::kBoth)) StartThread();
}
void CFrontImageSensorIsr::Handler() {
  // Read once, so that the feeder's event and the repeat notice agree even if the line moves in
  // between. The code sent to the feeder as data is the one RepeatNotice uses as its signal.
  const bool high = IsHigh();
  if (OwnerReady(Ready(g_pAFeed))) {
    g_pAFeed->postStd(high ? FEED_FRONT_SENSOR_LE_SIG : FEED_FRONT_SENSOR_TE_SIG, high ? 0xF0BEU : 0xF0EEU);
  }
  RepeatNotice(g_frontLast, high, 0xF0BEU, 0xF0EEU);
  ReadLine();
}

CRearImageSensorIsr::CRearImageSensorIsr() {
  if (Open(137U, Gpio::kBoth)) StartThread();
}
void CRearImageSensorIsr::Handler() {
  const bool high = IsHigh();
  if (OwnerReady(Ready(g_pAFeed))) {
    g_pAFeed->postStd(high ? FEED_REAR_SENSOR_LE_SIG : FEED_REAR_SENSOR_TE_SIG, high ? 0xB0BEU : 0xB0EEU);
  }
  RepeatNotice(g_rearLast, high, 0xB0BEU, 0xB0EEU);
  ReadLine();
}

CMultifeedIsr::CMultifeedIsr() { (void)Open(142U, Gpio::kRising); }  // AUdds starts its thread
void CMultifeedIsr::Handler() {
  if (OwnerReady(Ready(g_pAFeed))) g_pAFeed->postStd(FEED_NT_MULTIFEED_UDDS_SIG);
  ReadLine();
}

CDxIsr::CDxIsr() { (void)Open(133U, Gpio::kRising); }  // ADistancer starts its thread
void CDxIsr::Handler() {
  if (OwnerReady(Ready(g_pADistancer))) g_pADistancer->postStd(DISTANCER_GROUP0_FIRED_SIG);
  ReadLine();
}

CFrontStartCaptIsr::CFrontStartCaptIsr() {
  if (Open(131U, Gpio::kRising)) StartThread();
}
void CFrontStartCaptIsr::Handler() {
  if (OwnerReady(Ready(g_pAShutter))) g_pAShutter->postStd(SHUTTER_HW_FRONT_SOC_COMPLETE_SIG);
  ReadLine();
}

CRearStartCaptIsr::CRearStartCaptIsr() {
  if (Open(140U, Gpio::kRising)) StartThread();
}
void CRearStartCaptIsr::Handler() {
  if (OwnerReady(Ready(g_pAShutter))) g_pAShutter->postStd(SHUTTER_HW_REAR_SOC_COMPLETE_SIG);
  ReadLine();
}

CFrontImageCompleteIsr::CFrontImageCompleteIsr() {
  if (Open(128U, Gpio::kRising)) StartThread();
}
void CFrontImageCompleteIsr::Handler() {
  if (OwnerReady(Ready(g_pAShutter))) g_pAShutter->postStd(SHUTTER_HW_FRONT_IMAGE_COMPLETE_SIG);
  ReadLine();
}

CRearImageCompleteIsr::CRearImageCompleteIsr() {
  if (Open(130U, Gpio::kRising)) StartThread();
}
void CRearImageCompleteIsr::Handler() {
  if (OwnerReady(Ready(g_pAShutter))) g_pAShutter->postStd(SHUTTER_HW_REAR_IMAGE_COMPLETE_SIG);
  ReadLine();
}

CInternalFpgaErrorIsr::CInternalFpgaErrorIsr() {
  if (!Open(134U, Gpio::kRising)) return;
  // A line that is already high gives no rising edge, so a waiting thread would miss the error.
  // Calling Handler directly is possible this early because it needs no actor.
  if (IsHigh()) {
    Handler();  // already failed: reported now, no thread
  } else {
    StartThread();
  }
}
void CInternalFpgaErrorIsr::Handler() {
  CHwiFpga::getInstance().disableErrorReport();
  ReadLine();
}

CSpcIsr::CSpcIsr() : m_mailbox(CHwiOmapMailbox::GetInstance()) {
  // The callback reaches only process-wide things, so no context is handed to it.
  (void)m_mailbox.InstallRxCallback(&CSpcIsr::Receive, nullptr, 256U, 511U);  // a full table is reported by it
}

void CSpcIsr::Receive(void*, uint32_t word) {
  // The callback is installed for words 256 to 511, but only 256 has a meaning here; 257 to 511
  // end in the error trace.
  if (word == 256U) {
    if (Ready(g_pAFeed)) {
      g_pAFeed->postStd(FEED_NT_SND_JAM_SIG);
    } else {
      LogTrace(g_spcLog, __LINE__, "Early edge dropped (irqId,level) ", word, 0U);
    }
    return;
  }
  LogTrace(g_spcLog, __LINE__, "ERROR: ", "Unknown SPC Cmd Type", word, 0U);
}

// Same roles as in CIsr::State, with the mailbox driver kept inside the block because a thread
// blocked in Read may outlast the object.
struct CHwMboxIsr::State {
  std::mutex handlerMutex;
  CHwMboxIsr* owner = nullptr;
  std::mutex startMutex;
  bool started = false;
  CHwiOmapMailbox mailbox;
  uint32_t number = 0U;
  std::atomic<bool> opened{false};
  std::atomic<bool> running{false};
};

namespace {

void* MailboxHandlerThread(void* arg) {
  std::shared_ptr<CHwMboxIsr::State>* const held = static_cast<std::shared_ptr<CHwMboxIsr::State>*>(arg);
  const std::shared_ptr<CHwMboxIsr::State> state = *held;
  delete held;
  PrintThreadBanner("CHwMboxIsr(%u)", state->number);
  uint32_t word = 0U;
  while (state->mailbox.Read(&word)) {
    // A word that arrives after the object's end has been read from the mailbox and is discarded
    // here.
    if (!state->running) continue;
    std::lock_guard<std::mutex> lock(state->handlerMutex);
    if (state->owner != nullptr) state->owner->Handler(word);
  }
  state->running = false;
  {
    QP::QFCritSect cs;
    ConsolePrintf("ERROR: InterruptHandlerThread(mboxNum=%d) is terminating\n", static_cast<int>(state->number));
  }
  Report1101(state->number << 16);
  return nullptr;
}

}  // namespace

CHwMboxIsr::CHwMboxIsr() : m_state(std::make_shared<State>()) { m_state->owner = this; }

CHwMboxIsr::~CHwMboxIsr() {
  m_state->running = false;
  std::lock_guard<std::mutex> lock(m_state->handlerMutex);
  m_state->owner = nullptr;  // the driver stays with a thread that may still read it
}

bool CHwMboxIsr::Open(uint32_t mailbox) {
  m_state->number = mailbox;
  if (!m_state->mailbox.Init(mailbox, 0U, 1U)) {
    Report1101(mailbox << 16);
    return false;
  }
  m_state->opened = true;
  return true;
}

void CHwMboxIsr::StartThread() {
  std::lock_guard<std::mutex> lock(m_state->startMutex);
  // Nothing starts without a successful Open, and a second call finds started set and returns.
  if (!m_state->opened || m_state->started) return;
  m_state->running = true;
  m_state->started = true;
  if (!StartInterruptThread(&MailboxHandlerThread, new std::shared_ptr<State>(m_state))) {
    m_state->running = false;
    m_state->started = false;
    Report1101(m_state->number << 16);
  }
}
