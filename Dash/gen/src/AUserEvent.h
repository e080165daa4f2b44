#pragma once
// The panel's user-event actor: keeps the host users registered by name (at most 30),
// gives each its event queue ("/CUserEventQ.<user>"), writes events to one user or to
// all, and removes users that stayed inactive longer than their allowance, announcing
// each with the time-out program (ScannerUserTimeoutProgram, one argument: the name).
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Dash/external/src/UserEventMessages.h"
#include "Shared/common/src/CUserEventQ.h"
#include "Shared/common/src/TimeEvent.h"
#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

namespace AUSEREVENT {
enum : QP::QSignal {
  USEREVENT_INACTIVITY_TIMEOUT_SIG = 0x6242,
};
constexpr size_t kMaxUsers = 30U;
constexpr uint32_t kTickSeconds = 5U;
constexpr uint32_t kTicksPerCheck = 500U;
}  // namespace AUSEREVENT

class AUserEvent : public ABaseActor {
 public:
  static constexpr uint8_t kPriority = 25U;
  static constexpr uint32_t kReplyId = 166U;

  AUserEvent();

  // The user name an event carries from byte 4: false when no zero ends it within the
  // event's block and within 65 bytes (a name that does not fit is no name).
  static bool ReadUserName(QP::QEvt const* e, std::string* name);

 private:
  struct User {
    uint32_t timeout;    // seconds: the registered value plus 5
    uint32_t remaining;  // seconds left
  };

  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);

  void RegisterUser(QP::QEvt const* e);
  void UnregisterUser(QP::QEvt const* e);
  void UserActivity(QP::QEvt const* e);
  void ProcessUserEvent(QP::QEvt const* e);
  void ProcessBroadcastEvent(QP::QEvt const* e);
  void CheckInactivity();
  void StartTimeoutProgram(const std::string& name);
  void ReapTimeoutPrograms();
  void Reply(QP::QSignal sig, bool failed);

  CTimeEvent m_inactivity;
  std::map<std::string, User> m_users;
  std::vector<pid_t> m_children;  // time-out programs not yet collected
};

// Built by StartAUserEvent (never destroyed: other threads reach it until the process ends).
extern AUserEvent* g_pAUserEvent;
void StartAUserEvent();
