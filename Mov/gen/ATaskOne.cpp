/*
 * Runs a small debug actor that stays in one state, Idle, and reacts to LED commands, a ping, a
 * test request and a periodic time event. The LED commands set the line at once and store a mode;
 * Tick reads the modes on each timeout and blinks an LED, writes FPGA registers or pulses the LED
 * line. Debug2 takes the mode, the timer period and the repeat count from the three data words of
 * one message. Initial arms the timer and sets the flash mode before Idle runs, so LED 0 blinks
 * without a command.
 */
#include "Mov/gen/CDevOne.h"
#include "Mov/gen/MotionActors.h"
#include "Shared/common/src/CHwiFpga.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MainReply.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

namespace {

const DebugLogModule& Log() { return MotionActorModule("../Mov/gen/ATaskOne"); }

// The FPGA counter value of mode 5; touched only by the actor's thread.
uint32_t g_fpgaCounter = 0U;

// Built on the first call rather than during static initialization, then reused by later writes.
CFpgaRegisters& CounterRegister() {
  static CFpgaRegisters r(1797U);  // 0x705
  return r;
}
CFpgaRegisters& ClearRegister() {
  static CFpgaRegisters r(1801U);  // 0x709
  return r;
}

struct TaskOneSignalName {
  QP::QSignal sig;
  const char* name;
};
#define NVQ_TASKONE_SIGNAL(sig_) \
  { sig_, #sig_ }
const TaskOneSignalName kTaskOneSignals[] = {
    NVQ_TASKONE_SIGNAL(TASKONE_TIMEOUT_SIG),          NVQ_TASKONE_SIGNAL(TASKONE_TEST_START_SIG),
    NVQ_TASKONE_SIGNAL(TASKONE_DEBUG_LED0_OFF_SIG),   NVQ_TASKONE_SIGNAL(TASKONE_DEBUG_LED0_ON_SIG),
    NVQ_TASKONE_SIGNAL(TASKONE_DEBUG_LED0_FLASH_SIG), NVQ_TASKONE_SIGNAL(TASKONE_DEBUG_LED1_OFF_SIG),
    NVQ_TASKONE_SIGNAL(TASKONE_DEBUG_LED1_ON_SIG),    NVQ_TASKONE_SIGNAL(TASKONE_DEBUG_LED1_FLASH_SIG),
};
#undef NVQ_TASKONE_SIGNAL

// The format must take exactly one unsigned value, the signal. The prints share one critical
// section so that the data words stay on the same line as their heading.
void PrintWords(const char* format, QP::QEvt const* e) {
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  QP::QFCritSect cs;
  ConsolePrintf(format, static_cast<unsigned>(e->sig));
  ConsolePrintf(" DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
}

}  // namespace

ATaskOne::ATaskOne()
    : AFirstPiece("TaskOne ", kActorId, "../Mov/gen/ATaskOne", Q_STATE_CAST(&ATaskOne::Initial)),
      m_timeEvt(this, TASKONE_TIMEOUT_SIG, 0U),
      m_repeat(kInitialRepeat),
      m_led(kLedLine),
      m_led0Mode(kOff),
      m_led1Mode(kOff),
      m_led0Phase(0U),
      m_led1Phase(0U) {}

QP::QState ATaskOne::Initial(void* const me, QP::QEvt const* const) {
  ATaskOne* const self = Q_ME(ATaskOne);
  LogTrace(Log(), __LINE__, "InitialTrans ", 0U, 0U);
  {
    QP::QFCritSect cs;
    ConsolePrintf("TaskOne Enter IDLE\n");
  }
  QP::QS::sig_dict(SHARED_PAPER_DI_DEBUG_2_SIG, self, "SHARED_PAPER_DI_DEBUG_2_SIG");
  self->subscribe(SHARED_PAPER_DI_DEBUG_2_SIG);
  for (const TaskOneSignalName& s : kTaskOneSignals) QP::QS::sig_dict(s.sig, self, s.name);
  QS_FUN_DICTIONARY(&ATaskOne::Idle);
  self->m_timeEvt.armX(kBlinkTicks, kBlinkTicks);
  self->m_led0Mode = kFlash;  // the LED blinks from start-up
  PostMainInitReply(kActorId);
  return Q_TRAN(&ATaskOne::Idle);
}

QP::QState ATaskOne::Idle(void* const me, QP::QEvt const* const e) {
  ATaskOne* const self = Q_ME(ATaskOne);
  switch (e->sig) {
    case SHARED_PAPER_DI_DEBUG_2_SIG: self->Debug2(e); return Q_HANDLED();
    case TASKONE_PING_SIG: PrintWords("ATaskOne Ping (0x%x)", e); return Q_HANDLED();
    case TASKONE_TEST_START_SIG: {
      const uint32_t n = static_cast<const EStdMsg*>(e)->data0;
      {
        QP::QFCritSect cs;
        ConsolePrintf("Test (%u)\n", static_cast<unsigned>(n));
      }
      // Runs inside the handling of this event, so ticks and commands that arrive meanwhile wait
      // in the queue until it returns.
      CDevOne::RunTest(n);
      return Q_HANDLED();
    }
    case TASKONE_DEBUG_LED0_OFF_SIG:
      self->m_led.Off(1U);
      self->m_led0Mode = kOff;
      return Q_HANDLED();
    case TASKONE_DEBUG_LED0_ON_SIG:
      self->m_led.On(1U);
      self->m_led0Mode = kOn;
      return Q_HANDLED();
    // The flash commands leave the timer alone: the blink follows whatever period was armed last,
    // by Initial or by Debug2.
    case TASKONE_DEBUG_LED0_FLASH_SIG:
      self->m_led.On(1U);
      self->m_led0Mode = kFlash;
      return Q_HANDLED();
    case TASKONE_DEBUG_LED1_OFF_SIG:
      self->m_led.Off(2U);
      self->m_led1Mode = kOff;
      return Q_HANDLED();
    case TASKONE_DEBUG_LED1_ON_SIG:
      self->m_led.On(2U);
      self->m_led1Mode = kOn;
      return Q_HANDLED();
    case TASKONE_DEBUG_LED1_FLASH_SIG:
      self->m_led.On(2U);
      self->m_led1Mode = kFlash;
      return Q_HANDLED();
    case TASKONE_TIMEOUT_SIG: self->Tick(); return Q_HANDLED();
    default:
      // Signals up to Q_INIT_SIG are the framework's own and must reach the top state, or it could
      // not walk the state hierarchy.
      if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
      self->Drop(e);  // the image sensors' repeat markers end here too
      return Q_HANDLED();
  }
}

// The disarm has to come first, since QP asserts when a time event that is still running is armed.
void ATaskOne::Rearm(uint32_t first, uint32_t interval) {
  (void)m_timeEvt.disarm();  // whether it was armed does not matter
  m_timeEvt.armX(first, interval);
}

void ATaskOne::Debug2(QP::QEvt const* e) {
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  PrintWords("ATaskOne Debug 2 (0x%x)", e);
  // Zero keeps the earlier count. A larger value is cut to kMaxRepeat, which bounds the loops that
  // Tick runs within a single event.
  if (m->data2 != 0U) {
    m_repeat = m->data2;
    if (m_repeat > kMaxRepeat) {
      LogTrace(Log(), __LINE__, "WARN: ", "Repeat count clamped (req,used) ", m->data2, kMaxRepeat);
      m_repeat = kMaxRepeat;
    }
  }
  // QP does not accept a first delay of zero, so a period of 0 becomes 1 tick.
  const uint32_t period = m->data1 != 0U ? m->data1 : 1U;
  switch (m->data0) {
    case 0U:
      Rearm(kBlinkTicks, kBlinkTicks);
      m_led0Mode = kFlash;
      break;
    case 2U:
      m_led0Mode = kCounterBurst;
      m_led1Mode = kOff;
      Rearm(period, period);
      break;
    case 3U:
      m_led0Mode = kRegisterClear;
      m_led1Mode = kOff;
      Rearm(period, period);
      break;
    case 4U:
      m_led0Mode = kPulseBurst;
      m_led1Mode = kOff;
      Rearm(period, period);
      break;
    default: break;  // 1 and the others change only the repeat count
  }
}

void ATaskOne::Tick() {
  if (m_led1Mode == kFlash) {
    if (m_led1Phase == 1U) {
      m_led.Off(2U);
      m_led1Phase = 0U;
    } else {
      m_led.On(2U);
      m_led1Phase = 1U;
    }
  }
  if (m_led0Mode == kFlash) {
    if (m_led0Phase == 1U) {
      m_led.Off(1U);
      m_led0Phase = 0U;
    } else {
      m_led.On(1U);
      m_led0Phase = 1U;
    }
  }
  if (m_led0Mode == kCounterBurst) {
    // With m_repeat at 3 and the counter at 10 this writes 10, 11 and 12, and the next tick goes
    // on from 13. A change of mode does not reset the counter.
    for (uint32_t i = 0U; i < m_repeat; ++i) {
      (void)CounterRegister().write(g_fpgaCounter);  // a failed write is the FPGA layer's to report
      ++g_fpgaCounter;
    }
  }
  if (m_led0Mode == kRegisterClear) (void)ClearRegister().write(0U);  // likewise
  if (m_led0Mode == kPulseBurst) {
    for (uint32_t i = 0U; i < m_repeat; ++i) {
      m_led.On(1U);
      m_led.Off(1U);
    }
  }
}
