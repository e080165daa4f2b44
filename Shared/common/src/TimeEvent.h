#pragma once
// A thin helper over the framework's time event on tick rate 0: arm once, arm
// periodically, disarm. Arming disarms first, so it never reports an armed event.
#include <cstdint>

#include "platform/qp/qpcpp.h"

class CTimeEvent {
 public:
  CTimeEvent(QP::QActive* actor, QP::QSignal signal) : m_timeEvt(actor, signal, 0U) {}

  // Fires once after ticks ticks.
  void ArmOnce(uint32_t ticks) {
    m_timeEvt.disarm();
    m_timeEvt.armX(ticks, 0U);
  }
  // Fires every ticks ticks, the first time after ticks.
  void ArmPeriodic(uint32_t ticks) {
    m_timeEvt.disarm();
    m_timeEvt.armX(ticks, ticks);
  }
  // True when it was armed.
  bool Disarm() { return m_timeEvt.disarm(); }

 private:
  QP::QTimeEvt m_timeEvt;
};
