// The scenario runner: the motion program's core in one process, started with
// AppMain as the program does, with start operations replaced by test doubles as the
// scenario (the only argument) asks. A watcher thread drives the scenario, prints
// "verdict ..." lines, dumps the trace log and ends the process with _exit once the
// verdict is known (the framework runs for ever).
#include <unistd.h>
#include <fcntl.h>
#include <stdlib.h>
#include <cerrno>
#include <streambuf>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Mov/build/MoverBuild.h"
#include "Mov/control/AppMain.h"
#include "Mov/control/MovAssert.h"
#include "Mov/gen/AMain.h"
#include "Mov/gen/APaper.h"
#include "Mov/gen/MotionActors.h"
#include "Shared/common/src/CHwiFpga.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/I2cCodecModel.h"
#include "Shared/gen/src/AI2c.h"
#include "Shared/gen/src/EI2cMsg.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MainReply.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qassert.h"
#include "platform/qp/qf_lockstep.h"
#include "platform/qp/qpcpp.h"

void QP::QF::onStartup() {
  QF_setTickRate(1000U);
  QP::QFCritSect cs;
  ConsolePrintf("In QP::QF::onStartup \n");
}

void QP::QF::onCleanup() {}

std::atomic<uint32_t> g_ticks{0U};

// The feeder scenarios' tick probe: the ticks in which the feeder began and ended its
// operations. Sampled here, before the count moves on: on the lockstep clock every
// handler of a tick has ended before the next tick, so the tick read is the one the
// handler ran in.
std::atomic<bool> g_probeFeed{false};
std::mutex g_probeMutex;
std::vector<std::pair<uint32_t, uint32_t>> g_feedOperations;  // (start tick, end tick or 0)
uint32_t g_feedWasActive = 0U;

void ProbeFeed() {
  if (!g_probeFeed.load() || g_pAFeed == nullptr) return;
  const uint32_t active = __atomic_load_n(&g_pAFeed->m_OperationActive, __ATOMIC_ACQUIRE);
  if (active == g_feedWasActive) return;
  std::lock_guard<std::mutex> lock(g_probeMutex);
  if (active != 0U) {
    g_feedOperations.emplace_back(g_ticks.load(), 0U);
  } else if (!g_feedOperations.empty()) {
    g_feedOperations.back().second = g_ticks.load();
  }
  g_feedWasActive = active;
}

// The tray reports: the ticks in which the feeder's view of the tray changed (1: it
// reported paper, 0: it reported the tray empty), sampled like the operations.
std::vector<std::pair<uint32_t, uint32_t>> g_trayReports;  // (tick, level)
uint32_t g_trayWas = 0xFFFFFFFFU;

void ProbeTray() {
  if (!g_probeFeed.load() || g_pAFeed == nullptr) return;
  const uint32_t level = __atomic_load_n(&g_pAFeed->m_TrayHasPaper, __ATOMIC_ACQUIRE);
  std::lock_guard<std::mutex> lock(g_probeMutex);
  if (g_trayWas != 0xFFFFFFFFU && level != g_trayWas) g_trayReports.emplace_back(g_ticks.load(), level);
  g_trayWas = level;
}

// The feeder scenarios' clock hold: a step hook that stops the lockstep clock between
// two ticks, at once or at the first step that finds an empty tray waiting for its
// confirmation, so that the test acts on the simulators at a known tick. The actors
// keep running; only the ticks wait.
enum HoldKind : int {
  kHoldNone = 0,
  kHoldNow = 1,
  kHoldTrayEmptyPending = 2,
  kHoldInPage = 3,
  kHoldAfterTrace = 4,
  kHoldAtTick = 5
};
std::atomic<int> g_holdArmed{kHoldNone};
// The feeder record a hold after a trace waits for, and how many of them: written
// before the hold is armed (the atomic store publishes them), read only while armed.
std::string g_holdText;
std::string g_holdModule = "AFeed ";  // whose records a hold after a trace counts
int g_holdCount = 0;
uint32_t g_holdTick = 0U;  // the tick a hold at a tick waits for
std::mutex g_holdMutex;
std::condition_variable g_holdChanged;
bool g_held = false;
uint32_t g_heldTick = 0U;

namespace {
int CountTraced(const char* text, const char* module);  // the records holding text (below)
}  // namespace

void HoldStep() {
  const int armed = g_holdArmed.load();
  if (armed == kHoldNone) return;
  if (armed == kHoldTrayEmptyPending &&
      (g_pAFeed == nullptr || __atomic_load_n(&g_pAFeed->m_TrayEmptyPending, __ATOMIC_ACQUIRE) == 0U)) {
    return;
  }
  // A page in progress: its lead edge past the take-away (counted), its trail edge still owed.
  if (armed == kHoldInPage &&
      (g_pAFeed == nullptr || __atomic_load_n(&g_pAFeed->m_LeReported, __ATOMIC_ACQUIRE) == 0U ||
       __atomic_load_n(&g_pAFeed->m_FedCount, __ATOMIC_ACQUIRE) == 0U)) {
    return;
  }
  if (armed == kHoldAfterTrace && CountTraced(g_holdText.c_str(), g_holdModule.c_str()) < g_holdCount) return;
  if (armed == kHoldAtTick && g_ticks.load() < g_holdTick) return;
  std::unique_lock<std::mutex> lock(g_holdMutex);
  g_held = true;
  g_heldTick = g_ticks.load();
  g_holdChanged.notify_all();
  // Until the release: a hold armed again right after it must not keep this step here
  // (it waits for a step of its own).
  g_holdChanged.wait(lock, [] { return !g_held; });
}

void QF_onClockTick() {
  ProbeFeed();
  ProbeTray();
  g_ticks.fetch_add(1U);
  QP::QF::tickX_(0U, nullptr);
}

extern "C" void Q_onAssert(char const* module, int location) { MovReportAssertion(module, location); }

namespace {

void Silent() {}  // a start operation whose actor never replies
// The shutter's own start operation, run at a tick the scenario reports: the start-up
// time-out counts ticks, which a loaded machine stretches in real time.
AMain::StartOperation g_startShutter = nullptr;
std::atomic<uint32_t> g_shutterStartTick{0U};
void StartShutterAtTick() {
  g_shutterStartTick.store(g_ticks.load());
  g_startShutter();
}
// A start operation that answers for the transport actor without building it: the
// strokes asked of it are never sent, so their waits end by their limits.
void NoTransport() { PostMainInitReply(ATransport::kActorId); }
// Likewise for the feeder: its path checks and set-up confirmations never come (the
// scenario gives its power-normal reply).
void NoFeeder() { PostMainInitReply(AFeed::kActorId); }
// Likewise for the back shell: nothing else then reads the console, so a key written to
// the pseudo-terminal reaches the actor that asks for one.
bool g_noBackShell = false;
void NoBackShell() { PostMainInitReply(ABackShell::kActorId); }
int g_consoleMaster = -1;  // the pseudo-terminal's master: the console's keyboard

uint32_t Count() {
  uint32_t value = 0U;
  return CHwiFpga::getInstance().readRegister(1064U, value) ? value : 0xFFFFFFFFU;
}

// In the supervisor's place for the trigger scenarios: replies to the start as the
// supervisor would and records every event with the distance count read on receipt.
class TriggerTarget : public ABaseActor {
 public:
  struct Got {
    QP::QSignal sig;
    uint32_t count;
    uint32_t data0;
    uint32_t tick;
  };
  TriggerTarget() : ABaseActor(Q_STATE_CAST(&TriggerTarget::Initial)) {
    setName("Target ");
    m_id = 161U;
  }
  std::vector<Got> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  enum : QP::QSignal { kRelaySig = 0x7E00U };
  std::atomic<uint32_t> relaySig{0U};
  // The tick and count of a relayed request, published together under the lock with
  // a new sequence number: a reader that saw only the tick could take the count of
  // the request before (its read over the simulated bus comes after the tick's).
  struct Relay {
    uint32_t sequence;
    uint32_t tick;
    uint32_t count;
  };
  Relay Relayed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_relay;
  }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const*) {
    PostMainInitReply(161U);
    return Q_TRAN(&TriggerTarget::Active);
  }
  static QP::QState Active(void* const me, QP::QEvt const* e) {
    TriggerTarget* const self = Q_ME(TriggerTarget);
    if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
    if (e->sig == kRelaySig) {
      // Posted from here, the request's tick is the one its handling starts in: the
      // lockstep clock cannot tick between this handler and the transport's.
      const EStdMsg* const m = static_cast<const EStdMsg*>(e);
      const uint32_t tick = g_ticks.load();
      const uint32_t count = Count();
      {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_relay = Relay{self->m_relay.sequence + 1U, tick, count};
      }
      g_pATransport->postStd(static_cast<QP::QSignal>(self->relaySig.load()), m->data0, m->data1, m->data2);
      return Q_HANDLED();
    }
    const uint32_t count = Count();
    const uint32_t data0 = static_cast<const EStdMsg*>(e)->data0;
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_events.push_back({e->sig, count, data0, g_ticks.load()});
    return Q_HANDLED();
  }
  std::mutex m_mutex;
  std::vector<Got> m_events;
  Relay m_relay{0U, 0U, 0U};
};

TriggerTarget* g_target = nullptr;

void StartTarget() {
  static TriggerTarget target;
  g_target = &target;
  target.start(15U);
}

// The paper scenario's double in the places of the feeder, transport, capture and
// double-feed actors (installed by a replaced start operation): it passes every request
// of the supervisor on to the actor it is meant for, unchanged, except the signals the
// test silenced, which it keeps back and counts. The actors answer the supervisor
// themselves.
class PeerRelay : public ABaseActor {
 public:
  PeerRelay() : ABaseActor(Q_STATE_CAST(&PeerRelay::Initial)) { setName("PeerRelay "); }
  void Silence(QP::QSignal sig) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (sig == 0U) {
      m_silenced.clear();
    } else {
      m_silenced.push_back(sig);
    }
  }
  // How many sig were passed on and kept back.
  std::pair<uint32_t, uint32_t> Counts(QP::QSignal sig) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::pair<uint32_t, uint32_t> n{0U, 0U};
    for (const auto& r : m_record) {
      if (r.first != sig) continue;
      if (r.second) {
        ++n.second;
      } else {
        ++n.first;
      }
    }
    return n;
  }
  // The data words of every sig passed on or kept back, in order.
  std::vector<std::vector<uint32_t>> Words(QP::QSignal sig) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::vector<uint32_t>> all;
    for (const auto& w : m_words) {
      if (w[0] == sig) all.push_back({w[1], w[2], w[3]});
    }
    return all;
  }
  // The order in which the signals of this list reached the relay.
  std::vector<QP::QSignal> Order() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<QP::QSignal> order;
    for (const auto& r : m_record) order.push_back(r.first);
    return order;
  }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const*) {
    (void)me;
    return Q_TRAN(&PeerRelay::Active);
  }
  static ABaseActor* Target(QP::QSignal sig) {
    switch (sig & 0xFF00U) {
      case 0x3100U: return g_pAFeed;
      case 0x3200U: return g_pATransport;
      case 0x3800U: return g_pAShutter;
      case 0x3C00U: return g_pAUdds;
      default: return nullptr;
    }
  }
  static QP::QState Active(void* const me, QP::QEvt const* e) {
    PeerRelay* const self = Q_ME(PeerRelay);
    if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
    bool silenced = false;
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      for (QP::QSignal s : self->m_silenced) silenced = silenced || s == e->sig;
      self->m_record.emplace_back(e->sig, silenced);
      const EStdMsg* const m = static_cast<const EStdMsg*>(e);
      if (e->poolId_ != 0U && QP::QF_pool_[e->poolId_ - 1U].getBlockSize() >= sizeof(EStdMsg)) {
        self->m_words.push_back({e->sig, m->data0, m->data1, m->data2});
      } else {
        self->m_words.push_back({e->sig, 0U, 0U, 0U});
      }
    }
    ABaseActor* const to = Target(e->sig);
    if (!silenced && to != nullptr) (void)to->POST(e, self);  // the same event, its reference taken
    return Q_HANDLED();
  }
  std::mutex m_mutex;
  std::vector<QP::QSignal> m_silenced;
  std::vector<std::pair<QP::QSignal, bool>> m_record;
  std::vector<std::vector<uint32_t>> m_words;
};

PeerRelay* g_relay = nullptr;

// The last start operation of the paper scenario: the back shell, after the relay is
// in the four actors' places.
void StartRelayAndBackShell() {
  static PeerRelay relay;
  g_relay = &relay;
  relay.start(31U);
  APaper::SetPeers(&relay, &relay, &relay, &relay);
  startABackShell();
}

// An actor with a periodic time event of one tick whose every handling takes 20 ms:
// under the lockstep clock it sees one event per tick, never two queued.
class SlowTicker : public ABaseActor {
 public:
  SlowTicker() : ABaseActor(Q_STATE_CAST(&SlowTicker::Initial)), m_timer(this, 0x7F00U) { setName("SlowTicker "); }
  std::atomic<uint32_t> events{0U};
  std::atomic<uint32_t> maxLag{0U};

 private:
  static QP::QState Initial(void* const me, QP::QEvt const*) {
    SlowTicker* const self = Q_ME(SlowTicker);
    self->m_base = g_ticks.load();
    self->m_timer.armX(1U, 1U);
    return Q_TRAN(&SlowTicker::Active);
  }
  static QP::QState Active(void* const me, QP::QEvt const* e) {
    SlowTicker* const self = Q_ME(SlowTicker);
    if (e->sig != 0x7F00U) return Q_SUPER(&QP::QHsm::top);
    const uint32_t handled = self->events.fetch_add(1U) + 1U;
    const uint32_t ticks = g_ticks.load() - self->m_base;
    const uint32_t lag = ticks > handled ? ticks - handled : 0U;
    if (lag > self->maxLag.load()) self->maxLag = lag;
    Sleep20();
    return Q_HANDLED();
  }
  static void Sleep20() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
  QP::QTimeEvt m_timer;
  uint32_t m_base = 0U;
};

void Verdict(const char* format, uint32_t a = 0U, uint32_t b = 0U, uint32_t c = 0U, uint32_t d = 0U) {
  QP::QFCritSect cs;
  ConsolePrintf(format, static_cast<unsigned>(a), static_cast<unsigned>(b), static_cast<unsigned>(c),
                static_cast<unsigned>(d));
}

// Waits for "go" from the test on standard input (the test has acted meanwhile). Trace
// records are printed only at the end, so a line "traced TEXT" before it waits up to a
// minute for a record holding TEXT and answers "verdict seen" or "verdict missing trace".
void WaitGo() {
  static const std::string kTraced = "traced ";
  std::string line;
  while (std::getline(std::cin, line) && line.compare(0, kTraced.size(), kTraced) == 0) {
    const std::string text = line.substr(kTraced.size());
    int found = 0;
    for (int waited = 0; waited < 60000; waited += 100) {
      found = CountTraced(text.c_str(), "");
      if (found != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Verdict(found > 0 ? "verdict seen\n" : "verdict missing trace\n");
  }
}

// How long a scenario waits for the program's actors to exist: only a failed start waits
// this long, and a loaded machine may need many seconds for a sound one.
constexpr int kStartLimitMs = 60000;

template <typename T>
bool WaitFor(T** pointer, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (__atomic_load_n(pointer, __ATOMIC_ACQUIRE) != nullptr) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return __atomic_load_n(pointer, __ATOMIC_ACQUIRE) != nullptr;
}

template <typename T>
bool WaitStarted(T** pointer, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    T* const actor = __atomic_load_n(pointer, __ATOMIC_ACQUIRE);
    if (actor != nullptr && actor->Started()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits until the trace holds text count times in records of the trace module
// module ("APaper"; every module when empty): the supervisor traces every entry into
// a state, and under load its waits last longer than their ticks in wall time. Other
// actors enter states of the same names.
// How many trace records of module hold text.
int CountTraced(const char* text, const char* module = "APaper ") {
  char* buffer = nullptr;
  size_t size = 0U;
  FILE* const stream = open_memstream(&buffer, &size);
  if (stream == nullptr) return -1;
  DebugLogDump(stream, 0, 0U);
  (void)fclose(stream);  // a memory stream: the buffer holds what was written
  int found = 0;
  const std::string all(buffer != nullptr ? buffer : "", size);
  free(buffer);
  for (size_t start = 0U; start < all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    if (line.find(text) != std::string::npos && line.find(module) != std::string::npos) ++found;
    start = end + 1U;
  }
  return found;
}

bool WaitTraced(const char* text, int count, int ms, const char* module = "APaper ") {
  for (int waited = 0; waited < ms; waited += 100) {
    const int found = CountTraced(text, module);
    if (found < 0) return false;
    if (found >= count) return true;
    Sleep(100);
  }
  return false;
}

[[noreturn]] void Finish(int status) {
  Sleep(200);  // the last events reach the links
  {
    QP::QFCritSect cs;
    ConsolePrintf("verdict trace\n");
  }
  DebugLogDump(stdout, 0, 0U);
  fflush(stdout);
  _exit(status);
}

bool WaitEvents(size_t n, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (g_target->Events().size() >= n) return true;
    Sleep(10);
  }
  return false;
}

void PrintEvents() {
  for (const TriggerTarget::Got& g : g_target->Events()) Verdict("verdict got 0x%x %u\n", g.sig, g.count);
}

void Idle() {
  if (!QF_waitIdle(static_cast<uint32_t>(kStartLimitMs))) Finish(4);
}

[[noreturn]] void NoEvents() {
  Verdict("verdict missing events: %u after %u ticks\n", static_cast<uint32_t>(g_target->Events().size()),
          g_ticks.load());
  PrintEvents();
  Finish(5);
}

// The trigger scenarios: the transport is moved by the FPGA simulator (set up by the
// test), the target records what the distance-trigger service posts.
void DxScenario(const std::string& scenario) {
  if (!WaitFor(&g_pABackShell, kStartLimitMs) || !WaitStarted(&g_pADistancer, kStartLimitMs) || g_target == nullptr)
    Finish(2);
  Idle();
  Verdict("verdict dx ready\n");
  WaitGo();  // the test has taken its records
  if (scenario == "dx-order") {
    DxPreset(0U, 100U, 0x7001U, g_target, 0U);
    DxPreset(0U, 200U, 0x7002U, g_target, 0U);
    DxPreset(0U, 300U, 0x7003U, g_target, 0U);
    DxStart(0U);
    if (!WaitEvents(3U, 30000)) NoEvents();
  } else if (scenario == "dx-overshoot") {
    // One trigger at a time in real time: the target's read of the count on receipt,
    // beside the simulator's record of the crossing, is the program's overshoot.
    for (uint32_t i = 0U; i < 100U; ++i) {
      DxPreset(0U, 200U, 0x7001U, g_target, 0U);
      DxStart(0U);
      if (!WaitEvents(i + 1U, 5000)) NoEvents();
    }
  } else if (scenario == "dx-budget") {
    for (uint32_t i = 0U; i < 40U; ++i) {
      DxPreset(0U, 60000U, 0x7100U + i, g_target, 0U);
      if (i % 16U == 15U) Idle();  // the queue holds 40
    }
    Idle();
    Sleep(300);  // the events reach the controller
    Verdict("verdict first round\n");
    WaitGo();
    DxStart(0U);
    for (uint32_t i = 0U; i < 8U; ++i) DxPreset(0U, 100U, 0x7200U + i, g_target, 0U);
    Idle();
    DxCancelAll();
    Idle();
  } else if (scenario == "dx-groups") {
    DxPreset(0U, 100U, 0x7301U, g_target, 0U);
    DxPreset(1U, 150U, 0x7302U, g_target, 0U);
    DxPreset(0U, 200U, 0x7303U, g_target, 0U);
    DxPreset(1U, 250U, 0x7304U, g_target, 0U);
    DxStart(1U);
    if (!WaitEvents(2U, 30000)) NoEvents();
    DxPreset(1U, 50U, 0x7305U, g_target, 0U);  // after its group's start: waits for the next
    Idle();
    Sleep(100);
    Verdict("verdict before second start %u\n", static_cast<uint32_t>(g_target->Events().size()));
    DxStart(1U);
    if (!WaitEvents(3U, 30000)) NoEvents();
    DxStart(0U);
    if (!WaitEvents(5U, 30000)) NoEvents();
  } else if (scenario == "dx-cancel") {
    DxPreset(0U, 100U, 0x7401U, g_target, 0U);
    DxPreset(0U, 150U, 0x7402U, g_target, 0U);
    DxPreset(0U, 200U, 0x7401U, g_target, 0U);
    DxPreset(0U, 250U, 0x7403U, g_target, 0U);
    DxCancel(0x7401U);
    DxStart(0U);
    if (!WaitEvents(2U, 30000)) NoEvents();
    Sleep(100);
  } else if (scenario == "dx-together") {
    for (uint32_t i = 0U; i < 4U; ++i) DxPreset(0U, 120U, 0x7504U - i, g_target, 0U);
    DxStart(0U);
    if (!WaitEvents(4U, 30000)) NoEvents();
  } else if (scenario == "dx-clamp") {
    DxPreset(0U, 0U, 0x7601U, g_target, 0U);
    DxPreset(0U, 1U, 0x7602U, g_target, 0U);
    DxPreset(0U, 70000U, 0x7603U, g_target, 0U);
    DxStart(0U);
    if (!WaitEvents(2U, 30000)) NoEvents();
    DxCancelAll();
    Idle();
  } else if (scenario == "dx-stale") {
    const uint32_t begin = Count();
    DxPreset(0U, 50U, 0x7701U, g_target, 0U);
    DxStart(0U);
    while (Count() - begin < 80U) Sleep(5);  // fired, its pulse held back by the test
    DxCancel(0x7701U);
    DxPreset(0U, 100U, 0x7702U, g_target, 0U);
    Idle();
    Verdict("verdict stale ready\n");
    WaitGo();  // the test has let the pulse go
    Sleep(100);
    Idle();
    Verdict("verdict before start %u\n", static_cast<uint32_t>(g_target->Events().size()));
    DxStart(0U);
    if (!WaitEvents(1U, 30000)) NoEvents();
  } else if (scenario == "dx-restart") {
    // As the feeder's handlers do: cancel, preset again and start in one go, while the
    // cancelled counter's pulse is still held back by the test.
    const uint32_t begin = Count();
    DxPreset(0U, 50U, 0x7801U, g_target, 0U);
    DxStart(0U);
    while (Count() - begin < 80U) Sleep(5);  // fired, its pulse held back
    Idle();
    Verdict("verdict fired\n");
    WaitGo();  // the test has stopped the transport
    DxCancel(0x7801U);
    DxPreset(0U, 2000U, 0x7801U, g_target, 0U);
    DxStart(0U);
    Idle();
    Verdict("verdict restart ready\n");
    WaitGo();  // the test has let the pulse go and runs the transport again
    if (!WaitEvents(1U, 30000)) NoEvents();
  } else if (scenario == "dx-failread") {
    // Two started triggers far ahead; the test fails the next read of the fired bits and
    // the service is told that a counter fired.
    DxPreset(0U, 6000U, 0x7901U, g_target, 0U);
    DxPreset(0U, 7000U, 0x7902U, g_target, 0U);
    DxStart(0U);
    Idle();
    Verdict("verdict failread ready\n");
    WaitGo();  // the test has scripted the failure
    g_pADistancer->postStd(DISTANCER_GROUP0_FIRED_SIG);
    Idle();
    Verdict("verdict after failed read %u\n", static_cast<uint32_t>(g_target->Events().size()));
    if (!WaitEvents(2U, 30000)) NoEvents();
  } else if (scenario == "dx-debug") {
    g_pADistancer->postStd(DISTANCER_BEGIN_DEBUG_SIG);
    g_pADistancer->postStd(DISTANCER_SET_N_SIG, 40U, 100U);
    g_pADistancer->postStd(DISTANCER_SET_N_SIG, 3U, 100U);
    g_pADistancer->postStd(DISTANCER_START_N_SIG, 0U);
    Idle();
    Sleep(200);  // well past 100 counts
    Idle();
    g_pADistancer->postStd(DISTANCER_GROUP1_FIRED_SIG);
    g_pADistancer->postStd(DISTANCER_END_DEBUG_SIG);
    Idle();
  }
  PrintEvents();
  Finish(0);
}


// The transport actor with the recording target in the supervisor's and the feeder's
// places: each step posts one request and waits for the reply it expects, and every
// reply is printed with its data word, its tick and the count at its arrival.
size_t WaitReply(QP::QSignal sig, size_t from, int ms = 30000) {
  for (int waited = 0; waited < ms; waited += 5) {
    const std::vector<TriggerTarget::Got> got = g_target->Events();
    for (size_t i = from; i < got.size(); ++i) {
      if (got[i].sig == sig) return i;
    }
    Sleep(5);
  }
  NoEvents();
}

// Arms a hold of kind (lock holds g_holdMutex) and waits until the clock is held; the
// tick it was held at. A hold never reached ends the scenario.
uint32_t ArmHoldAndWait(std::unique_lock<std::mutex>& lock, HoldKind kind) {
  g_holdArmed = kind;
  if (!g_holdChanged.wait_for(lock, std::chrono::seconds(120), [] { return g_held; })) {
    g_holdArmed = kHoldNone;
    g_holdChanged.notify_all();
    lock.unlock();
    Verdict("verdict hold missed\n");
    Finish(6);
  }
  return g_heldTick;
}

// Holds the clock between two ticks: a post from this thread, which the clock's idle
// check does not see, then cannot meet a tick already decided on.
void HoldClockNow() {
  std::unique_lock<std::mutex> lock(g_holdMutex);
  (void)ArmHoldAndWait(lock, kHoldNow);
}

// Lets the clock go on once what was made to happen meanwhile is handled.
void ReleaseClock() {
  Idle();
  {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holdArmed = kHoldNone;
    g_held = false;  // a later hold waits for a step of its own
  }
  g_holdChanged.notify_all();
}

// Posts through the recording target, which notes the tick and count of the post; the
// clock is held meanwhile, so a reply at once comes at the tick of the post.
void PostTransport(QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U) {
  Idle();
  HoldClockNow();
  g_target->relaySig = sig;
  const uint32_t before = g_target->Relayed().sequence;
  g_target->postStd(TriggerTarget::kRelaySig, d0, d1, d2);
  TriggerTarget::Relay relay = g_target->Relayed();
  while (relay.sequence == before) {
    Sleep(1);
    relay = g_target->Relayed();
  }
  ReleaseClock();
  Verdict("\nverdict post 0x%x at %u count %u\n", sig, relay.tick, relay.count);
}

// Waits for the reply sig after the events seen so far, prints it, returns its index.
size_t Reply(QP::QSignal sig, size_t from) {
  const size_t i = WaitReply(sig, from);
  const TriggerTarget::Got g = g_target->Events()[i];
  Verdict("verdict reply 0x%x data %u tick %u count %u\n", g.sig, g.data0, g.tick, g.count);
  return i + 1U;
}

size_t Seen() { return g_target->Events().size(); }

// Lets the clock run on while the program is idle for kSettleTicks ticks, so every
// short timer the last step armed (a stroke's 10-tick pause, a halt's 25 ticks) has
// expired and been handled. Counted in ticks, not in time: under load a tick takes
// longer, and a fixed sleep let a request meet the actor still in its stroke pause.
constexpr uint32_t kSettleTicks = 100U;

void Settle() {
  Idle();
  const uint32_t from = g_ticks.load();
  while (g_ticks.load() - from < kSettleTicks) Sleep(1);
  Idle();
}

void TransportScenario(const std::string& scenario) {
  if (!WaitStarted(&g_pATransport, kStartLimitMs) || !WaitFor(&g_pABackShell, kStartLimitMs) || g_target == nullptr) {
    Finish(2);
  }
  ATransport::SetPeers(g_target, g_target);
  QP::QF_addStepHook(&HoldStep);  // each post holds the clock
  Sleep(1500);                    // the controller's link is up
  Idle();
  Verdict("verdict transport ready\n");
  size_t n = Seen();
  if (scenario == "tr-start") {
    PostTransport(TRANSPORT_RQ_START_SIG);
    n = Reply(PAPER_RP_TRANS_STARTED_SIG, n);
    PostTransport(TRANSPORT_RQ_STOP_SIG);
    n = Reply(PAPER_RP_TRANS_STOPPED_SIG, n);
    PostTransport(TRANSPORT_DI_SET_SPEED_SIG, 1U, 0U);
    PostTransport(TRANSPORT_RQ_START_SIG);
    n = Reply(PAPER_RP_TRANS_STARTED_SIG, n);
    PostTransport(TRANSPORT_RQ_STOP_SIG);
    n = Reply(PAPER_RP_TRANS_STOPPED_SIG, n);
    PostTransport(TRANSPORT_DI_SET_SPEED_SIG, 9U, 0U);
    Settle();
  } else if (scenario == "tr-pages") {
    PostTransport(TRANSPORT_RQ_START_SIG);
    n = Reply(PAPER_RP_TRANS_STARTED_SIG, n);
    PostTransport(TRANSPORT_NT_PAGE_ENTERS_SIG);
    PostTransport(TRANSPORT_NT_PAGE_ENTERS_SIG);
    PostTransport(TRANSPORT_RQ_STOP_SIG);
    Settle();
    Verdict("verdict seen after stop %u\n", static_cast<uint32_t>(Seen() - n));
    PostTransport(TRANSPORT_NT_PAGE_0_EXITS_SIG);
    Settle();
    Verdict("verdict seen after first exit %u\n", static_cast<uint32_t>(Seen() - n));
    PostTransport(TRANSPORT_NT_PAGE_0_EXITS_SIG);
    n = Reply(PAPER_RP_TRANS_STOPPED_SIG, n);
    PostTransport(TRANSPORT_RQ_START_SIG);
    n = Reply(PAPER_RP_TRANS_STARTED_SIG, n);
    for (int i = 0; i < 7; ++i) PostTransport(TRANSPORT_NT_PAGE_ENTERS_SIG);
    for (int i = 0; i < 7; ++i) PostTransport(TRANSPORT_NT_PAGE_0_EXITS_SIG);
    PostTransport(TRANSPORT_DI_SET_SPEED_ADJUST_SIG, 3U, 4U);
    PostTransport(TRANSPORT_RQ_STOP_SIG);
    n = Reply(PAPER_RP_TRANS_STOPPED_SIG, n);
    PostTransport(TRANSPORT_DI_SET_SPEED_ADJUST_SIG, 0U, 5U);
    Settle();
  } else if (scenario == "tr-strokes") {
    const uint32_t clear = MoverBuild().clearStroke;
    PostTransport(TRANSPORT_RQ_REV_STROKE_SIG, 300U, 2U, 0U);
    n = Reply(FEED_RP_STROKE_COMPLETE_SIG, n);
    PostTransport(TRANSPORT_RQ_FWD_STROKE_SIG, clear - 1U, 2U, 0U);
    n = Reply(PAPER_RP_STROKE_COMPLETE_SIG, n);
    Settle();
    PostTransport(TRANSPORT_RQ_REV_STROKE_SIG, 300U, 2U, 0U);
    n = Reply(FEED_RP_STROKE_COMPLETE_SIG, n);
    Settle();
    PostTransport(TRANSPORT_RQ_FWD_STROKE_SIG, clear, 2U, 0U);
    n = Reply(PAPER_RP_STROKE_COMPLETE_SIG, n);
    Settle();
    PostTransport(TRANSPORT_RQ_REV_STROKE_SIG, 300U, 2U, 0U);
    n = Reply(FEED_RP_STROKE_COMPLETE_SIG, n);
    Settle();
    PostTransport(TRANSPORT_RQ_FWD_STROKE_SIG, 500U, 2U, 2U);
    n = Reply(PAPER_RP_STROKE_COMPLETE_SIG, n);
    Settle();
    PostTransport(TRANSPORT_RQ_FWD_STROKE_SIG, 500U, 2U, 1U);
    n = Reply(FEED_RP_STROKE_COMPLETE_SIG, n);
    Settle();
  } else if (scenario == "tr-halt") {
    PostTransport(TRANSPORT_RQ_HALT_SIG);
    n = Reply(PAPER_RP_HALTED_SIG, n);
    PostTransport(TRANSPORT_RQ_START_SIG);
    n = Reply(PAPER_RP_TRANS_STARTED_SIG, n);
    PostTransport(TRANSPORT_RQ_HALT_SIG);
    n = Reply(PAPER_RP_HALTED_SIG, n);
    Settle();
    const uint32_t begin = Count();
    PostTransport(TRANSPORT_RQ_FWD_STROKE_SIG, 20000U, 2U, 0U);
    while (Count() - begin < 500U) Sleep(2);
    PostTransport(TRANSPORT_RQ_HALT_SIG);
    n = Reply(PAPER_RP_HALTED_SIG, n);
    Settle();
    PostTransport(TRANSPORT_RQ_FWD_STROKE_SIG, 300U, 2U, 0U);
    n = Reply(PAPER_RP_STROKE_COMPLETE_SIG, n);
    Settle();
  } else if (scenario == "tr-pause") {
    // A settle under a slow clock (20 ms a tick) still outlasts the stroke's 10-tick
    // pause: the refused reverse stroke after it is answered at once.
    QP::QF_setLockstepMinPeriodUs(20000U);
    PostTransport(TRANSPORT_RQ_FWD_STROKE_SIG, 20U, 2U, 0U);
    n = Reply(PAPER_RP_STROKE_COMPLETE_SIG, n);
    Settle();
    PostTransport(TRANSPORT_RQ_REV_STROKE_SIG, 300U, 2U, 0U);
    n = Reply(FEED_RP_STROKE_COMPLETE_SIG, n);
    QP::QF_setLockstepMinPeriodUs(1000U);
  } else if (scenario == "tr-stale") {
    // A step-timer event with no wait running (one queued before its timer was
    // disarmed) must not pass for the end of an energize wait.
    PostTransport(TRANSPORT_TIMER_FIRED_SIG);
    Settle();
    PostTransport(TRANSPORT_RQ_START_SIG);
    n = Reply(PAPER_RP_TRANS_STARTED_SIG, n);
    PostTransport(TRANSPORT_RQ_STOP_SIG);
    n = Reply(PAPER_RP_TRANS_STOPPED_SIG, n);
    Settle();
  } else if (scenario == "tr-halt-still") {
    // An answered halt leaves the transport still. Each phase ends with the counts moved
    // in 300 ticks after the halt's reply ("verdict still PHASE N").
    const auto still = [&n](const char* phase) {
      n = Reply(PAPER_RP_HALTED_SIG, n);
      const uint32_t at = g_target->Events()[n - 1U].count;
      for (int i = 0; i < 3; ++i) Settle();
      Verdict(phase, Count() - at);
    };
    // Four strokes posted together while relaxed: the first runs, the other three wait
    // (a reverse request among them); the halt comes during the first.
    const uint32_t begin = Count();
    Idle();
    g_pATransport->postStd(TRANSPORT_DI_FWD_STROKE_SIG, 2000U, 2U, 0U);
    g_pATransport->postStd(TRANSPORT_DI_FWD_STROKE_SIG, 2000U, 2U, 0U);
    g_pATransport->postStd(TRANSPORT_RQ_REV_STROKE_SIG, 2000U, 2U, 0U);
    g_pATransport->postStd(TRANSPORT_DI_REV_STROKE_SIG, 2000U, 2U, 0U);
    while (Count() - begin < 100U) Sleep(2);
    PostTransport(TRANSPORT_RQ_HALT_SIG);
    still("verdict still deferred %u\n");
    // Energized and still: a stroke that comes during the halt's wait.
    Idle();
    g_pATransport->postStd(TRANSPORT_RQ_HALT_SIG);
    g_pATransport->postStd(TRANSPORT_DI_FWD_STROKE_SIG, 20000U, 2U, 0U);
    still("verdict still during %u\n");
    // Relaxed: the halt is answered at once, the stroke waiting for the energize goes.
    PostTransport(TRANSPORT_DI_RELAX_SIG);
    Settle();
    Idle();
    g_pATransport->postStd(TRANSPORT_DI_FWD_STROKE_SIG, 500U, 2U, 0U);
    g_pATransport->postStd(TRANSPORT_RQ_HALT_SIG);
    still("verdict still relaxed %u\n");
    // A stroke whose end comes in the halt's wait: the halt is still answered.
    const uint32_t stroke = Count();
    PostTransport(TRANSPORT_RQ_FWD_STROKE_SIG, 20000U, 2U, 0U);
    while (Count() - stroke < 300U) Sleep(2);
    Idle();
    g_pATransport->postStd(TRANSPORT_RQ_HALT_SIG);
    g_pATransport->postStd(TRANSPORT_STROKE_COMPLETE_SIG);
    still("verdict still ended %u\n");
    // A relax during the halt's wait (energized, then running with the motor switched
    // off): the halt is answered, and the next stroke runs.
    Idle();
    g_pATransport->postStd(TRANSPORT_RQ_HALT_SIG);
    g_pATransport->postStd(TRANSPORT_DI_RELAX_SIG);
    still("verdict still relax %u\n");
    PostTransport(TRANSPORT_RQ_FWD_STROKE_SIG, 300U, 2U, 0U);
    n = Reply(PAPER_RP_STROKE_COMPLETE_SIG, n);
    Settle();
    PostTransport(TRANSPORT_RQ_START_SIG);
    n = Reply(PAPER_RP_TRANS_STARTED_SIG, n);
    Idle();
    g_pATransport->postStd(TRANSPORT_RQ_HALT_SIG);
    g_pATransport->postStd(SHARED_TRANSPORT_DI_DIAG_MOTOR_OFF_SIG);
    still("verdict still motor off %u\n");
    PostTransport(TRANSPORT_RQ_FWD_STROKE_SIG, 300U, 2U, 0U);
    n = Reply(PAPER_RP_STROKE_COMPLETE_SIG, n);
    Settle();
    PrintEvents();
  } else if (scenario == "tr-defer") {
    Idle();
    for (uint32_t i = 0U; i < 21U; ++i) g_pATransport->postStd(TRANSPORT_DI_FWD_STROKE_SIG, 20U, 2U, 0U);
    for (int i = 0; i < 10; ++i) Settle();
  }
  Finish(0);
}

// The capture-window actor with the recording target in the supervisor's and the
// feeder's places. The test announces documents through the fake controller and moves
// the transport in the FPGA simulator when a scenario stops with "verdict ... " for
// it; the scenario waits for the actor's trace records, never for a time.
void WaitShutterTraced(const char* text, int count) {
  if (!WaitTraced(text, count, 60000, "AShutter ")) {
    Verdict("verdict missing trace\n");
    Finish(6);
  }
}

void PostShutter(QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U) {
  Idle();
  g_pAShutter->postStd(sig, d0, d1, 0U);
  Idle();
}

// Opens (on) or closes (off) the side's window through the feeder's trigger signal
// and waits for the actor's n-th record of the start or end of capture.
void Window(bool front, bool on, int n) {
  if (on) {
    PostShutter(front ? SHUTTER_CAPTURE_FRONT_0_ON_SIG : SHUTTER_CAPTURE_REAR_0_ON_SIG);
    WaitShutterTraced(front ? "Front SOC msg " : "Rear SOC msg ", n);
  } else {
    PostShutter(front ? SHUTTER_CAPTURE_FRONT_0_OFF_SIG : SHUTTER_CAPTURE_REAR_0_OFF_SIG);
    WaitShutterTraced(front ? "Front EOC msg " : "Rear EOC msg ", n);
  }
}

// Stops for the test: it acts, then writes a line.
void Pause(const char* verdict) {
  Idle();
  Verdict(verdict);
  WaitGo();
}

// Documents of the latency scenario (two image-complete edges each).
constexpr int kLatencyDocuments = 100;

void ShutterScenario(const std::string& scenario) {
  if (!WaitStarted(&g_pAShutter, kStartLimitMs) || !WaitFor(&g_pABackShell, kStartLimitMs) || g_target == nullptr) {
    Finish(2);
  }
  AShutter::SetPeers(g_target, g_target);
  Sleep(1500);  // the controller's and the printer's links are up
  size_t n = Seen();
  PostShutter(SHUTTER_RQ_POWER_NORMAL_SIG);
  n = WaitReply(PAPER_RP_POWER_NORMAL_SIG, n) + 1U;
  if (scenario == "sh-idle") {
    Pause("verdict shutter idle\n");  // the test has announced a document
    WaitShutterTraced("BAD usage Ignore ", 1);
    PostShutter(SHUTTER_CAPTURE_FRONT_0_ON_SIG);
    PostShutter(SHUTTER_CAPTURE_REAR_1_ON_SIG);
    PostShutter(SHUTTER_HW_FRONT_SOC_COMPLETE_SIG);
    PostShutter(SHUTTER_HW_REAR_SOC_COMPLETE_SIG);
    WaitShutterTraced("BAD usage Ignore ", 5);
    Settle();
    Finish(0);
  }
  if (scenario == "sh-pageless") PostShutter(SHUTTER_DI_SET_PAGELESS_SIG, 1U, 13U);
  if (scenario == "sh-pageless-short") PostShutter(SHUTTER_DI_SET_PAGELESS_SIG, 1U, 2U);
  const bool pageless = scenario.rfind("sh-pageless", 0) == 0;
  PostShutter(SHUTTER_RQ_START_SIG);
  n = WaitReply(pageless ? PAPER_RP_CAPT_PAGELESS_READY_SIG : PAPER_RP_CAPT_PAGES_READY_SIG, n) + 1U;
  Pause("verdict shutter ready\n");  // the test has announced its documents
  if (scenario == "sh-duplex") {
    WaitShutterTraced("New Doc (DocId,0) ", 1);
    Window(true, true, 1);
    Window(false, true, 1);
    Pause("verdict windows open\n");  // the test has moved the transport
    Window(true, false, 1);
    Pause("verdict front closed\n");  // and again
    Window(false, false, 1);
  } else if (scenario == "sh-simplex") {
    WaitShutterTraced("New Doc (DocId,0) ", 1);
    Window(true, true, 1);
    PostShutter(SHUTTER_CAPTURE_REAR_0_ON_SIG);  // the rear entry of the simplex document goes
    Pause("verdict windows open\n");
    Window(true, false, 1);
  } else if (scenario == "sh-during") {
    // Two documents: the second arrives while the first is captured and is loaded by
    // the first one's end of capture.
    WaitShutterTraced("New Doc (DocId,0) ", 1);
    Window(true, true, 1);
    Pause("verdict first open\n");  // the test has announced the second one
    WaitShutterTraced("New Doc (DocId,0) ", 2);
    Window(true, false, 1);
    WaitShutterTraced("Front Use Queued tracking id (DocId,0) ", 1);
    Window(true, true, 2);
    Pause("verdict second open\n");  // the test has aborted the second one
    WaitShutterTraced("Front Abort Uncaptured while capture (docid,0) ", 1);
    WaitShutterTraced("Front EOC msg ", 2);
  } else if (scenario == "sh-abort") {
    WaitShutterTraced("New Doc (DocId,0) ", 1);
    WaitShutterTraced("Abort Uncaptured before capture (docid,0) ", 2);
    PostShutter(SHUTTER_CAPTURE_FRONT_0_ON_SIG);
    PostShutter(SHUTTER_CAPTURE_REAR_0_ON_SIG);
    WaitShutterTraced("Abort Capt ", 2);
    Settle();
  } else if (scenario == "sh-abort-next" || scenario == "sh-abort-sensor") {
    // Two simplex documents, the first aborted before its capture (with the camera
    // sensor's capture-on before its trigger's in sh-abort-sensor); the second is
    // captured as its own.
    WaitShutterTraced("New Doc (DocId,0) ", 2);
    WaitShutterTraced("Abort Uncaptured before capture (docid,0) ", 2);
    if (scenario == "sh-abort-sensor") PostShutter(SHUTTER_CAPTURE_FRONT_ON_SIG);
    PostShutter(SHUTTER_CAPTURE_FRONT_0_ON_SIG);
    PostShutter(SHUTTER_CAPTURE_REAR_0_ON_SIG);
    WaitShutterTraced("Abort Capt ", scenario == "sh-abort-sensor" ? 2 : 1);
    PostShutter(SHUTTER_CAPTURE_FRONT_1_ON_SIG);  // the second document's triggers
    PostShutter(SHUTTER_CAPTURE_REAR_1_ON_SIG);
    WaitShutterTraced("Front SOC msg ", 1);
    Pause("verdict windows open\n");  // the test has moved the transport
    PostShutter(SHUTTER_CAPTURE_FRONT_1_OFF_SIG);
    WaitShutterTraced("Front EOC msg ", 1);
  } else if (scenario == "sh-sensor") {
    WaitShutterTraced("New Doc (DocId,0) ", 1);
    PostShutter(SHUTTER_CAPTURE_FRONT_ON_SIG);
    WaitShutterTraced("Front SOC msg ", 1);
    PostShutter(SHUTTER_CAPTURE_FRONT_0_ON_SIG);
    WaitShutterTraced("Capt Front In Progress ", 1);
    // No patch reader in these builds: type 0, out of range on either side.
    PostShutter(SHUTTER_NT_FRONT_PATCH_SIG);
    PostShutter(SHUTTER_NT_REAR_PATCH_SIG);
    Window(true, false, 1);
  } else if (scenario == "sh-missing") {
    // The test skips the first image-complete pulse: the next capture-on finds the
    // side still waiting for it.
    WaitShutterTraced("New Doc (DocId,0) ", 2);
    Window(true, true, 1);
    PostShutter(SHUTTER_CAPTURE_FRONT_0_OFF_SIG);
    Settle();
    PostShutter(SHUTTER_CAPTURE_FRONT_1_ON_SIG);
    WaitShutterTraced("Expecting Hw img complete ", 1);
    Window(true, false, 1);
  } else if (scenario == "sh-counts") {
    // The test repeats the rear image-complete pulse: the rear count runs two ahead.
    WaitShutterTraced("New Doc (DocId,0) ", 2);
    Window(false, true, 1);
    PostShutter(SHUTTER_CAPTURE_REAR_0_OFF_SIG);
    WaitShutterTraced("ImageCompleteCount issue (f,r) ", 1);
    Settle();
  } else if (scenario == "sh-pageless" || scenario == "sh-pageless-short") {
    WaitShutterTraced("New Doc (DocId,0) ", 1);
    WaitShutterTraced("Front EOC msg ", 1);
  } else if (scenario == "sh-latency") {
    // Edge-to-report latency in real time: duplex documents one at a time, announced by
    // the benchmark; each window is closed alone and the benchmark takes its report at
    // the controller before the next step, so no trace dump runs meanwhile.
    for (int i = 1; i <= kLatencyDocuments; ++i) {
      WaitShutterTraced("New Doc (DocId,0) ", i);
      Window(true, true, i);
      Window(false, true, i);
      PostShutter(SHUTTER_CAPTURE_FRONT_0_OFF_SIG);
      Pause("verdict front closed\n");  // the benchmark has the front's report
      PostShutter(SHUTTER_CAPTURE_REAR_0_OFF_SIG);
      Pause("verdict rear closed\n");  // and the rear's
      if (i < kLatencyDocuments) Pause("verdict latency next\n");  // the next one is announced
    }
  } else if (scenario == "sh-full") {
    WaitShutterTraced("New Doc (DocId,0) ", 33);
    for (int i = 1; i <= 32; ++i) {
      Window(true, true, i);
      Window(true, false, i);
    }
  }
  Settle();
  Sleep(300);  // the last events reach the controller and the printer
  PrintEvents();
  Finish(0);
}

// The feeder scenarios: the program's own actors on the lockstep clock, driven by the
// test a command a line on standard input, each answered with one "verdict ..." line:
//   post ACTOR SIG W0 W1 W2 [N]  a standard event to feed, transport, shutter, udds,
//                             taskone or paper (N times back to back)
//   captadj front|rear|SIDE LE TE ADJ   the capture-adjustment event to the feeder (a
//                             number posts the event with that side byte)
//   wait COUNT TEXT           until the feeder's records hold TEXT COUNT times
//   waitin MODULE COUNT TEXT  until the records of MODULE (APaper, AUdds, ...) hold TEXT
//                             COUNT times
//   count MODULE TEXT         how many records of MODULE hold TEXT, the program idle
//   codec                     the program's I2C writes and the codec registers that do not
//                             hold the program's last value for them
//   channel N                 every record of trace channel N, as lines "channel RECORD"
//   ticks N                   the clock runs N ticks
//   setup                     what the set-ups gave the feeder, transport and sensor
//   settle                    the clock runs 100 ticks with the program idle
//   key TEXT                  TEXT and a line end typed on the console (scenario
//                             feed-keys: the back shell is not started)
//   operations                the start and end ticks of the feeder's operations
//   parm                      the feeder's settings, read with the program idle
//   trays                     the ticks in which the feeder's tray view changed
//   idle                      the program has handled what the test did (lines' waiters
//                             settled, actors idle); no tick is needed, so it also
//                             works while the clock is held
//   hold [trayempty|page|after N TEXT|in MODULE N TEXT|at TICK]  the clock stops before its
//                             next tick (with trayempty: at the first step with an empty
//                             tray waiting for its confirmation; with page: at the first
//                             step with a page past the take-away and its trail edge owed;
//                             with after: at the first step once the feeder's records
//                             hold TEXT N times, with in: once MODULE's records (APaper,
//                             ...) do; with at: at the first step once TICK ticks were
//                             taken, and a clock held before TICK moves on to it at
//                             once); answers "verdict held TICK", the ticks taken then
//   release                   the program idle, the clock goes on
//   silence SIG ...           (paper) the relay keeps these requests back (0: none again)
//   relayed SIG               (paper) the requests of SIG passed on and kept back, with
//                             their words
//   order                     (paper) every request in the order it reached the relay
//   end                       the trace, then the process ends
// Hex numbers start with 0x. It waits for the supervisor's Idle (power-up is over).
// Scenario codec-held first holds the codec program's first I2C write on the bus and
// prints "codec held H queued at most Q written W" (the writes held, the most events the
// I2C actor's queue ever held, the writes done) before it lets the bus go.
uint32_t Number(const std::string& word) { return static_cast<uint32_t>(std::stoul(word, nullptr, 0)); }

void FeedScenario() {
  if (!g_noBackShell && !WaitStarted(&g_pABackShell, kStartLimitMs)) Finish(2);
  // The start-up may clear the paper path more than once (the gates once the tray is
  // seen): the test's commands begin only when the paper control rests in Idle after a
  // settle, never while a clearing stroke is still on its way.
  for (int idle = 1;; ++idle) {
    if (!WaitTraced("Enter:Idle ", idle, kStartLimitMs)) Finish(2);
    Settle();
    const int clearings = CountTraced("Enter:Clearing ");
    const int idles = CountTraced("Enter:Idle ");
    if (clearings < 0 || idles < 0) Finish(2);
    if (idles >= clearings) break;  // every clearing has ended in Idle
    idle = clearings - 1;  // the loop waits for the Idle that ends the clearing in progress
  }
  g_probeFeed = true;
  QP::QF_addStepHook(&HoldStep);
  Settle();
  Verdict("verdict feed ready\n");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "post") {
      std::string actor, sig, w0 = "0", w1 = "0", w2 = "0", times = "1";
      in >> actor >> sig >> w0 >> w1 >> w2 >> times;
      ABaseActor* const to = actor == "feed"        ? static_cast<ABaseActor*>(g_pAFeed)
                             : actor == "transport" ? static_cast<ABaseActor*>(g_pATransport)
                             : actor == "shutter"   ? static_cast<ABaseActor*>(g_pAShutter)
                             : actor == "udds"      ? static_cast<ABaseActor*>(g_pAUdds)
                             : actor == "taskone"   ? static_cast<ABaseActor*>(g_pATaskOne)
                                                    : static_cast<ABaseActor*>(g_pAPaper);
      Idle();
      // Repeated back to back: the actor finds the later ones queued behind the first.
      for (uint32_t i = 0U; i < Number(times); ++i) {
        to->postStd(static_cast<QP::QSignal>(Number(sig)), Number(w0), Number(w1), Number(w2));
      }
      Idle();
      Verdict("verdict posted\n");
    } else if (verb == "captadj") {
      std::string side;
      int32_t le = 0, te = 0, adj = 0;
      in >> side >> le >> te >> adj;
      Idle();
      if (side == "front") {
        postFeedCaptAdjFront(le, te, adj);
      } else if (side == "rear") {
        postFeedCaptAdjRear(le, te, adj);
      } else {
        EFeedCaptAdj* const e = Q_NEW(EFeedCaptAdj, FEED_DI_SET_CAPT_ADJ_SIG);
        if (e == nullptr) Finish(4);
        e->side = static_cast<uint8_t>(Number(side));
        e->leOverscan = le;
        e->teOverscan = te;
        e->adjustment = adj;
        (void)g_pAFeed->POST(e, nullptr);
      }
      Idle();
      Verdict("verdict posted\n");
    } else if (verb == "wait") {
      int count = 0;
      in >> count;
      std::string text;
      std::getline(in, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      if (!WaitTraced(text.c_str(), count, 120000, "AFeed ")) {
        Verdict("verdict missing trace\n");
        Finish(6);
      }
      Verdict("verdict seen\n");
    } else if (verb == "waitin") {
      std::string module;
      int count = 0;
      in >> module >> count;
      std::string text;
      std::getline(in, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      module += " ";
      if (!WaitTraced(text.c_str(), count, 120000, module.c_str())) {
        Verdict("verdict missing trace\n");
        Finish(6);
      }
      Verdict("verdict seen\n");
    } else if (verb == "count") {
      std::string module;
      in >> module;
      std::string text;
      std::getline(in, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      module += " ";
      Idle();
      Verdict("verdict count %u\n", static_cast<uint32_t>(CountTraced(text.c_str(), module.c_str())));
    } else if (verb == "channel") {
      // Every record of one trace channel, a console line "channel RECORD" each.
      unsigned channel = 0U;
      in >> channel;
      Idle();
      char* buffer = nullptr;
      size_t size = 0U;
      FILE* const stream = open_memstream(&buffer, &size);
      if (stream == nullptr) Finish(4);
      DebugLogDump(stream, 0, channel);
      (void)fclose(stream);  // a memory stream: the buffer holds what was written
      std::istringstream records(std::string(buffer != nullptr ? buffer : "", size));
      free(buffer);
      uint32_t n = 0U;
      for (std::string record; std::getline(records, record);) {
        if (record.empty()) continue;
        QP::QFCritSect cs;
        ConsolePrintf("channel %s\n", record.c_str());
        ++n;
      }
      Verdict("verdict channel %u\n", n);
    } else if (verb == "ticks") {
      std::string word = "0";
      in >> word;
      const uint32_t n = Number(word);
      Idle();
      const uint32_t from = g_ticks.load();
      while (g_ticks.load() - from < n) Sleep(1);
      Idle();
      Verdict("verdict ticked\n");
    } else if (verb == "setup") {
      // What the set-ups gave the feeder, the transport and the double-feed sensor.
      Idle();
      const FeedParms& p = g_pAFeed->m_Parm;
      char text[600];
      snprintf(text, sizeof text,
               "verdict setup Gap1 %u Gap2 %u GapSwitch %u Add1 %u Add2 %u Hole %u StopOnRollover %u PrinterOn %u "
               "MultiErrUdds %u MultiErrLength %u MultiLenEnable %u MultiLen %u Batch %u Stack %u Sensitivity %u "
               "MaxPage %u IndexMax %u ExitStacking %u F_LE %d R_TE %d\n",
               p.ParmGap1, p.ParmGap2, p.GapSwitchPages, p.Add1, p.Add2, p.MaxHoleLength, p.StopOnRollover,
               p.PrinterOnOffset, p.MultiErrUdds, p.MultiErrLength, p.MultiLenEnable, p.MultiLen,
               g_pATransport->m_batchSpeed, g_pATransport->m_stackSpeed, g_pAUdds->m_sensitivity, p.MaxPageLength,
               p.PrinterIndexMax, p.ExitStacking, static_cast<int>(p.F_LE), static_cast<int>(p.R_TE));
      QP::QFCritSect cs;
      ConsolePrintf("%s", text);
    } else if (verb == "idle") {
      // What the test made happen (a count moved, a line changed) is handled: every
      // line's waiter has taken its changes and every actor is idle, checked around
      // the framework's wait as the lockstep ticker does, so an edge turned into an
      // event in between is not missed.
      bool idle = false;
      for (int waited = 0; !idle && waited < kStartLimitMs; waited += 20) {
        idle = QP::QF_lockstepProbesIdle() && QF_waitIdle(20U) && QP::QF_lockstepProbesIdle();
        if (!idle) Sleep(1);
      }
      if (!idle) Finish(4);
      Verdict("verdict idle\n");
    } else if (verb == "codec") {
      // What the codec model holds against the program's last value of each register,
      // and the writes the bus carried: "verdict codec WRITES MISMATCHES".
      Idle();
      uint8_t last[256] = {};
      bool written[256] = {};
      for (uint32_t i = 0U; i < CHwiCodec::kProgramPairs; ++i) {
        last[CHwiCodec::kProgram[i].reg] = CHwiCodec::kProgram[i].value;
        written[CHwiCodec::kProgram[i].reg] = true;
      }
      uint32_t mismatches = 0U;
      for (uint32_t r = 0U; r < 256U; ++r) {
        if (written[r] && i2c_model::Register(static_cast<uint8_t>(r)) != last[r]) ++mismatches;
      }
      uint32_t writes = 0U;
      for (const i2c_model::Transfer& t : i2c_model::Transfers()) writes += t.write ? 1U : 0U;
      Verdict("verdict codec %u %u\n", writes, mismatches);
    } else if (verb == "key") {
      // The rest of the line and a line end typed on the console (the terminal stays
      // line-buffered without the back shell).
      std::string text;
      std::getline(in, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      text += "\n";
      const bool typed = g_consoleMaster >= 0 &&
                         write(g_consoleMaster, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      Verdict(typed ? "verdict keyed\n" : "verdict not keyed\n");
    } else if (verb == "settle") {
      Settle();
      Verdict("verdict settled\n");
    } else if (verb == "operations") {
      Idle();
      std::lock_guard<std::mutex> lock(g_probeMutex);
      for (const auto& op : g_feedOperations) Verdict("verdict operation %u %u\n", op.first, op.second);
      Verdict("verdict operations %u\n", static_cast<uint32_t>(g_feedOperations.size()));
    } else if (verb == "parm") {
      // The idle wait orders the actor's last writes before these reads.
      Idle();
      const FeedParms& p = g_pAFeed->m_Parm;
      char text[400];
      snprintf(text, sizeof text,
               "verdict parm Mag %u CaptDpi %u PrinterIndex %u PrinterIndexMax %u MaxPageLength %u ExitStacking %u "
               "F_LE %d F_TE %d FrontCaptAdj %d R_LE %d R_TE %d RearCaptAdj %d BatchFed %u TimeoutAction %u "
               "LeToTakeaway %u DebugCtrl %u\n",
               p.Mag, p.CaptDpi, p.PrinterIndex, p.PrinterIndexMax, p.MaxPageLength, p.ExitStacking,
               static_cast<int>(p.F_LE), static_cast<int>(p.F_TE), static_cast<int>(p.FrontCaptAdj),
               static_cast<int>(p.R_LE), static_cast<int>(p.R_TE), static_cast<int>(p.RearCaptAdj),
               g_pAFeed->m_BatchFed, g_pAFeed->m_TimeoutAction, p.LeToTakeaway, static_cast<unsigned>(p.DebugCtrl));
      QP::QFCritSect cs;
      ConsolePrintf("%s", text);
    } else if (verb == "trays") {
      Idle();
      std::lock_guard<std::mutex> lock(g_probeMutex);
      for (const auto& t : g_trayReports) Verdict("verdict tray %u %u\n", t.first, t.second);
      Verdict("verdict trays %u\n", static_cast<uint32_t>(g_trayReports.size()));
    } else if (verb == "hold") {
      std::string kind;
      in >> kind;
      if (kind == "at") in >> g_holdTick;
      if (kind == "in") {  // as after, in another module's records
        in >> g_holdModule;
        g_holdModule += " ";
        kind = "after";
      } else if (kind == "after") {
        g_holdModule = "AFeed ";
      }
      if (kind == "after") {
        in >> g_holdCount;
        std::getline(in, g_holdText);
        if (!g_holdText.empty() && g_holdText[0] == ' ') g_holdText.erase(0, 1);
      }
      std::unique_lock<std::mutex> lock(g_holdMutex);
      if (kind == "at" && g_held && g_heldTick < g_holdTick) {
        // Held before the tick: the clock moves on to it with no release in between,
        // which would let it run past the tick before the new hold is armed.
        lock.unlock();
        Idle();  // what the test made happen meanwhile is handled before the next tick
        lock.lock();
        g_held = false;
        g_holdChanged.notify_all();
      }
      const uint32_t tick = ArmHoldAndWait(lock, kind == "trayempty" ? kHoldTrayEmptyPending
                                                 : kind == "page"    ? kHoldInPage
                                                 : kind == "after"   ? kHoldAfterTrace
                                                 : kind == "at"      ? kHoldAtTick
                                                                     : kHoldNow);
      lock.unlock();
      Verdict("verdict held %u\n", tick);
    } else if (verb == "release") {
      ReleaseClock();
      Verdict("verdict released\n");
    } else if (verb == "silence") {
      // The relay keeps these back from now on (0: passes everything again).
      std::string sig;
      Idle();
      while (in >> sig) {
        if (g_relay != nullptr) g_relay->Silence(static_cast<QP::QSignal>(Number(sig)));
      }
      Verdict("verdict silenced\n");
    } else if (verb == "relayed") {
      // "verdict relayed SIG PASSED KEPT W0 W1 W2" per request of SIG (the words of each),
      // then "verdict relayed SIG PASSED KEPT".
      std::string sig = "0";
      in >> sig;
      Idle();
      const QP::QSignal s = static_cast<QP::QSignal>(Number(sig));
      const std::pair<uint32_t, uint32_t> n = g_relay != nullptr ? g_relay->Counts(s) : std::make_pair(0U, 0U);
      if (g_relay != nullptr) {
        for (const auto& w : g_relay->Words(s)) {
          QP::QFCritSect cs;
          ConsolePrintf("verdict words 0x%x %u %u %u\n", static_cast<unsigned>(s), static_cast<unsigned>(w[0]),
                        static_cast<unsigned>(w[1]), static_cast<unsigned>(w[2]));
        }
      }
      Verdict("verdict relayed 0x%x %u %u\n", s, n.first, n.second);
    } else if (verb == "order") {
      // The run's requests in the order they reached the relay.
      Idle();
      std::string all;
      if (g_relay != nullptr) {
        for (QP::QSignal s : g_relay->Order()) {
          char hex[16];
          snprintf(hex, sizeof hex, " 0x%x", static_cast<unsigned>(s));
          all += hex;
        }
      }
      QP::QFCritSect cs;
      ConsolePrintf("verdict order%s\n", all.c_str());
    } else if (verb == "end") {
      {
        std::lock_guard<std::mutex> lock(g_holdMutex);
        g_holdArmed = kHoldNone;
        g_held = false;
      }
      g_holdChanged.notify_all();
      Settle();
      Sleep(300);  // the last events reach the controller and the printer
      Finish(0);
    } else {
      Verdict("verdict unknown\n");
    }
  }
  Finish(7);
}

void Watch(std::string scenario) {
  const auto start = std::chrono::steady_clock::now();
  if (scenario.rfind("dx-", 0) == 0) DxScenario(scenario);
  if (scenario.rfind("tr-", 0) == 0) TransportScenario(scenario);
  if (scenario.rfind("sh-", 0) == 0) ShutterScenario(scenario);
  if (scenario == "codec-held") {
    // The bus holds the codec program's first write. The sensor's actor sends the next
    // burst only on the answer to this one, so nothing else may reach the I2C actor's
    // queue meanwhile; a second post would have been made by the actor's start, which
    // has returned, or in the grace below.
    bool held = false;
    for (int waited = 0; !held && waited < kStartLimitMs; waited += 10) {
      held = i2c_model::HeldWrites() == 1U;
      if (!held) Sleep(10);
    }
    if (!held || !WaitStarted(&g_pAUdds, kStartLimitMs)) Finish(2);
    Sleep(300);
    const uint32_t capacity = ABaseActor::kQueueLength + 1U;
    const uint32_t queued = capacity - QP::QF::getQueueMin(static_cast<uint_fast8_t>(AI2c::kPriority));
    uint32_t written = 0U;
    for (const i2c_model::Transfer& t : i2c_model::Transfers()) written += t.write ? 1U : 0U;
    {
      QP::QFCritSect cs;
      ConsolePrintf("codec held %u queued at most %u written %u\n", i2c_model::HeldWrites(), queued, written);
    }
    i2c_model::ReleaseWrites();
    FeedScenario();
  }
  if (scenario == "feed" || scenario == "paper" || scenario == "feed-keys") FeedScenario();
  if (scenario == "lockstep-ticker") {
    if (!WaitFor(&g_pABackShell, kStartLimitMs)) Finish(2);
    static SlowTicker ticker;
    ticker.start(30U);
    while (ticker.events.load() < 50U) Sleep(10);
    Verdict("verdict slow ticker lag %u\n", ticker.maxLag.load());
    Finish(0);
  }
  if (scenario == "startup" || scenario == "late-reply" || scenario == "assert") {
    if (!WaitFor(&g_pABackShell, kStartLimitMs)) Finish(2);
    Sleep(300);
    if (scenario == "late-reply") g_pAMain->postStd(MAIN_INIT_REPLY_SIG, 999U);
    if (scenario == "assert") {
      Sleep(1500);  // the controller's link is up
      std::thread a([] { Q_onAssert("qf_port", 600); });
      std::thread b([] { Q_onAssert("qf_port", 600); });
      a.join();
      b.join();
      Q_onAssert("../Mov/gen/APaper", 1747);
    }
    Finish(0);
  }
  if (scenario == "wait") {  // the test drives the simulators meanwhile and says when it has seen enough
    if (!WaitFor(&g_pABackShell, kStartLimitMs)) Finish(2);
    WaitGo();
    Finish(0);
  }
  if (scenario == "udds-silent") {
    // The stand-in reply comes 3,500 ticks after the start; a loaded machine stretches
    // ticks, so the wait is the start limit's (the test bounds the tick it came at).
    const bool started = WaitFor(&g_pAShutter, kStartLimitMs);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    {
      QP::QFCritSect cs;
      ConsolePrintf("verdict shutter %s after %ld ms, at tick %u\n", started ? "started" : "missing", ms,
                    static_cast<unsigned>(g_shutterStartTick.load()));
    }
    if (!WaitFor(&g_pABackShell, kStartLimitMs)) Finish(2);
    Finish(0);
  }
  if (scenario == "two-silent") {
    // The first silent actor's time-out has been reported and its stand-in reply has
    // started the second silent one.
    if (!WaitTraced("Problem with thread(s)", 1, kStartLimitMs, "AMain ")) Finish(2);
    Sleep(1000);
    {
      QP::QFCritSect cs;
      ConsolePrintf("verdict transport %s\n", g_pATransport == nullptr ? "never started" : "started");
    }
    // A second application start while the sequence waits; the time-out is not armed again.
    g_pAMain->postStd(MAIN_INIT_TIMEOUT_SIG);
    if (!WaitTraced("App already started", 1, kStartLimitMs, "AMain ")) Finish(2);
    Sleep(3800);  // long enough for a time-out armed again to be reported
    Finish(0);
  }
  if (scenario == "shell-probe") {  // the I2C actor's read reply to the back shell; test 20
    if (!WaitStarted(&g_pABackShell, kStartLimitMs) || !WaitStarted(&g_pATaskOne, kStartLimitMs)) Finish(2);
    EI2cMsg* const reply = Q_NEW(EI2cMsg, I2C_READ_MESSAGE_SIG);
    reply->deviceId = 0U;
    reply->replyActor = g_pABackShell;
    reply->replySignal = 0U;
    reply->dataLength = 3U;
    reply->data[0] = 0x0AU;
    reply->data[1] = 0xB0U;
    reply->data[2] = 0xFFU;
    reply->regLength = 0U;
    reply->dataPtr = nullptr;
    g_pABackShell->POST(reply, nullptr);
    g_pATaskOne->postStd(TASKONE_TEST_START_SIG, 20U);
    if (!WaitTraced("No Test", 1, kStartLimitMs, "CDevOne")) Finish(2);
    Sleep(200);
    Finish(0);
  }
  if (scenario == "setup-early") {  // the double-feed actor is silent: the start waits
    if (!WaitStarted(&g_pAPaper, kStartLimitMs)) Finish(2);
    Sleep(1500);  // the controller's link is up
    {
      QP::QFCritSect cs;
      ConsolePrintf("verdict setup posted\n");
    }
    g_pAPaper->postStd(SHARED_PARAM_RQ_SETUP_PAPER_SIG);
    if (!WaitTraced("MOV Alive in 5", 1, kStartLimitMs)) Finish(2);  // the announcement
    Sleep(3000);  // power-up runs: a request kept for later would be taken meanwhile
    Finish(0);
  }
  if (scenario == "feed-s0") {
    if (!WaitStarted(&g_pABackShell, kStartLimitMs)) Finish(2);
    if (!WaitTraced("Enter:Idle ", 1, kStartLimitMs)) Finish(2);  // power-up and its path check are over
    {
      QP::QFCritSect cs;
      ConsolePrintf("verdict s0 edge\n");
    }
    g_pAFeed->postStd(FEED_NT_S0_LEAD_EDGE_SIG);
    g_pAFeed->postStd(FEED_RQ_CHECK_PATH_SIG);
    g_pAFeed->postStd(FEED_RQ_RAISE_GATES_SIG, 0U);
    if (!WaitTraced("raise gates skipped", 1, kStartLimitMs, "AFeed ")) Finish(2);
    Sleep(300);  // the console line follows
    Finish(0);
  }
  if (scenario == "i2c-read") {  // the I2C actor's read replies, and replies made here
    // Power-up is over: its forward stroke gets no reply, 3000 ticks end it.
    if (!WaitTraced("Enter:Idle ", 1, 30000)) Finish(2);
    const uint8_t values[][2] = {{0x10U, 0xA1U}, {0x11U, 0xB2U}, {0x12U, 0x03U}, {0x13U, 0x44U},
                                 {0x14U, 0x55U}, {0x21U, 0x66U}, {0x22U, 0x77U}};
    for (const auto& v : values) i2c_model::SetRegister(v[0], v[1]);
    g_pAI2c->ReadReg8(0U, 0x10U, 3U, g_pAPaper);           // command byte, then from 0x10
    g_pAI2c->Read(0U, 2U, g_pAPaper, 0U);                  // from where the pointer stands: 0x13
    g_pAI2c->ReadReg16(0U, 0x2030U, 2U, g_pAPaper, true);  // pointer 0x20, 0x30 written there, then 0x21
    Sleep(1000);
    const struct {
      uint8_t device;
      uint8_t regLength;
      uint32_t count;
    } made[] = {{0x22U, 1U, 1U}, {0U, 4U, 300U}, {0U, 0U, 0U}};
    for (const auto& m : made) {
      EI2cMsg* const e = Q_NEW(EI2cMsg, I2C_READ_MESSAGE_SIG);
      if (e == nullptr) Finish(2);
      e->deviceId = m.device;
      e->replyActor = g_pAPaper;
      e->replySignal = 0U;
      for (uint8_t i = 0U; i < EI2cMsg::kRegSize; ++i) e->regBytes[i] = static_cast<uint8_t>(5U + i);
      e->dataLength = m.count;
      for (uint32_t i = 0U; i < EI2cMsg::kDataSize; ++i) e->data[i] = static_cast<uint8_t>(9U + i);
      e->mask = 0U;
      e->regLength = m.regLength;
      e->dataPtr = e->data;
      e->delay = 0U;
      if (!g_pAPaper->POST(e, nullptr)) Finish(2);
      Sleep(100);  // one print after the other
    }
    g_pAPaper->postStd(SHARED_PAPER_NT_PING_SIG, 0xEU);  // ends the line a count of 0 leaves open
    Sleep(300);
    Finish(0);
  }
  if (scenario == "defer-full") {
    if (!WaitTraced("Enter:Idle ", 1, 30000)) Finish(2);  // power-up is over
    // A gate raise whose stroke nobody answers (no transport): 1500 ticks in the
    // feed-path check, where everything else is deferred; nine pings for the eight entries.
    g_pAPaper->postStd(PAPER_DI_RAISE_GATES_SIG, 0U);
    for (uint32_t i = 1U; i <= 9U; ++i) g_pAPaper->postStd(SHARED_PAPER_NT_PING_SIG, i);
    if (!WaitTraced("Enter:Idle ", 2, 30000)) Finish(2);  // the limit has ended the check
    Sleep(300);                                           // the ping that came back is printed
    {
      QP::QFCritSect cs;
      ConsolePrintf("verdict first check over\n");
    }
    g_pAPaper->postStd(PAPER_DI_RAISE_GATES_SIG, 0U);
    if (!WaitTraced("Enter:Idle ", 3, 30000)) Finish(2);
    Sleep(300);
    Finish(0);
  }
  if (scenario == "defer-setup") {
    // Neither transport nor feeder: every stroke and path check ends by its limit. The
    // feeder's power-normal reply is given here once the other two have come.
    if (!WaitTraced("Normal (sig,id) ", 2, 30000)) Finish(2);
    g_pAPaper->postStd(PAPER_RP_POWER_NORMAL_SIG, AFeed::kActorId);
    if (!WaitTraced("Enter:Idle ", 1, 30000)) Finish(2);  // power-up is over
    g_pAPaper->postStd(PAPER_DI_RAISE_GATES_SIG, 0U);
    for (uint32_t i = 1U; i <= 9U; ++i) g_pAPaper->postStd(SHARED_PAPER_NT_PING_SIG, i);
    if (!WaitTraced("Enter:Idle ", 2, 30000)) Finish(2);  // seven pings stay deferred
    Sleep(300);
    // The first multifeed set-up takes the eighth place and waits for the path check
    // (500 ticks, unanswered); the second, in that wait, is handled and returns to Idle
    // without a recall; the third finds the queue full.
    g_pAPaper->postStd(SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG, 1U);
    g_pAPaper->postStd(SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG, 2U);
    g_pAPaper->postStd(SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG, 3U);
    if (!WaitTraced("Setup (sig,0) ", 1, 30000)) Finish(2);  // the second one's limit
    {
      QP::QFCritSect cs;
      ConsolePrintf("verdict setups over\n");
    }
    g_pAPaper->postStd(PAPER_DI_RAISE_GATES_SIG, 0U);  // its end recalls the oldest: ping 2
    if (!WaitTraced("Enter:Idle ", 3, 30000)) Finish(2);
    Sleep(300);
    Finish(0);
  }
  Finish(3);
}

}  // namespace

// The console switch: the back shell silences the console of a process whose input
// is not a terminal, and the verdicts and the trace dump go through the console. So
// the runner puts a pseudo-terminal on descriptor 0 (nobody types on it: the shell
// waits for its first key for good) and reads its commands from where its standard
// input was. "--no-terminal" after the scenario leaves the input as it is.
// The test's commands, read with plain reads from the descriptor they came on.
class CommandBuffer : public std::streambuf {
 public:
  explicit CommandBuffer(int fd) : m_fd(fd) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = read(m_fd, m_buffer, sizeof m_buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(m_buffer, m_buffer, m_buffer + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int m_fd;
  char m_buffer[4096];
};

void GiveConsoleATerminal() {
  static int commands = dup(0);
  int const master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (commands < 0 || master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    fprintf(stderr, "runner: no pseudo-terminal\n");
    _exit(2);
  }
  int const slave = open(name, O_RDWR | O_NOCTTY);
  if (slave < 0 || dup2(slave, 0) != 0) {
    fprintf(stderr, "runner: no pseudo-terminal\n");
    _exit(2);
  }
  close(slave);
  g_consoleMaster = master;
  (void)fcntl(commands, F_SETFD, FD_CLOEXEC);
  // The master stays open for the process's life: the shell's reads then wait.
  // The program's own switch of the standard streams comes first: made later, it would
  // put a new buffer on descriptor 0 in place of this one.
  std::ios::sync_with_stdio(false);
  static CommandBuffer input(commands);
  std::cin.rdbuf(&input);
}

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (!(argc > 2 && std::string(argv[2]) == "--no-terminal")) GiveConsoleATerminal();
  if (scenario == "udds-silent" || scenario == "two-silent" || scenario == "setup-early")
    AMain::SetStartOperation(4U, &Silent);
  if (scenario == "two-silent") AMain::SetStartOperation(5U, &Silent);
  if (scenario == "udds-silent") {
    g_startShutter = AMain::GetStartOperation(5U);
    AMain::SetStartOperation(5U, &StartShutterAtTick);
  }
  if (scenario == "defer-full" || scenario == "defer-setup") AMain::SetStartOperation(6U, &NoTransport);
  if (scenario == "defer-setup") AMain::SetStartOperation(7U, &NoFeeder);
  if (scenario == "paper") AMain::SetStartOperation(8U, &StartRelayAndBackShell);
  if (scenario == "codec-held") {
    i2c_model::Faults faults;
    faults.holdWrites = true;
    i2c_model::SetFaults(faults);
  }
  if (scenario == "feed-keys") {
    g_noBackShell = true;
    AMain::SetStartOperation(8U, &NoBackShell);
  }
  if (scenario.rfind("dx-", 0) == 0 || scenario.rfind("tr-", 0) == 0 || scenario.rfind("sh-", 0) == 0) {
    AMain::SetStartOperation(2U, &StartTarget);
  }
  std::thread(&Watch, scenario).detach();
  return AppMain();
}
