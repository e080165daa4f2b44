/*
 * Starts the debug log with a constant clock for each test and turns its dumps into lines. The
 * framework comes up before the log and goes down after it, and TearDown removes the time source
 * again so that it does not outlast the test.
 */
#include "tests/Shared/common/debug_log_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "platform/qp/qs.h"

namespace {

uint32_t FixedTime() { return DebugLogTest::kTime; }

}  // namespace

void DebugLogTest::SetUp() {
  FrameworkTest::SetUp();
  DebugLogSetTimeSource(&FixedTime);
  DebugLogSetStampSource(nullptr);
  DebugLogInit(m_buffer.data(), static_cast<uint32_t>(m_buffer.size()), kDebugLogChannels);
}

void DebugLogTest::TearDown() {
  DebugLogClear();
  QP::QS::filterOff(QP::QS_ALL_RECORDS);
  DebugLogSetTimeSource(nullptr);
  DebugLogSetStampSource(nullptr);
  FrameworkTest::TearDown();
}

std::vector<std::string> DebugLogTest::Dump(int lastN, unsigned channel) {
  char* text = nullptr;
  size_t size = 0U;
  FILE* const stream = open_memstream(&text, &size);
  DebugLogDump(stream, lastN, channel);
  // Closing the stream completes text and size, so neither is read before this. The buffer is then
  // the caller's to free.
  fclose(stream);
  std::vector<std::string> lines;
  std::string const all(text, size);
  free(text);
  for (size_t start = 0U; start < all.size();) {
    size_t const end = all.find('\n', start);
    lines.push_back(all.substr(start, end - start));
    start = end + 1U;
  }
  return lines;
}
