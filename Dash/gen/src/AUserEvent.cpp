/*
 * Serves requests about named users, each with an event queue of its own and an allowance of idle
 * time. Published requests arrive in Idle, which hands them to one method each; registering and
 * unregistering are answered through the DashRx mailbox, the others only leave a trace on failure.
 * A periodic timer event lowers the allowances, and a user who runs out loses the list entry and
 * the queue, after which an external program is started with the user's name. The user list and
 * the list of child processes are touched in this actor's handlers, so they need no lock.
 */
#include "Dash/gen/src/AUserEvent.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Dash/gen/src/AMain.h"
#include "Dash/gen/src/DashActor.h"
#include "Dash/screens/SorrelLowIdleWithProfiles.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"
#include "platform/settings/scanner_settings.h"

extern char** environ;

namespace {
DebugLogModule g_log("AUserEvent.cpp", 0U, false);

// The signals subscribed to at start-up. Each needs its case in Idle, or its events end up dropped
// there.
constexpr QP::QSignal kRequests[] = {SHARED_USEREVENT_DI_REGISTER_USER_SIG, SHARED_USEREVENT_DI_UNREGISTER_USER_SIG,
                                     SHARED_USEREVENT_NT_USER_ACTIVITY_SIG, SHARED_USEREVENT_DI_USER_EVENT_SIG,
                                     SHARED_DASH_NT_BROADCAST_EVENT_SIG};

// Seconds plus the 5 s of one check, never wrapping to a short allowance.
uint32_t Allowance(uint32_t seconds) {
  // The extra tick makes up for the timer not being aligned with the registration. For 60 s the
  // allowance is 65: twelve checks bring it down to 5 and the thirteenth expires it, between 60
  // and 65 s after registering. A request of 0 gives 5 and expires at the first check.
  return seconds > UINT32_MAX - AUSEREVENT::kTickSeconds ? UINT32_MAX : seconds + AUSEREVENT::kTickSeconds;
}

void TraceShort(QP::QEvt const* e) {
  LogTrace(g_log, __LINE__, "USEREVENT: Short event dropped", static_cast<uint32_t>(e->sig), 0U);
}
}  // namespace

AUserEvent* g_pAUserEvent = nullptr;

void StartAUserEvent() {
  static AUserEvent* const actor = [] {
    AUserEvent* const made = new AUserEvent();
    g_pAUserEvent = made;
    // The screen gets the actor before the start, along with the global, so both are set when the
    // actor begins to handle events.
    SorrelLowIdleWithProfiles::SetUserEventActor(made);  // Scan on the profiles screen
    made->start(AUserEvent::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

AUserEvent::AUserEvent()
    : ABaseActor(Q_STATE_CAST(&AUserEvent::initial)),
      m_inactivity(this, AUSEREVENT::USEREVENT_INACTIVITY_TIMEOUT_SIG) {
  setName("UserEvent ");
}

// Reads the name that follows the event header, looking no further than the event's capacity or
// the longest name plus its terminator. Without a terminator in that range the result is false,
// and name holds the cut text, which callers use for the trace only. An empty name returns true
// here and is left to SetName to judge.
bool AUserEvent::ReadUserName(QP::QEvt const* e, std::string* name) {
  const size_t capacity = DashEventCapacity(e);
  const size_t room = std::min(capacity > sizeof(QP::QEvt) ? capacity - sizeof(QP::QEvt) : 0U,
                               kUserNameMax + 1U);
  const char* const text = reinterpret_cast<const char*>(e) + sizeof(QP::QEvt);
  const void* const end = std::memchr(text, '\0', room);
  name->assign(text, end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : room);
  return end != nullptr;
}

QP::QState AUserEvent::initial(void* const me, QP::QEvt const* const) {
  AUserEvent* const self = Q_ME(AUserEvent);
  LogTrace(g_log, __LINE__, "InitialTrans ", 0U, 0U);
  ConsolePrintf("UserEvent Enter IDLE\n");
  QP::QS::obj_dict(self, "g_pAUserEvent");
  QP::QS::sig_dict(AUSEREVENT::USEREVENT_INACTIVITY_TIMEOUT_SIG, self, "USEREVENT_INACTIVITY_TIMEOUT_SIG");
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&AUserEvent::Idle), "&AUserEvent::Idle");
  for (const QP::QSignal sig : kRequests) {
    QP::QS::sig_dict(sig, nullptr, "sig");
    self->subscribe(sig);
  }
  // Armed once for the actor's whole life; the checks also run while no user is registered, which
  // keeps finished child processes being collected.
  self->m_inactivity.ArmPeriodic(AUSEREVENT::kTicksPerCheck);
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&AUserEvent::Idle);
}

QP::QState AUserEvent::Idle(void* const me, QP::QEvt const* const e) {
  AUserEvent* const self = Q_ME(AUserEvent);
  switch (e->sig) {
    case SHARED_USEREVENT_DI_REGISTER_USER_SIG:
      self->RegisterUser(e);
      return Q_HANDLED();
    case SHARED_USEREVENT_DI_UNREGISTER_USER_SIG:
      self->UnregisterUser(e);
      return Q_HANDLED();
    case SHARED_USEREVENT_NT_USER_ACTIVITY_SIG:
      self->UserActivity(e);
      return Q_HANDLED();
    case SHARED_USEREVENT_DI_USER_EVENT_SIG:
      self->ProcessUserEvent(e);
      return Q_HANDLED();
    case SHARED_DASH_NT_BROADCAST_EVENT_SIG:
      self->ProcessBroadcastEvent(e);
      return Q_HANDLED();
    case AUSEREVENT::USEREVENT_INACTIVITY_TIMEOUT_SIG:
      self->CheckInactivity();
      return Q_HANDLED();
    default:
      break;
  }
  // Reserved signals go to the parent state, as the event processor expects; unknown user signals
  // are traced and end here.
  if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
  DashDropMessage(g_log, __LINE__, *self, kReplyId, e->sig);
  return Q_HANDLED();
}

// Data 0 carries the result: 0 for success, 1 for failure. The mailbox pointer is read at each
// call and is set by the application start, which runs before this actor is started.
void AUserEvent::Reply(QP::QSignal sig, bool failed) {
  postToMailboxStd(pAMailboxRx, this, sig, failed ? 1U : 0U, 0U, 0U);
}

// Starts from failure and clears it only when every step has passed, so each branch ends in
// exactly one reply. Seconds are read only after the size check, because a short event does not
// contain them.
void AUserEvent::RegisterUser(QP::QEvt const* e) {
  std::string name;
  const bool named = ReadUserName(e, &name);
  uint32_t seconds = 0U;
  const bool whole = DashEventHolds(e, sizeof(EUserRegister));
  if (whole) seconds = static_cast<EUserRegister const*>(e)->seconds;
  LogTrace(g_log, __LINE__, "RegisterUser (sec,0)", seconds, 0U);
  LogTrace(g_log, __LINE__, "User ", name.c_str(), 0U, 0U);
  bool failed = true;
  CUserEventQ queue;
  if (!whole) {
    TraceShort(e);
  } else if (!named || !queue.SetName(name)) {
    LogTrace(g_log, __LINE__, "WARN: ", "Invalid user name", 0U, 0U);
  } else if (m_users.size() >= AUSEREVENT::kMaxUsers) {
    LogTrace(g_log, __LINE__, "WARN: ", "Cannot add new user", 0U, 0U);
  } else if (queue.Create()) {
    // Only a user whose queue exists joins the list; a failure leaves the list as it was.
    const uint32_t allowance = Allowance(seconds);
    // The first registration and a repeated one end alike: the entry gets a full allowance and the
    // new time-out.
    m_users[name] = User{allowance, allowance};
    failed = false;
  }
  Reply(SHARED_USEREVENT_RP_REGISTER_USER_SIG, failed);
}

void AUserEvent::UnregisterUser(QP::QEvt const* e) {
  std::string name;
  const bool named = ReadUserName(e, &name);
  LogTrace(g_log, __LINE__, "UnregisterUser", 0U, 0U);
  LogTrace(g_log, __LINE__, "User ", name.c_str(), 0U, 0U);
  bool failed = true;
  if (named) {
    // The entry goes first, whatever becomes of the queue. A name that is not in the list still
    // has its queue deleted, and the reply depends on that deletion alone.
    m_users.erase(name);
    CUserEventQ queue;
    failed = !queue.SetName(name) || !queue.Delete();
  }
  if (failed) LogTrace(g_log, __LINE__, "WARN: ", "Cannot delete userEventQ", 0U, 0U);
  Reply(SHARED_USEREVENT_RP_UNREGISTER_USER_SIG, failed);
}

// Puts the allowance back to its full value. No reply is sent, and an unreadable name is treated
// like an unknown one.
void AUserEvent::UserActivity(QP::QEvt const* e) {
  std::string name;
  const auto user = ReadUserName(e, &name) ? m_users.find(name) : m_users.end();
  if (user == m_users.end()) {
    LogTrace(g_log, __LINE__, "WARN: ", "Activity on unknown user", name.c_str(), 0U, 0U);
    return;
  }
  user->second.remaining = user->second.timeout;
}

void AUserEvent::ProcessUserEvent(QP::QEvt const* e) {
  if (!DashEventHolds(e, sizeof(EUserEventFor))) {
    TraceShort(e);
    return;
  }
  // Copied out only after the size check above, since a shorter event would be read past its end.
  const UserEvent event = static_cast<EUserEventFor const*>(e)->event;
  std::string name;
  const bool named = ReadUserName(e, &name);
  LogTrace(g_log, __LINE__, "ProcessUserEvent (type, button#)", static_cast<uint32_t>(event.event), event.data);
  LogTrace(g_log, __LINE__, "User ", name.c_str(), 0U, 0U);
  // The name is not looked up: a queue made earlier still receives the event.
  CUserEventQ queue;
  if (!named || !queue.SetName(name) || !queue.Write(event)) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Write Event failed", 0U, 0U);
  }
}

void AUserEvent::ProcessBroadcastEvent(QP::QEvt const* e) {
  if (!DashEventHolds(e, sizeof(EUserBroadcast))) {
    TraceShort(e);
    return;
  }
  const UserEvent event = static_cast<EUserBroadcast const*>(e)->event;
  LogTrace(g_log, __LINE__, "ProcessBroadcastEvent (type)", static_cast<uint32_t>(event.event), 0U);
  // A queue that cannot be written is traced and the loop goes on, so one failing user does not
  // keep the event from the others.
  for (const auto& user : m_users) {
    CUserEventQ queue;
    if (!queue.SetName(user.first) || !queue.Write(event)) {
      LogTrace(g_log, __LINE__, "ERROR: ", "Cannot write event (type)", static_cast<uint32_t>(event.event), 0U);
      LogTrace(g_log, __LINE__, "User ", user.first.c_str(), 0U, 0U);
    }
  }
}

// Runs at each timer event. The comparison comes before the subtraction because the counter is
// unsigned: with 5 or less left the user expires instead of wrapping to a huge value.
void AUserEvent::CheckInactivity() {
  ReapTimeoutPrograms();
  for (auto user = m_users.begin(); user != m_users.end();) {
    if (user->second.remaining > AUSEREVENT::kTickSeconds) {
      user->second.remaining -= AUSEREVENT::kTickSeconds;
      ++user;
      continue;
    }
    // A copy, because erasing the entry destroys the key, while the name is still needed for the
    // queue and the program.
    const std::string name = user->first;
    LogTrace(g_log, __LINE__, "WARN: ", "User Inactivity Timeout", 0U, 0U);
    LogTrace(g_log, __LINE__, "User ", name.c_str(), 0U, 0U);
    ConsolePrintf("User Inactivity Timeout [%s]\n", name.c_str());
    user = m_users.erase(user);
    CUserEventQ queue;
    if (queue.SetName(name)) (void)queue.Delete();  // a failure is logged by the queue
    StartTimeoutProgram(name);
  }
}

// Starts the configured program directly, without a shell, with the user's name as its single
// argument and the panel's environment. The name therefore needs no quoting. The panel does not
// wait for it; ReapTimeoutPrograms collects it later.
void AUserEvent::StartTimeoutProgram(const std::string& name) {
  const std::string program = ScannerUserTimeoutProgram();
  posix_spawn_file_actions_t actions;
  bool ready = posix_spawn_file_actions_init(&actions) == 0;
  // Remembers whether the initialisation itself worked, since a later failure clears ready but the
  // actions must still be destroyed.
  const bool made = ready;
  // The program's output goes nowhere and it reads nothing of the panel's console.
  for (const int fd : {0, 1, 2}) {
    ready = ready && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  }
  // The argument array takes pointers to writable characters, so both texts are copied into
  // buffers with their own terminators.
  std::vector<char> programText(program.begin(), program.end());
  programText.push_back('\0');
  std::vector<char> nameText(name.begin(), name.end());
  nameText.push_back('\0');
  char* const argv[] = {programText.data(), nameText.data(), nullptr};
  pid_t child = -1;
  // The result is an error number and not -1, so only 0 means started. The path is used as given,
  // with no search through PATH.
  const bool started = ready && posix_spawn(&child, programText.data(), &actions, nullptr, argv, environ) == 0;
  if (made) (void)posix_spawn_file_actions_destroy(&actions);  // nothing to undo
  if (!started) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Cannot run eventUserTimeout", 0U, 0U);
    return;
  }
  m_children.push_back(child);
}

void AUserEvent::ReapTimeoutPrograms() {
  // Only the children started here, never waiting: one still running is asked again
  // at the next check.
  m_children.erase(std::remove_if(m_children.begin(), m_children.end(),
                                  [](pid_t child) {
                                    int status = 0;
                                    const pid_t done = waitpid(child, &status, WNOHANG);
                                    // A child still running gives 0 and stays in the list, as does
                                    // a call interrupted by a signal. A finished child is
                                    // collected and removed; any other error, such as no such
                                    // child, removes it too, since asking again would not help.
                                    return done == child || (done < 0 && errno != EINTR);
                                  }),
                   m_children.end());
}
