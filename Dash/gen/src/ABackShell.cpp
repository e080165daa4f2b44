/*
 * Runs a single-key debug console as an active object. After a delay in Idle, the entry action of
 * Running calls Shell, which reads keys until "q" or a dead console and then arms the timer that
 * leads back to Idle. HandleKey turns each key into console output, a debug log action or an
 * event, which PostDash and PostTo send to the other actors. Blocking waits are bracketed by
 * QF_outsideWait, so the framework knows this thread is not waiting on it.
 */
#include "Dash/gen/src/ABackShell.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "Dash/gen/src/AButton.h"
#include "Dash/gen/src/ADash.h"
#include "Dash/gen/src/ADashGui.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qf.h"
#include "platform/qp/qs.h"

namespace {
DebugLogModule g_log("ABackShell.cpp", 0U, false);

// Process-wide, as the shell's sessions come and go.
std::atomic<uint8_t> g_marker{0U};
// The button number that the next "b" key posts.
std::atomic<uint32_t> g_simulatedButton{0U};
std::atomic<uint32_t> g_sequence{1U};

// Targets set through the setters below. While one is null, posting falls back to that actor's
// global pointer or object.
std::atomic<QP::QActive*> g_dash{nullptr};
std::atomic<QP::QActive*> g_gui{nullptr};
std::atomic<QP::QActive*> g_button{nullptr};

void RealSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
std::atomic<ABackShell::Sleeper> g_sleep{&RealSleep};

// Console lines share the framework's lock with every other console print, so lines of
// different threads never mix.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a local buffer before taking the lock, so the lock covers only the output. Text
// beyond 159 characters is cut, and the "%s" keeps percent signs in the result from being read as
// a format again.
void Print(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  (void)vsnprintf(text, sizeof text, format, args);  // the shell's lines are short
  va_end(args);
  QP::QFCritSect lock;
  ConsolePrintf("%s", text);
}

const char* const kHelp[] = {
    "c       - clear trace/debug log\n",
    "t or d  - dump trace/debug log\n",
    "Xn      - execute test n (0-9)\n",
    "Tn      - Task Info (0 - CPU Percent Used, 1 - Task Profiling info, 2 - Tasks Dump\n",
    "n       - line marker\n",
    "B       - print boot sequence\n",
    "s       - Simulate scanning\n\n",
    "p       - Download begin\n\n",
    "e       - Download end\n\n",
    "X       - Initialize\n\n",
    "Y       - Enter E*\n\n",
    "Z       - Exit E*\n\n",
    "q       - quit shell\n\n",
};
}  // namespace

ABackShell* g_pABackShell = nullptr;

void StartABackShell() {
  // The static's initialiser runs once even with concurrent callers, so later calls start nothing.
  // The global pointer is set before start() so that it is valid when the actor's own code first
  // runs.
  static ABackShell* const actor = [] {
    ABackShell* const made = new ABackShell();
    g_pABackShell = made;
    made->start(ABackShell::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

ABackShell::ABackShell()
    : ABaseActor(Q_STATE_CAST(&ABackShell::initial)), m_timeout(this, ABACKSHELL::ABACKSHELL_TIMEOUT_SIG) {
  setName("BackShell ");
}

void ABackShell::SetDashActor(QP::QActive* dash) { g_dash = dash; }
void ABackShell::SetGuiActor(QP::QActive* gui) { g_gui = gui; }
void ABackShell::SetButtonActor(QP::QActive* button) { g_button = button; }
// Null restores the real sleep, so g_sleep is never null and Pause can call it unchecked.
void ABackShell::SetSleep(Sleeper sleeper) { g_sleep = sleeper != nullptr ? sleeper : &RealSleep; }

QP::QState ABackShell::initial(void* const me, QP::QEvt const* const) {
  ABackShell* const self = Q_ME(ABackShell);
  LogTrace(g_log, __LINE__, "InitialTrans ", 0U, 0U);
  Print("\nBackShell Enter IDLE\n");
  QP::QS::obj_dict(self, "g_pABackShell");
  QP::QS::sig_dict(ABACKSHELL::ABACKSHELL_NOT_USED_SIG, self, "ABACKSHELL_NOT_USED_SIG");
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&ABackShell::Idle), "&ABackShell::Idle");
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&ABackShell::Idle);
}

// Parent of Idle and Running. The framework's own signals go on to top, while any user signal that
// neither state handles is passed to DashDropMessage and counts as handled.
QP::QState ABackShell::Common(void* const me, QP::QEvt const* const e) {
  ABackShell* const self = Q_ME(ABackShell);
  if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
  DashDropMessage(g_log, __LINE__, *self, kReplyId, e->sig);
  return Q_HANDLED();
}

QP::QState ABackShell::Idle(void* const me, QP::QEvt const* const e) {
  ABackShell* const self = Q_ME(ABackShell);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      // Each entry to Idle arms one timeout, and that timeout is what opens the shell.
      self->m_timeout.ArmOnce(ABACKSHELL::kIdleTicks);
      return Q_HANDLED();
    case ABACKSHELL::ABACKSHELL_TIMEOUT_SIG:
      return Q_TRAN(&ABackShell::Running);
    default:
      return Q_SUPER(&ABackShell::Common);
  }
}

QP::QState ABackShell::Running(void* const me, QP::QEvt const* const e) {
  ABackShell* const self = Q_ME(ABackShell);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      // Blocks inside the entry action, so this actor handles no events until Shell returns. The
      // timer is therefore armed only afterwards.
      self->Shell();
      Print("Back shell exited\n");
      self->m_timeout.ArmOnce(ABACKSHELL::kExitedTicks);
      return Q_HANDLED();
    case ABACKSHELL::ABACKSHELL_TIMEOUT_SIG:
      return Q_TRAN(&ABackShell::Idle);
    default:
      return Q_SUPER(&ABackShell::Common);
  }
}

// Reads and handles keys until HandleKey returns false or the console fails. The two exits differ:
// "q" restores the terminal for a later opening, while a failed read closes the console and sets
// m_consoleClosed.
void ABackShell::Shell() {
  Print("\nShell running (case sensitive) ...\n");
  // A console that cannot be made raw (no terminal, or closed before) parks this
  // thread for good; it blocks nothing of the framework's.
  if (m_consoleClosed) QF_outsideWait(this, true);
  ConsoleStart();
  // Prints the help as if "h" had been typed; that key returns true, so the loop starts.
  bool open = HandleKey('h');
  while (open) {
    char key = 0;
    QF_outsideWait(this, true);  // blocked on the console, not on the framework
    // Cleared so that an EINTR left by an earlier call is not taken for this read's result.
    errno = 0;
    bool const read = ConsoleReadChar(&key);
    // Saved at once, because the QF_outsideWait call below may change errno.
    int const error = errno;
    QF_outsideWait(this, false);
    if (!read && error == EINTR) continue;  // a signal, not a dead console
    if (!read) {
      // A dead console (closed terminal, end of input) is silenced once: the next
      // opening parks this thread instead of failing again every 55 ticks.
      Print("Shell stopped ...\n");
      ConsoleClose();
      m_consoleClosed = true;
      return;
    }
    open = HandleKey(key);
  }
  Print("Shell stopped ...\n");
  // "q" leaves the console open with the terminal as it was found, so the shell can
  // open again.
  ConsoleRestore();
}

void ABackShell::HelpText() {
  for (const char* line : kHelp) Print("%s", line);
}

// Returns false for "q" alone, which ends the loop in Shell. Keys are case sensitive: "s"
// simulates a scan and "S" asks the GUI for a screen capture. Unknown keys print a mark and keep
// the shell open.
bool ABackShell::HandleKey(char key) {
  switch (key) {
    case 'h':
    case '?':
      HelpText();
      break;
    case 'c':
      DebugLogClear();
      Print("\n");
      break;
    case 't':
    case 'd':
      DebugLogDump(stdout, 0, 0U);  // takes the framework's lock itself
      Print("\n\n");
      break;
    case 'n': {
      uint8_t const marker = g_marker.fetch_add(1U);  // 8 bits: wraps after 255
      Print("--------------- %u ---------------\n", static_cast<unsigned>(marker));
      LogTrace(g_log, __LINE__, "---- ", marker, 0U);
      break;
    }
    case 'B':
      ConsoleWriteBootLog();
      break;
    case 'b': {
      uint32_t const button = g_simulatedButton.load();
      // Steps to the next button and wraps to 0 after kButtonCount - 1, while this press still
      // posts the number loaded above.
      g_simulatedButton = button + 1U < ABACKSHELL::kButtonCount ? button + 1U : 0U;
      QP::QActive* const target = g_button != nullptr ? g_button.load() : g_pAButton;
      PostTo(target, ABUTTON::BUTTON_NT_BUTTON_EVENT_SIG, button, 1U);
      break;
    }
    case 's':
      SimulateScan();
      break;
    case 'p':
      PostDash(SHARED_DASH_NT_DOWNLOAD_BEGIN_SIG);
      break;
    case 'e':
      PostDash(SHARED_DASH_NT_DOWNLOAD_COMPLETE_SIG, 0U, 0U);  // status 0, target 0
      break;
    case 'i':
      PostDash(SHARED_DASH_NT_SCANNER_IDLE_SIG);
      break;
    case 'P':
      PostDash(SHARED_DASH_NT_SCANNER_PAUSED_SIG);
      break;
    case 'M':
      PostDash(SHARED_DASH_NT_INTERACTIVE_MULTIFEED_SIG);
      break;
    case 'X':
      PostDash(SHARED_DASH_NT_SCANNER_INITIALIZED_SIG);
      break;
    case 'Y':
      PostDash(SHARED_DASH_NT_ENTER_LOW_POWER_SIG);
      break;
    case 'Z':
      PostDash(SHARED_DASH_NT_EXIT_LOW_POWER_SIG);
      break;
    case 'S': {
      QP::QActive* const gui = g_gui != nullptr ? g_gui.load() : &ADASHGUI::l_dashgui;
      PostTo(gui, ADASHGUI::DI_CAPTURE_SCREEN_SIG, 0U, 0U);
      break;
    }
    case ' ':
      break;
    case '\n':
    case '\r':
      Print("\n");
      break;
    case 'q':
      return false;
    default:
      Print(":( ");
      break;
  }
  return true;
}

// Waits through g_sleep, so a sleeper set with SetSleep replaces the real delays of SimulateScan.
void ABackShell::Pause(uint32_t ms) {
  QF_outsideWait(this, true);  // asleep, not blocked on the framework
  g_sleep.load()(ms);
  QF_outsideWait(this, false);
}

// Plays a scan session to the dash actor on the shell's own thread, so no key is read until it
// ends. One round takes 37 seconds of pauses and sends 20 sequence counts, 1 to 20 in the first
// round.
void ABackShell::SimulateScan() {
  PostDash(SHARED_DASH_NT_SCANNER_INITIALIZED_SIG);
  Pause(5000U);
  auto pages = [this] {
    for (int i = 0; i < 10; ++i) {
      PostDash(SHARED_DASH_NT_SEQUENCE_COUNT_SIG, g_sequence.fetch_add(1U));
      Pause(1000U);
    }
  };
  // Tested only between rounds, so a round that has begun runs to its end even if the count passes
  // kScanEnd on the way.
  while (g_sequence.load() < ABACKSHELL::kScanEnd) {
    PostDash(SHARED_DASH_NT_SCANNER_IDLE_SIG);
    Pause(5000U);
    PostDash(SHARED_DASH_NT_SCANNING_SIG, 0U);
    pages();
    PostDash(SHARED_DASH_NT_SCANNER_PAUSED_SIG);
    Pause(5000U);
    PostDash(SHARED_DASH_NT_SCANNING_SIG, 1U);
    Pause(2000U);
    PostDash(SHARED_DASH_NT_SCANNER_PAUSED_SIG);
    Pause(5000U);
    PostDash(SHARED_DASH_NT_SCANNING_SIG, 0U);
    pages();
  }
  PostDash(SHARED_DASH_NT_SCANNER_IDLE_SIG);
  // Back to 1 so that the next "s" plays the whole session again; otherwise the loop would be
  // skipped.
  g_sequence = 1U;
}

// Sends one EStdMsg from the event pool to target. A null target is traced and dropped before
// anything is allocated, so a key pressed before its actor exists does no harm.
void ABackShell::PostTo(QP::QActive* target, QP::QSignal sig, uint32_t data0, uint32_t data1) {
  if (target == nullptr) {
    LogTrace(g_log, __LINE__, "No actor for signal ", static_cast<uint32_t>(sig), 0U);
    return;
  }
  EStdMsg* const e = Q_NEW(EStdMsg, sig);
  if (e == nullptr) return;  // an empty pool is reported by the framework
  e->data0 = data0;
  e->data1 = data1;
  e->data2 = 0U;
  // An event that the queue refused has no receiver to recycle it, so it is given back here;
  // otherwise its pool block would be lost.
  if (!target->POST(e, this)) QP::QF::gc(e);  // a full queue is reported by the framework
}

void ABackShell::PostDash(QP::QSignal sig, uint32_t data0, uint32_t data1) {
  // Looked up on each post, so a dash actor that is set or created later is picked up by the next
  // key.
  QP::QActive* const dash = g_dash != nullptr ? g_dash.load() : g_pADash;
  PostTo(dash, sig, data0, data1);
}
