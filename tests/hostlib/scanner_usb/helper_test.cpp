// The helper case the tests start as a second host process (UsbHelperProcess in
// usb_rig.h); it runs only when started so, with its role in NVQ_USBTEST_ROLE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hostlib/port/event.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/port/usbpipe.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"

namespace {

void Tell(char c) { ASSERT_EQ(write(4, &c, 1), 1); }
bool Hear() {
  char c;
  return read(3, &c, 1) == 1;
}

TEST(UsbHelper, DISABLED_Role) {
  const char* role = getenv("NVQ_USBTEST_ROLE");
  const char* argument = getenv("NVQ_USBTEST_ARG");
  ASSERT_NE(role, nullptr);
  ASSERT_NE(argument, nullptr);
  const std::string what = role;
  if (what == "set-event") {
    const uint32_t event = OsPortSyncOpen(argument, false);
    ASSERT_NE(event, 0u);
    EXPECT_TRUE(OsPortSyncSet(event));
    OsPortSyncClose(event);
  } else if (what == "second-host") {
    // Refused while the first process holds the interface; served once it is handed over.
    OsPortUsbDevice* device = OsPortUsbDeviceOpen(argument);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(OsPortUsbDeviceClaim(device), OS_PORT_USBERR_ACCESS_DENIED);
    OsPortUsbPipe* pipe = OsPortUsbPipeOpen(device, 0, false);
    ASSERT_NE(pipe, nullptr);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ReadOnce(pipe, &bytes, 2000), OS_PORT_USBERR_ACCESS_DENIED);
    Tell('r');
    ASSERT_TRUE(Hear());
    EXPECT_EQ(OsPortUsbDeviceClaim(device), 0u);
    EXPECT_EQ(ReadOnce(pipe, &bytes, 5000), 0u);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0a, 0x0b}));
    OsPortUsbPipeClose(pipe);
    OsPortUsbDeviceClose(device);
  } else if (what == "hold-claim") {
    // Holds the interface ('y', or 'n' when it cannot) until told to let go.
    OsPortUsbDevice* device = OsPortUsbDeviceOpen(argument);
    const bool held = device != nullptr && OsPortUsbDeviceClaim(device) == 0;
    Tell(held ? 'y' : 'n');
    (void)Hear();  // a closed pipe lets go too
    if (device != nullptr) OsPortUsbDeviceClose(device);
  } else {
    FAIL() << "no role " << what;
  }
}

}  // namespace
