// The USB stall report reaches the engine's mailbox as its event report.
#include "wren/WrenUsbDevice.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/wren/namespace/hub_peers.h"
#include "wren/CountdownTimer.h"

namespace {

// Drives the USB stall report down both its paths: run by an expiring countdown timer while a
// child process prints the message it receives, then called directly with no peer started, where
// one log line is expected.
TEST(UsbStallReport, AnExpiredWatchdogSendsEvent59Once) {
  ScannerTestSettings settings;
  HubPeer ipcrx(settings.Settings().socketDir, {"ipcrx"});
  ASSERT_EQ(ipcrx.Line(), "ready");
  {
    CountdownTimer watchdog(&usbStallReport, "LockingPort", DebugLog::LEVEL_NOTICE, std::chrono::milliseconds(50));
    watchdog.start(2, nullptr);
    EXPECT_EQ(ipcrx.Line(), "message 352 59 1 0");
    // Eight of the 50 ms intervals pass in silence here, so a repeat would show.
    EXPECT_EQ(ipcrx.Line(std::chrono::milliseconds(400)), "") << "an expired watchdog pauses: once";
  }
  ipcrx.Send("quit");
}

TEST(UsbStallReport, WithoutTheMailboxItIsALogLine) {
  ScannerTestSettings settings;
  SockLogCapture log;
  // No HubPeer runs in this test, so the send fails.
  usbStallReport(nullptr);
  EXPECT_EQ(log.Count("Cannot send the USB stall report to IpcRx"), 1U) << log.All();
}

}  // namespace
