/*
 * Lends the framework a pool and a subscriber table that live in the fixture, withdraws both in
 * TearDown, and swaps descriptor 1 for a memory file during a capture.
 */
#include "tests/platform/qp/support/framework_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

void FrameworkTest::SetUp() {
  assert_recorder::Clear();
  qp_callbacks::SetTickHook(nullptr);
  QP::QF::init();
  QP::QF::poolInit(m_pool, sizeof m_pool, 16U);
  QP::QF::psInit(m_subscribers, kMaxSignal);
}

void FrameworkTest::TearDown() {
  qp_callbacks::SetTickHook(nullptr);
  QP::QF::psInit(nullptr, 0U);
  QP::QF_maxPool_ = 0U;
}

StdoutCapture::StdoutCapture() : m_saved(-1), m_file(memfd_create("stdout-capture", MFD_CLOEXEC)) {
  fflush(stdout);
  m_saved = dup(1);
  dup2(m_file, 1);
}

StdoutCapture::~StdoutCapture() {
  fflush(stdout);
  dup2(m_saved, 1);
  close(m_saved);
  close(m_file);
}

std::string StdoutCapture::Text() const {
  fflush(stdout);
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  // pread takes its own offset, because descriptor 1 shares m_file's position and moving it would
  // misplace later writes.
  for (ssize_t n; (n = pread(m_file, buffer, sizeof buffer, offset)) > 0; offset += n) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}
