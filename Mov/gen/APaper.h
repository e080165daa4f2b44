#pragma once
// The paper path supervisor. So far: its start, the version report on the
// announcement and the alive notice 5 ticks later, the version and trace replies,
// termination, and the drop message for everything else; the paper path's states
// come with it.
#include <cstdint>

#include "Mov/gen/CIsr.h"
#include "Mov/gen/MotionActors.h"
#include "Mov/gen/MoverBuild.h"

class APaper : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 161U, kPriority = 15U, kQueueLength = 32U, kAliveDelayTicks = 5U };

  APaper();
  ~APaper() override;

  CInternalFpgaErrorIsr m_fpgaErrorIsr;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Ready(void* const me, QP::QEvt const* const e);

  void ReportVersion();
  void ReplyVersion(QP::QSignal sig);
  void ReplyTrace(QP::QEvt const* e);
  void Terminate(QP::QEvt const* e);

  QP::QTimeEvt m_initTimer;
  uint32_t m_firmwareVersion;
  char m_description[kMoverDescriptionSize];
};

extern APaper* g_pAPaper;
void startAPaper();
