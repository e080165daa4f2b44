#pragma once
// A one-shot time event for an actor's timed waits whose events are honoured only while
// a wait it armed runs. The framework posts the event when it fires; one that fired just
// before a disarm or a re-arm is already queued and still arrives, and taken as the end
// of a later wait it ends that wait early (or, with no wait running, moves a state on).
// Such events are counted at the disarm and dropped on receipt.
#include <cstdint>

#include "platform/qp/qpcpp.h"

class WaitTimer {
 public:
  enum class Fire { kCurrent, kStale, kNotArmed };

  WaitTimer(QP::QActive* owner, QP::QSignal sig) : m_event(owner, sig, 0U), m_sig(sig) {}
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

  // A new wait of ticks ticks; a wait still running is given up.
  void Arm(uint32_t ticks) {
    Disarm();
    m_event.armX(ticks, 0U);
    m_armed = true;
  }
  // Gives up the running wait, if any.
  void Disarm() {
    // Not armed although armed and not yet received: it fired and its event is queued.
    if (!m_event.disarm() && m_armed) ++m_stale;
    m_armed = false;
  }
  // For a received event of this timer: whether it ends the running wait.
  Fire Received() {
    if (m_stale != 0U) {
      --m_stale;
      return Fire::kStale;
    }
    if (!m_armed) return Fire::kNotArmed;
    m_armed = false;
    return Fire::kCurrent;
  }
  // Its signal (posted by the timer, or by a test standing for it).
  bool Is(QP::QEvt const* e) const { return e->sig == m_sig; }
  uint32_t StaleCount() const { return m_stale; }

 private:
  QP::QTimeEvt m_event;
  QP::QSignal m_sig;
  uint32_t m_stale = 0U;
  bool m_armed = false;
};
