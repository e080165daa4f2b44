#pragma once
// What the mailbox actor does with a whole link message, for tests of the panel's
// actors: a block of its size, its signal from bytes 0 and 1; messages shorter than the
// header or of a signal beyond the table (or a reserved one) never reach the actors.
// Then waits until every actor is idle again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/qp/qpcpp.h"
#include "platform/qp/qt/qf_qt.h"
#include "tests/Dash/support/panel_test_app.h"

inline void DeliverUntilIdle() {
  ASSERT_TRUE(ProcessEventsUntil([] { return QF_waitIdle(0U); }, 20000));
}

inline void PublishWholeMessage(const char* data, size_t size) {
  if (size < sizeof(QP::QEvt)) return;
  uint16_t sig = 0U;
  std::memcpy(&sig, data, sizeof sig);
  if (sig < QP::Q_USER_SIG || sig >= 1024U) return;
  QP::QEvt* const e = QP::QF::newX_(static_cast<uint_fast16_t>(size), static_cast<QP::QEQueueCtr>(0U), sig);
  ASSERT_NE(e, nullptr);
  std::memcpy(reinterpret_cast<char*>(e) + sizeof(QP::QEvt), data + sizeof(QP::QEvt), size - sizeof(QP::QEvt));
  QP::QF::publish_(e, nullptr);
  DeliverUntilIdle();
}
