#pragma once
// A test actor on the framework: it records the signals it handles, may run a hook
// on each event (to block or to post), and defers and recalls on request.
#include <functional>
#include <mutex>
#include <vector>

#include "platform/qp/qpcpp.h"

enum RecorderSignals : QP::QSignal {
  kDeferSig = QP::Q_USER_SIG + 10U,   // kDeferSig .. kDeferSig + 9 are kept for later
  kRecallSig = QP::Q_USER_SIG + 20U,  // posts kAfterRecallSig to itself, then recalls one
  kAfterRecallSig = QP::Q_USER_SIG + 21U,
  kPlainSig = QP::Q_USER_SIG + 30U,
  kFullMark = 1000U,  // added to a signal that could not be deferred
};

class RecorderActor : public QP::QActive {
 public:
  RecorderActor();
  ~RecorderActor() override { stop(); }

  // length up to kMaxQueueLength; most tests want the short queue that fills quickly.
  void Start(uint_fast8_t prio, unsigned length = kQueueLength) { start(prio, m_queueSto, length, nullptr, 0U); }
  std::vector<unsigned> Seen() const;
  // Runs in the actor's thread before an event is recorded.
  void SetHook(std::function<void(QP::QEvt const*)> hook) { m_hook = std::move(hook); }

  static constexpr unsigned kQueueLength = 8U;
  static constexpr unsigned kMaxQueueLength = 32U;
  QP::QEvt const* m_queueSto[kMaxQueueLength];

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Active(void* const me, QP::QEvt const* const e);
  void Record(unsigned value);

  mutable std::mutex m_mutex;
  std::vector<unsigned> m_seen;
  std::function<void(QP::QEvt const*)> m_hook;
  QP::QEvt const* m_deferSto[1];
  QP::QEQueue m_deferred;  // holds 2
  bool m_recalled = false;
  QP::QEvt m_afterRecall{kAfterRecallSig, 0U, 0U};
};
