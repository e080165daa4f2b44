// The panel's scenario runner: the panel's core in one process, started with AppMain
// as the program does, with start operations replaced by test doubles and a clock that
// only the runner moves (one tick per "tick", each followed by a wait until every actor
// is idle).
//
//   dash_scenario_runner script [OPTIONS]  commands on standard input, one a line
//   dash_scenario_runner silent ORDER      the actor of ORDER never replies
//
// Script mode: the three mailbox links record what is written to them ("ipc", "mov",
// "rx"), light writes are recorded ("light"), and without --gui the GUI and button
// actors are recorders ("gui", "button"); the status monitor, which blocks in the
// status service's wait, is one that only replies unless --actors. Options:
//   --gui          the real GUI actor runs with the main dialog (QT_QPA_PLATFORM names
//                  the platform; tests: offscreen), and the button actors are real
//   --keys         the button monitor reads the scripted key device (event0, vendor
//                  0x5D, product 0x67, named "panel keys") and hands what it finds and
//                  reads to the button recorder
//   --key-name-length=N  the key device's name is N letters "k"
//   --actors       the button actor, the button monitor (on the scripted key device)
//                  and the status monitor are real; the state machine is a recorder
//                  ("dash"); the status monitor's status service is scripted: its
//                  waits are recorded ("status wait MS") and return only when the
//                  script hands an item ("status"), so no real time-out runs
//   --no-key-device  every input device is missing
//   --key-device=N       the key device is eventN (0 unless told)
//   --shell=TERMINAL  the back shell runs with TERMINAL (a pseudo-terminal's device) as
//                  its console input (descriptor 0; the commands then come from what
//                  standard input was, and the shell's prints come out with the
//                  runner's lines); the state machine is a recorder ("dash"), and the
//                  simulated scan run's pauses only wait until every actor is idle
//                  (summed for "slept"). Without it the back shell is a recorder
//                  ("shell"), so no console is ever opened.
//   --key-device-from-open=K  the key device is there only from the K-th open on
//   --attach-fails=N     eventN opens but cannot be attached
// With --actors, an event for the status monitor while it waits in the service stays
// queued until the script hands an item, and the runner reports "error not idle".
// A recorder line of a standard event is "CHANNEL SIG D0 D1 D2"; an event shorter than
// that is "CHANNEL SIG" and its bytes after the header in decimal, one by one; the key
// device's information is "CHANNEL 0x6202 NAMELENGTH BUS VENDOR PRODUCT". After each
// command the runner prints what came out, channel by channel (gui, button, dash,
// status, ipc, mov, rx, light), then "ok". Commands:
//   pub SIG [D0 [D1 [D2]]]    publish a standard event
//   post SIG [D0 [D1]]        post a standard event to the state machine
//   button B K                post the button event (button B, kind K)
//   key CODE VALUE            the key device reports key CODE with VALUE (1 press, 0
//                             release, 2 auto-repeat); --gui, --keys or --actors
//   input STATUS TYPE CODE VALUE  the key device's next read gives this (a negative
//                             STATUS a read error, 1 a sync notice)
//   bpost SIG [D0 [D1]]       post a standard event to the button actor (as the back
//                             shell does; --actors)
//   config B MASK DWELL       post the button configuration to the button actor, as the
//                             state machine does (--actors)
//   config963 B MASK DWELL    publish it as the shared configuration request
//   opens                     "opens N": how many input devices were opened so far
//   found                     post the key device's information to the button actor, as
//                             the monitor does once it found the device (--actors)
//   item N VALUE              set status item N in the status folder
//   setting KEY VALUE         set and apply KEY in the settings file
//   status ITEM [COUNT]       the status monitor's waiting wait returns ITEM (-1: a
//                             time-out), COUNT times, each time until the next wait
//                             began (--actors)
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
//   register NAME SECONDS     publish the 76-byte registration of NAME (992)
//   unregister NAME           publish the unregistration of NAME (993, 72 bytes)
//   activity NAME             publish an activity notice for NAME (994, 72 bytes)
//   userevent NAME TYPE BUTTON  publish the 80-byte event for NAME (995)
//   broadcast TYPE BUTTON     publish the 12-byte event for every user (996)
//   block SIG SIZE            publish SIG in a block of SIZE bytes after the header, its
//                             whole pool block filled with 'x' (no zero anywhere)
//   queue NAME                "queue NAME missing", or "queue NAME MODE" and then each
//                             waiting event as "queue NAME evt TYPE DATA" (read and gone)
//   mkqueue NAME              create "/CUserEventQ.NAME" as its reader would
//   hold NAME                 open "/CUserEventQ.NAME" for reading and keep it open
//   held NAME                 "held NAME evt TYPE DATA" for each event read through it
//   zombies                   "zombies N": the runner's children that ended uncollected
//   slept                     "slept MS": the pauses of simulated scan runs so far (--shell)
//   shell                     "shell waiting" once the back shell waits for a key with
//                             none pending (--shell; "shell busy" after 20 s)
//   quit                      "verdict trace", the trace log, and the end (_exit)
// Silent mode prints "application tick T" and "start ORDER tick T" as the main actor
// starts them, "ready tick T" once it is ready, then "verdict trace" and the trace.
#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMetaObject>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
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
#include "Dash/gen/src/AUserEvent.h"
#include "Dash/gen/src/DashActor.h"
#include "Dash/program/AppMain.h"
#include "Dash/screens/DashDialog.h"
#include "Dash/screens/DashResources.h"
#include "Dash/screens/SorrelLowScreenManager.h"
#include "Shared/common/src/CMailboxHw.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/MailboxSignals.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/signalplan/SharedSignals.h"
#include "Shared/xfc/src/xfc_date_time.h"
#include "platform/libhealth/SystemStatus.h"
#include "platform/libsettingsstore/Configurator.h"
#include "platform/qp/qassert.h"
#include "platform/qp/qpcpp.h"
#include "tests/Dash/support/panel_screen.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/Dash/support/scripted_button_input.h"

namespace {

std::atomic<bool> g_realClock{false};
FILE* g_script = stdin;  // the commands (moved off descriptor 0 with --shell)
bool g_shell = false;
std::atomic<uint64_t> g_sleptMs{0U};
std::atomic<uint32_t> g_ticks{0U};
std::mutex g_outMutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// What came out, per channel, since the last command.
const char* const kChannels[] = {"gui", "button", "dash", "status", "ipc", "mov", "rx", "light", "shell"};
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
  if (size > 4U && size < 16U) {  // no standard event: its bytes
    for (size_t at = 4U; at < size; ++at) line += " " + std::to_string(event[at]);
    return line;
  }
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
    } else if (e->sig == ABUTTON::BUTTON_NT_CAP_SENSE_INFO_SIG) {
      ECapSenseInfo const* const info = static_cast<ECapSenseInfo const*>(e);
      Record(self->m_channel, "0x6202 " + std::to_string(strnlen(info->name, sizeof info->name)) + " " +
                                  std::to_string(info->bus) + " " + std::to_string(info->vendor) + " " +
                                  std::to_string(info->product));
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
  ABackShell::SetGuiActor(gui);
  ASystemStatusMonitor::SetGuiActor(gui);
  gui->start(ADashGui::kPriority);
}

// The status monitor spends its life blocked in the status service's wait, so the
// runner's wait until every actor is idle would never end: it only replies.
void StartStatusRecorder() {
  static Recorder* const status = new Recorder("status", ASystemStatusMonitor::kReplyId);
  status->start(ASystemStatusMonitor::kPriority);
}

// The panel's key device with --gui, --keys or --actors: event0 of the device folder,
// as the button device (none with --no-key-device).
bool g_keys = false;
bool g_actors = false;
bool g_keyDevice = true;
int g_keyDeviceNumber = 0;
unsigned g_keyDeviceFromOpen = 0U;
int g_attachFails = -1;
std::string g_keyName = "panel keys";
ScriptedButtonInput& KeyDevice() {
  static ScriptedButtonInput* const input = [] {
    ScriptedButtonInput* const made = new ScriptedButtonInput();  // the monitor reads it until _exit
    ScriptedButtonInput::Device device;
    device.kind = ScriptedButtonInput::Kind::Present;
    device.identity = ButtonInput::Identity{g_keyName, 0x18, 0x5D, 0x67};
    if (g_keyDevice && g_keyDeviceFromOpen == 0U) made->SetDevice(g_keyDeviceNumber, device);
    if (g_keyDevice && g_keyDeviceFromOpen > 0U) {
      made->SetOpenHook([made, device](unsigned opens) {
        if (opens == g_keyDeviceFromOpen) made->SetDevice(g_keyDeviceNumber, device);
      });
    }
    if (g_attachFails >= 0) {
      ScriptedButtonInput::Device failing;
      failing.kind = ScriptedButtonInput::Kind::AttachFails;
      made->SetDevice(g_attachFails, failing);
    }
    return made;
  }();
  return *input;
}

// The status service of the status monitor with --actors: queries read the status
// folder; a wait is recorded and returns what the script hands it, never on a clock.
class ScriptedStatus final : public StatusService {
 public:
  int EnableEventHandling(const char* client) override {
    Record("status", std::string("client ") + client);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reporting = true;  // the monitor's waits begin soon
    return 0;
  }
  int Query(int item, bool& value) override { return m_status.query(item, value); }
  int Query(int item, std::string& value) override { return m_status.query(item, value); }
  int WaitForChange(const std::vector<int>& items, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (items != m_items) {
      std::string line = "watch";
      for (int item : items) line += " " + std::to_string(item);
      Record("status", line);
      m_items = items;
    }
    Record("status", "wait " + std::to_string(timeoutMs));
    ++m_waits;
    m_blocked = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_handed.empty(); });
    m_blocked = false;
    const int item = m_handed.front();
    m_handed.pop_front();
    return item;
  }
  // Hands item to the waiting wait; true once the next wait began (the step is done).
  bool Hand(int item) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_waits == 0U) return false;  // nothing waits: the scanner was not initialised
    const unsigned waits = m_waits;
    m_handed.push_back(item);
    m_changed.notify_all();
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_waits > waits; });
  }
  // True once the monitor waits in the service, or has not begun to report: the
  // framework counts it idle as soon as it marks the wait, before it is in it.
  bool Settled() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(20),
                              [this] { return !m_reporting || (m_blocked && m_handed.empty()); });
  }

 private:
  SystemStatus m_status;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<int> m_handed;
  std::vector<int> m_items;
  unsigned m_waits = 0U;
  bool m_reporting = false;
  bool m_blocked = false;
};

ScriptedStatus& StatusScript() {
  static ScriptedStatus* const status = new ScriptedStatus();  // the monitor waits in it until _exit
  return *status;
}

void StartScriptedStatusMonitor() {
  static ASystemStatusMonitor* const monitor = new ASystemStatusMonitor(&StatusScript());  // lives until _exit
  g_pASystemStatusMonitor = monitor;
  monitor->start(ASystemStatusMonitor::kPriority);
}

// With --actors the state machine is a recorder that the button actor reports to; with
// --shell the back shell posts to it.
void StartDashRecorder() {
  static Recorder* const dash = new Recorder("dash", ADash::kReplyId);
  AButton::SetDashActor(dash);
  ABackShell::SetDashActor(dash);
  dash->start(ADash::kPriority);
}

// Without --shell nothing may open the console: the runner's input is its script.
void StartShellRecorder() {
  static Recorder* const shell = new Recorder("shell", ABackShell::kReplyId);
  shell->start(ABackShell::kPriority);
}

// The simulated scan run's pause: no real time passes, but what the shell posted before
// it is handled first, so no queue fills.
void ShellSleep(uint32_t ms) {
  g_sleptMs.fetch_add(ms);
  if (!QF_waitIdle(20000U)) Say("error not idle in the shell's pause");
}

// True once the back shell waits for a key and none is pending.
bool ShellWaiting() {
  auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (!ConsoleInputPending() && QF_waitIdle(0U)) {
      // A key read just now is handled before the shell waits again: look twice.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!ConsoleInputPending() && QF_waitIdle(0U)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void StartButtonRecorder() {
  static Recorder* const button = new Recorder("button", AButton::kReplyId);
  ADash::SetButtonActor(button);
  AButtonMonitor::SetButtonActor(button);
  ABackShell::SetButtonActor(button);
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
  if (!g_actors) return;
  if (!StatusScript().Settled()) Say("error status monitor not waiting");
  if (!QF_waitIdle(20000U)) Say("error not idle");  // what it posted before it waits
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

// The user-event queues as the reader outside sees them.
std::map<std::string, mqd_t> g_held;

std::string QueueNameOf(const std::string& name) { return "/CUserEventQ." + name; }

void SayEvents(mqd_t queue, const std::string& prefix) {
  UserEvent event{};
  while (mq_receive(queue, reinterpret_cast<char*>(&event), sizeof event, nullptr) == sizeof event) {
    Say(prefix + " evt " + std::to_string(event.event) + " " + std::to_string(event.data));
  }
}

void UserQueueCommand(const std::string& command, const std::string& name) {
  const std::string queueName = QueueNameOf(name);
  if (command == "queue") {
    const mqd_t queue = mq_open(queueName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (queue == static_cast<mqd_t>(-1)) {
      Say("queue " + name + " missing");
      return;
    }
    struct stat info {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", fstat(queue, &info) == 0 ? info.st_mode & 07777U : 0U);
    Say("queue " + name + " " + mode);
    SayEvents(queue, "queue " + name);
    (void)mq_close(queue);  // read only
  } else if (command == "mkqueue") {
    CUserEventQ queue;
    if (!queue.SetName(name) || !queue.Create()) Say("error mkqueue " + name);
  } else if (command == "hold") {
    const mqd_t queue = mq_open(queueName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (queue == static_cast<mqd_t>(-1)) {
      Say("error hold " + name);
    } else {
      g_held[name] = queue;
    }
  } else if (g_held.count(name) == 0U) {
    Say("error not held " + name);
  } else {
    SayEvents(g_held[name], "held " + name);
  }
}

// Children of this process that ended and were not collected.
int Zombies() {
  int count = 0;
  DIR* const proc = opendir("/proc");
  if (proc == nullptr) return -1;
  const std::string parent = std::to_string(getpid());
  while (const dirent* entry = readdir(proc)) {
    const std::string stat = std::string("/proc/") + entry->d_name + "/stat";
    FILE* const file = std::fopen(stat.c_str(), "re");
    if (file == nullptr) continue;
    char text[512] = {};
    const size_t got = std::fread(text, 1, sizeof text - 1U, file);
    (void)std::fclose(file);  // read only
    const char* const close = std::strrchr(text, ')');
    if (got == 0U || close == nullptr) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && state == 'Z' && std::to_string(ppid) == parent) {
      ++count;
    }
  }
  (void)closedir(proc);
  return count;
}

template <typename Event>
void CopyName(Event* e, const std::string& name) {
  if (e != nullptr) std::strncpy(e->name, name.c_str(), sizeof e->name);
}

void RunCommand(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::vector<uint32_t> n;
  std::string word;
  std::string name;
  std::string value;  // the text after the number of "item" or the name of "setting"
  if (command == "param" || command == "setting" || command == "register" || command == "unregister" ||
      command == "activity" || command == "userevent" || command == "queue" || command == "mkqueue" ||
      command == "hold" || command == "held") {
    in >> name;
  }
  if (command == "item" || command == "setting") {
    uint32_t item = 0U;
    if (command == "item") in >> item;
    n.push_back(item);
    std::getline(in >> std::ws, value);
  }
  while (in >> word) n.push_back(static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 0)));
  n.resize(std::max<size_t>(n.size(), 9U), 0U);
  if (command == "pub") {
    PublishStd(static_cast<QP::QSignal>(n[0]), n[1], n[2], n[3]);
  } else if ((command == "post" || command == "button") && g_pADash == nullptr) {
    Say("error no state machine");
  } else if (command == "post") {
    g_pADash->postStd(static_cast<QP::QSignal>(n[0]), n[1], n[2]);
  } else if (command == "button") {
    g_pADash->postStd(ADASH::NT_BUTTON_EVENT_SIG, n[0], n[1]);
  } else if ((command == "key" || command == "input") && !g_keys) {
    Say("error " + command + " needs --gui, --keys or --actors");
  } else if (command == "key" || command == "input") {
    if (command == "key") {
      KeyDevice().PushKey(static_cast<uint16_t>(n[0]), static_cast<int32_t>(n[1]));
    } else {
      KeyDevice().Push(ButtonInput::Event{static_cast<int>(static_cast<int32_t>(n[0])), static_cast<uint16_t>(n[1]),
                                          static_cast<uint16_t>(n[2]), static_cast<int32_t>(n[3])});
    }
    if (!KeyDevice().AwaitDrained(20000)) Say("error key not read");
  } else if ((command == "bpost" || command == "config" || command == "found") && g_pAButton == nullptr) {
    Say("error no button actor");
  } else if (command == "bpost") {
    g_pAButton->postStd(static_cast<QP::QSignal>(n[0]), n[1], n[2]);
  } else if (command == "config" || command == "config963") {
    EButtonConfig* const e =
        NewEvent<EButtonConfig>(command == "config" ? static_cast<QP::QSignal>(ABUTTON::BUTTON_DI_CONFIG_SIG)
                                                    : static_cast<QP::QSignal>(SHARED_BUTTON_DI_CONFIG_SIG));
    if (e == nullptr) {
      Say("error no event");
    } else {
      e->button = static_cast<uint8_t>(n[0]);
      e->mask = static_cast<uint8_t>(n[1]);
      e->dwell = static_cast<uint16_t>(n[2]);
      if (command == "config963") {
        Publish(e);
      } else if (!g_pAButton->post(e)) {
        Say("error post");
      }
    }
  } else if (command == "found") {
    ECapSenseInfo* const e = NewEvent<ECapSenseInfo>(ABUTTON::BUTTON_NT_CAP_SENSE_INFO_SIG);
    if (e == nullptr) {
      Say("error no event");
    } else if (!g_pAButton->post(e)) {
      Say("error post");
    }
  } else if (command == "opens") {
    Say("opens " + std::to_string(KeyDevice().Opens()));
  } else if (command == "item") {
    SystemStatus status;
    if (status.set(static_cast<int>(n[0]), value, true) != 0) Say("error item " + std::to_string(n[0]));
  } else if (command == "setting") {
    Configurator settings;
    if (settings.read() != 0 || settings.set(name.c_str(), value.c_str()) != 0 || settings.apply(false) != 0) {
      Say("error setting " + name);
    }
  } else if (command == "status" && !g_actors) {
    Say("error status needs --actors");
  } else if (command == "status") {
    const uint32_t count = n[1] == 0U ? 1U : n[1];
    for (uint32_t i = 0; i < count; ++i) {
      if (!StatusScript().Hand(static_cast<int>(static_cast<int32_t>(n[0])))) {
        Say("error status not waiting");
        break;
      }
      Idle();
    }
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
  } else if (command == "register") {
    EUserRegister* const e = NewEvent<EUserRegister>(SHARED_USEREVENT_DI_REGISTER_USER_SIG);
    CopyName(e, name);
    if (e != nullptr) e->seconds = n[0];
    Publish(e);
  } else if (command == "unregister" || command == "activity") {
    EUserName* const e = NewEvent<EUserName>(command == "unregister" ? SHARED_USEREVENT_DI_UNREGISTER_USER_SIG
                                                                     : SHARED_USEREVENT_NT_USER_ACTIVITY_SIG);
    CopyName(e, name);
    Publish(e);
  } else if (command == "userevent") {
    EUserEventFor* const e = NewEvent<EUserEventFor>(SHARED_USEREVENT_DI_USER_EVENT_SIG);
    CopyName(e, name);
    if (e != nullptr) e->event = UserEvent{static_cast<int32_t>(n[0]), n[1]};
    Publish(e);
  } else if (command == "broadcast") {
    EUserBroadcast* const e = NewEvent<EUserBroadcast>(SHARED_DASH_NT_BROADCAST_EVENT_SIG);
    if (e != nullptr) e->event = UserEvent{static_cast<int32_t>(n[0]), n[1]};
    Publish(e);
  } else if (command == "block") {
    QP::QEvt* const e = QP::QF::newX_(static_cast<uint32_t>(sizeof(QP::QEvt) + n[1]), QP::QF_NO_MARGIN,
                                       static_cast<QP::QSignal>(n[0]));
    if (e != nullptr) {
      std::memset(reinterpret_cast<uint8_t*>(e) + sizeof(QP::QEvt), 'x', DashEventCapacity(e) - sizeof(QP::QEvt));
    }
    Publish(e);
  } else if (command == "queue" || command == "mkqueue" || command == "hold" || command == "held") {
    UserQueueCommand(command, name);
  } else if (command == "slept") {
    Say("slept " + std::to_string(g_sleptMs.load()));
  } else if (command == "shell") {
    Say(!g_shell ? "error shell needs --shell" : ShellWaiting() ? "shell waiting" : "shell busy");
  } else if (command == "zombies") {
    Say("zombies " + std::to_string(Zombies()));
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
  char* text = nullptr;
  size_t size = 0U;
  ssize_t length;
  while ((length = getline(&text, &size, g_script)) >= 0) {
    std::string line(text, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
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
  if (kOrder != g_silent) (kOrder == 6U ? &StartShellRecorder : kStarters[kOrder])();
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

// Descriptor 0 becomes the terminal (the back shell's console); the commands come from
// what it was.
bool UseConsole(const std::string& terminal) {
  int const script = fcntl(0, F_DUPFD_CLOEXEC, 3);
  int const console = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (script < 0 || console < 0 || dup2(console, 0) != 0) {
    std::fprintf(stderr, "cannot use %s as the console\n", terminal.c_str());
    return false;
  }
  (void)close(console);  // descriptor 0 holds it
  g_script = fdopen(script, "r");
  g_shell = g_script != nullptr;
  return g_shell;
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
  bool gui = false;
  bool keys = false;
  if (mode == "script") {
    for (int i = 2; i < argc; ++i) {
      const std::string option = argv[i];
      if (option == "--gui") {
        gui = true;
      } else if (option == "--keys") {
        keys = true;
      } else if (option == "--actors") {
        g_actors = true;
      } else if (option == "--no-key-device") {
        g_keyDevice = false;
      } else if (option.rfind("--key-device=", 0) == 0) {
        g_keyDeviceNumber = std::atoi(option.c_str() + 13);
      } else if (option.rfind("--key-device-from-open=", 0) == 0) {
        g_keyDeviceFromOpen = static_cast<unsigned>(std::strtoul(option.c_str() + 23, nullptr, 10));
      } else if (option.rfind("--attach-fails=", 0) == 0) {
        g_attachFails = std::atoi(option.c_str() + 15);
      } else if (option.rfind("--shell=", 0) == 0) {
        if (!UseConsole(option.substr(8))) return 2;
      } else if (option.rfind("--key-name-length=", 0) == 0) {
        g_keyName.assign(std::strtoul(option.c_str() + 18, nullptr, 10), 'k');
      } else {
        std::fprintf(stderr, "unknown option %s\n", option.c_str());
        return 2;
      }
    }
  }
  DashSetTextFileWriter([](const std::string& path, const std::string& text) {
    Record("light", path.substr(path.rfind('/') + 1U) + " " + text);
  });
  if (mode == "script") {
    AMAIN::AMain::SetApplicationStart(&StartRecordingMailboxes);
    AMAIN::AMain::SetStarter(5U, g_actors ? &StartScriptedStatusMonitor : &StartStatusRecorder);
    if (gui || keys || g_actors) {
      AButtonMonitor::SetStartInput(&KeyDevice());
      g_keys = true;
    }
    if (!gui) {
      AMAIN::AMain::SetStarter(1U, &StartGuiRecorder);
      if (!g_actors) AMAIN::AMain::SetStarter(3U, &StartButtonRecorder);
    }
    if (g_actors || g_shell) AMAIN::AMain::SetStarter(2U, &StartDashRecorder);
    if (g_shell) {
      ABackShell::SetSleep(&ShellSleep);
    } else {
      AMAIN::AMain::SetStarter(6U, &StartShellRecorder);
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
