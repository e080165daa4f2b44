// Start and stop with the n-th allocation failing, for every n until a start needs no
// more: nothing crashes, a start that could not make everything says so, and the stop
// that follows leaves nothing of ours allocated and no service behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_coslocale.h"
#include "tests/hostlib/core/services_fixture.h"
#include "tests/hostlib/services_alloc/alloc_injection.h"

namespace {

// The harness itself: it counts our allocations, fails the one asked for and sees what
// our code leaves allocated.
TEST(AllocInjection, CountsFailsAndSeesWhatIsLeft) {
  AllocInjection::ForgetOutstanding();
  AllocInjection::Arm(2);
  void* first = malloc(16);
  void* second = malloc(16);
  char* third = new (std::nothrow) char[8];
  AllocInjection::Disarm();
  EXPECT_NE(nullptr, first);
  EXPECT_EQ(nullptr, second);
  EXPECT_NE(nullptr, third);
  EXPECT_TRUE(AllocInjection::Injected());
  EXPECT_EQ(3, AllocInjection::Count());
  EXPECT_EQ(2u, AllocInjection::Outstanding());
  free(first);
  delete[] third;
  EXPECT_EQ(0u, AllocInjection::Outstanding());
}

bool AllServicesReady() {
  return g_poslog && g_poslog->Ready() && g_posmem && g_posmem->Ready() && g_poscfg && g_poscfg->Ready() &&
         g_poslocale && g_poslocale->Ready();
}

TEST_F(ServicesTest, EveryAllocationFailureInStartIsReportedAndStopCleansUp) {
  const struct {
    const char* name;
    const char* text;
    const char* debug;
  } kRows[] = {
      {"installer", g_szOsServicesArgumentsFlashdesk, nullptr},
      {"installer logging", g_szOsServicesArgumentsFlashdesk, "135"},
      {"utility", "<arguments><uniquename>tool</uniquename><entity>utility</entity></arguments>", nullptr},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    m_layout.Set("NVQ_DEBUG", row.debug);
    OsServicesSetProgramArguments(row.text);
    long failures = 0;
    for (long n = 1; n < 100000; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      SCOPED_TRACE(testing::Message() << "failed at offset 0x" << std::hex << AllocInjection::FailedCaller());
      ClearHandOver();
      AllocInjection::ForgetOutstanding();
      AllocInjection::Arm(n);
      const EOSSTS started = OsServicesStart(nullptr);
      const bool inStart = AllocInjection::Injected();
      const bool ready = AllServicesReady();
      (void)OsServicesStop();  // the cycle under test checks what stop left, not its status
      AllocInjection::Disarm();
      const bool injected = AllocInjection::Injected();
      EXPECT_EQ(0u, AllocInjection::Outstanding()) << "blocks of ours left after stop";
      EXPECT_TRUE(!g_poslog && !g_posmem && !g_poscfg && !g_poslocale);
      if (!injected) {
        EXPECT_EQ(OS_STS_SUCCESS, started);
        EXPECT_TRUE(ready);
        break;
      }
      ++failures;
      if (inStart) {
        EXPECT_NE(OS_STS_SUCCESS, started) << "a start short of an allocation reported success";
      }
      if (started == OS_STS_SUCCESS) {
        EXPECT_TRUE(ready) << "a success without every service";
      }
    }
    EXPECT_GT(failures, 10);
  }
}

}  // namespace
