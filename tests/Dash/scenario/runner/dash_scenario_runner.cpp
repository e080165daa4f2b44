// The panel's scenario runner: the panel's core in one process, started with AppMain
// as the program does, with start operations replaced by test doubles and a clock that
// only the runner moves (one tick per "tick", each followed by a wait until every actor
// is idle).
//
//   dash_scenario_runner script [--gui]   commands on standard input, one a line
//   dash_scenario_runner silent ORDER     the actor of ORDER never replies
//
// Script mode: the three mailbox links record what is written to them ("ipc", "mov",
// "rx"), light writes are recorded ("light"), and without --gui the GUI and button
// actors are recorders ("gui", "button"); the status monitor, which blocks in the
// status service's wait, is always one that only replies. With --gui the real GUI actor runs with the
// main dialog (QT_QPA_PLATFORM names the platform; tests: offscreen). After each
// command the runner prints what came out, channel by channel (gui, button, ipc, mov,
// rx, light), each line "CHANNEL SIG WORDS...", then "ok". Commands:
//   pub SIG [D0 [D1 [D2]]]    publish a standard event
//   post SIG [D0 [D1]]        post a standard event to the state machine
//   button B K                post the button event (button B, kind K)
//   key CODE VALUE            the key device reports key CODE with VALUE (1 press, 0
//                             release); --gui only, where the button actors are real
//                             and read the scripted key device (event0)
//   lock TYPE CHANNEL         publish the hub's 70-byte lock notice
//   event ID SEVERITY         publish a 268-byte event notification ("sent HEX" first)
//   short SIG                 publish SIG as a 16-byte event (shorter than its layout)
//   setup W1 ... W9           publish the 40-byte set-up request
//   datetime H MI MO D Y      publish the date and time
//   tick N                    N clock ticks
//   param NAME [VALUE]        set (with VALUE) and print "param NAME VALUE"
//   clock                     "clock H MI MO D Y" of the panel's clock and "system SECONDS"
//                             (the system clock minus the time the process read)
//   gap                       "gap MS" between the last two recorded gui lines
//   raised                    "raised NAME" of the screen manager's raised screen (--gui)
//   label NAME                "label NAME TEXT" of the raised screen's label NAME (--gui)
//   screen NAME               "screen NAME same" when the panel's screen as the operator
//                             sees it equals the reference picture NAME, else "screen NAME
//                             differs: ..." (--gui; tests/Dash/support/panel_screen.h)
//   quit                      "verdict trace", the trace log, and the end (_exit)
// Silent mode prints "application tick T" and "start ORDER tick T" as the main actor
// starts them, "ready tick T" once it is ready, then "verdict trace" and the trace.
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMetaObject>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Dash/external/src/DashLights.h"
#include "Dash/external/src/ParameterStore.h"
#include "Dash/gen/src/ABackShell.h"
#include "Dash/gen/src/AButton.h"
#include "Dash/gen/src/AButtonMonitor.h"
#include "Dash/gen/src/ADash.h"
#include "Dash/gen/src/ADashGui.h"
#include "Dash/gen/src/AMain.h"
#include "Dash/gen/src/ASystemStatusMonitor.h"
#include "Dash/gen/src/AButtonMonitor.h"
#include "Dash/gen/src/AUserEvent.h"
#include "Dash/gen/src/DashActor.h"
#include "Dash/program/AppMain.h"
#include "Dash/screens/DashDialog.h"
#include "Dash/screens/DashResources.h"
#include "Dash/screens/SorrelLowScreenManager.h"
#include "Shared/common/src/CMailboxHw.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/MailboxSignals.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/signalplan/SharedSignals.h"
#include "Shared/xfc/src/xfc_date_time.h"
#include "platform/qp/qassert.h"
#include "platform/qp/qpcpp.h"
#include "tests/Dash/support/panel_screen.h"
#include "tests/Dash/support/scripted_button_input.h"
#include "tests/Dash/support/panel_test_app.h"

namespace {

std::atomic<bool> g_realClock{false};
std::atomic<uint32_t> g_ticks{0U};
std::mutex g_outMutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// What came out, per channel, since the last command.
const char* const kChannels[] = {"gui", "button", "ipc", "mov", "rx", "light"};
std::mutex g_recordMutex;
std::map<std::string, std::vector<std::string>> g_records;
std::vector<std::chrono::steady_clock::time_point> g_guiTimes;

void Record(const std::string& channel, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  g_records[channel].push_back(channel + " " + line);
  if (channel == "gui") g_guiTimes.push_back(std::chrono::steady_clock::now());
}

void Flush() {
  std::map<std::string, std::vector<std::string>> records;
  {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    records.swap(g_records);
  }
  for (const char* channel : kChannels) {
    for (const std::string& line : records[channel]) Say(line);
  }
}

std::string Hex(const uint8_t* data, size_t size) {
  std::string text;
  char byte[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    text += byte;
  }
  return text;
}

std::string Words(const uint8_t* event, size_t size) {
  uint16_t sig = 0U;
  std::memcpy(&sig, event, sizeof sig);
  char name[16];
  std::snprintf(name, sizeof name, sig >= 0x1000U ? "0x%X" : "%u", static_cast<unsigned>(sig));
  std::string line = name;
  for (size_t at = 4U; at + 4U <= size && at < 16U; at += 4U) {
    uint32_t word = 0U;
    std::memcpy(&word, event + at, sizeof word);
    line += " " + std::to_string(word);
  }
  return line;
}

// A link that records every whole event written to it and takes every block at once.
class RecordingLink : public CMailboxHw {
 public:
  explicit RecordingLink(const char* channel) : m_channel(channel) {}
  uint32_t Write(const uint8_t* data, uint32_t length, uint32_t total) override {
    m_pending.insert(m_pending.end(), data, data + length);
    if (m_pending.size() >= total) {
      Record(m_channel, Words(m_pending.data(), m_pending.size()));
      m_pending.clear();
    }
    if (m_owner != nullptr && !m_owner->POST(&kBlockReceived, nullptr)) Say("error link post");
    return length;
  }
  void Read(const uint8_t** data, uint32_t* length, uint32_t* total) override {
    *data = nullptr;
    *length = 0U;
    *total = 0U;
  }
  void Release() override {}
  bool Initialize(QP::QActive* owner, uint32_t) override {
    m_owner = owner;
    return owner->POST(&kReady, nullptr);
  }

 private:
  static const QP::QEvt kBlockReceived;
  static const QP::QEvt kReady;
  const char* m_channel;
  QP::QActive* m_owner = nullptr;
  std::vector<uint8_t> m_pending;
};
const QP::QEvt RecordingLink::kBlockReceived{MAILBOX_BLOCK_RECEIVED_SIG, 0U, 0U};
const QP::QEvt RecordingLink::kReady{MAILBOX_HWI_READY_SIG, 0U, 0U};

// Stands in an actor's place: records every event and replies to the main actor.
class Recorder : public ABaseActor {
 public:
  Recorder(const char* channel, uint32_t replyId)
      : ABaseActor(Q_STATE_CAST(&Recorder::Initial)), m_channel(channel), m_replyId(replyId) {
    setName("Recorder ");
  }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const) {
    Recorder* const self = Q_ME(Recorder);
    DashReplyToMain(self, self->m_replyId);
    return Q_TRAN(&Recorder::Active);
  }
  static QP::QState Active(void* const me, QP::QEvt const* const e) {
    if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
    Recorder* const self = Q_ME(Recorder);
    uint8_t const* const bytes = reinterpret_cast<uint8_t const*>(e);
    if (e->sig == ADASHGUI::NT_EVENT_SIG) {
      Record(self->m_channel, "0x6106 " + Hex(bytes + 4U, 264U));
    } else if (e->sig == ABUTTON::BUTTON_DI_CONFIG_SIG) {
      EButtonConfig const* const c = static_cast<EButtonConfig const*>(e);
      Record(self->m_channel,
             "0x6205 " + std::to_string(c->button) + " " + std::to_string(c->mask) + " " + std::to_string(c->dwell));
    } else {
      Record(self->m_channel, Words(bytes, sizeof(EStdMsg)));
    }
    return Q_HANDLED();
  }
  const char* m_channel;
  uint32_t m_replyId;
};

void StartRecordingMailboxes() {
  // Never destroyed: the actors' threads use them until the process ends.
  static RecordingLink* const ipc = new RecordingLink("ipc");
  static RecordingLink* const mov = new RecordingLink("mov");
  static RecordingLink* const rx = new RecordingLink("rx");
  pAMailbox = new AMailbox(4U, ipc);
  pAMailbox->start(54U);
  pAMailboxMOV = new AMailbox(6U, mov);
  pAMailboxMOV->start(55U);
  pAMailboxRx = new AMailbox(9U, rx);
  pAMailboxRx->start(56U);
}

void StartGuiRecorder() {
  static Recorder* const gui = new Recorder("gui", ADashGui::kReplyId);
  ADash::SetGuiActor(gui);
  gui->start(ADashGui::kPriority);
}

// The status monitor spends its life blocked in the status service's wait, so the
// runner's wait until every actor is idle would never end: it only replies.
void StartStatusRecorder() {
  static Recorder* const status = new Recorder("status", ASystemStatusMonitor::kReplyId);
  status->start(ASystemStatusMonitor::kPriority);
}

// The panel's key device with --gui: event0 of the device folder, as the button device.
bool g_keys = false;
ScriptedButtonInput& KeyDevice() {
  static ScriptedButtonInput* const input = [] {
    ScriptedButtonInput* const made = new ScriptedButtonInput();  // the monitor reads it until _exit
    ScriptedButtonInput::Device device;
    device.kind = ScriptedButtonInput::Kind::Present;
    device.identity = ButtonInput::Identity{"panel keys", 0x18, 0x5D, 0x67};
    made->SetDevice(0, device);
    return made;
  }();
  return *input;
}

void StartButtonRecorder() {
  static Recorder* const button = new Recorder("button", AButton::kReplyId);
  ADash::SetButtonActor(button);
  button->start(AButton::kPriority);
}

[[noreturn]] void Finish(int status) {
  Say("verdict trace");
  {
    std::lock_guard<std::mutex> lock(g_outMutex);
    DebugLogDump(stdout, 0, 0U);
    std::fflush(stdout);
  }
  _exit(status);
}

void Idle() {
  if (!QF_waitIdle(20000U)) Say("error not idle");
}

void Tick(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    g_ticks.fetch_add(1U);  // what runs in this tick reads its number
    QP::QF::tickX_(0U, nullptr);
    Idle();
  }
}

// Ticks until the main actor is ready (at most limit ticks); false when it is not.
bool TickUntilReady(uint32_t limit) {
  for (int i = 0; i < 4000 && (g_pAMain == nullptr || QCoreApplication::instance() == nullptr); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (g_pAMain == nullptr || QCoreApplication::instance() == nullptr) return false;
  // The event loop runs once this returns, and the framework's run has taken the
  // waiting starts before it: the main actor's initial transition is done.
  if (!QMetaObject::invokeMethod(
          QCoreApplication::instance(), [] {}, Qt::BlockingQueuedConnection))
    return false;
  for (uint32_t i = 0; i < limit; ++i) {
    Idle();
    if (g_pAMain->ready()) return true;
    Tick(1U);
  }
  return g_pAMain->ready();
}

template <typename Event>
Event* NewEvent(QP::QSignal sig) {
  Event* const e = Q_NEW(Event, sig);
  if (e != nullptr) std::memset(reinterpret_cast<uint8_t*>(e) + sizeof(QP::QEvt), 0, sizeof(Event) - sizeof(QP::QEvt));
  return e;
}

void Publish(QP::QEvt const* e) {
  if (e == nullptr) {
    Say("error no event");
    return;
  }
  QP::QF::publish_(e, nullptr);
}

void PublishStd(QP::QSignal sig, uint32_t d0, uint32_t d1, uint32_t d2) {
  EStdMsg* const e = NewEvent<EStdMsg>(sig);
  if (e != nullptr) {
    e->data0 = d0;
    e->data1 = d1;
    e->data2 = d2;
  }
  Publish(e);
}

struct Short : QP::QEvt {
  uint8_t bytes[12];
};

void RunCommand(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::vector<uint32_t> n;
  std::string word;
  std::string name;
  if (command == "param") in >> name;
  while (in >> word) n.push_back(static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 0)));
  n.resize(std::max<size_t>(n.size(), 9U), 0U);
  if (command == "pub") {
    PublishStd(static_cast<QP::QSignal>(n[0]), n[1], n[2], n[3]);
  } else if (command == "post") {
    g_pADash->postStd(static_cast<QP::QSignal>(n[0]), n[1], n[2]);
  } else if (command == "button") {
    g_pADash->postStd(ADASH::NT_BUTTON_EVENT_SIG, n[0], n[1]);
  } else if (command == "key" && !g_keys) {
    Say("error key needs --gui");
  } else if (command == "key") {
    KeyDevice().PushKey(static_cast<uint16_t>(n[0]), static_cast<int32_t>(n[1]));
    if (!KeyDevice().AwaitDrained(20000)) Say("error key not read");
  } else if (command == "lock") {
    EDashLockNotice* const e = NewEvent<EDashLockNotice>(SHARED_DASH_NT_LOCK_NOTIFICATION_SIG);
    if (e != nullptr) {
      e->type = static_cast<uint8_t>(n[0]);
      e->channel = static_cast<uint8_t>(n[1]);
      std::strncpy(e->holder, "runner", sizeof e->holder - 1U);
    }
    Publish(e);
  } else if (command == "event") {
    EDashEventNotification* const e = NewEvent<EDashEventNotification>(SHARED_DASH_NT_EVENT_SIG);
    if (e != nullptr) {
      for (size_t i = 0; i < sizeof e->payload; ++i) e->payload[i] = static_cast<uint8_t>(i * 7U + 3U);
      std::memcpy(e->payload, &n[0], 4U);
      e->payload[262] = static_cast<uint8_t>(n[1]);
      Say("sent " + Hex(e->payload, sizeof e->payload));
    }
    Publish(e);
  } else if (command == "short") {
    Short* const e = NewEvent<Short>(static_cast<QP::QSignal>(n[0]));
    Publish(e);
  } else if (command == "setup") {
    EDashSetup* const e = NewEvent<EDashSetup>(SHARED_DASH_RQ_SETUP_SIG);
    if (e != nullptr) {
      for (size_t i = 0; i < 9U; ++i) e->words[i] = n[i];
    }
    Publish(e);
  } else if (command == "datetime") {
    EDashDateTime* const e = NewEvent<EDashDateTime>(SHARED_DASH_DI_SET_DATE_TIME_SIG);
    if (e != nullptr) {
      e->hour = static_cast<uint8_t>(n[0]);
      e->minute = static_cast<uint8_t>(n[1]);
      e->month = static_cast<uint8_t>(n[2]);
      e->day = static_cast<uint8_t>(n[3]);
      e->year = static_cast<uint16_t>(n[4]);
    }
    Publish(e);
  } else if (command == "tick") {
    Tick(n[0]);
  } else if (command == "param") {
    if (!word.empty()) ParameterStoreInstance().SetParam(name, static_cast<int32_t>(n[0]));
    Say("param " + name + " " + std::to_string(ParameterStoreInstance().GetParam(name)));
  } else if (command == "clock") {
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (CDateTime::GetLocal(&month, &day, &year, &hour, &minute, &second) != 0) Say("error clock");
    Say("clock " + std::to_string(hour) + " " + std::to_string(minute) + " " + std::to_string(month) + " " +
        std::to_string(day) + " " + std::to_string(year));
    Say("system " + std::to_string(static_cast<long long>(CDateTime::Now() - std::time(nullptr))));
  } else if (command == "gap") {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    size_t const count = g_guiTimes.size();
    long long const ms =
        count < 2U
            ? -1
            : std::chrono::duration_cast<std::chrono::milliseconds>(g_guiTimes[count - 1U] - g_guiTimes[count - 2U])
                  .count();
    Say("gap " + std::to_string(ms));
  } else if (command == "raised") {
    std::string raised = "none";
    (void)QMetaObject::invokeMethod(  // the GUI thread runs its loop: a blocking call returns
        QCoreApplication::instance(),
        [&raised] {
          DashDialog* const dialog = DashDialog::Instance();
          auto* const manager = dialog != nullptr ? dynamic_cast<SorrelLowScreenManager*>(dialog->Manager()) : nullptr;
          if (manager != nullptr && manager->RaisedScreen() != nullptr) {
            raised = manager->RaisedScreen()->objectName().toStdString();
          }
        },
        Qt::BlockingQueuedConnection);
    Say("raised " + raised);
  } else if (command == "label" || command == "screen") {
    std::string const what = word;  // the one word after the command
    std::string answer = command + " " + what + " ";
    (void)QMetaObject::invokeMethod(  // as "raised": the GUI thread answers
        QCoreApplication::instance(),
        [&] {
          if (command == "screen") {
            std::string const difference = CompareWithReference(GrabPanelScreen(), what, ".");
            answer += difference.empty() ? "same" : "differs: " + difference;
            return;
          }
          DashDialog* const dialog = DashDialog::Instance();
          auto* const manager = dialog != nullptr ? dynamic_cast<SorrelLowScreenManager*>(dialog->Manager()) : nullptr;
          QLabel* const label = manager != nullptr && manager->RaisedScreen() != nullptr
                                    ? manager->RaisedScreen()->findChild<QLabel*>(QString::fromStdString(what))
                                    : nullptr;
          answer += label != nullptr ? label->text().toStdString() : "(none)";
        },
        Qt::BlockingQueuedConnection);
    Say(answer);
  } else if (command == "quit") {
    Finish(0);
  } else if (!command.empty()) {
    Say("error unknown " + command);
  }
  Idle();
}

void Script() {
  if (!TickUntilReady(100U)) {
    Say("error not ready");
    Finish(2);
  }
  Flush();
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    RunCommand(line);
    Flush();
    Say("ok");
  }
  Finish(0);
}

// Every start of the order, with its tick; the silent one never replies.
unsigned g_silent = 0U;
AMAIN::AMain::Starter const kStarters[AMAIN::AMain::kActorCount] = {
    nullptr,          &StartDashGuiActor, &StartADash, &StartAButton, &StartAButtonMonitor, &StartASystemStatusMonitor,
    &StartABackShell, &StartAUserEvent};
template <unsigned kOrder>
void Announced() {
  Say("start " + std::to_string(kOrder) + " tick " + std::to_string(g_ticks.load()));
  if (kOrder != g_silent) kStarters[kOrder]();
}

void AnnouncedApplication() {
  Say("application tick " + std::to_string(g_ticks.load()));
  StartRecordingMailboxes();
}

void Silent() {
  if (!TickUntilReady(5000U))
    Say("not ready tick " + std::to_string(g_ticks.load()));
  else
    Say("ready tick " + std::to_string(g_ticks.load()));
  Finish(0);
}

}  // namespace

void QP::QF::onStartup() { QF_setTickRate(100U); }

void QP::QF::onCleanup() {}

void QF_onClockTick() {
  if (g_realClock.load()) QP::QF::tickX_(0U, nullptr);
}

extern "C" void Q_onAssert(char const* module, int location) {
  Say("Assertion failed in " + std::string(module) + ", id " + std::to_string(location));
}

int main(int argc, char* argv[]) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool gui = argc > 2 && std::string(argv[2]) == "--gui";
  DashSetTextFileWriter([](const std::string& path, const std::string& text) {
    Record("light", path.substr(path.rfind('/') + 1U) + " " + text);
  });
  if (mode == "script") {
    AMAIN::AMain::SetApplicationStart(&StartRecordingMailboxes);
    AMAIN::AMain::SetStarter(5U, &StartStatusRecorder);
    if (gui) {
      AButtonMonitor::SetStartInput(&KeyDevice());
      g_keys = true;
    }
    if (!gui) {
      AMAIN::AMain::SetStarter(1U, &StartGuiRecorder);
      AMAIN::AMain::SetStarter(3U, &StartButtonRecorder);
    }
    std::thread(&Script).detach();
  } else if (mode == "silent" && argc > 2) {
    g_silent = static_cast<unsigned>(std::atoi(argv[2]));
    AMAIN::AMain::SetApplicationStart(&AnnouncedApplication);
    AMAIN::AMain::SetStarter(1U, &Announced<1U>);
    AMAIN::AMain::SetStarter(2U, &Announced<2U>);
    AMAIN::AMain::SetStarter(3U, &Announced<3U>);
    AMAIN::AMain::SetStarter(4U, &Announced<4U>);
    AMAIN::AMain::SetStarter(5U, &Announced<5U>);
    AMAIN::AMain::SetStarter(6U, &Announced<6U>);
    AMAIN::AMain::SetStarter(7U, &Announced<7U>);
    std::thread(&Silent).detach();
  } else {
    std::fprintf(stderr, "usage: dash_scenario_runner script [--gui] | silent ORDER\n");
    return 2;
  }
  if (gui) {
    static PanelTestApp app(PanelTestApp::Mode::Gui);  // the pinned look; lives until _exit
    TrackPanelWindows();
    DashInitResources();
    DashDialog* const dialog = new DashDialog();  // lives until _exit
    dialog->setWindowFlags(Qt::FramelessWindowHint);
    dialog->show();
  } else {
    new QCoreApplication(argc, argv);  // lives until _exit
  }
  return AppMain();
}
