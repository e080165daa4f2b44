// The memory manager refuses the facade's connection: the facade is left without one,
// every method answers its neutral value, and its destruction writes only its first line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "tests/hostlib/scanner/scripted_probe.h"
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

// A copy of a setup text that cannot be made stops the rebuild on a new wire before
// anything changes: the same connection, on its wire, with its lock, no rebuild running.
TEST(FacadeAllocTest, ARefusedCopyStopsTheRebuildBeforeAnythingChanges) {
  COsMem* mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  {
    ProbeScript script;
    script.found = {ProbeEntry(OS_USBWIRE_USB, "models", "m")};
    ProbeInstaller installer(script);
    OsUsbFind listed = ProbeEntry(OS_USBWIRE_ETHER, "models", "m").osusbfind;
    // The three copies (device list, open options, open text) are the first allocations.
    for (long failAt : {1L, 2L, 3L}) {
      SCOPED_TRACE(failAt);
      COsUsb usb(nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
      ASSERT_NE(usb.Impl(), nullptr);
      ASSERT_EQ(usb.Init(OS_USBWIRE_USB | OS_USBWIRE_ETHER, "<devicelist/>", "<open/>", nullptr), OS_STS_SUCCESS);
      OsUsbFind find{};
      ASSERT_EQ(usb.FindFirst(&find, "models"), OS_STS_SUCCESS);
      OsUsbOpen open{};
      ASSERT_EQ(usb.LoadOsUsbOpen("<osusbopen><pipe><eosusbpipe>1</eosusbpipe></pipe></osusbopen>", &open),
                OS_STS_SUCCESS);
      COsUsbImpl* impl = usb.Impl();
      LogCapture log;
      AllocInjection::Arm(failAt);
      const EOSSTS status = impl->ReopenOnNewWire(&listed);
      (void)AllocInjection::Disarm();  // the count says nothing more
      EXPECT_TRUE(AllocInjection::Injected());
      EXPECT_EQ(status, OS_STS_FAIL);
      EXPECT_EQ(log.Count("OsStrDup failed..."), 1u);
      EXPECT_EQ(usb.Impl(), impl);
      EXPECT_FALSE(usb.Rebuilding());
      EXPECT_EQ(impl->m_posusbinfo->osusbfind.eosusbwire, OS_USBWIRE_USB);
      EXPECT_STREQ(impl->m_szOpenXml, "<open/>");
    }
  }
  delete mem;
}

}  // namespace
