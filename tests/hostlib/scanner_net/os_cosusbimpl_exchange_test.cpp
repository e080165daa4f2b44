// The lock task exchange against the fake hub: one table of replies, the data sockets
// in the hub's order, the unlock task and the masked PC id.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_costime.h"
#include "tests/hostlib/scanner_net/fake_hub.h"
#include "tests/support/damaged_input.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

// The fixture builds a COsUsbImpl without opening a device: SetUp hands it m_info as its device
// record and marks it open, so that Lock() runs the exchange against whatever hub a case has set
// up. A case first puts the hub's ports into m_impl->m_ports, then starts the hub's thread and
// then locks. The sockets the exchange opens can be checked through m_info.apossocket.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_layout.Set("NVQ_NETCONNECTECHO", nullptr);
    m_settings = std::make_unique<TestSettings>("exchangetest");
    // Both folders lie in the case's own temporary folder, so what the settings place below them
    // is not shared with another case.
    m_root = m_dir / "root";
    m_common = m_dir / "common";
    m_settings->Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_root.c_str());
    m_settings->Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_root.c_str());
    m_settings->Set(OS_CFGTAG_COMMONDIRECTORY, m_common.c_str());
    // A hub that does not answer an unlock is waited for this long.
    m_settings->Set(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, "1500");
    // The two ids here are what a reply is compared with: a granted reply with vid 0x1a2b is
    // taken, one with 0x9999 ends as OS_STS_DISCONNECTED.
    m_info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    m_info.osusbfind.lVid = 0x1A2B;
    m_info.osusbfind.lPid = 0x3C4D;
    SStrCpy(m_info.osusbfind.szAddress, sizeof m_info.osusbfind.szAddress, kHub);
    SStrCpy(m_info.osusbfind.szSerialNumber, sizeof m_info.osusbfind.szSerialNumber, "SN");
    m_info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    m_impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr, 0, true);
    // The implementation works on the fixture's own record, not on a copy. The record is a member,
    // so it is still there when TearDown deletes the implementation.
    m_impl->m_posusbinfo = &m_info;
    m_impl->m_lIsOpen = 1;
    // Each pipe record carries its own index as its pipe number, here for the five pipes listed.
    for (int32_t pipe :
         {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_INTERRUPT, OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT})
      m_impl->m_osusbopen.pipe[pipe].eosusbpipe = pipe;
  }
  // The order matters: the unlock needs the implementation and the time-out settings, so both go
  // only after it.
  void TearDown() override {
    (void)m_impl->DeviceUnlock(true, false);  // whatever a case left held
    delete m_impl;
    m_settings.reset();
  }
  // A plain, unforced lock. The ids found in the hub's reply come back in m_vid and m_pid.
  EOSSTS Lock() { return m_impl->DeviceLock(0, "Lock", 0, false, false, &m_vid, &m_pid, false); }

  // Made with the members and so before SetUp, which creates the settings and the implementation.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::string m_root;
  std::string m_common;
  std::unique_ptr<TestSettings> m_settings;
  OsUsbInfo m_info{};
  COsUsbImpl* m_impl = nullptr;
  uint16_t m_vid = 0;
  uint16_t m_pid = 0;

 public:
  // The destructor runs after TearDown, so the memory object outlives the settings and the
  // implementation.
  ~ExchangeTest() override { delete m_mem; }
};

// One scripted reply with the given status. The two counts matter for "waking": Status("waking",
// 31) stands for 31 of 30.
FakeReply Status(const char* status, uint32_t count = 0, uint32_t max = 30) {
  FakeReply r;
  r.status = status;
  r.wakingCount = count;
  r.wakingMax = max;
  return r;
}

// Each row scripts the hub's replies in order and checks four things: the status Lock returns, the
// least time it took, the number of requests the hub saw and what is held afterwards. "busy twice,
// then granted" has three replies, so three requests are expected and at least two seconds, one
// for each repeat.
TEST_F(ExchangeTest, Replies) {
  struct Row {
    const char* name;
    std::vector<FakeReply> before;  // replies before the last one
    FakeReply last;
    std::string vid;
    EOSSTS status;
    // A lower bound only: it shows that the host waits between its tries, while a slow machine may
    // take longer without failing the row.
    double minSeconds;
    bool endsByClock;  // the host gives up after seconds, so a slow machine sends fewer requests
  };
  FakeReply mismatch = Status("busy");
  mismatch.vid = "0x9999";
  // The rows mark out where a repeat ends. Two busy replies are repeated and a third is final. A
  // waking count slightly above its maximum (31 of 30) is still repeated, but 33 of 30 ends at
  // once as busy. "notowner" and "fail" are final at the first reply, and "fail" is reported as
  // busy.
  const std::vector<Row> rows = {
      {"busy twice, then granted",
       {Status("busy"), Status("busy")},
       Granted(7, nullptr),
       "0x1a2b",
       OS_STS_SUCCESS,
       2,
       false},
      {"busy three times", {Status("busy"), Status("busy")}, Status("busy"), "0x1a2b", OS_STS_BUSY, 2, false},
      {"waking 31/30, then granted", {Status("waking", 31)}, Granted(7, nullptr), "0x1a2b", OS_STS_SUCCESS, 1, false},
      {"waking 33/30", {}, Status("waking", 33), "0x1a2b", OS_STS_BUSY, 0, false},
      {"notowner", {}, Status("notowner"), "0x1a2b", OS_STS_NOTOWNER, 0, false},
      {"fail", {}, Status("fail"), "0x1a2b", OS_STS_BUSY, 0, false},
      {"another model", {}, Granted(7, nullptr), "0x9999", OS_STS_DISCONNECTED, 0, false},
      {"a waking count that never changes",
       {Status("waking", 1, 2), Status("waking", 1, 2), Status("waking", 1, 2), Status("waking", 1, 2),
        Status("waking", 1, 2)},
       Status("waking", 1, 2),
       "0x1a2b",
       OS_STS_BUSY,
       4.5,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the last reply takes the row's vid; those before it keep the one they were built with.
    std::vector<FakeReply> script = row.before;
    FakeReply last = row.last;
    last.vid = row.vid;
    script.push_back(last);
    FakeLockHub hub(kHub, script);
    // The port names are seen from opposite ends: what the host sends on lock-out the hub
    // receives, so lLockOut takes the hub's rx port and lLockIn its tx port.
    m_impl->m_ports.lLockOut = hub.Pair().RxPort();
    m_impl->m_ports.lLockIn = hub.Pair().TxPort();
    hub.Start();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Lock(), row.status);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, row.minSeconds);
    // The requests are read only after the hub's thread has ended, so the list no longer changes.
    hub.Join();
    // The row whose waking count stands still scripts six replies, so from two to six requests
    // pass. Two is the least that shows a repeat; the exact number depends on how fast the machine
    // is.
    if (row.endsByClock) {
      EXPECT_GE(hub.Requests().size(), 2U);
      EXPECT_LE(hub.Requests().size(), script.size());
    } else {
      EXPECT_EQ(hub.Requests().size(), script.size());
    }
    // The 7 is the lock id from Granted(7, nullptr), and the lock count is 1 after a single lock.
    if (row.status == OS_STS_SUCCESS) {
      EXPECT_EQ(m_impl->m_lLockId, 7);
      EXPECT_EQ(m_impl->IsDeviceLocked(), 1);
    } else {
      // A refused lock must leave neither a count nor a lock-in socket behind, or the next row
      // would start from a held lock.
      EXPECT_EQ(m_impl->IsDeviceLocked(), 0);
      EXPECT_EQ(m_info.apossocket[OS_USBPIPE_LOCKIN], nullptr);
    }
    // A granted lock is given back although the hub no longer answers.
    EXPECT_EQ(m_impl->DeviceUnlock(true, false), OS_STS_SUCCESS);
    EXPECT_EQ(m_impl->IsDeviceLocked(), 0);
    for (COsSocket* socket : m_info.apossocket) EXPECT_EQ(socket, nullptr);
    // The record is shared by all rows, so the connection state is set back to what SetUp gave it.
    m_info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  }
}

// Two servers take part: the lock hub answers the lock and unlock tasks, and the port pair stands
// for the data pipes whose ports the granted reply reports. The case follows one lock from the
// grant over a data transfer and a nested lock to the forced unlock.
TEST_F(ExchangeTest, GrantedWithTheHubsReportOpensTheDataSocketsAndUnlockSendsTheLockId) {
  FakePortPair data(kHub, 77);
  FakeLockHub hub(kHub, {Granted(77, &data), Status("success")});
  m_impl->m_ports.lLockOut = hub.Pair().RxPort();
  m_impl->m_ports.lLockIn = hub.Pair().TxPort();
  hub.Start();
  // The data side needs a thread of its own because Lock connects and tests the data sockets
  // before it returns; pairing afterwards on this thread would come too late.
  std::thread dataHub([&] { EXPECT_TRUE(data.Pair(10000)); });
  ASSERT_EQ(Lock(), OS_STS_SUCCESS);
  dataHub.join();
  EXPECT_EQ(m_vid, 0x1a2b);
  EXPECT_EQ(m_pid, 0x3c4d);
  // The open order follows the order of the pipes in the hub's report, here bulk-out before
  // bulk-in, and a 0 marks an unused entry.
  EXPECT_EQ(m_impl->m_aeosusbpipeOpenOrder[0], OS_USBPIPE_BULKOUT);
  EXPECT_EQ(m_impl->m_aeosusbpipeOpenOrder[1], OS_USBPIPE_BULKIN);
  EXPECT_EQ(m_impl->m_aeosusbpipeOpenOrder[2], 0);
  EXPECT_NE(m_info.apossocket[OS_USBPIPE_BULKOUT], nullptr);
  EXPECT_NE(m_info.apossocket[OS_USBPIPE_BULKIN], nullptr);
  EXPECT_EQ(m_info.apossocket[OS_USBPIPE_INTERRUPT], nullptr);
  // The report gives the read time-out in seconds: 33 becomes 33000 milliseconds on the reading
  // pipe, and the writing pipe keeps 0.
  EXPECT_EQ(m_impl->m_alTimeout[OS_USBPIPE_BULKIN], 33000);
  EXPECT_EQ(m_impl->m_alTimeout[OS_USBPIPE_BULKOUT], 0);
  EXPECT_EQ(m_impl->m_posxmltaskLockInquiry, nullptr);
  // The task line shows the pcid's first four characters only.
  const std::string pcid = m_impl->m_szPcid;
  // The 36 characters split into the 4 that are shown and the 32 stars expected in the log line.
  ASSERT_EQ(pcid.size(), 36u);
  EXPECT_EQ(m_log.CountContaining("<pcid>" + pcid.substr(0, 4) + std::string(32, '*') + "</pcid>"), 1u);
  EXPECT_EQ(m_log.CountContaining(pcid), 0u);
  // The sockets in the order they were connected, by their channel names and ports.
  std::vector<std::string> connects;
  // A connect line is cut just behind the bracket that closes the port, which drops the rest of
  // the line and leaves channel name, address and port to compare.
  for (const LoggedLine& line : m_log.Lines())
    if (line.text.rfind("sock>>> <UsbPipe", 0) == 0)
      connects.push_back(line.text.substr(0, line.text.find("> 0 ") + 1));
  const auto port = [](uint16_t p) { return std::to_string(p); };
  // The lock sockets come first because the data ports are known only from the reply that arrives
  // through them.
  EXPECT_EQ(connects,
            (std::vector<std::string>{"sock>>> <UsbPipeLockOut> <127.0.0.2> <" + port(hub.Pair().RxPort()) + ">",
                                      "sock>>> <UsbPipeLockIn> <127.0.0.2> <" + port(hub.Pair().TxPort()) + ">",
                                      "sock>>> <UsbPipeBulkOut> <127.0.0.2> <" + port(data.RxPort()) + ">",
                                      "sock>>> <UsbPipeBulkIn> <127.0.0.2> <" + port(data.TxPort()) + ">"}));
  // Data moves through the granted sockets with the lock id.
  char bytes[] = "payload";
  uint32_t count = 0;
  // Pipe 2 is bulk-out, and the 7 bytes are the word without its terminating zero.
  ASSERT_EQ(m_impl->IoctlSocket(2, nullptr, 0, bytes, 7, &count, false, 2000), OS_STS_SUCCESS);
  FakeBlock block;
  ASSERT_TRUE(data.ReadBlock(&block, 2000));
  EXPECT_EQ(block.lockId, 77u);
  // A nested lock and unlock send nothing; the forced unlock sends the lock id.
  ASSERT_EQ(Lock(), OS_STS_SUCCESS);
  // The lock is counted: the nested one raises the count to 2, the plain unlock lowers it to 1 and
  // keeps the sockets, and the forced unlock ends it whatever the count.
  EXPECT_EQ(m_impl->IsDeviceLocked(), 2);
  ASSERT_EQ(m_impl->DeviceUnlock(false, false), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->IsDeviceLocked(), 1);
  ASSERT_EQ(m_impl->DeviceUnlock(true, false), OS_STS_SUCCESS);
  hub.Join();
  // Two requests are the first lock and the forced unlock; a nested call that reached the hub
  // would make more.
  ASSERT_EQ(hub.Requests().size(), 2u);
  EXPECT_NE(hub.Requests()[1].find("<resourceunlock>\n\t\t<lockid>77</lockid>"), std::string::npos);
  EXPECT_EQ(m_impl->IsDeviceLocked(), 0);
  for (COsSocket* socket : m_info.apossocket) EXPECT_EQ(socket, nullptr);
}

// The hub grants the lock, but the echo test on a data pipe then fails. By then the lock is
// counted and sockets are open, so Lock has to undo all of it and report busy.
TEST_F(ExchangeTest, AWrongEchoOnADataPipeReleasesEverything) {
  FakePortPair data(kHub, 77);
  data.SetEcho(FakeEcho::kWrongText);
  FakeLockHub hub(kHub, {Granted(77, &data)});
  m_impl->m_ports.lLockOut = hub.Pair().RxPort();
  m_impl->m_ports.lLockIn = hub.Pair().TxPort();
  hub.Start();
  std::thread dataHub([&] { EXPECT_FALSE(data.Pair(10000)); });
  EXPECT_EQ(Lock(), OS_STS_BUSY);
  dataHub.join();
  hub.Join();
  for (COsSocket* socket : m_info.apossocket) EXPECT_EQ(socket, nullptr);
  EXPECT_EQ(m_impl->IsDeviceLocked(), 0);
  // The device lock file is free again.
  COsUsbImpl other(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0,
                   true);
  // Copied after the sockets were released, so the two records share no socket pointer.
  OsUsbInfo otherInfo = m_info;
  // The hub's thread has ended by now, so the second lock goes by the USB wire, where its success
  // does not hang on a hub's reply.
  otherInfo.osusbfind.eosusbwire = OS_USBWIRE_USB;
  other.m_posusbinfo = &otherInfo;
  EXPECT_EQ(other.DeviceLock(0, "Lock", 0, false, false, nullptr, nullptr, false), OS_STS_SUCCESS);
  EXPECT_EQ(other.DeviceUnlock(true, false), OS_STS_SUCCESS);
}

// An id of 0 in the device record matches any reply, and a reply without ids matches any record.
// In the second row the ids handed out must be 0, although the first row left 0x9999 in the same
// two variables.
TEST_F(ExchangeTest, IdsAreCheckedOnlyWhereBothSidesHaveThem) {
  struct Row {
    const char* name;
    int32_t vid;
    const char* replyVid;
    EOSSTS status;
    uint16_t handedOut;
  };
  const Row rows[] = {{"entry ids 0 take any", 0, "0x9999", OS_STS_SUCCESS, 0x9999},
                      {"no vid in the reply", 0x1A2B, nullptr, OS_STS_SUCCESS, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_info.osusbfind.lVid = row.vid;
    m_info.osusbfind.lPid = row.vid;
    FakeReply reply = Granted(9, nullptr);
    if (row.replyVid != nullptr) {
      reply.vid = row.replyVid;
      reply.pid = row.replyVid;
    }
    FakeLockHub hub(kHub, {reply});
    // The raw text replaces the first scripted reply, as this row needs a granted reply that
    // carries no ids at all.
    if (row.replyVid == nullptr)
      hub.SetRawReply(0,
                      "<task>\n   <reportlock>\n       <lockid>9</lockid>\n   </reportlock>\n"
                      "   <reportstatus>\n       <status>success</status>\n   </reportstatus>\n</task>\n");
    m_impl->m_ports.lLockOut = hub.Pair().RxPort();
    m_impl->m_ports.lLockIn = hub.Pair().TxPort();
    hub.Start();
    EXPECT_EQ(Lock(), row.status);
    EXPECT_EQ(m_vid, row.handedOut);
    EXPECT_EQ(m_pid, row.handedOut);
    hub.Join();
    (void)m_impl->DeviceUnlock(true, false);
  }
}

// The ports belong to a pair that stops listening, so the connects are refused at once. Three
// tries with waits between them explain the lower bound of 2.5 seconds, and only the last failure
// is reported as a busy device.
TEST_F(ExchangeTest, ARefusedLockOutConnectIsTriedThreeTimes) {
  FakePortPair closed(kHub, 0);
  m_impl->m_ports.lLockOut = closed.RxPort();
  m_impl->m_ports.lLockIn = closed.TxPort();
  closed.StopListening();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Lock(), OS_STS_BUSY);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
  EXPECT_EQ(m_log.CountContaining("sock>>> <UsbPipeLockOut>"), 3u);
  EXPECT_EQ(m_log.Count("usb>>> COsUsbImpl::DeviceLock: Connect failed: lockout, we're changing this to a busy..."),
            1u);
  EXPECT_EQ(m_impl->IsDeviceLocked(), 0);
}

// The USB branch writes its lock request through the USB pipe I/O: a lock-out pipe
// without its transfer record (no completion event) is being torn down, which the
// transfer routine answers with 8, and nothing is held.
TEST_F(ExchangeTest, TheUsbBranchGoesThroughTheUsbPipeIo) {
  m_info.osusbfind.eosusbwire = OS_USBWIRE_USB;
  m_info.ahPipe[OS_USBPIPE_LOCKIN] = 5;  // counts as open
  EXPECT_EQ(m_impl->DeviceLock(0, "Lock", 0, false, false, nullptr, nullptr, true), OS_STS_CANCELLED);
  EXPECT_EQ(m_log.Count("usb>>> the thread is being cancelled...pipe:OS_USBPIPE_LOCKOUT"), 1u);
  EXPECT_EQ(m_impl->m_lLastUsbReset, 1);
  EXPECT_EQ(m_impl->m_lLastUsbIoctl, 45);
  EXPECT_EQ(m_impl->IsDeviceLocked(), 0);
  EXPECT_FALSE(m_impl->m_blScannerLocked);
}

// ReadReport is called directly, without a hub. A pipe enters the open order in the order of the
// report; one with port 0 is left out, and so is one whose port text is too long, as with the 33
// digits of the last row, while the pipe after it is still read. A read time-out of 4000000
// seconds would be 4000000000 milliseconds, more than an int32_t holds, and is limited to
// 2147483647.
TEST_F(ExchangeTest, Reports) {
  struct Row {
    const char* name;
    const char* report;
    std::vector<int32_t> order;
    int32_t readTimeout;
  };
  const Row rows[] = {
      {"the hub's report",
       "<bulkout>2000</bulkout><bulkin>2001</bulkin><bulkinterrupt>4001</bulkinterrupt>"
       "<interrupt>0</interrupt><readtimeout>33</readtimeout>",
       {2, 1},
       33000},
      {"bulk-in first", "<bulkin>2001</bulkin><bulkout>2000</bulkout><readtimeout>5</readtimeout>", {1, 2}, 5000},
      {"interrupt and image",
       "<interrupt>5</interrupt><imagefront>9</imagefront><bulkinterrupt>7</bulkinterrupt>",
       {6, 4},
       0},
      {"huge read time-out", "<bulkin>1</bulkin><readtimeout>4000000</readtimeout>", {1}, 2147483647},
      {"a port text too long", "<bulkin>123456789012345678901234567890123</bulkin><mgrin>3</mgrin>", {10}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The ports are cleared for each row, so a row without a read time-out expects 0. The open
    // order is not cleared here: the row with one pipe after a row with two shows that ReadReport
    // drops old entries itself.
    m_impl->m_ports = OsUsbPorts{};
    const std::string reply = std::string("<reportinquiry>") + row.report + "</reportinquiry>";
    m_impl->ReadReport(reply.c_str());
    std::vector<int32_t> order;
    for (int32_t pipe : m_impl->m_aeosusbpipeOpenOrder)
      if (pipe != 0) order.push_back(pipe);
    EXPECT_EQ(order, row.order);
    EXPECT_EQ(m_impl->m_ports.lReadTimeout, row.readTimeout);
  }
  EXPECT_EQ(m_impl->m_ports.lMgrIn, 3);
  EXPECT_EQ(m_impl->m_posxmltaskLockInquiry, nullptr);
}

// A valid reply is damaged in many ways and passed through the same two steps a lock uses. No
// result is expected of the damaged texts, only that reading them does no harm; the undamaged text
// at the end must still give the right values.
TEST_F(ExchangeTest, DamagedReplies) {
  FakeReply granted;
  granted.granted = true;
  granted.inquiry = true;
  granted.lockId = 77;
  const std::string valid = FakeLockReplyText(granted, 1);
  FeedDamagedInput(valid, DamagedInputEnd::kNulTerminated, [this](char* data, size_t) {
    // Each input starts from a lock count of 1 and fresh retry counters, so that one damaged text
    // does not influence the next.
    m_impl->m_lDeviceLockRef = 1;
    OsUsbLockRetries retries;
    bool retry = false;
    const EOSSTS status = m_impl->HandleReply(data, &retries, nullptr, nullptr, &retry);
    // The report is read only from a reply that was accepted and asks for no repeat.
    if (status == OS_STS_SUCCESS && !retry) m_impl->ReadReport(data);
  });
  m_impl->m_lDeviceLockRef = 1;
  OsUsbLockRetries retries;
  // Starts as true, so the check below shows that HandleReply itself clears it.
  bool retry = true;
  ASSERT_EQ(m_impl->HandleReply(valid.c_str(), &retries, &m_vid, &m_pid, &retry), OS_STS_SUCCESS);
  EXPECT_FALSE(retry);
  m_impl->ReadReport(valid.c_str());
  EXPECT_EQ(m_impl->m_ports.lBulkOut, 2000);
  EXPECT_EQ(m_impl->m_ports.lReadTimeout, 33000);
}

// As the switch is read once per process, this case needs a process in which no lock ran before
// it.
TEST_F(ExchangeTest, WithTheEchoSwitchedOffNoTokenIsWritten) {
  m_layout.Set("NVQ_NETCONNECTECHO", "0");  // read once, at this process's first lock
  FakePortPair lock(kHub, 0xFFFFFFFFu);
  FakePortPair data(kHub, 5);
  m_impl->m_ports.lLockOut = lock.RxPort();
  m_impl->m_ports.lLockIn = lock.TxPort();
  // The hub is played by hand here, step by step in the order of the exchange. A failed ASSERT
  // inside the lambda ends only this thread's function, and the case itself goes on to the join.
  std::thread hub([&] {
    ASSERT_TRUE(lock.AcceptWithoutEcho(10000));
    FakeBlock request;
    // The first bytes on the lock-out connection are the request's block, no token.
    ASSERT_TRUE(lock.ReadBlock(&request, 10000));
    const std::string reply = FakeLockReplyText(Granted(5, &data), 1);
    ASSERT_TRUE(lock.SendBlock(std::vector<uint8_t>(reply.begin(), reply.end())));
    ASSERT_TRUE(data.AcceptWithoutEcho(10000));
    // The data connection must stay silent for 300 milliseconds, since a token would be the first
    // thing written on it.
    EXPECT_TRUE(data.ReadRaw(1, 300).empty());
  });
  EXPECT_EQ(Lock(), OS_STS_SUCCESS);
  hub.join();
  EXPECT_NE(m_info.apossocket[OS_USBPIPE_BULKIN], nullptr);
}

// With one port for both directions the second socket gets a name of its own. The hub waits in
// vain for a connection on its other port, so the echo test fails, and the 300 milliseconds keep
// that failure short.
TEST_F(ExchangeTest, EqualLockPortsNameTheLockInSocketInOut) {
  m_settings->Set(OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO, "300");
  FakeLockHub hub(kHub, {Granted(1, nullptr)});
  m_impl->m_ports.lLockOut = hub.Pair().RxPort();
  m_impl->m_ports.lLockIn = hub.Pair().RxPort();
  hub.Start();
  EXPECT_EQ(Lock(), OS_STS_BUSY);  // the fake pairs only two ports
  EXPECT_EQ(m_log.CountContaining("sock>>> <UsbPipeLockInOut>"), 1u);
  // The hub's thread gives up on the second port first: its listeners are its own until then.
  hub.Join();
  hub.Pair().StopListening();
}

// Only the first grant carries a report. The second cycle therefore has to use the ports and the
// order kept from the first, and its connect lines must be equal. The four scripted replies answer
// lock, unlock, lock and unlock.
TEST_F(ExchangeTest, ASecondLockWithoutAReportOpensTheSameSockets) {
  FakePortPair data(kHub, 3);
  FakeLockHub hub(kHub, {Granted(3, &data), Status("success"), Granted(3, nullptr), Status("success")});
  m_impl->m_ports.lLockOut = hub.Pair().RxPort();
  m_impl->m_ports.lLockIn = hub.Pair().TxPort();
  hub.Start();
  std::vector<std::string> first;
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    m_log.Clear();
    std::thread dataHub([&] { EXPECT_TRUE(data.Pair(10000)); });
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    dataHub.join();
    std::vector<std::string> connects;
    for (const LoggedLine& line : m_log.Lines())
      if (line.text.rfind("sock>>> <UsbPipe", 0) == 0)
        connects.push_back(line.text.substr(8, line.text.find("> 0 ") - 7));
    // Entries 0 and 1 are the lock sockets, 2 and 3 the data sockets.
    ASSERT_EQ(connects.size(), 4u);
    EXPECT_EQ(connects[2].rfind("<UsbPipeBulkOut> <127.0.0.2> <" + std::to_string(data.RxPort()) + ">", 0), 0u);
    EXPECT_EQ(connects[3].rfind("<UsbPipeBulkIn> <127.0.0.2> <" + std::to_string(data.TxPort()) + ">", 0), 0u);
    if (cycle == 0) first = connects;
    EXPECT_EQ(connects, first);
    ASSERT_EQ(m_impl->DeviceUnlock(true, false), OS_STS_SUCCESS);
  }
  hub.Join();
  EXPECT_EQ(hub.Requests().size(), 4u);
}

TEST_F(ExchangeTest, AReplyThatFillsTheBufferStaysInsideIt) {
  for (bool withReport : {false, true}) {
    SCOPED_TRACE(withReport);
    FakeLockHub hub(kHub, {Granted(1, nullptr)});
    std::string reply = withReport ? "<reportinquiry><bulkin>0</bulkin><readtimeout>9" : "<status>success";
    // The text is filled up to 1024 bytes with digits, so the last value runs to the very end. A
    // search for its closing tag finds none and must not read on behind the buffer.
    reply.resize(1024, '9');  // no closing tag inside the buffer
    hub.SetRawReply(0, reply);
    m_impl->m_ports.lLockOut = hub.Pair().RxPort();
    m_impl->m_ports.lLockIn = hub.Pair().TxPort();
    hub.Start();
    EXPECT_EQ(Lock(), OS_STS_BUSY);  // no status inside the buffer: an unrecognized one
    hub.Join();
    EXPECT_EQ(m_impl->IsDeviceLocked(), 0);
  }
}

// The reported bulk-in port is changed to the bulk-out port, so both sockets go to one listener
// and the pair is never complete. The echo test on bulk-in fails after the shortened 300
// milliseconds, and the lock count is back at 0.
TEST_F(ExchangeTest, EqualBulkPortsNameTheBulkInSocketInOut) {
  m_settings->Set(OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, "300");
  FakePortPair data(kHub, 1);
  FakeReply granted = Granted(1, &data);
  granted.bulkin = data.RxPort();
  FakeLockHub hub(kHub, {granted});
  m_impl->m_ports.lLockOut = hub.Pair().RxPort();
  m_impl->m_ports.lLockIn = hub.Pair().TxPort();
  hub.Start();
  std::thread dataHub([&] { (void)data.Pair(3000); });  // never paired: both go to one port
  EXPECT_EQ(Lock(), OS_STS_BUSY);
  dataHub.join();
  hub.Join();
  EXPECT_EQ(m_log.CountContaining("sock>>> <UsbPipeBulkInOut>"), 1u);
  EXPECT_EQ(m_log.CountContaining("usb>>> COsUsbImpl::DeviceLock: socket echo test failed: bulkin...(ref=0)"), 1u);
}

// Unlike a refused connect, which is tried three times, one that times out is final at the first
// try.
TEST_F(ExchangeTest, ALockOutConnectThatTimesOutIsTriedOnce) {
  m_settings->Set(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, "300");
  // A listener whose queue is full: further connects are never answered.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, kHub, &sa.sin_addr);
  // The port in the address is still 0, so the kernel picks a free one; getsockname then reads it
  // back.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t size = sizeof sa;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &size), 0);
  std::vector<int> fillers;
  // With a backlog of 0 the queue is full after these connects, as nobody accepts them. They are
  // non-blocking so that the one left pending does not hold up the case.
  for (int i = 0; i < 2; ++i) {
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa);  // queued, or left pending
    fillers.push_back(filler);
  }
  m_impl->m_ports.lLockOut = ntohs(sa.sin_port);
  m_impl->m_ports.lLockIn = ntohs(sa.sin_port);
  EXPECT_EQ(Lock(), OS_STS_BUSY);
  EXPECT_EQ(m_log.CountContaining("sock>>> <UsbPipeLockOut>"), 1u);
  for (int fd : fillers) close(fd);
  close(listener);
}

// The interrupt value only says that the pipe is offered; the port comes from the bulk interrupt
// value. The bulk ports are 0, so no bulk socket is opened and the event connection is the only
// one besides the lock's.
TEST_F(ExchangeTest, AnOfferedInterruptPipeConnectsToTheBulkInterruptPort) {
  FakePortPair events(kHub, 0);
  FakeReply granted = Granted(2, nullptr);
  granted.inquiry = true;
  granted.bulkout = 0;
  granted.bulkin = 0;
  granted.interrupt = 5;
  granted.bulkinterrupt = events.RxPort();
  FakeLockHub hub(kHub, {granted});
  m_impl->m_ports.lLockOut = hub.Pair().RxPort();
  m_impl->m_ports.lLockIn = hub.Pair().TxPort();
  hub.Start();
  std::thread eventHub([&] { EXPECT_TRUE(events.AcceptSingle(10000)); });
  ASSERT_EQ(Lock(), OS_STS_SUCCESS);
  eventHub.join();
  hub.Join();
  EXPECT_NE(m_info.apossocket[OS_USBPIPE_INTERRUPT], nullptr);
  EXPECT_EQ(m_info.apossocket[OS_USBPIPE_BULKIN], nullptr);
  EXPECT_EQ(m_log.CountContaining("sock>>> <UsbPipeInterrupt> <127.0.0.2> <" + std::to_string(events.RxPort()) + ">"),
            1u);
  EXPECT_STREQ(m_impl->m_osusbopen.pipe[OS_USBPIPE_INTERRUPT].socketport, std::to_string(events.RxPort()).c_str());
}

// The watcher starts before the unlock so that it sees both connections end, and its list is read
// only after the join.
TEST_F(ExchangeTest, TheUnlockEndsBothDataConnections) {
  FakePortPair data(kHub, 8);
  FakeLockHub hub(kHub, {Granted(8, &data), Status("success")});
  m_impl->m_ports.lLockOut = hub.Pair().RxPort();
  m_impl->m_ports.lLockIn = hub.Pair().TxPort();
  hub.Start();
  std::thread dataHub([&] { EXPECT_TRUE(data.Pair(10000)); });
  ASSERT_EQ(Lock(), OS_STS_SUCCESS);
  dataHub.join();
  std::vector<std::string> ends;
  std::thread watcher([&] { ends = data.WatchEnds(10000); });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(m_impl->DeviceUnlock(true, false), OS_STS_SUCCESS);
  watcher.join();
  hub.Join();
  // Both ends arrive within microseconds of each other, so their order is not told here;
  // bulk-out's graceful end waited for the hub's answer rather than the whole close delay.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_TRUE(ends[0] == "rx:fin" || ends[1] == "rx:fin");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
  for (COsSocket* socket : m_info.apossocket) EXPECT_EQ(socket, nullptr);
}

// The text keeps its length: four of the sixteen characters stay, twelve become stars, and the
// tags and white space around them are unchanged.
TEST_F(ExchangeTest, ThePcidIsMaskedInTheTaskLine) {
  char shown[256];
  OsUsbMaskPcid(shown, sizeof shown, "<task>\t\t<pcid>0123456789abcdef</pcid>\n</task>");
  EXPECT_STREQ(shown, "<task>\t\t<pcid>0123************</pcid>\n</task>");
}

}  // namespace

namespace {

// The task id is raised by one before each task and goes from 2147483647 back to 1, leaving out 0
// and anything that would be negative as a signed number. Starting at 2147483646, the lock is sent
// with 2147483647 and the unlock with 1.
TEST_F(ExchangeTest, TaskIdsStayPositiveAndWrapToOne) {
  struct Row {
    uint32_t before;
    const char* lockId;
    const char* unlockId;
  };
  const Row rows[] = {
      {0, "id='00000000000000000001'", "id='00000000000000000002'"},
      {2147483646u, "id='00000000002147483647'", "id='00000000000000000001'"},
      {2147483647u, "id='00000000000000000001'", "id='00000000000000000002'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.before);
    FakeLockHub hub(kHub, {Granted(7, nullptr), Status("success")});
    m_impl->m_ports.lLockOut = hub.Pair().RxPort();
    m_impl->m_ports.lLockIn = hub.Pair().TxPort();
    hub.Start();
    // The counter is set before the lock so that the wrap falls on the lock or the unlock as the
    // row wants it.
    m_impl->m_lTaskId = row.before;
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    ASSERT_EQ(m_impl->DeviceUnlock(true, false), OS_STS_SUCCESS);
    hub.Join();
    ASSERT_EQ(hub.Requests().size(), 2u);
    EXPECT_NE(hub.Requests()[0].find(row.lockId), std::string::npos) << hub.Requests()[0];
    EXPECT_NE(hub.Requests()[1].find(row.unlockId), std::string::npos) << hub.Requests()[1];
    m_info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  }
}

}  // namespace
