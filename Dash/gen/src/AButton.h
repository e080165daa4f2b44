#pragma once
// The panel's button actor: applies each button's report rules (press, release, dwell),
// the global enable switch and the power button's own rule to the key events the
// button monitor hands it, and reports to the panel state machine; every press is an
// activity notice to the image-processing controller.
#include <cstdint>

#include "Dash/gen/src/DashActor.h"
#include "Shared/common/src/TimeEvent.h"
#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

namespace ABUTTON {
enum Signals : QP::QSignal {
  BUTTON_PING_SIG = 0x6201,
  BUTTON_NT_CAP_SENSE_INFO_SIG = 0x6202,
  BUTTON_NT_BUTTON_EVENT_SIG = 0x6203,  // data0 button, data1 1 press / 0 release
  BUTTON_NT_KEY_EVENT_SIG = 0x6204,
  BUTTON_DI_CONFIG_SIG = 0x6205,
  BUTTON_DUMMY_EVENT_SIG = 0x6206,
  BUTTON_INIT_SIG = 0x6208,
  BUTTON_INIT_SUCCESS_SIG = 0x6209,
  BUTTON_POLL_TIMEOUT_SIG = 0x620A,
  BUTTON_READ_EVENT_SIG = 0x620B,
  BUTTON_READ_NO_EVENT_SIG = 0x620C,
  BUTTON_EVENT_PROCESSED_SIG = 0x620D,
  BUTTON_TIMEOUT_SIG = 0x620E,
};
// The panel's button codes.
enum Buttons : uint8_t {
  kUp = 0U,
  kScan = 1U,
  kDown = 3U,
  kPower = 4U,
  kCancel = 6U,
  kInformation = 7U,
  kHome = 8U,
  kNoButton = 255U,
};
// Report mask bits.
enum Mask : uint8_t { kReportPress = 1U, kReportRelease = 2U, kReportDwell = 4U };
}  // namespace ABUTTON

// Per-button reporting: byte 4 the button code, byte 5 the report mask, bytes 6-7 the
// dwell time in ticks (little-endian).
struct EButtonConfig : QP::QEvt {
  uint8_t button;
  uint8_t mask;
  uint16_t dwell;
};
static_assert(sizeof(EButtonConfig) == 8, "the button configuration is 8 bytes");

// The key device's identity, sent once the monitor found it: the name ends with a zero
// and holds at most 255 characters.
struct ECapSenseInfo : QP::QEvt {
  char name[256];
  uint32_t bus;
  uint32_t vendor;
  uint32_t product;
};
static_assert(sizeof(ECapSenseInfo) == 272, "the device information is 272 bytes");

// The diagnostic reply: the pressed flags of buttons 0, 3, (none), 6, 1, (none), 8, 7.
struct EButtonDiagInfo : QP::QEvt {
  uint8_t pressed[8];
};
static_assert(sizeof(EButtonDiagInfo) == 12, "the diagnostic reply is 12 bytes");

class AButton : public ABaseActor {
 public:
  static constexpr uint8_t kPriority = 39U;
  static constexpr uint32_t kReplyId = 163U;

  static constexpr uint8_t kMaxButton = 8U;
  static constexpr uint16_t kMaxDwell = 3100U;
  static constexpr uint16_t kPowerDwell = 200U;

  struct Config {
    uint8_t button;
    uint8_t mask;
    uint16_t dwell;
  };

  AButton();

  // Where the reports and the link messages go: the state machine and the "IpcDash"
  // mailbox unless set (tests put recorders there; a null mailbox stands for none).
  // Set before the actor starts.
  static void SetDashActor(QP::QActive* dash);
  static void SetIpcMailbox(QP::QActive* ipc);

  // Read in the actor's thread or when it is idle.
  Config ButtonConfig(uint8_t button) const { return m_config[button <= kMaxButton ? button : 0U]; }
  bool Pressed(uint8_t button) const { return button <= kMaxButton && m_pressed[button] != 0U; }
  uint8_t LastButton() const { return m_lastButton; }

 private:
  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Top(void* const me, QP::QEvt const* const e);
  static QP::QState WaitingForInit(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
  void Configure(EButtonConfig const* e);
  void ButtonEvent(uint32_t button, uint32_t value);
  void Press(uint8_t button);
  void Release(uint8_t button);
  void Report(uint8_t button, uint32_t kind);
  void SendDiagnostics();
  QP::QActive* Ipc() const;

  Config m_config[kMaxButton + 1U];
  uint8_t m_pressed[kMaxButton + 1U];
  uint8_t m_lastButton;
  uint8_t m_enabled;
  uint32_t m_releasePending;
  CTimeEvent m_dwellTimer;
  uint8_t m_dwellButton;
  uint8_t m_dwellMask;
  uint16_t m_dwellTime;
};

// Built by StartAButton (never destroyed: other threads reach it until the process ends).
extern AButton* g_pAButton;
void StartAButton();
