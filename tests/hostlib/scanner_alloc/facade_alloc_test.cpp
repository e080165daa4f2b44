// The memory manager refuses the facade's connection: the facade is left without one,
// every method answers its neutral value, and its destruction writes only its first line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosusb.h"
#include "tests/hostlib/services_alloc/alloc_injection.h"
#include "tests/support/log_capture.h"

namespace {

TEST(FacadeAllocTest, ARefusedConnectionLeavesAFacadeWithoutOne) {
  COsMem* mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  {
    LogCapture log{kLogEverything | 0x4u};
    {
      // The connection is the constructor's first allocation.
      AllocInjection::Arm(1);
      COsUsb usb(nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
      (void)AllocInjection::Disarm();  // the count says nothing more
      EXPECT_TRUE(AllocInjection::Injected());
      EXPECT_EQ(usb.Impl(), nullptr);
      EXPECT_EQ(log.Count("OsMemNew failed..."), 1u);
      EXPECT_EQ(log.CountContaining("new COsUsbImpl"), 1u) << "the failed creation is traced too";
      OsUsbFind find{};
      EXPECT_EQ(usb.Init(2, nullptr, nullptr, nullptr), OS_STS_FAIL);
      EXPECT_EQ(usb.FindFirst(&find, "models"), OS_STS_FAIL);
      EXPECT_EQ(usb.IsResourceAvailable("r"), OS_STS_BUSY);
      EXPECT_EQ(usb.PnpAdd("<device/>"), OS_STS_BUSY);
      EXPECT_EQ(usb.SetTimeout(1, 100), 0);
      EXPECT_STREQ(usb.GetWireName(nullptr), "???");
      EXPECT_EQ(usb.GetNextProbed(&find), OS_STS_FAIL);
      log.Clear();
      EXPECT_EQ(usb.SetConnection(2), OS_STS_FAIL);
      EXPECT_EQ(log.Count("usb>>> set device connection...2"), 1u);
      EXPECT_EQ(log.Count("usb>>> m_posusbimpl is null..."), 1u);
      log.Clear();
    }
    std::vector<std::string> lines;
    for (const LoggedLine& line : log.Lines()) lines.push_back(line.text);
    EXPECT_EQ(lines, std::vector<std::string>{"In ~COsUsb..."});
  }
  delete mem;
}

}  // namespace
