/*
 * Records handled signals under a mutex, so a test thread can read Seen while the actor runs;
 * signals in the deferral range are put aside until the first recall and recorded after it.
 */
#include "tests/platform/qp/recorder_actor.h"

RecorderActor::RecorderActor() : QActive(Q_STATE_CAST(&RecorderActor::Initial)), m_queueSto(), m_deferSto() {
  m_deferred.init(m_deferSto, 1U);
}

std::vector<unsigned> RecorderActor::Seen() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_seen;
}

void RecorderActor::Record(unsigned value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_seen.push_back(value);
}

QP::QState RecorderActor::Initial(void* const me, QP::QEvt const* const) { return Q_TRAN(&RecorderActor::Active); }

QP::QState RecorderActor::Active(void* const me, QP::QEvt const* const e) {
  RecorderActor* const self = Q_ME(RecorderActor);
  if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
  if (self->m_hook) self->m_hook(e);
  if (e->sig >= kDeferSig && e->sig < kDeferSig + 10U && !self->m_recalled) {
    if (!self->defer(&self->m_deferred, e)) self->Record(kFullMark + e->sig);
    return Q_HANDLED();
  }
  if (e->sig == kRecallSig) {
    // recall puts the deferred event at the front of the queue, so it is handled before the
    // m_afterRecall posted here; m_recalled makes it recorded instead of deferred again.
    self->POST(&self->m_afterRecall, self);
    self->m_recalled = true;
    self->recall(&self->m_deferred);
    return Q_HANDLED();
  }
  self->Record(e->sig);
  return Q_HANDLED();
}
