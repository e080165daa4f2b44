/*
 * Turns a test number into events for the motion actors, or into a direct exercise of the FPGA
 * test register. RunTest picks the case; most cases only post and return, so the effect shows
 * later, in the actor that takes the event. The toggles remember what was last asked for, not what
 * the actor did: a post skipped for a null actor still flips them. Distance triggers are preset
 * first and then started by group, and the tests rely on the receiving actor's queue to keep that
 * order.
 */
#include "Mov/gen/CDevOne.h"

#include <chrono>
#include <thread>

#include "Mov/control/motion/CDistancer.h"
#include "Mov/gen/AMain.h"
#include "Mov/gen/APaper.h"
#include "Mov/gen/MotionActors.h"
#include "Shared/common/src/CHwiFpga.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {

DebugLogModule g_log("../Mov/control/CDevOne", 0U, true);

// The toggles and the numbered trigger's counter; touched only by the test actor's thread.
bool g_transportStarted = false;
bool g_fastStart = false;     // test 0: the next start uses speed 2
bool g_debugOn = false;       // test 11
bool g_clutchOn = false;      // test 6
bool g_feederOn = false;      // test 8
bool g_motorRunning = false;  // test 9
bool g_motorSlow = false;     // test 9: the next start uses speed 0
uint8_t g_counterId = 0U;     // test 13: 0 to 31

constexpr uint32_t kTestDistance = 256U;
constexpr uint32_t kMotorSettleMs = 120U;

void PostTo(ABaseActor* actor, QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U) {
  if (actor != nullptr) actor->postStd(sig, d0, d1, d2);  // a test may have replaced the actor
}

// The register test: every result is traced, the run carries on after a failure
// (a failed read shows as 0xDEADC0DE).
void FpgaTest() {
  // Register 1 is only read; the writes below go to register 6 alone.
  CFpgaRegisters version(1U);
  CFpgaRegisters test(6U);
  uint32_t first = 0U;
  (void)version.readInto(0U, first);
  LogTrace(g_log, __LINE__, "1a Read FPGA version ", version.read(), first);
  LogTrace(g_log, __LINE__, "2a Read Test Reg ", test.read(), 0U);
  const struct {
    uint32_t value;
    const char* label;
  } writes[] = {{0x87654321U, "3a Read Test Reg "},
                {0x12345678U, "3b Read Test Reg "},
                {0x00001234U, "3c Read Test Reg "},
                {0xFFFFFFFFU, "4a Read Test Reg "}};
  for (const auto& w : writes) {
    (void)test.write(w.value);  // the read back shows a failed write
    LogTrace(g_log, __LINE__, w.label, test.read(), 0U);
  }
  auto bit = [&](uint32_t b) { LogTrace(g_log, __LINE__, test.testBits(b) ? "Bit is set " : "Bit is NOT set", b, 0U); };
  (void)test.clearBits(0x80000101U);
  // The last write left all bits set, so on a register that keeps its bits this reads 0x7FFFFEFE,
  // and both checks that follow report their bit as not set.
  LogTrace(g_log, __LINE__, "5a Read Test Reg ", test.read(), 0U);
  bit(0x1U);
  bit(0x100U);
  (void)test.setBits(0x1U);
  // Only bit 0 was put back: the value should be 0x7FFFFEFF, with 0x1 reported set and 0x100 still
  // not set.
  LogTrace(g_log, __LINE__, "5b Read Test Reg ", test.read(), 0U);
  bit(0x1U);
  bit(0x100U);
  (void)test.write(0x00FFFF00U);
  LogTrace(g_log, __LINE__, "6 Read Test Reg ", test.read(), 0U);
  const struct {
    uint32_t bits;
    const char* label;
  } sets[] = {{0x1U, "6a Read Test Reg "},
              {0x2U, "6b Read Test Reg "},
              {0x4U, "6c Read Test Reg "},
              {0x8U, "6d Read Test Reg "}};
  // setBits adds to what is already there, so starting from 0x00FFFF00 the four reads should give
  // 0x00FFFF01, 0x00FFFF03, 0x00FFFF07 and 0x00FFFF0F.
  for (const auto& s : sets) {
    (void)test.setBits(s.bits);
    LogTrace(g_log, __LINE__, s.label, test.read(), 0U);
  }
}

void TransportToggle() {
  if (!g_transportStarted) {
    // Starts alternate between the two speeds: the first sends 0, the second 2, the third 0 again.
    // The choice flips only on a start, so the stop in between does not use up a turn.
    const uint32_t speed = g_fastStart ? 2U : 0U;
    g_fastStart = !g_fastStart;
    PostTo(g_pATransport, TRANSPORT_DI_SET_SPEED_SIG, speed, speed);
    PostTo(g_pAPaper, SHARED_PAPER_DI_START_TRANSPORT_SIG);
    g_transportStarted = true;
  } else {
    PostTo(g_pAPaper, SHARED_PAPER_DI_STOP_TRANSPORT_SIG);
    g_transportStarted = false;
  }
}

void MotorToggle() {
  if (!g_motorRunning) {
    // The order is the reverse of test 0: the first start asks for 2, the next for 0. Speed,
    // energize and start all go to the same queue, so the actor takes them in this order, with the
    // pause giving it time to energize before the start arrives.
    PostTo(g_pATransport, TRANSPORT_DI_SET_SPEED_SIG, g_motorSlow ? 0U : 2U);
    g_motorSlow = !g_motorSlow;
    PostTo(g_pATransport, TRANSPORT_RQ_ENERGIZE_SIG);
    std::this_thread::sleep_for(std::chrono::milliseconds(kMotorSettleMs));  // holds up only this actor
    PostTo(g_pATransport, TRANSPORT_RQ_START_SIG);
    g_motorRunning = true;
  } else {
    PostTo(g_pATransport, TRANSPORT_RQ_STOP_SIG);
    g_motorRunning = false;
  }
}

void DebugToggle() {
  if (!g_debugOn) {
    // The post is made before the guard exists, so the critical section covers only the print.
    PostTo(g_pADistancer, DISTANCER_BEGIN_DEBUG_SIG, 0U);
    QP::QFCritSect cs;
    ConsolePrintf("DxTest1: Dx Debug On \n");
  } else {
    PostTo(g_pADistancer, DISTANCER_END_DEBUG_SIG, 0U);
    QP::QFCritSect cs;
    ConsolePrintf("DxTest1: Dx Debug Off \n");
  }
  g_debugOn = !g_debugOn;
}

void TriggerSequence() {
  // The first trigger is cancelled right after its start, and the same signal is then preset again
  // at 512 counts, which exercises reuse after a cancel. DxCancel selects by signal, so it has to
  // be posted before the new preset or it would take that one away as well.
  DxPreset(3U, 256U, DISTANCER_TEST_0_SIG, g_pADistancer, 0U);
  DxStart(3U);
  DxCancel(DISTANCER_TEST_0_SIG);
  DxPreset(3U, 512U, DISTANCER_TEST_0_SIG, g_pADistancer, 0U);
  DxPreset(3U, 512U, DISTANCER_TEST_1_SIG, g_pADistancer, 0U);
  DxStart(3U);
  DxPreset(3U, 768U, FEED_PING_SIG, g_pADistancer, 0U);
  DxPreset(0U, 768U, FEED_PING_SIG, g_pAFeed, 0U);
  DxStart(3U);
  DxStart(0U);
}

void ThirtyTwoTriggers() {
  for (uint32_t i = 0U; i < 32U; ++i) {
    // Distances climb by 16 counts: i = 0 gives 256 and i = 31 gives 752. Even values of i go to
    // the shutter actor and odd ones to the feeder, so neighbouring distances alternate between
    // the two targets.
    const uint32_t distance = 256U + 16U * i;
    if (i % 2U == 0U) {
      DxPreset(2U, distance, SHUTTER_PING_SIG, g_pAShutter, 0U);
    } else {
      DxPreset(0U, distance, FEED_PING_SIG, g_pAFeed, 0U);
    }
  }
  DxStart(3U);
  DxStart(0U);
}

void Location() {
  // A second counter object beside ADistancer's: its single-instance checks report
  // on the first run only; its construction cancels every configured counter.
  static CDistancer* const distancer = new CDistancer();  // kept for the process's life
  const uint32_t location = distancer->location();
  QP::QFCritSect cs;
  ConsolePrintf("Dx Location = 0x%x\n", static_cast<unsigned>(location));
}

}  // namespace

void CDevOne::RunTest(uint32_t n) {
  switch (n) {
    // Numbers above 19 fall through to default, which traces a warning and posts nothing.
    case 0U: TransportToggle(); return;
    case 1U: FpgaTest(); return;
    case 3U:
      PostTo(g_pAPaper, SHARED_PAPER_DI_HALT_TRANSPORT_SIG);
      PostTo(g_pATransport, TRANSPORT_DI_DEBUG_ACTION_SIG, 1U);
      PostTo(g_pAFeed, SHARED_FEED_DI_DIAG_CLUTCH_OFF_SIG);
      PostTo(g_pATransport, TRANSPORT_DI_RELAX_SIG);
      return;
    case 6U:
      PostTo(g_pAFeed, g_clutchOn ? SHARED_FEED_DI_DIAG_CLUTCH_OFF_SIG : SHARED_FEED_DI_DIAG_CLUTCH_ON_SIG);
      g_clutchOn = !g_clutchOn;
      return;
    case 7U: PostTo(g_pAPaper, SHARED_PAPER_DI_CLEAR_PATH_SIG); return;
    case 8U:
      PostTo(g_pAFeed, g_feederOn ? FEED_RQ_STOP_SIG : FEED_RQ_START_SIG);
      g_feederOn = !g_feederOn;
      return;
    case 9U: MotorToggle(); return;
    case 10U: DxCancelAll(); return;
    case 11U: DebugToggle(); return;
    case 12U:
      // Two triggers in one group, at 256 and 512 counts, so a single start should give two
      // firings a known distance apart.
      DxPreset(3U, kTestDistance, DISTANCER_TEST_0_SIG, g_pADistancer, 0U);
      DxPreset(3U, 2U * kTestDistance, DISTANCER_TEST_1_SIG, g_pADistancer, 0U);
      DxStart(3U);
      return;
    case 13U:
      PostTo(g_pADistancer, DISTANCER_SET_N_SIG, g_counterId, kTestDistance);
      PostTo(g_pADistancer, DISTANCER_START_N_SIG, 0U);
      // The id runs 0, 1, up to 31 and then returns to 0, as (31 + 1) % 32, so repeated runs step
      // through the ids in turn.
      g_counterId = static_cast<uint8_t>((g_counterId + 1U) % 32U);
      return;
    case 15U: TriggerSequence(); return;
    case 16U:
      // Presets nothing itself: it starts whatever earlier requests have left in groups 0, 2 and
      // 3.
      DxStart(0U);
      DxStart(2U);
      DxStart(3U);
      return;
    case 17U: ThirtyTwoTriggers(); return;
    case 18U:
      PostTo(g_pADistancer, DISTANCER_BEGIN_DEBUG_SIG, 0U);
      // With the debug bracket and the start, this test posts 1 + 32 + 1 + 1 = 35 events in one
      // burst. ADistancer's queue has 40 entries, so a larger count here needs a look at that
      // length first.
      for (uint32_t i = 0U; i < 32U; ++i) PostTo(g_pADistancer, DISTANCER_SET_N_SIG, i, kTestDistance);
      PostTo(g_pADistancer, DISTANCER_START_N_SIG, 0U);
      PostTo(g_pADistancer, DISTANCER_END_DEBUG_SIG, 0U);
      return;
    case 19U: Location(); return;
    case 2U:
    case 4U:
    case 5U:
    case 14U: return;  // no test behind these numbers
    default: LogTrace(g_log, __LINE__, "WARN: ", "No ", "Test ", 0U, 0U); return;
  }
}
