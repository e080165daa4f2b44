#pragma once
// The panel's AButton actor, first piece: started by the main actor, it replies at the end
// of its initial transition and drops what it does not handle yet.
#include <cstdint>

#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

namespace ABUTTON {
enum Signals : QP::QSignal {
  BUTTON_DI_CONFIG_SIG = 0x6205,
};
}  // namespace ABUTTON

// Per-button reporting: byte 4 the button code, byte 5 the report mask, bytes 6-7 the
// dwell time in ticks (little-endian).
struct EButtonConfig : QP::QEvt {
  uint8_t button;
  uint8_t mask;
  uint16_t dwell;
};
static_assert(sizeof(EButtonConfig) == 8, "the button configuration is 8 bytes");

class AButton : public ABaseActor {
 public:
  static constexpr uint8_t kPriority = 39U;
  static constexpr uint32_t kReplyId = 163U;

  static constexpr uint8_t kMaxButton = 8U;
  static constexpr uint16_t kMaxDwell = 3100U;

  struct Config {
    uint8_t mask;
    uint16_t dwell;
  };

  AButton();

  // The configuration of a button (0 to 8); read in the actor's thread or when it is idle.
  Config ButtonConfig(uint8_t button) const { return m_config[button <= kMaxButton ? button : 0U]; }

 private:
  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Active(void* const me, QP::QEvt const* const e);
  void Configure(EButtonConfig const* e);

  Config m_config[kMaxButton + 1U];
};

// Built by StartAButton (never destroyed: other threads reach it until the process ends).
extern AButton* g_pAButton;
void StartAButton();
