// The interrupt thread over the network: a connection opened with the lock of the fake
// hub, whose event port is the interrupt pipe's one socket. Blocks that arrive in pieces,
// blocks longer than the caller's buffer, headers the hub never writes, a connection that
// ends inside a header, and the reconnection attempts of the retry setting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/scanner_net/fake_hub.h"
#include "tests/hostlib/scanner_net/interrupt_reader_rig.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_text.h"

namespace {

constexpr uint32_t kLockId = 31;

struct Seen {
  std::mutex mutex;
  std::vector<OsUsbCallbackInfo> records;
  std::vector<std::vector<uint8_t>> data;
  const uint8_t* buffer = nullptr;
};
Seen* g_seen = nullptr;

EOSSTS Record(void* argument) {
  const OsUsbCallbackInfo* record = static_cast<const OsUsbCallbackInfo*>(argument);
  std::lock_guard<std::mutex> guard(g_seen->mutex);
  g_seen->records.push_back(*record);
  uint32_t count = 0;
  memcpy(&count, record->abInterrupt + 28, 4);
  if (record->lEnded == 0 && count <= 64)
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

// A block header as the hub writes it, with the given total length.
std::vector<uint8_t> Header(uint32_t total, uint32_t sequence) {
  std::vector<uint8_t> header(16);
  const uint16_t version = 1, length = 16;
  memcpy(&header[0], &total, 4);
  memcpy(&header[4], &version, 2);
  memcpy(&header[6], &length, 2);
  memcpy(&header[8], &sequence, 4);
  memcpy(&header[12], &kLockId, 4);
  return header;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

class InterruptNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &m_seen;
    m_layout.Set("NVQ_NETCONNECTECHO", nullptr);
    m_settings = std::make_unique<TestSettings>("irqtest");
    m_root = m_dir / "root";
    ASSERT_EQ(mkdir(m_root.c_str(), 0700), 0);
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_root);
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_root);
    Set(OS_CFGTAG_COMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    Set(OS_CFGTAG_APPLICATION, "irqtest");
    Set(OS_CFGTAG_DEBUGDISPLAYLENGTH, "100");
    Set(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, "3000");
    m_info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    m_info.osusbfind.lVid = 0x1A2B;
    m_info.osusbfind.lPid = 0x3C4D;
    SStrCpy(m_info.osusbfind.szAddress, sizeof m_info.osusbfind.szAddress, kHub);
    SStrCpy(m_info.osusbfind.szSerialNumber, sizeof m_info.osusbfind.szSerialNumber, "SN");
    m_info.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;

    // The lock hub grants the lock with the event port as the only data pipe.
    m_events = std::make_unique<FakePortPair>(kHub, kLockId);
    FakeReply granted;
    granted.granted = true;
    granted.inquiry = true;
    granted.lockId = kLockId;
    granted.bulkout = 0;
    granted.bulkin = 0;
    granted.interrupt = 5;  // its place in the order; the bulk-interrupt port wins
    granted.bulkinterrupt = m_events->RxPort();
    m_hub = std::make_unique<FakeLockHub>(kHub, std::vector<FakeReply>{granted, FakeReply{}});
    SStrCpy(m_info.osusbfind.szLockPortOut, sizeof m_info.osusbfind.szLockPortOut,
            std::to_string(m_hub->Pair().RxPort()).c_str());
    SStrCpy(m_info.osusbfind.szLockPortIn, sizeof m_info.osusbfind.szLockPortIn,
            std::to_string(m_hub->Pair().TxPort()).c_str());
    m_hub->Start();
    bool accepted = false;
    std::thread eventHub([&] { accepted = m_events->AcceptSingle(10000); });

    m_impl = std::make_unique<COsUsbImpl>(&m_owner, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr,
                                          nullptr, 0, nullptr, 0, false);
    m_owner.SetImpl(m_impl.get());
    m_impl->m_posusbinfo = &m_info;
    OsUsbOpen request{};
    request.pvHandle = &m_info.osusbfind;
    const int32_t pipes[] = {OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT, OS_USBPIPE_INTERRUPT};
    for (size_t i = 0; i < 3; ++i) {
      request.pipe[i].eosusbpipe = pipes[i];
      if (pipes[i] == OS_USBPIPE_INTERRUPT) request.pipe[i].flag = OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS;
    }
    const EOSSTS opened = m_impl->Open(&request, true);
    eventHub.join();
    ASSERT_EQ(opened, OS_STS_SUCCESS);
    ASSERT_TRUE(accepted);
    ASSERT_NE(m_info.apossocket[OS_USBPIPE_INTERRUPT], nullptr);
    ASSERT_NE(m_impl->m_posthreadInterrupt, nullptr);
    m_impl->m_alTimeout[OS_USBPIPE_INTERRUPT] = 10000;
    ASSERT_EQ(
        m_owner.SetCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, Record, reinterpret_cast<void*>(0x6161)),
        OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("usb>>> InterruptThread going to sleep...") == 1; }, 10000));
  }
  void TearDown() override {
    if (m_impl) (void)m_impl->Close(0, "test", __LINE__);  // 0, or nothing left to close
    if (m_hub) m_hub->Join();
    m_owner.SetImpl(nullptr);
    m_impl.reset();
    m_hub.reset();
    m_events.reset();
    m_settings.reset();
    g_seen = nullptr;
  }
  void Set(uint32_t tag, const std::string& value) { m_settings->Set(tag, value); }
  EOSSTS Request(uint32_t size) {
    {
      std::lock_guard<std::mutex> guard(m_seen.mutex);
      m_seen.buffer = m_buffer;
    }
    uint32_t count = 0;
    return m_owner.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, m_buffer, size, &count, 0);
  }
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
  bool Ended() {
    return WaitFor([&] { return m_impl->m_posthreadInterrupt->GetState() == 3; }, 10000);
  }
  // The final callback: the ended flag, no time-out, an empty request area.
  void ExpectFinal(const OsUsbCallbackInfo& last) {
    EXPECT_EQ(last.lSize, 600);
    EXPECT_EQ(last.eosusbpipe, OS_USBPIPE_INTERRUPT);
    EXPECT_EQ(last.eosusbcallback, OS_USBCALLBACK_TRANSFER);
    EXPECT_EQ(last.pvContext, 0x6161u);
    EXPECT_EQ(last.lEnded, 1);
    EXPECT_EQ(last.lTimeout, 0);
    const uint8_t zero[32] = {};
    EXPECT_EQ(memcmp(last.abInterrupt, zero, 32), 0);
    EXPECT_EQ(last.ulDevice, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&m_owner)));
  }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::string m_root;
  std::unique_ptr<TestSettings> m_settings;
  Seen m_seen;
  OsUsbInfo m_info{};
  COsUsb m_owner;
  std::unique_ptr<FakePortPair> m_events;
  std::unique_ptr<FakeLockHub> m_hub;
  std::unique_ptr<COsUsbImpl> m_impl;
  uint8_t m_buffer[16] = {};

 public:
  ~InterruptNetTest() override { delete m_mem; }
};

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// Blocks in pieces are delivered whole, a block longer than the buffer is cut and the
// next one still read at its start, and a length the hub never writes ends the reader as
// a lost connection.
TEST_F(InterruptNetTest, BlocksArriveWholeCutOrEndTheReader) {
  // A request without room for data is refused and the reader sleeps again.
  EXPECT_EQ(Request(0), OS_STS_FAIL);
  EXPECT_TRUE(WaitFor([&] { return m_log.Count("usb>>> InterruptThread going to sleep...") == 2; }));
  EXPECT_EQ(m_log.CountContaining("usb>>> the OsUsbInterrupt structure has invalid data in it...(6!=6 "), 1u);
  ASSERT_EQ(Request(sizeof m_buffer), OS_STS_SUCCESS);
  // A header in 5 and 11 bytes, a payload of 12 in three pieces.
  const std::vector<uint8_t> header = Header(16 + 12, 1);
  const std::vector<uint8_t> payload = Bytes(12, 0x40);
  ASSERT_TRUE(m_events->SendRaw({header.begin(), header.begin() + 5}));
  Pause();
  ASSERT_TRUE(m_events->SendRaw({header.begin() + 5, header.end()}));
  for (size_t at = 0; at < 12; at += 4) {
    Pause();
    ASSERT_TRUE(
        m_events->SendRaw({payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at) + 4}));
  }
  ASSERT_TRUE(WaitFor([&] { return Calls() == 1; }, 10000));
  EXPECT_EQ(Data(0), payload);
  const OsUsbCallbackInfo first = Call(0);
  EXPECT_EQ(first.lSize, 600);
  EXPECT_EQ(first.eosusbpipe, OS_USBPIPE_INTERRUPT);
  EXPECT_EQ(first.eosusbcallback, OS_USBCALLBACK_TRANSFER);
  EXPECT_EQ(first.pvContext, 0x6161u);
  EXPECT_EQ(first.lTimeout, 10000);
  EXPECT_EQ(first.lEnded, 0);
  EXPECT_EQ(Word(first.abInterrupt, 0), 0u) << "only the output buffer and the count";
  EXPECT_EQ(Word(first.abInterrupt, 20), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_buffer)));
  EXPECT_EQ(Word(first.abInterrupt, 28), 12u);
  EXPECT_EQ(first.ulDevice, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&m_owner)));
  EXPECT_EQ(m_log.Count("USBINT: 40 41 42 43 44 45 46 47 48 49 4a 4b"), 1u);
  EXPECT_TRUE(WaitFor([&] { return m_log.Count("USBXFR: 12") == 1; }));

  // 40 bytes for a buffer of 16: the first 16, and the next block is read whole.
  ASSERT_TRUE(m_events->SendBlock(Bytes(40, 0x80)));
  ASSERT_TRUE(WaitFor([&] { return Calls() == 2; }, 10000));
  EXPECT_EQ(Data(1), Bytes(16, 0x80));
  EXPECT_EQ(Word(Call(1).abInterrupt, 28), 16u);
  ASSERT_TRUE(m_events->SendBlock({0x01, 0x02, 0x03}));
  ASSERT_TRUE(WaitFor([&] { return Calls() == 3; }, 10000));
  EXPECT_EQ(Data(2), (std::vector<uint8_t>{0x01, 0x02, 0x03}));
  EXPECT_EQ(m_log.Count("usb>>> InterruptThread going to sleep..."), 2u) << "no sleep between blocks";

  // A total above 0x200400: the connection is lost (7), the reader ends with one final
  // callback.
  ASSERT_TRUE(m_events->SendRaw(Header(0x200401, 9)));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(m_log.Count("usb>>> bad block header...2098177 16"), 1u);
  EXPECT_EQ(m_log.Count("usb>>> BULKIN failed...7"), 1u);
  ASSERT_EQ(Calls(), 4u);
  ExpectFinal(Call(3));
  EXPECT_EQ(m_info.eosusbconnection, OS_USBCONNECTION_DISCONNECTED);
  EXPECT_EQ(m_log.Count("usb>>> InterruptThread exiting..."), 1u);
  EXPECT_FALSE(m_impl->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT]);
  EXPECT_FALSE(m_impl->m_vblInterruptHoldsPause);
  EXPECT_EQ(m_log.CountContaining("usb>>> attempt"), 0u) << "one attempt without a retry setting";
}

// The hub goes away after 5 bytes of a header: the reader ends with the short-header line
// and one final callback.
TEST_F(InterruptNetTest, AConnectionEndingInsideAHeaderEndsTheReader) {
  ASSERT_EQ(Request(sizeof m_buffer), OS_STS_SUCCESS);
  const std::vector<uint8_t> header = Header(20, 1);
  ASSERT_TRUE(m_events->SendRaw({header.begin(), header.begin() + 5}));
  Pause();
  m_events->CloseRx();
  ASSERT_TRUE(Ended());
  EXPECT_EQ(m_log.Count("usb>>> header size too small...5 16 7"), 1u);
  EXPECT_EQ(m_log.Count("usb>>> BULKIN failed...1"), 1u);
  ASSERT_EQ(Calls(), 1u);
  ExpectFinal(Call(0));
  EXPECT_EQ(m_log.Count("usb>>> InterruptThread exiting..."), 1u);
  // A request now finds no reader.
  EXPECT_EQ(Request(sizeof m_buffer), OS_STS_FAIL);
}

// With two attempts a lost connection is reported and the lock asked again; a lock that
// makes no interrupt socket ends the reader without a final callback.
TEST_F(InterruptNetTest, TheRetrySettingGivesASecondAttempt) {
  const int32_t retry[2] = {2, 10000};
  uint32_t count = 0;
  int32_t back[2] = {};
  ASSERT_EQ(m_owner.Ioctl(OS_USBIOCTL_RETRYINTERRUPT, const_cast<int32_t*>(retry), 8, back, 8, &count, 0),
            OS_STS_SUCCESS);
  ASSERT_EQ(Request(sizeof m_buffer), OS_STS_SUCCESS);
  ASSERT_TRUE(m_events->SendRaw(Header(8, 1)));  // shorter than its own header
  ASSERT_TRUE(Ended());
  EXPECT_EQ(m_log.Count("usb>>> attempt 1 of 2"), 1u);
  EXPECT_EQ(m_log.Count("usb>>> attempt 2 of 2"), 1u);
  EXPECT_EQ(m_log.Count("usb>>> bad block header...8 16"), 1u);
  EXPECT_GE(m_log.Count("OsUsbSetConnection: 2 1 0"), 1u) << "the loss reported, forced";
  EXPECT_EQ(m_log.Count("apossocket[OS_USBPIPE_CONTROL] is null..."), 1u);
  EXPECT_EQ(Calls(), 0u) << "a missing socket ends the reader without a final callback";
}

}  // namespace

namespace {

// A full close while the reader waits for a block: the socket's cancel ends the read, and
// the reader's final callback is not made while the connection closes.
TEST_F(InterruptNetTest, AFullCloseEndsAWaitingReaderWithoutACallback) {
  m_impl->m_blDebugUsb = true;  // the request's dump tells that the reader goes to read
  ASSERT_EQ(Request(sizeof m_buffer), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return m_log.CountContaining("usb>>> OsUsbInterrupt: size=32 pipe=6") == 1; }, 10000));
  ASSERT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_posthreadInterrupt, nullptr);
  EXPECT_EQ(m_log.Count("usb>>> InterruptThread exiting..."), 1u);
  EXPECT_EQ(Calls(), 0u);
  EXPECT_EQ(m_log.CountContaining("usb>>> InvokeCallback begin"), 0u);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb: we are completely closed..."), 1u);
}

}  // namespace

namespace {

// Simulation mode: the pipe's simulation handler performs each read; its code is the
// read's result, and a cancel code ends the reader with a final callback.
std::atomic<int> g_simulated{0};
EOSSTS Simulate(void*, int32_t channel, bool cancel, void*, uint32_t, void* data, uint32_t size, uint32_t* count,
                int32_t timeout, OsUsbCallbackInfo* record, COsThread* thread) {
  if (cancel || channel != OS_USBPIPE_INTERRUPT) return OS_STS_SUCCESS;  // the close's signal to end
  if (data == nullptr || size < 2 || count == nullptr || timeout != 0 || record != nullptr || thread != nullptr)
    return OS_STS_FAIL;
  if (++g_simulated > 2) return OS_STS_CANCELLED;
  memset(data, 0x5A, 2);
  *count = 2;
  return OS_STS_SUCCESS;
}

TEST_F(InterruptNetTest, SimulationModeReadsThroughTheHandler) {
  g_simulated = 0;
  m_impl->m_blSimulation = true;
  m_impl->m_apfnsimulation[OS_USBPIPE_INTERRUPT] = Simulate;
  ASSERT_EQ(Request(sizeof m_buffer), OS_STS_SUCCESS);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(g_simulated.load(), 3);
  EXPECT_EQ(m_log.Count("USBXFR: 2"), 2u);
  EXPECT_EQ(m_log.Count("usb>>> BULKIN cancelled...8"), 1u);
  ASSERT_EQ(Calls(), 1u) << "the handler delivers the data itself; only the end is reported";
  ExpectFinal(Call(0));
  m_impl->m_blSimulation = false;
}

}  // namespace

namespace {

class InterruptNetPrefixTest : public ::testing::Test {
 protected:
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;

 public:
  ~InterruptNetPrefixTest() override { delete m_mem; }
};

// Every prefix of two valid blocks, the connection ending after it, for a buffer of 8: each
// complete block is delivered (the first cut to 8), a block cut inside its body is handed
// over with what came, and the reader always ends with the ended flag.
TEST_F(InterruptNetPrefixTest, EveryPrefixOfTwoBlocksEndsTheReaderCleanly) {
  const std::vector<uint8_t> first = Bytes(12, 0x10);
  const std::vector<uint8_t> second = Bytes(3, 0x70);
  std::vector<uint8_t> stream = Header(16 + 12, 1);
  stream.insert(stream.end(), first.begin(), first.end());
  const std::vector<uint8_t> header2 = Header(16 + 3, 2);
  stream.insert(stream.end(), header2.begin(), header2.end());
  stream.insert(stream.end(), second.begin(), second.end());
  const uint32_t kOutput = 8;
  for (size_t length = 0; length <= stream.size(); ++length) {
    SCOPED_TRACE(length);
    std::vector<uint32_t> expected;
    size_t at = 0;
    for (size_t body : {first.size(), second.size()}) {
      if (length >= at + 16 + body) {
        expected.push_back(static_cast<uint32_t>(body < kOutput ? body : kOutput));
        at += 16 + body;
        continue;
      }
      if (length >= at + 16) {
        const size_t got = length - at - 16;
        expected.push_back(static_cast<uint32_t>(got < kOutput ? got : kOutput));
      }
      break;
    }
    const InterruptReaderRun run = RunInterruptReader(stream.data(), length, kOutput);
    ASSERT_TRUE(run.ended);
    ASSERT_EQ(run.records.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(run.records[i].lEnded, 0);
      EXPECT_EQ(run.counts[i], expected[i]);
    }
    EXPECT_EQ(run.records.back().lEnded, 1);
  }
}

}  // namespace
