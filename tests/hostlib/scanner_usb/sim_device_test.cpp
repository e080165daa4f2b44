// The simulated device as a fixture process of its own, reached by two host processes:
// one interface claim at a time, transfers of the process without it refused, the
// claim handed over, unplug and replug, and the program's own exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/port/event.h"
#include "hostlib/port/usbpipe.h"
#include "tests/hostlib/scanner_usb/device_program.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"

namespace {

// Runs the simulated device from both ends and checks that host calls and device state agree. The
// first test talks to a separate device process through text commands, while this process and a
// helper child open the same folder as hosts, so the device's log can be compared against the real
// process ids. The second drives the device through a rig and decides from the test thread when a
// held write may finish.
class SimDeviceTest : public UsbTest {};

TEST_F(SimDeviceTest, TwoProcessesShareOneDeviceWithOneClaim) {
  const std::string folder = Folder("shared");
  DeviceProgram program(folder);
  ASSERT_EQ(program.Line(), "ready");
  ASSERT_EQ(program.Command("plug"), "ok");
  OsPortUsbDevice* device = OsPortUsbDeviceOpen(folder.c_str());
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(OsPortUsbDeviceClaim(device), 0u);
  OsPortUsbPipe* in = OsPortUsbPipeOpen(device, 0, false);
  ASSERT_NE(in, nullptr);

  UsbHelperProcess child("second-host", folder);
  ASSERT_TRUE(child.Receive());
  // The release comes after the child's first message and before the 'g' that lets it go on. This
  // order makes the log read refused, released, claimed.
  OsPortUsbDeviceRelease(device);
  ASSERT_EQ(program.Command("in 0 0a0b"), "ok");
  child.Send('g');
  EXPECT_EQ(child.Wait(), 0);
  // The parent's transfers are refused now that it holds no claim.
  std::vector<uint8_t> bytes;
  EXPECT_EQ(ReadOnce(in, &bytes, 2000), OS_PORT_USBERR_ACCESS_DENIED);

  std::vector<std::string> log;
  ASSERT_EQ(program.Command("log", &log), "ok");
  const std::string me = std::to_string(getpid()), other = std::to_string(child.Pid());
  const std::vector<std::string> claims = {"log claim " + me, "log claim refused " + other, "log release " + me,
                                           "log claim " + other, "log release " + other};
  std::vector<std::string> seen;
  for (const std::string& line : log) {
    // The lengths 10 and 12 cover the prefixes with their trailing space. "log claim refused "
    // also starts with "log claim ", so refusals are kept, while other log lines are dropped.
    if (line.compare(0, 10, "log claim ") == 0 || line.compare(0, 12, "log release ") == 0) seen.push_back(line);
  }
  EXPECT_EQ(seen, claims);

  // Unplugged, a pending transfer ends as gone; replugged, the device answers again.
  ASSERT_EQ(OsPortUsbDeviceClaim(device), 0u);
  OsPortUsbOverlapped overlapped{};
  overlapped.event = OsPortEventCreate(false);
  uint8_t buffer[8];
  // The read has to be pending before the unplug, or there would be no transfer for the unplug to
  // end. The buffer and the overlapped record stay in use until the result is collected.
  ASSERT_EQ(OsPortUsbPipeIo(in, OS_PORT_USBIO_READ, buffer, sizeof buffer, &overlapped), OS_PORT_USBERR_IO_PENDING);
  ASSERT_EQ(program.Command("unplug"), "ok");
  ASSERT_EQ(OsPortEventWait(overlapped.event, 5000), OS_PORT_WAIT_SIGNALLED);
  size_t count = 0;
  EXPECT_EQ(OsPortUsbPipeIoResult(in, &overlapped, &count), OS_PORT_USBERR_NOT_CONNECTED);
  EXPECT_EQ(OsPortUsbDeviceOpen(folder.c_str()), nullptr);
  OsPortEventClose(overlapped.event);
  OsPortUsbPipeClose(in);
  OsPortUsbDeviceClose(device);
  ASSERT_EQ(program.Command("plug"), "ok");
  // The old handle is not reused: a replugged device is reached by opening the folder again and
  // claiming afresh.
  device = OsPortUsbDeviceOpen(folder.c_str());
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(OsPortUsbDeviceClaim(device), 0u);
  OsPortUsbDeviceClose(device);

  ASSERT_EQ(program.Command("quit"), "ok");
  EXPECT_EQ(program.Exit(), 0);
}

TEST_F(SimDeviceTest, HeldTransfersCompleteWhenTheTestSays) {
  UsbRig rig(Folder("held"));
  // Held before the writer starts, since otherwise the write could complete before the test looks.
  rig.device.Hold(kEpBulkOut, true);
  uint8_t data[4] = {1, 2, 3, 4};
  uint32_t count = 0;
  EOSSTS status = OS_STS_FAIL;
  std::thread writer([&] { status = rig.Call(OS_USBPIPE_BULKOUT, 0, data, sizeof data, &count, 5000); });
  ASSERT_TRUE(rig.device.WaitPending(kEpBulkOut, 1, 5000));
  // Gives a write that wrongly ignores the hold time to finish, so the count of 1 below means
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.device.Pending(kEpBulkOut), 1u);
  EXPECT_TRUE(rig.device.Complete(kEpBulkOut));
  // The writer thread sets status and count, so they are read only after the join.
  writer.join();
  EXPECT_EQ(status, OS_STS_SUCCESS);
  EXPECT_EQ(count, 4u);
  EXPECT_FALSE(rig.device.Complete(kEpBulkOut));
}

}  // namespace
