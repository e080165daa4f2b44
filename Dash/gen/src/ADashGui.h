#pragma once
// The panel's GUI actor: its events are delivered in the GUI thread (the framework's Qt
// port); every event becomes one call on the main dialog through the bridge, which does
// nothing in the headless panel. One state, Idle.
#include <cstdint>

#include "platform/qp/qpcpp.h"
#include "platform/qp/qt/gui_qm_active.h"

namespace ADASHGUI {

enum Signals : QP::QSignal {
  DI_SHOW_SCREEN_SIG = 0x6101,
  NT_SEQUENCE_COUNT_SIG = 0x6102,
  NT_PROGESS_UPDATE_SIG = 0x6103,
  NT_BUTTON_EVENT_SIG = 0x6104,
  DI_SET_LANGUAGE_SIG = 0x6105,
  NT_EVENT_SIG = 0x6106,
  DI_CAPTURE_SCREEN_SIG = 0x6107,
  DI_SHOW_LOCK_MSG_SIG = 0x6108,
  NT_NETWORK_STATUS_SIG = 0x610A,
  NT_CONFIGURATION_ACTIVE_EVENT_SIG = 0x610B,
};

}  // namespace ADASHGUI

// The event notification (NT_EVENT_SIG and the shared 921): the 4-byte header, then the
// event id (offset 0 of the payload, little-endian), the text as 127 big-endian UTF-16
// units (offsets 4 to 257), 4 unread bytes, the severity (262) and one unread byte.
struct EDashEventNotification : QP::QEvt {
  uint8_t payload[264];
};
static_assert(sizeof(EDashEventNotification) == 268, "the event notification is 268 bytes");
constexpr size_t kDashEventIdOffset = 0U;
constexpr size_t kDashEventTextOffset = 4U;
constexpr size_t kDashEventSeverityOffset = 262U;

// The clear-events message (923): 30 event ids after the header.
struct EDashClearEvents : QP::QEvt {
  uint32_t ids[30];
};
static_assert(sizeof(EDashClearEvents) == 124, "the clear-events message is 124 bytes");

class ADashGui : public QP::GuiQMActive {
 public:
  static constexpr uint32_t kReplyId = 162U;
  static constexpr uint8_t kPriority = 26U;

  ADashGui();

  // The actor that receives the start-up reply (the main actor).
  static void SetMainActor(QP::QActive* main);

 private:
  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
};

namespace ADASHGUI {
extern ADashGui l_dashgui;
}  // namespace ADASHGUI
