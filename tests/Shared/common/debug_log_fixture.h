#pragma once
// Device logging started on a 1 MiB trace buffer with 4 channels and a fixed time
// stamp; dumps are read back as lines.
#include <string>
#include <vector>

#include "Shared/common/src/DebugLog.h"
#include "tests/platform/qp/support/framework_fixture.h"

class DebugLogTest : public FrameworkTest {
 public:
  static constexpr uint32_t kTime = 1234U;

 protected:
  void SetUp() override;
  void TearDown() override;
  // The lines DebugLogDump writes to a stream.
  static std::vector<std::string> Dump(int lastN, unsigned channel);

  std::vector<uint8_t> m_buffer = std::vector<uint8_t>(kDebugLogTraceBufferSize);
};
