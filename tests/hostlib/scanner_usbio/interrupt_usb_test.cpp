// The interrupt thread over USB: a connection opened on the simulated device, which runs
// as a process of its own, hands its device events to the transfer callback; requests
// that cannot be taken, cancels that put the reader back to sleep, the resume that a
// cancel gives (or not), and a device that goes away and comes back while a request
// waits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"
#include "tests/hostlib/scanner_usbio/device_connection_fixture.h"
#include "tests/support/test_text.h"

namespace {

// What the transfer callback was given, in order.
struct Seen {
  std::mutex mutex;
  std::vector<OsUsbCallbackInfo> records;
  std::vector<std::vector<uint8_t>> data;  // the output buffer at each call
  uint8_t* buffer = nullptr;
  size_t size = 0;
};
Seen* g_seen = nullptr;

EOSSTS Record(void* argument) {
  const OsUsbCallbackInfo* record = static_cast<const OsUsbCallbackInfo*>(argument);
  std::lock_guard<std::mutex> guard(g_seen->mutex);
  g_seen->records.push_back(*record);
  uint32_t count = 0;
  memcpy(&count, record->abInterrupt + 28, 4);
  if (g_seen->buffer != nullptr && count <= g_seen->size)
    g_seen->data.emplace_back(g_seen->buffer, g_seen->buffer + count);
  else
    g_seen->data.emplace_back();
  return OS_STS_SUCCESS;
}

uint32_t Word(const uint8_t* area, size_t at) {
  uint32_t value = 0;
  memcpy(&value, area + at, 4);
  return value;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

class InterruptUsbTest : public DeviceConnectionTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    g_seen = &m_seen;
    Set(OS_CFGTAG_DEBUGDISPLAYLENGTH, "100");
    StartDevice(RigEndpoints(), "IRQ1");
    if (HasFatalFailure()) return;
    OsUsbOpen request = OpenRequest({{OS_USBPIPE_CONTROL, 0, 0, ""},
                                     {OS_USBPIPE_BULKIN, 1, 0, ""},
                                     {OS_USBPIPE_BULKOUT, 2, 0, ""},
                                     {OS_USBPIPE_INTERRUPT, 3, OS_USBPIPEFLAGS_PAUSE, ""}});
    ASSERT_EQ(m_impl->OpenAndDeviceLock(&request), OS_STS_SUCCESS);
    ASSERT_NE(m_impl->m_posthreadInterrupt, nullptr);
    ASSERT_EQ(
        m_owner.SetCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, Record, reinterpret_cast<void*>(0x5151)),
        OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return Sleeps() == 1; }, 10000)) << "the reader does not sleep";
  }
  void TearDown() override {
    EndDevice();
    g_seen = nullptr;
    UsbTest::TearDown();
  }
  size_t Sleeps() { return m_log.Count("usb>>> InterruptThread going to sleep..."); }
  size_t Calls() {
    std::lock_guard<std::mutex> guard(m_seen.mutex);
    return m_seen.records.size();
  }
  OsUsbCallbackInfo Call(size_t i) {
    std::lock_guard<std::mutex> guard(m_seen.mutex);
    return m_seen.records.at(i);
  }
  std::vector<uint8_t> Data(size_t i) {
    std::lock_guard<std::mutex> guard(m_seen.mutex);
    return m_seen.data.at(i);
  }
  // The interrupt request on the buffer (size bytes of it).
  EOSSTS Request(uint32_t size) {
    {
      std::lock_guard<std::mutex> guard(m_seen.mutex);
      m_seen.buffer = m_buffer;
      m_seen.size = size;
    }
    uint32_t count = 0;
    return m_owner.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, m_buffer, size, &count, 0);
  }
  EOSSTS Cancel() {
    uint32_t count = 0;
    return m_owner.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, &count, 0);
  }
  // The device answers the pending wait with bytes; the callback has been called n times.
  void Event(const std::vector<uint8_t>& bytes, size_t n) {
    ASSERT_EQ(m_program->Command("waitpending 2 1 10000"), "ok") << "no wait on the interrupt pipe";
    ASSERT_EQ(m_program->Command("in 2 " + Hex(bytes)), "ok");
    ASSERT_TRUE(WaitFor([&] { return Calls() == n; }, 10000)) << Calls();
    EXPECT_EQ(Data(n - 1), bytes);
  }

  Seen m_seen;
  uint8_t m_buffer[128] = {};
};

// Requests, events, cancels and the next request on the same thread.
TEST_F(InterruptUsbTest, EventsReachTheCallbackUntilACancelPutsTheReaderToSleep) {
  COsThread* thread = m_impl->m_posthreadInterrupt;
  // A request without room for the data never reaches the device: the reader sleeps again
  // and the request is refused.
  EXPECT_EQ(Request(0), OS_STS_FAIL);
  EXPECT_TRUE(WaitFor([&] { return Sleeps() == 2; }));
  EXPECT_EQ(m_log.CountContaining("usb>>> the OsUsbInterrupt structure has invalid data in it...(6!=6 "), 1u);
  EXPECT_EQ(m_log.CountContaining(" 0)"), 1u);
  EXPECT_EQ(m_log.Count("rc>>> Remote Pause success (WIA service not running)...") +
                m_log.Count("rc>>> Remote Pause success..."),
            0u)
      << "no pause for a request that was not taken";

  // A request: each event is one callback record, and the reader waits again.
  ASSERT_EQ(Request(80), OS_STS_SUCCESS);
  EXPECT_TRUE(m_impl->m_vblInterruptHoldsPause);
  std::vector<uint8_t> longEvent(75);
  for (size_t i = 0; i < longEvent.size(); ++i) longEvent[i] = static_cast<uint8_t>(0xA0 + i);
  Event(longEvent, 1);
  Event({0x01, 0x02}, 2);
  const OsUsbCallbackInfo first = Call(0);
  EXPECT_EQ(first.lSize, 600);
  EXPECT_EQ(first.eosusbpipe, OS_USBPIPE_INTERRUPT);
  EXPECT_EQ(first.eosusbcallback, OS_USBCALLBACK_TRANSFER);
  EXPECT_EQ(first.pvContext, 0x5151u);
  EXPECT_EQ(first.lEnded, 0);
  const uint8_t* area = first.abInterrupt;
  EXPECT_EQ(Word(area, 0), 32u) << "the request's size";
  EXPECT_EQ(Word(area, 8), 6u) << "its pipe";
  EXPECT_EQ(Word(area, 20), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_buffer))) << "its output";
  EXPECT_EQ(Word(area, 24), 80u) << "its output size";
  EXPECT_EQ(Word(area, 28), 75u) << "the byte count at 576";
  EXPECT_EQ(first.ulDevice, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&m_owner))) << "the owner at 596";
  EXPECT_EQ(Word(Call(1).abInterrupt, 28), 2u);
  // At most 69 bytes are shown.
  std::string line = "USBINT:";
  char three[4];
  for (size_t i = 0; i < 69; ++i) {
    snprintf(three, sizeof three, " %02x", longEvent[i]);
    line += three;
  }
  EXPECT_EQ(m_log.Count(line), 1u);
  // The reader logs an event's bytes once the callback has returned: the last event's
  // line may still be on its way when the callback count is reached.
  EXPECT_TRUE(WaitFor([&] { return m_log.Count("USBINT: 01 02") != 0; }));
  EXPECT_EQ(m_log.Count("USBINT: 01 02"), 1u);

  // A cancel: the reader resumes the other side, lets go and sleeps; the cancel returns
  // once it has let go.
  ASSERT_EQ(Cancel(), OS_STS_SUCCESS);
  EXPECT_FALSE(m_impl->m_vblInterruptHoldsPause);
  EXPECT_TRUE(WaitFor([&] { return Sleeps() == 3; }));
  EXPECT_EQ(m_log.Count("usb>>> InterruptThread canceled..."), 1u);
  EXPECT_EQ(m_log.Count("rc>>> Remote Resume success..."), 1u);

  // The next request wakes the same thread; with ApplicationWhql its cancel resumes nothing.
  Set(OS_CFGTAG_APPLICATIONWHQL, "1");
  ASSERT_EQ(Request(8), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_posthreadInterrupt, thread);
  Event({0x33}, 3);
  EXPECT_EQ(Word(Call(2).abInterrupt, 24), 8u);
  ASSERT_EQ(Cancel(), OS_STS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return Sleeps() == 4; }));
  EXPECT_EQ(m_log.Count("usb>>> InterruptThread canceled..."), 2u);
  EXPECT_EQ(m_log.Count("rc>>> Remote Resume success..."), 1u) << "no resume under ApplicationWhql";

  // The full close stops the sleeping reader without a final callback.
  ASSERT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("usb>>> InterruptThread exiting..."), 1u);
  EXPECT_EQ(Calls(), 3u);
  EXPECT_EQ(m_log.CountContaining("usb>>> InterruptThread unknown error"), 0u);
}

// Unplugged while a request waits: the reader waits offline until the connection is back
// and marked ready, then waits on the device again with the same request.
TEST_F(InterruptUsbTest, AReplugWhileARequestWaitsBringsTheReaderOnlineAgain) {
  ASSERT_EQ(Request(16), OS_STS_SUCCESS);
  Event({0x10}, 1);
  ASSERT_EQ(m_program->Command("waitpending 2 1 10000"), "ok");
  ASSERT_EQ(m_program->Command("unplug"), "ok");
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("usb>>> InterruptThread offline...") == 1; }, 10000));
  EXPECT_EQ(__atomic_load_n(&m_info.eosusbconnection, __ATOMIC_ACQUIRE), OS_USBCONNECTION_DISCONNECTED);
  // What the presence monitor does: the partial close, then the reopen once the device
  // is back; the caller marks it ready after that.
  ASSERT_EQ(m_impl->Close(1, "test", __LINE__), OS_STS_SUCCESS);
  ASSERT_EQ(m_program->Command("plug"), "ok");
  ASSERT_EQ(m_impl->OpenAndDeviceLock(nullptr), OS_STS_SUCCESS);
  __atomic_store_n(&m_info.eosusbconnection, OS_USBCONNECTION_CONNECTED, __ATOMIC_RELEASE);
  EXPECT_EQ(m_log.CountContaining("usb>>> InterruptThread online again..."), 0u) << "not before it is ready";
  ASSERT_EQ(m_owner.SetDeviceIsReady(), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("usb>>> InterruptThread online again...1") == 1; }, 10000));
  Event({0x20, 0x21}, 2);
  EXPECT_EQ(Sleeps(), 1u) << "the request was kept throughout";
  EXPECT_EQ(m_log.CountContaining("usb>>> InterruptThread unknown error"), 0u);

  // A cancel while offline gives the request back and puts the reader to sleep.
  ASSERT_EQ(m_program->Command("waitpending 2 1 10000"), "ok");
  ASSERT_EQ(m_program->Command("unplug"), "ok");
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("usb>>> InterruptThread offline...") == 2; }, 10000));
  ASSERT_EQ(Cancel(), OS_STS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return Sleeps() == 2; }, 10000));
  EXPECT_EQ(m_log.Count("usb>>> InterruptThread canceled while offline..."), 1u);
  EXPECT_FALSE(m_impl->m_vblInterruptHoldsPause);
  EXPECT_FALSE(m_impl->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT]);
}

}  // namespace

namespace {

// A failure the reader does not know ends it: the other side is resumed and the transfer
// callback is called once more with the ended flag; the next request finds no reader.
TEST_F(InterruptUsbTest, AnUnknownFailureEndsTheReaderWithAFinalCallback) {
  ASSERT_EQ(m_program->Command("inject 2 50 now"), "ok");  // not supported: 1
  ASSERT_EQ(Request(8), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return m_impl->m_posthreadInterrupt->GetState() == 3; }, 10000));
  EXPECT_EQ(m_log.Count("usb>>> InterruptThread unknown error...1"), 1u);
  EXPECT_EQ(m_log.Count("rc>>> Remote Resume success..."), 1u);
  EXPECT_EQ(m_log.Count("usb>>> InterruptThread exiting..."), 1u);
  ASSERT_EQ(Calls(), 1u);
  const OsUsbCallbackInfo last = Call(0);
  EXPECT_EQ(last.lSize, 600);
  EXPECT_EQ(last.eosusbpipe, OS_USBPIPE_INTERRUPT);
  EXPECT_EQ(last.eosusbcallback, OS_USBCALLBACK_TRANSFER);
  EXPECT_EQ(last.pvContext, 0x5151u);
  EXPECT_EQ(last.lEnded, 1);
  EXPECT_EQ(last.lTimeout, 0);
  EXPECT_EQ(Word(last.abInterrupt, 28), 0u);
  EXPECT_EQ(last.ulDevice, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&m_owner)));
  EXPECT_FALSE(m_impl->m_vblInterruptHoldsPause);
  EXPECT_FALSE(m_impl->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT]);
  EXPECT_EQ(Request(8), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> the Interrupt Thread isn't running..."), 1u);
}

}  // namespace
