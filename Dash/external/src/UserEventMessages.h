#pragma once
// The layouts of the user-event requests (992 to 996) that the links, the profiles
// screen and the user-event actor share.
#include <cstddef>
#include <cstdint>

#include "Shared/common/src/CUserEventQ.h"
#include "platform/qp/qpcpp.h"

constexpr size_t kUserNameField = 68U;  // bytes 4 to 71 of 992 and 995
constexpr size_t kUserNameMax = 64U;    // characters; a name is read within 65 bytes

// 992: register a user.
struct EUserRegister : QP::QEvt {
  char name[kUserNameField];
  uint32_t seconds;
};
static_assert(sizeof(EUserRegister) == 76, "992 is 76 bytes");

// 993 and 994: the user name from byte 4 (as long as the block the peer sent).
struct EUserName : QP::QEvt {
  char name[kUserNameField];
};

// 995: an event for one user.
struct EUserEventFor : QP::QEvt {
  char name[kUserNameField];
  UserEvent event;
};
static_assert(sizeof(EUserEventFor) == 80, "995 is 80 bytes");

// 996: an event for every registered user.
struct EUserBroadcast : QP::QEvt {
  UserEvent event;
};
static_assert(sizeof(EUserBroadcast) == 12, "996 is 12 bytes");
