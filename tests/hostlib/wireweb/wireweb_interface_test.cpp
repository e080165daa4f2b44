// The web-API channel on a device of several interfaces: an "<interface>" element after
// "OS_USBPIPE_BULKINTERRUPT" names the interface whose endpoints carry the frames (the
// hub's configuration 2 has its event pair on interface 1, with interface 0's numbers);
// without it interface 0 as before. The channel's stream-level pipes run on the
// simulated device of the driver level, which also takes the process's claim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/event.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosresource.h"
#include "sim/usbdevice/lib/usbdevice.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(WirewebInterface, TheInterfaceElementChoosesTheEventPair) {
  COsMem mem{OS_MEM_METHOD_MALLOC, true};
  LogCapture capture;
  TempDir dir;
  ASSERT_LT(dir.Path().size(), 32u);  // the device entry's file name holds 31 characters
  usbdevice::SimUsbDevice device(dir.Path());
  device.SetInterfaces({{2, 0, {{2, 0x81, 0, 512}, {2, 0x02, 0, 512}, {2, 0x83, 0, 512}, {2, 0x04, 0, 512}}},
                        {2, 1, {{2, 0x81, 0, 512}, {2, 0x02, 0, 512}}}});
  ASSERT_TRUE(device.Plug());
  const struct {
    const char* interface;  // the element's text, null: none
    int outSocket;          // the device's endpoint index the frame reaches
  } rows[] = {{nullptr, 1}, {"0", 1}, {"1", 5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.interface ? row.interface : "none");
    std::string config = "<pipe><type>OS_USBPIPE_BULKINTERRUPT</type><endpoint>1</endpoint>";
    if (row.interface) config += std::string("<interface>") + row.interface + "</interface>";
    config += "</pipe><pipe><type>OS_USBPIPE_BULKOUTINTERRUPT</type><endpoint>2</endpoint></pipe>";
    const OsResourceEntry entry{"DEVICECONFIG", config.data(), static_cast<uint32_t>(config.size())};
    OsResourceSetProgramTable(&entry, 1);
    char pcid[64] = {};
    const size_t before = device.Out(row.outSocket).size();
    {
      COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, false, pcid, sizeof pcid);
      SStrCpy(wireweb.m_osusbfind.szDevicefilename, sizeof wireweb.m_osusbfind.szDevicefilename, dir.Path().c_str());
      wireweb.m_szTestFolder[0] = '\0';  // the configuration names the endpoints, not the test folder
      ASSERT_EQ(wireweb.UsbOpen(), OS_STS_SUCCESS);
      ASSERT_NE(wireweb.m_hBulkOut, nullptr);
      char frame[] = "frame";
      size_t count = 0;
      ASSERT_TRUE(OsPortUsbPipeStart(wireweb.m_hBulkOut, frame, 5));
      ASSERT_EQ(OsPortEventWait(OsPortUsbPipeEvent(wireweb.m_hBulkOut), 10000), OS_PORT_WAIT_SIGNALLED);
      EXPECT_EQ(OsPortUsbPipeResult(wireweb.m_hBulkOut, &count), OS_PORT_USB_DONE);
      EXPECT_EQ(count, 5u);
      wireweb.UsbClose();
    }
    OsResourceSetProgramTable(nullptr, 0);
    const auto out = device.Out(row.outSocket);
    ASSERT_EQ(out.size(), before + 1);
    EXPECT_EQ(std::string(out.back().begin(), out.back().end()), "frame");
    EXPECT_TRUE(device.WaitLog("release ", 5000)) << "the pipes gave the claim back";
    device.ClearLog();
  }
}

}  // namespace
