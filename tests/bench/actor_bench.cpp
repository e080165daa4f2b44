// Measures the event hand-off between two actor threads (one side posts a
// standard event stamped with the time, the other notes when it handles it) and
// the tick period the ticker loop achieves at 1000 ticks per second over 10 s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Shared/gen/src/ABaseActor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Application signals start at Q_USER_SIG, as the framework reserves the values below it.
constexpr QP::QSignal kStampSig = QP::Q_USER_SIG;
constexpr QP::QSignal kNextSig = QP::Q_USER_SIG + 1U;
constexpr int kHandOffs = 20000;
constexpr int kTickSeconds = 10;

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Written only by the receiver's thread. main reads it after seeing done, when no further event is
// on its way.
std::vector<uint64_t> g_latencies;
std::atomic<int> g_ticks{0};
// Set before the ticker starts, as the tick callback compares against it.
Clock::time_point g_tickEnd;

// Sends a stamped event to its peer on every kNextSig; the peer records the
// hand-off time and asks for the next one.
class Bouncer : public ABaseActor {
 public:
  Bouncer() : ABaseActor(Q_STATE_CAST(&Bouncer::Initial)) { setName("Bench "); }
  Bouncer* peer = nullptr;
  std::atomic<bool> done{false};

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const) { return Q_TRAN(&Bouncer::Running); }
  static QP::QState Running(void* const me, QP::QEvt const* const e) {
    Bouncer* const self = Q_ME(Bouncer);
    EStdMsg const* const msg = static_cast<EStdMsg const*>(e);
    if (e->sig == kNextSig) {
      uint64_t const now = NowNs();
      // An event carries two 32-bit words, so the 64-bit time travels as its low half, then its
      // high half. A time of 0x100000002 goes as 2 and 1, and the peer joins them again.
      self->peer->postStd(kStampSig, static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32));
      return Q_HANDLED();
    }
    if (e->sig == kStampSig) {
      uint64_t const sent = (static_cast<uint64_t>(msg->data1) << 32) | msg->data0;
      g_latencies.push_back(NowNs() - sent);
      if (static_cast<int>(g_latencies.size()) < kHandOffs) {
        // The next event is requested only after this one is recorded, so a single event is under
        // way at a time and no queueing delay enters the figures.
        self->peer->postStd(kNextSig);
      } else {
        self->done = true;
      }
      return Q_HANDLED();
    }
    return Q_SUPER(&QP::QHsm::top);
  }
};

// Takes a copy because it sorts. The values must not be empty, since the size minus one would wrap
// around. The index is cut down to a whole number: for 20000 values and 0.5 it is 9999.
uint64_t Percentile(std::vector<uint64_t> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1U))];
}

}  // namespace

extern "C" void Q_onAssert(char const* module, int location) {
  std::fprintf(stderr, "assert %s %d\n", module, location);
}
void QP::QF::onStartup() { QF_setTickRate(1000U); }
void QP::QF::onCleanup() {}
void QF_onClockTick() {
  QF_TICK_X(0U, nullptr);
  ++g_ticks;
  // Stopping the framework from the tick callback is what lets run() in main return.
  if (Clock::now() >= g_tickEnd) QP::QF::stop();
}

int main() {
  // The final 0 keeps a policy already set in the environment.
  setenv("SCANNER_SCHED_POLICY", "normal", 0);
  QP::QF::init();
  // 1024 bytes in blocks of 16 leave room for at most 64 events, plenty for a single one in
  // flight.
  static char pool[64 * 16];
  QP::QF::poolInit(pool, sizeof pool, 16U);
  g_latencies.reserve(kHandOffs);
  static Bouncer sender, receiver;
  // Both links must be in place before the first event, because the handlers use peer without
  // checking it.
  sender.peer = &receiver;
  receiver.peer = &sender;
  receiver.start(2U);
  sender.start(3U);
  // This one event sets off the whole chain; from here on the two actors keep each other going
  // until kHandOffs times are recorded.
  sender.postStd(kNextSig);
  while (!receiver.done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("hand-off latency over %d events: p50 %.1f us, p99 %.1f us\n", kHandOffs,
              static_cast<double>(Percentile(g_latencies, 0.50)) / 1000.0,
              static_cast<double>(Percentile(g_latencies, 0.99)) / 1000.0);

  Clock::time_point const begin = Clock::now();
  g_tickEnd = begin + std::chrono::seconds(kTickSeconds);
  QP::QF::run();
  double const elapsedUs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count());
  // The average over the whole run: 10 s with 10000 ticks would print 1000.0 us, and missed ticks
  // make it larger.
  std::printf("tick period at 1000 per second over %d s: %.1f us (%d ticks)\n", kTickSeconds, elapsedUs / g_ticks,
              g_ticks.load());
  sender.stop();
  receiver.stop();
  return 0;
}
