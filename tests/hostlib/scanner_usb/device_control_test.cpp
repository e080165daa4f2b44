// Device control through the transfer routine: the control request block, the
// time-outs, the pipe resets, and the simulation mode's handler calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostlib/scanner_usb/usb_rig.h"

namespace {

// Adds nothing to UsbTest, which supplies m_log, m_cfg and Folder. The tests work through a
// UsbRig, except the simulation test, which builds its own COsUsbImpl and needs no device.
class ControlTest : public UsbTest {};

TEST_F(ControlTest, SetupPacketBecomesTheDriversRequestBlock) {
  UsbRig rig(Folder("request"));
  // bmRequestType 0xC0 (in, vendor, device), bRequest 0x0C, wValue 0x0102, wIndex 0x0304,
  // wLength 16, little-endian as on the wire.
  uint8_t setup[8] = {0xC0, 0x0C, 0x02, 0x01, 0x04, 0x03, 0x10, 0x00};
  // Sixteen bytes, the same as wLength in the setup packet; the caller's buffer is twice as large,
  // so a count of 16 must come from the transfer and not from the buffer size.
  std::vector<uint8_t> answer(16);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(0x30 + i);
  rig.device.QueueIn(usbdevice::kControl, answer);
  uint8_t data[32] = {};
  uint32_t count = 0;
  ASSERT_EQ(
      rig.Call(OS_USBPIPE_CONTROL, OS_IOCTL_SEND_USB_REQUEST, data, sizeof data, &count, 1000, setup, sizeof setup),
      OS_STS_SUCCESS);
  // offset = wValue, length = wLength, index = wIndex, request, type = bits 5-6 (vendor 2),
  // direction in = bit 7.
  EXPECT_EQ(rig.DeviceLines("request offset=0x102 length=16 index=0x304 request=0xc type=2 in=1"), 1u);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 16), answer);

  // A host-to-device class request sends its data.
  uint8_t out[8] = {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00};
  // 0x21 is binary 0010 0001: bit 7 is clear, so the data goes out, and bits 5-6 hold 1, a class
  // request. The bytes 0x00, 0x02 are wValue 0x0200 and the bytes 0x03, 0x00 are wLength 3, which
  // matches the payload.
  uint8_t payload[3] = {7, 8, 9};
  ASSERT_EQ(
      rig.Call(OS_USBPIPE_CONTROL, OS_IOCTL_SEND_USB_REQUEST, payload, sizeof payload, &count, 1000, out, sizeof out),
      OS_STS_SUCCESS);
  EXPECT_EQ(rig.DeviceLines("request offset=0x200 length=3 index=0x0 request=0x9 type=1 in=0"), 1u);
  ASSERT_EQ(rig.device.Out(usbdevice::kControl).size(), 1u);
  EXPECT_EQ(rig.device.Out(usbdevice::kControl)[0], (std::vector<uint8_t>{7, 8, 9}));

  // wLength above the caller's buffer is refused before anything reaches the device.
  m_log.Clear();
  // The two requests above are still in the device's log, and the zero count below would find them
  // without this.
  rig.device.ClearLog();
  // The same setup packet asks for 16 bytes, but the call now declares a buffer of 8, so the check
  // compares wLength with the size given and not with the real array.
  EXPECT_EQ(rig.Call(OS_USBPIPE_CONTROL, OS_IOCTL_SEND_USB_REQUEST, data, 8, &count, 1000, setup, sizeof setup),
            OS_STS_FAIL);
  EXPECT_EQ(
      m_log.Count("usb>>> IOCTL_SEND_USB_REQUEST length exceeds the data buffer...16 > 8 pipe:OS_USBPIPE_CONTROL"), 1u);
  EXPECT_EQ(rig.DeviceLines("request"), 0u);
  EXPECT_FALSE(rig.Lost());
}

// SetTimeout takes milliseconds, returns the value stored before, stores the new one as given and
// sends the driver whole seconds. The rounding, the default and the upper limit apply to what the
// driver gets, not to m_alTimeout.
TEST_F(ControlTest, SetTimeoutProgramsSecondsAndStoresTheGivenValue) {
  UsbRig rig(Folder("timeout"));
  rig.impl->m_alTimeout[OS_USBPIPE_BULKIN] = 1234;
  EXPECT_EQ(rig.impl->SetTimeout(OS_USBPIPE_BULKIN, 0), 1234);
  EXPECT_EQ(rig.impl->m_alTimeout[OS_USBPIPE_BULKIN], 0);
  EXPECT_EQ(m_log.Count("USBTMO : Resetting timeout to default 30 seconds..."), 1u);
  // 200000 ms is 200 s, above the limit, so the driver gets 120; the stored value stays 200000,
  // which the next call proves by returning it.
  EXPECT_EQ(rig.impl->SetTimeout(OS_USBPIPE_BULKIN, 200000), 0);
  EXPECT_EQ(rig.impl->m_alTimeout[OS_USBPIPE_BULKIN], 200000);
  EXPECT_EQ(m_log.Count("USBTMO : maximum timeout exceeded...200, max is 120 seconds..."), 1u);
  EXPECT_EQ(rig.impl->SetTimeout(OS_USBPIPE_BULKIN, 45500), 200000);
  // The three calls in order: 0 becomes the default 30, 200 s is cut to 120, and 45500 ms is
  // divided down to 45 with the half second dropped.
  const std::vector<std::string> expected = {"timeouts 30 30 0", "timeouts 120 120 0", "timeouts 45 45 0"};
  std::vector<std::string> seen;
  for (const std::string& line : rig.device.Log()) {
    if (line.compare(0, 9, "timeouts ") == 0) seen.push_back(line);
  }
  EXPECT_EQ(seen, expected);

  // A failed driver call keeps the stored value.
  rig.device.Inject(usbdevice::kControl, OS_PORT_USBERR_NOT_SUPPORTED, false);
  // The return value is the old time-out on failure too, so a caller can't tell from it that the
  // driver refused; here the stored value and the log line show it.
  EXPECT_EQ(rig.impl->SetTimeout(OS_USBPIPE_BULKIN, 1000), 45500);
  EXPECT_EQ(rig.impl->m_alTimeout[OS_USBPIPE_BULKIN], 45500);
  EXPECT_EQ(m_log.Count("usb>>> IOCTL_SET_TIMEOUT failed...1"), 1u);

  // In simulation mode, or on another wire, only the stored value changes.
  rig.impl->m_blSimulation = true;
  EXPECT_EQ(rig.impl->SetTimeout(OS_USBPIPE_BULKOUT, 5000), 0);
  rig.impl->m_blSimulation = false;
  rig.info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
  // The 5000 returned here was stored by the simulation call above, so skipping the driver doesn't
  // skip the bookkeeping.
  EXPECT_EQ(rig.impl->SetTimeout(OS_USBPIPE_BULKOUT, 6000), 5000);
  // Still the three lines from the start: the refused call logged no such line, and the last two
  // calls did not go to the driver.
  EXPECT_EQ(rig.DeviceLines("timeouts "), 3u);
}

// Type 1 resets the pair 0x85/0x06, type 2 the pair 0x81/0x02, and type 0 both pairs with
// 0x81/0x02 first. In the log lines, type=1 marks a read pipe and type=2 a write pipe, which is a
// different number from the argument of UsbResetAll.
TEST_F(ControlTest, ResetAllResetsThePipesOfItsTypeThroughTheControlHandle) {
  struct Case {
    int32_t type;
    // The expected reset lines in the order they must be made; the test compares whole vectors, so
    // a swapped pair fails.
    std::vector<std::string> resets;
  };
  const Case cases[] = {
      {1, {"reset type=1 address=0x85", "reset type=2 address=0x6"}},
      {2, {"reset type=1 address=0x81", "reset type=2 address=0x2"}},
      {0,
       {"reset type=1 address=0x81", "reset type=2 address=0x2", "reset type=1 address=0x85",
        "reset type=2 address=0x6"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A new rig in its own folder for each case, so the device log starts without the resets of
    // the case before.
    UsbRig rig(Folder("reset" + std::to_string(n++)));
    EXPECT_EQ(rig.impl->UsbResetAll(c.type), OS_STS_SUCCESS);
    std::vector<std::string> seen;
    for (const std::string& line : rig.device.Log()) {
      if (line.compare(0, 6, "reset ") == 0) seen.push_back(line);
    }
    // Every reset is a control-handle operation (the device logs those only there), and
    // the interrupt pipe without the bulk-interrupt flag is never reset.
    EXPECT_EQ(seen, c.resets);
    // The type is part of the line, so a count of one holds even though the log isn't cleared
    // between cases.
    EXPECT_EQ(m_log.Count("usb>>> COsUsbImpl::UsbResetAll..." + std::to_string(c.type)), 1u);
  }
  // A bulk-interrupt pipe is reset as a read pipe.
  {
    UsbRig rig(Folder("resetbulkint"));
    // This flag alone decides whether the interrupt pipe takes part. With it set, type 2 also
    // resets 0x83; the cases above leave it unset and don't show that address.
    rig.impl->m_osusbopen.pipe[OS_USBPIPE_INTERRUPT].flag = OS_USBPIPEFLAGS_BULKINTERRUPT;
    EXPECT_EQ(rig.impl->UsbResetAll(2), OS_STS_SUCCESS);
    EXPECT_EQ(rig.DeviceLines("reset type=1 address=0x83"), 1u);
    EXPECT_EQ(m_log.Count("usb>>> reset...pipe:OS_USBPIPE_INTERRUPT (it's really the bulkinterrupt)"), 1u);
  }
  // ForceUsbReset 0 resets nothing; a failed reset is only logged.
  {
    UsbRig rig(Folder("resetoff"));
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBRESET, "0"), OS_STS_SUCCESS);
    // Type 0 would reset four pipes, so zero lines on the device show that the setting is checked
    // before the driver is called, while the caller still sees success.
    EXPECT_EQ(rig.impl->UsbResetAll(0), OS_STS_SUCCESS);
    EXPECT_EQ(rig.DeviceLines("reset "), 0u);
    EXPECT_EQ(m_log.Count("usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)..."), 1u);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBRESET, "1"), OS_STS_SUCCESS);
    rig.device.Inject(usbdevice::kControl, OS_PORT_USBERR_NOT_SUPPORTED, false);
    // Type 1 covers two pipes. The injected error uses up the first reset, which leaves no reset
    // line, and the second one still runs. That is why exactly one line is expected below, and why
    // the result remains a success.
    EXPECT_EQ(rig.impl->UsbResetAll(1), OS_STS_SUCCESS);
    EXPECT_EQ(m_log.Count("usb>>> IOCTL_RESET_PIPE failed...1"), 1u);
    EXPECT_EQ(rig.DeviceLines("reset "), 1u);
  }
  // The handle a reset runs on is the control pipe's: when the driver calls it invalid,
  // that handle is retired, not the reset pipe's.
  {
    UsbRig rig(Folder("resetinvalid"));
    // Not marked open: the loss report's partial close then leaves the handles to look at.
    rig.impl->m_lIsOpen = 0;
    rig.device.Inject(usbdevice::kControl, OS_PORT_USBERR_INVALID_HANDLE, false);
    uint32_t type = 1;
    // The pipe argument names bulk-in, and the request's input is a 32-bit pipe type, yet the
    // request itself runs on the control handle. Called directly, the failure comes back as a
    // disconnect, where UsbResetAll would only log it.
    EXPECT_EQ(rig.Call(OS_USBPIPE_BULKIN, OS_IOCTL_RESET_PIPE, nullptr, 0, nullptr, 1000, &type, sizeof type),
              OS_STS_DISCONNECTED);
    EXPECT_FALSE(OsUsbPipeIsOpen(&rig.info.apipe[OS_USBPIPE_CONTROL]));
    EXPECT_TRUE(OsUsbPipeIsOpen(&rig.info.apipe[OS_USBPIPE_BULKIN]));
    EXPECT_TRUE(rig.Lost());
  }
}

// The simulation handler: what it was called with.
struct SimCall {
  // No entry in the channel table below has this value, so a handler that wasn't called can't pass
  // for one that was.
  int32_t channel = -100;
  bool cancel = false;
  int calls = 0;
};
// Global because the handler is a plain function with no link to the test; it must be set back
// before each call, or the call count and the cancel flag of the previous one remain.
SimCall g_sim;
EOSSTS Handler(void*, int32_t channel, bool cancel, void*, uint32_t, void*, uint32_t, uint32_t* count, int32_t,
               OsUsbCallbackInfo*, COsThread*) {
  g_sim.channel = channel;
  g_sim.cancel = cancel;
  ++g_sim.calls;
  *count = 4;
  // Together with the 4 in *count this is the whole simulated transfer; the test looks for both in
  // what LocalDeviceIoControl gives back.
  return OS_STS_SUCCESS;
}
EOSSTS Throwing(void*, int32_t, bool, void*, uint32_t, void*, uint32_t, uint32_t*, int32_t, OsUsbCallbackInfo*,
                COsThread*) {
  throw std::runtime_error("injected");
}

TEST_F(ControlTest, SimulationModeMapsPipesToChannelsAndCodesToCalls) {
  OsUsbInfo info{};
  info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  // Built without a rig: there is no simulated device or open pipe behind it, so a success below
  // can come only from the simulation path.
  COsUsbImpl impl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0,
                  true);
  impl.m_posusbinfo = &info;
  impl.m_blSimulation = true;
  for (int32_t pipe = 0; pipe <= OS_USBPIPE_LAST; ++pipe) impl.m_apfnsimulation[pipe] = Handler;
  // Indexed by pipe number, so it needs an entry for each pipe up to OS_USBPIPE_LAST; the loop
  // does not check the bounds. The mapping isn't one to one: pipes 6 and 7 both go to channel 6.
  const int32_t channels[] = {9, 1, 2, 3, 4, 5, 6, 6, 44, 45, 46, 47, 52, 9};
  uint8_t data[8];
  uint32_t count = 0;
  for (int32_t pipe = 0; pipe <= OS_USBPIPE_LAST; ++pipe) {
    SCOPED_TRACE(pipe);
    g_sim = SimCall{};
    EXPECT_EQ(impl.LocalDeviceIoControl(pipe, 0, nullptr, 0, data, sizeof data, &count, 100, nullptr, nullptr, 0, true),
              OS_STS_SUCCESS);
    EXPECT_EQ(g_sim.channel, channels[pipe]);
    EXPECT_EQ(count, 4u);
  }
  struct Code {
    uint32_t code;
    EOSSTS result;
    int calls;
    bool cancel;
  };
  // Three groups: transfers, requests and waits call the handler once, and a cancel does too but
  // with its flag set; reset and time-out succeed without the handler; the descriptor request has
  // no simulation and fails.
  const Code codes[] = {{0, OS_STS_SUCCESS, 1, false},
                        {OS_IOCTL_SCANNER_CLASS_REQUEST, OS_STS_SUCCESS, 1, false},
                        {OS_IOCTL_WAIT_ON_DEVICE_EVENT, OS_STS_SUCCESS, 1, false},
                        {OS_IOCTL_SEND_USB_REQUEST, OS_STS_SUCCESS, 1, false},
                        {OS_IOCTL_CANCEL_IO, OS_STS_SUCCESS, 1, true},
                        {OS_IOCTL_RESET_PIPE, OS_STS_SUCCESS, 0, false},
                        {OS_IOCTL_SET_TIMEOUT, OS_STS_SUCCESS, 0, false},
                        {OS_IOCTL_GET_USB_DESCRIPTOR, OS_STS_FAIL, 0, false}};
  for (const Code& code : codes) {
    SCOPED_TRACE(code.code);
    g_sim = SimCall{};
    // A value that isn't zero, so the check below proves that the routine itself writes 0 for the
    // codes it answers without the handler.
    count = 99;
    EXPECT_EQ(impl.LocalDeviceIoControl(OS_USBPIPE_BULKIN, code.code, nullptr, 0, data, sizeof data, &count, 100,
                                        nullptr, nullptr, 0, true),
              code.result);
    EXPECT_EQ(g_sim.calls, code.calls);
    EXPECT_EQ(g_sim.cancel, code.cancel);
    if (code.calls == 0 && code.result == OS_STS_SUCCESS) {
      EXPECT_EQ(count, 0u);
    }
  }
  // The code is printed as a signed 32-bit number: -2147475424 is 0x80002020 unsigned. It belongs
  // to the descriptor request, the one row that fails, and pipe 1 is OS_USBPIPE_BULKIN.
  EXPECT_EQ(m_log.Count("usb>>> unexpected IOCTL...-2147475424 on pipe 1"), 1u);

  // An exception inside the routine (here from the handler) gives 7 with its line.
  impl.m_apfnsimulation[OS_USBPIPE_BULKIN] = Throwing;
  EXPECT_EQ(impl.LocalDeviceIoControl(OS_USBPIPE_BULKIN, 0, nullptr, 0, data, sizeof data, &count, 100, nullptr,
                                      nullptr, 0, true),
            OS_STS_DISCONNECTED);
  EXPECT_EQ(m_log.Count("usb>>> LocalDeviceIoControl exception...pipe:OS_USBPIPE_BULKIN"), 1u);
  // The record is a local of this test, so the pointer to it is taken out before the destructor of
  // impl runs at the end of the scope.
  impl.m_posusbinfo = nullptr;
}

EOSSTS ThrowingCallback(void*) { throw std::runtime_error("injected"); }

TEST_F(ControlTest, ExceptionFromTheTransferCallbackGivesDisconnected) {
  UsbRig rig(Folder("throw"));
  rig.impl->m_apfncallback[OS_USBPIPE_BULKIN][OS_USBCALLBACK_TRANSFER] = ThrowingCallback;
  // The read needs an answer: the transfer callback comes after a transfer that succeeded, so
  // without data the throw would not be reached.
  rig.device.QueueIn(kEpBulkIn, {1});
  uint8_t data[4];
  uint32_t count = 0;
  // The byte did arrive, but an exception in the callback overrides that success, as one from the
  // simulation handler does.
  EXPECT_EQ(rig.Call(OS_USBPIPE_BULKIN, 0, data, sizeof data, &count), OS_STS_DISCONNECTED);
  EXPECT_EQ(m_log.Count("usb>>> LocalDeviceIoControl exception...pipe:OS_USBPIPE_BULKIN"), 1u);
}

TEST_F(ControlTest, DescriptorsAndChannelInformation) {
  const std::string folder = Folder("info");
  UsbRig rig(folder);
  OsPortUsbChannelInfo channel{};
  uint32_t count = 0;
  ASSERT_EQ(rig.Call(OS_USBPIPE_CONTROL, OS_IOCTL_GET_CHANNEL_ALIGN_RQST, &channel, sizeof channel, &count),
            OS_STS_SUCCESS);
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(channel.u32ReadDataAlignment, 512u);
  // The leading 1 is the USB descriptor type for the device descriptor, whose standard length is
  // 18 bytes; both the count and bLength must show it.
  OsPortUsbDescriptorRequest request{1, 0, 0};
  OsPortUsbDeviceDescriptor descriptor{};
  ASSERT_EQ(rig.Call(OS_USBPIPE_CONTROL, OS_IOCTL_GET_USB_DESCRIPTOR, &descriptor, sizeof descriptor, &count, 1000,
                     &request, sizeof request),
            OS_STS_SUCCESS);
  EXPECT_EQ(count, 18u);
  EXPECT_EQ(descriptor.bLength, 18u);
  EXPECT_EQ(descriptor.idVendor, 0x1234u);
  EXPECT_EQ(descriptor.idProduct, 0x5678u);
}

}  // namespace

namespace {

// The 1394 scanner-class request: its tenth 32-bit word points at the byte that tells
// whether the whole data size counts as moved.
TEST_F(ControlTest, ScannerClassRequestCountsByItsCompletionByte) {
  UsbRig rig(Folder("class"));
  for (const uint8_t flag : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(flag);
    uint8_t request[48] = {};
    const uint8_t* at = &flag;
    // The tenth word starts at byte 9 * 4 = 36. What is stored there is the address of flag, not
    // its value, so flag has to live until the call returns. memcpy is used because offset 36 is
    // not aligned for an 8-byte pointer.
    memcpy(request + 36, &at, sizeof at);
    // Four bytes against a buffer of 32, so the two ways of counting give different numbers: flag
    // 0 reports the 4 that moved, flag 1 the full 32.
    rig.device.QueueIn(usbdevice::kControl, {1, 2, 3, 4});
    uint8_t data[32] = {};
    uint32_t count = 0;
    ASSERT_EQ(rig.Call(OS_USBPIPE_CONTROL, OS_IOCTL_SCANNER_CLASS_REQUEST, data, sizeof data, &count, 1000, request,
                       sizeof request),
              OS_STS_SUCCESS);
    EXPECT_EQ(count, flag ? 32u : 4u);
  }
  EXPECT_EQ(rig.DeviceLines("class 48"), 2u);
}

// A general failure at completion of the interrupt wait in the scanner-service process
// waits up to 5 s before the retry: a close cuts that wait short, a cancel ends the call.
TEST_F(ControlTest, ScannerServiceGeneralFailureWaitsForCloseOrCancel) {
  UsbRig rig(Folder("service"));
  rig.impl->m_blScannerServiceProcess = true;
  uint8_t data[8];
  uint32_t count = 0;
  rig.device.Inject(kEpInterrupt, OS_PORT_USBERR_GEN_FAILURE, true);
  rig.device.QueueIn(kEpInterrupt, {4, 2});
  // Set before the call, so the wait ends at once. The closing flag doesn't end the call: the
  // retry still runs and delivers the two queued bytes.
  rig.impl->m_vblIsClosing = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.Call(OS_USBPIPE_INTERRUPT, OS_IOCTL_WAIT_ON_DEVICE_EVENT, data, sizeof data, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 2u);
  // Well below the 5 s of the full wait, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  rig.impl->m_vblIsClosing = false;

  rig.device.Inject(kEpInterrupt, OS_PORT_USBERR_GEN_FAILURE, true);
  rig.device.QueueIn(kEpInterrupt, {4, 2});
  EOSSTS status = OS_STS_SUCCESS;
  start = std::chrono::steady_clock::now();
  // The call blocks in the wait, so it needs its own thread while the test sets the cancel event.
  // status and count are captured by reference and may be read only after the join.
  std::thread waiter(
      [&] { status = rig.Call(OS_USBPIPE_INTERRUPT, OS_IOCTL_WAIT_ON_DEVICE_EVENT, data, sizeof data, &count); });
  ASSERT_TRUE(rig.device.WaitLog("failed 2", 5000));
  // The device log shows the failed completion slightly before the host side has handled it; the
  // pause gives the waiter time to enter its wait, so that the cancel arrives there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(OsPortEventSet(rig.info.apipe[OS_USBPIPE_INTERRUPT].poseventCancel));
  waiter.join();
  // The queued bytes would have let a retry succeed, so this result shows that the cancel ended
  // the call before one was made.
  EXPECT_EQ(status, OS_STS_CANCELLED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(rig.Lost());
}

}  // namespace
