// Network pipe I/O against the fake hub: block framing both ways, partial blocks,
// headers in pieces and headers the hub never writes, the lock pipes' closed-connection
// answers, the request codes' size rules and the interrupt hand-off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"
#include "tests/hostlib/scanner_net/fake_hub.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

// Drives COsUsbImpl's request codes over live sockets, with a scripted hub at the other end, and
// checks the status, the byte count and the object's fields afterwards. The fixture pairs the
// sockets with the hub, hands them to the object through m_info and sends requests with Io. The
// tests then look at the traffic from the hub's side, where RX takes what the host writes and TX
// supplies what it reads. Either side can block on the other, so the hub's part of pairing and of
// large or split transfers runs on its own thread.
constexpr uint32_t kSocketLockId = 0x1234;

// Holds one COsUsbImpl that is put into the open, connected state by hand, so no discovery or open
// call runs before a request. The settings and the COsMem exist before the object is built and go
// away after it is deleted.
class SocketIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_settings = std::make_unique<TestSettings>("iotest");
    m_root = m_dir / "root";
    m_settings->Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_root.c_str());
    m_settings->Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_root.c_str());
    m_info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    m_info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    m_impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr, 0, true);
    // The object gets a pointer to the fixture's own m_info, so a socket stored there by a test is
    // the one the next request uses. m_info is a member and therefore outlives the object deleted
    // in TearDown.
    m_impl->m_posusbinfo = &m_info;
    m_impl->m_lIsOpen = 1;
    // Blocks the host writes carry this id in their header, which is how WritesAreFramedBlocks can
    // compare it with the hub's copy.
    m_impl->m_lLockId = static_cast<int32_t>(kSocketLockId);
  }
  void TearDown() override {
    // Must come before the delete: the sockets were allocated by the tests and are reachable
    // through m_info, which the object still points to here.
    m_impl->FreeSockets();
    delete m_impl;
    m_settings.reset();
  }
  // Connects the host's sockets of a pipe pair to the hub with the identifier echo:
  // the writing pipe to RX, the reading pipe to TX.
  void Connect(FakePortPair& pair, int32_t writePipe, int32_t readPipe) {
    std::atomic<bool> paired{false};
    // The hub side has to run while the host connects, because each open below waits for its token
    // to come back and would otherwise wait for a peer that is not answering yet.
    std::thread hub([&] { paired = pair.Pair(5000); });
    const char token[] = "host-token-1";
    auto open = [&](uint16_t port) {
      COsSocket* s = new COsSocket;
      EXPECT_EQ(s->Connect(kHub, std::to_string(port).c_str(), "test", 0, 0, 2000, true), OS_STS_SUCCESS);
      int32_t n = 0;
      EXPECT_EQ(s->Write(token, sizeof token - 1, &n, 2000, 0), OS_STS_SUCCESS);
      char echo[32] = "";
      int32_t got = 0;
      // A stream read may return fewer bytes than asked for, so the echo is collected until all 12
      // characters of the token are there. A failed read ends the loop, and the comparison below
      // then reports the short text.
      while (got < static_cast<int32_t>(sizeof token - 1)) {
        int32_t k = 0;
        if (s->Read(echo + got, sizeof token - 1 - got, &k, 2000, 0, nullptr, nullptr, false) != OS_STS_SUCCESS) break;
        got += k;
      }
      EXPECT_EQ(std::string(echo, got), token);
      return s;
    };
    // RX is opened before TX, and each open returns after its own echo, so the two connections
    // reach the hub one after the other. The new sockets belong to m_info from here on.
    m_info.apossocket[writePipe] = open(pair.RxPort());
    m_info.apossocket[readPipe] = open(pair.TxPort());
    hub.join();
    // A failed ASSERT here returns from Connect alone; the calling test carries on with whatever
    // sockets were stored.
    ASSERT_TRUE(paired);
  }
  // The data comes first here and the command last with defaults, the reverse of IoctlSocket's
  // order, since few requests carry a command.
  EOSSTS Io(int32_t code, void* data, uint32_t size, uint32_t* count, void* command = nullptr, uint32_t commandSize = 0) {
    return m_impl->IoctlSocket(code, command, commandSize, data, size, count, false, 2000);
  }

  // Declared first so that it is built before the other members. The destructor deletes it, which
  // is after TearDown has deleted the object.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::string m_root;
  std::unique_ptr<TestSettings> m_settings;
  OsUsbInfo m_info{};
  COsUsbImpl* m_impl = nullptr;

 public:
  ~SocketIoTest() override { delete m_mem; }
};

TEST_F(SocketIoTest, WritesAreFramedBlocks) {
  FakePortPair data(kHub, kSocketLockId);
  Connect(data, OS_USBPIPE_BULKOUT, OS_USBPIPE_BULKIN);
  std::vector<uint8_t> bytes(100, 0x42);
  uint32_t count = 0;
  ASSERT_EQ(Io(OS_USBIOCTL_BULKOUT, bytes.data(), 100, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 100u);
  FakeBlock block;
  ASSERT_TRUE(data.ReadBlock(&block, 2000));
  // The total counts the header too: 16 bytes of header and 100 of payload give 116. The 3-byte
  // write further down gives 19 in the same way.
  EXPECT_EQ(block.total, 116u);
  EXPECT_EQ(block.version, 1);
  EXPECT_EQ(block.headerLength, 16);
  EXPECT_EQ(block.sequence, 0u);
  EXPECT_EQ(block.lockId, kSocketLockId);
  EXPECT_EQ(block.payload, bytes);

  // An empty write puts nothing on the wire: the next block is the next write's.
  ASSERT_EQ(Io(OS_USBIOCTL_BULKOUT, bytes.data(), 0, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(Io(OS_USBIOCTL_BULKOUT, bytes.data(), 3, &count), OS_STS_SUCCESS);
  ASSERT_TRUE(data.ReadBlock(&block, 2000));
  EXPECT_EQ(block.total, 19u);

  // Above the hub's largest block: several valid blocks.
  std::vector<uint8_t> big(3 * 1024 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> received;
  // The hub reads while the host is still writing. Without this thread the write could fill the
  // socket buffers and stall, as nothing would drain them.
  std::thread hub([&] {
    FakeBlock b;
    int blocks = 0;
    while (received.size() < big.size() && data.ReadBlock(&b, 5000)) {
      received.insert(received.end(), b.payload.begin(), b.payload.end());
      ++blocks;
    }
    EXPECT_EQ(blocks, 2);
  });
  ASSERT_EQ(Io(OS_USBIOCTL_BULKOUT, big.data(), static_cast<uint32_t>(big.size()), &count), OS_STS_SUCCESS);
  hub.join();
  EXPECT_EQ(count, big.size());
  // Both vectors are compared after the join, so the hub thread no longer touches received. The
  // pattern shows lost or reordered bytes, which the count alone would not.
  EXPECT_TRUE(received == big);
}

TEST_F(SocketIoTest, ABlockIsReadInPartsAndTheNextBeginsWithItsHeader) {
  FakePortPair data(kHub, kSocketLockId);
  Connect(data, OS_USBPIPE_BULKOUT, OS_USBPIPE_BULKIN);
  std::vector<uint8_t> payload(1000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  // The same 1000-byte block is read in two and in three parts. Each read has to return exactly
  // its part, so the rest of a block must stay available for the next request, without a header
  // mixed into the data.
  for (const std::vector<uint32_t>& parts : {std::vector<uint32_t>{600, 400}, std::vector<uint32_t>{300, 300, 400}}) {
    ASSERT_TRUE(data.SendBlock(payload));
    std::vector<uint8_t> got;
    for (uint32_t part : parts) {
      std::vector<uint8_t> buffer(part);
      uint32_t count = 0;
      ASSERT_EQ(Io(OS_USBIOCTL_BULKIN, buffer.data(), part, &count), OS_STS_SUCCESS);
      EXPECT_EQ(count, part);
      got.insert(got.end(), buffer.begin(), buffer.begin() + count);
    }
    EXPECT_TRUE(got == payload);
    // The flag has to drop once the last part is taken; left set, the next block's 16 header bytes
    // would be handed out as payload.
    EXPECT_FALSE(m_impl->m_ablPartialBlock[OS_USBPIPE_BULKIN]);
  }
  ASSERT_TRUE(data.SendBlock({1, 2, 3}));
  uint8_t small[8];
  uint32_t count = 0;
  // The buffer has room for 8 bytes but the block holds 3: a read ends with its block and does not
  // wait for more data to fill the buffer.
  ASSERT_EQ(Io(OS_USBIOCTL_BULKIN, small, sizeof small, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(small[2], 3);
}

TEST_F(SocketIoTest, AHeaderInPiecesIsReadWhole) {
  FakePortPair data(kHub, kSocketLockId);
  Connect(data, OS_USBPIPE_BULKOUT, OS_USBPIPE_BULKIN);
  std::thread hub([&] {
    // Numbers are stored low byte first: total 20 (16 of header and 4 of payload), version 1,
    // header length 16, then 1 at offset 8 and the lock id 0x1234 as 0x34, 0x12. The payload is 9,
    // 8, 7, 6.
    const std::vector<uint8_t> block = {20, 0, 0, 0, 1, 0, 16, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0, 9, 8, 7, 6};
    // The first 5 bytes end inside the version field, so the host holds a complete total but not
    // yet a complete header. The pause that follows gives this piece time to arrive alone.
    ASSERT_TRUE(data.SendRaw(std::vector<uint8_t>(block.begin(), block.begin() + 5)));
    (void)OsSleep(100, __FILE__, __LINE__);
    ASSERT_TRUE(data.SendRaw(std::vector<uint8_t>(block.begin() + 5, block.end())));
  });
  uint8_t buffer[16];
  uint32_t count = 0;
  // EXPECT rather than ASSERT, because an early return would destroy a thread that has not been
  // joined, and that terminates the program.
  EXPECT_EQ(Io(OS_USBIOCTL_BULKIN, buffer, sizeof buffer, &count), OS_STS_SUCCESS);
  hub.join();
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(buffer[0], 9);
}

TEST_F(SocketIoTest, HeadersTheHubNeverWritesLoseTheConnection) {
  struct Row {
    const char* name;
    uint32_t total;
    uint16_t headerLength;
  };
  // Each row breaks one rule: a header length other than 16, a total smaller than the header
  // itself (10 against 16), and a total of 0x200401, which is 2 MiB plus 1025 bytes.
  for (const Row& row : {Row{"header length 8", 100, 8}, Row{"total 10", 10, 16}, Row{"total 0x200401", 0x200401, 16}}) {
    SCOPED_TRACE(row.name);
    // Each row starts as connected again, because the row before it ended with a lost connection.
    m_info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    FakePortPair data(kHub, kSocketLockId);
    Connect(data, OS_USBPIPE_BULKOUT, OS_USBPIPE_BULKIN);
    // Planted on a pipe that takes no part in the read. Finding it cleared afterwards shows that a
    // lost connection resets the block state of other pipes as well; a stale flag would misread
    // the first block after a reconnect.
    m_impl->m_ablPartialBlock[OS_USBPIPE_IMAGEFRONT] = true;
    std::vector<uint8_t> header(16, 0);
    memcpy(header.data(), &row.total, 4);
    header[4] = 1;
    memcpy(header.data() + 6, &row.headerLength, 2);
    header.resize(200, 0x77);  // bytes that must not be taken as a payload
    ASSERT_TRUE(data.SendRaw(header));
    std::vector<uint8_t> buffer(64, 0);
    // Starts at 99 so that the 0 expected below must have been written by the failing request.
    uint32_t count = 99;
    EXPECT_EQ(Io(OS_USBIOCTL_BULKIN, buffer.data(), static_cast<uint32_t>(buffer.size()), &count), OS_STS_DISCONNECTED);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(m_impl->m_ablPartialBlock[OS_USBPIPE_IMAGEFRONT]);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0));
    // Releases this row's sockets before the next Connect overwrites their slots in m_info.
    m_impl->FreeSockets();
  }
}

// What a closed connection means depends on the last request sent on lock-out: after an unlock it
// is success with 0 bytes, after a lock request it is busy. The unlock text names lock id 4660,
// which is 0x1234.
TEST_F(SocketIoTest, TheLockPipesTakeAClosedConnectionAsTheAnswer) {
  FakePortPair lock(kHub, 0xFFFFFFFFu);
  Connect(lock, OS_USBPIPE_LOCKOUT, OS_USBPIPE_LOCKIN);
  char unlock[] = "<resourceunlock><lockid>4660</lockid></resourceunlock>";
  uint32_t count = 0;
  ASSERT_EQ(Io(OS_USBIOCTL_LOCKOUT, unlock, sizeof unlock - 1, &count), OS_STS_SUCCESS);
  FakeBlock block;
  // The hub takes the request off the socket before closing. Closing with unread input can make
  // TCP send a reset instead of an orderly end, and the host would then see an error in place of a
  // closed connection.
  ASSERT_TRUE(lock.ReadBlock(&block, 2000));
  lock.CloseTx();
  lock.CloseRx();
  char reply[512];
  EXPECT_EQ(Io(OS_USBIOCTL_LOCKIN, reply, sizeof reply, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(m_info.apossocket[OS_USBPIPE_LOCKIN], nullptr);

  FakePortPair again(kHub, 0xFFFFFFFFu);
  Connect(again, OS_USBPIPE_LOCKOUT, OS_USBPIPE_LOCKIN);
  char request[] = "<resourcelock><pcid>x</pcid></resourcelock>";
  ASSERT_EQ(Io(OS_USBIOCTL_LOCKOUT, request, sizeof request - 1, &count), OS_STS_SUCCESS);
  ASSERT_TRUE(again.ReadBlock(&block, 2000));
  // Closing TX is enough here, since that is the connection the host's lock-in pipe reads from.
  again.CloseTx();
  EXPECT_EQ(Io(OS_USBIOCTL_LOCKIN, reply, sizeof reply, &count), OS_STS_BUSY);
  // The lock id of a lock-in block becomes the connection's.
  FakePortPair third(kHub, 0x55);
  Connect(third, OS_USBPIPE_LOCKOUT, OS_USBPIPE_LOCKIN);
  ASSERT_TRUE(third.SendBlock({'o', 'k'}));
  ASSERT_EQ(Io(OS_USBIOCTL_LOCKIN, reply, sizeof reply, &count), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_lLockId, 0x55);
}

TEST_F(SocketIoTest, RequestSizeRules) {
  struct Row {
    const char* name;
    int32_t code;
    uint32_t commandSize;
    uint32_t dataSize;
    EOSSTS status;
  };
  // The accepted rows show a timeout code taking 4 bytes and a retry code 8, for the command and
  // the data alike. A size of 0 means that part is absent, and the loop then passes a null pointer
  // for it.
  const Row rows[] = {
      {"timeout, 2-byte command", OS_USBIOCTL_TIMEOUTBULKIN, 2, 0, OS_STS_FAIL},
      {"timeout, 4 and 4", OS_USBIOCTL_TIMEOUTBULKIN, 4, 4, OS_STS_SUCCESS},
      {"timeout, 3-byte data", OS_USBIOCTL_TIMEOUTBULKOUT, 0, 3, OS_STS_FAIL},
      {"retry, 4-byte command", OS_USBIOCTL_RETRYBULKIN, 4, 0, OS_STS_FAIL},
      {"retry, 8 and 8", OS_USBIOCTL_RETRYBULKIN, 8, 8, OS_STS_SUCCESS},
      {"chunk size, 2 bytes", OS_USBIOCTL_GETCHUNKSIZECONTROL, 0, 2, OS_STS_FAIL},
      {"minimum transfer, 3 bytes", OS_USBIOCTL_SETMINIMUMDATAXFER, 0, 3, OS_STS_FAIL},
      {"control", OS_USBIOCTL_CONTROL, 0, 0, OS_STS_FAIL},
      {"scsiin", OS_USBIOCTL_SCSIIN, 0, 0, OS_STS_FAIL},
      {"36", 36, 0, 0, OS_STS_FAIL},
      {"0", 0, 0, 0, OS_STS_FAIL},
      {"54", 54, 0, 0, OS_STS_FAIL},
      {"resetall", OS_USBIOCTL_RESETALL, 0, 0, OS_STS_SUCCESS},
  };
  for (const Row& row : rows) {
    // Two 32-bit numbers, low byte first: 0x2710 is 10000 and 0x4e20 is 20000. A 4-byte command
    // uses just the first, an 8-byte one both.
    uint8_t command[8] = {0x10, 0x27, 0, 0, 0x20, 0x4e, 0, 0};
    uint8_t data[8] = {};
    uint32_t count = 0;
    EXPECT_EQ(Io(row.code, row.dataSize ? data : nullptr, row.dataSize, &count, row.commandSize ? command : nullptr,
                 row.commandSize),
              row.status)
        << row.name;
  }
  // Left by the "retry, 8 and 8" row: its first number becomes the retry count and its second the
  // pipe's timeout. The earlier timeout row supplied just 10000, so 20000 can't come from there.
  // The resetall row ran later and kept both values.
  EXPECT_EQ(m_impl->m_aretry[OS_USBPIPE_BULKIN].lRetries, 10000);
  EXPECT_EQ(m_impl->m_alTimeout[OS_USBPIPE_BULKIN], 20000);
  // Filled with ones so that an 8-byte answer is seen to write both halves: 4096 in the low one
  // and 0 in the high one.
  uint32_t chunk[2] = {1, 1};
  uint32_t count = 0;
  ASSERT_EQ(Io(OS_USBIOCTL_GETCHUNKSIZECONTROL, chunk, 8, &count), OS_STS_SUCCESS);
  EXPECT_EQ(chunk[0], 4096u);
  EXPECT_EQ(chunk[1], 0u);
  ASSERT_EQ(Io(OS_USBIOCTL_GETCHUNKSIZEINTERRUPT, chunk, 4, &count), OS_STS_SUCCESS);
  EXPECT_EQ(chunk[0], 8u);
  // A retry setting without a command returns to the defaults.
  ASSERT_EQ(Io(OS_USBIOCTL_RETRYBULKIN, nullptr, 0, &count), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_aretry[OS_USBPIPE_BULKIN].lRetries, 0);
}

// A stand-in interrupt thread: takes one request per wake-up and reports that it holds it.
uint32_t InterruptStandIn(COsThread* thread) {
  COsUsbImpl* impl = static_cast<COsUsbImpl*>(thread->GetArg());
  while (thread->GetRunState() == 1) {
    // Waiting in short slices lets the loop look at the run state again even when no request
    // arrives, so Stop is noticed without a wake-up.
    if (thread->EventWait(100, __FILE__, __LINE__) != OS_STS_SUCCESS) continue;
    // The flag is set for the request's pipe and never cleared here, which keeps the request
    // pending until the test clears it. Because of the release order, a thread that acquires the
    // second flag as true also sees this one.
    __atomic_store_n(&impl->m_ablInterruptRunning[impl->m_interruptrequest.eosusbpipe], true, __ATOMIC_RELEASE);
    __atomic_store_n(&impl->m_vblInterruptHoldsPause, true, __ATOMIC_RELEASE);
  }
  thread->Exit();
  return 0;
}

TEST_F(SocketIoTest, InterruptRequestsGoToTheThreadOneAtATime) {
  uint8_t in[4];
  uint8_t out[8];
  uint32_t count = 0;
  EXPECT_EQ(Io(OS_USBIOCTL_INTERRUPT, out, sizeof out, &count, in, sizeof in), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> the Interrupt Thread isn't running..."), 1u);
  COsThread thread;
  ASSERT_EQ(thread.Start("InterruptThread", InterruptStandIn, m_impl), OS_STS_SUCCESS);
  m_impl->m_posthreadInterrupt = &thread;
  EXPECT_EQ(Io(OS_USBIOCTL_INTERRUPT, out, sizeof out, &count, in, sizeof in), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_interruptrequest.ulSize, 32u);
  // The request keeps the caller's pointer, not a copy, so the buffer has to stay valid until the
  // interrupt thread is done with it.
  EXPECT_EQ(m_impl->m_interruptrequest.pvData, out);
  EXPECT_EQ(Io(OS_USBIOCTL_INTERRUPT, out, sizeof out, &count, in, sizeof in), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> an interrupt request is already running..."), 1u);
  // Cleared by hand so that the refusal after Stop is due to the stopped thread and not to a
  // request still marked as running.
  m_impl->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = false;
  ASSERT_EQ(thread.Stop(false, 5000), OS_STS_SUCCESS);
  EXPECT_EQ(Io(OS_USBIOCTL_INTERRUPT, out, sizeof out, &count, in, sizeof in), OS_STS_FAIL);
  // The thread is a local variable and is gone before TearDown deletes the object, which must not
  // be left pointing at it.
  m_impl->m_posthreadInterrupt = nullptr;
}

}  // namespace

namespace {

TEST_F(SocketIoTest, TheScriptedLockHubAnswersWithTheHubsTexts) {
  FakeReply granted;
  granted.granted = true;
  granted.inquiry = true;
  granted.lockId = 77;
  FakeReply released;
  // One scripted reply for each request, in order: the grant with lock id 77, then the answer to
  // the unlock.
  FakeLockHub hub(kHub, {granted, released});
  // The lock connection as the host makes it: lock-out to RX, lock-in to TX.
  hub.Start();
  const char token[] = "lock-token";
  // Repeats the token exchange of Connect, which can't be used here because it runs the hub's half
  // of the pairing itself, while this hub does that after Start.
  auto open = [&](uint16_t port) {
    COsSocket* s = new COsSocket;
    EXPECT_EQ(s->Connect(kHub, std::to_string(port).c_str(), "test", 0, 0, 2000, true), OS_STS_SUCCESS);
    int32_t n = 0;
    EXPECT_EQ(s->Write(token, sizeof token - 1, &n, 2000, 0), OS_STS_SUCCESS);
    char echo[32] = "";
    int32_t got = 0;
    while (got < static_cast<int32_t>(sizeof token - 1)) {
      int32_t k = 0;
      if (s->Read(echo + got, sizeof token - 1 - got, &k, 2000, 0, nullptr, nullptr, false) != OS_STS_SUCCESS) break;
      got += k;
    }
    return s;
  };
  m_info.apossocket[OS_USBPIPE_LOCKOUT] = open(hub.Pair().RxPort());
  m_info.apossocket[OS_USBPIPE_LOCKIN] = open(hub.Pair().TxPort());
  char request[] = "<task bytes='00000000000000000000' id='00000000000000000005' reply='00000000000000000000'>\n"
                   "\t<resourcelock>\n\t\t<getinquiry>true</getinquiry>\n\t</resourcelock>\n</task>\n";
  uint32_t count = 0;
  ASSERT_EQ(Io(OS_USBIOCTL_LOCKOUT, request, sizeof request - 1, &count), OS_STS_SUCCESS);
  char reply[1024] = "";
  ASSERT_EQ(Io(OS_USBIOCTL_LOCKIN, reply, sizeof reply - 1, &count), OS_STS_SUCCESS);
  // Built from the count, so the text needs no terminator from the read. The id 5 in the expected
  // reply is the id the request was sent with.
  const std::string text(reply, count);
  EXPECT_EQ(text, FakeLockReplyText(granted, 5));
  EXPECT_NE(text.find("<lockid>77</lockid>"), std::string::npos);
  EXPECT_NE(text.find("<readtimeout>33</readtimeout>"), std::string::npos);
  EXPECT_EQ(m_impl->m_lLockId, -1);  // lock connections carry 0xFFFFFFFF
  char unlock[] = "<task bytes='00000000000000000000' id='00000000000000000006' reply='00000000000000000000'>\n"
                  "\t<resourceunlock>\n\t\t<lockid>77</lockid>\n\t</resourceunlock>\n</task>\n";
  ASSERT_EQ(Io(OS_USBIOCTL_LOCKOUT, unlock, sizeof unlock - 1, &count), OS_STS_SUCCESS);
  ASSERT_EQ(Io(OS_USBIOCTL_LOCKIN, reply, sizeof reply - 1, &count), OS_STS_SUCCESS);
  EXPECT_NE(std::string(reply, count).find("<status>success</status>"), std::string::npos);
  // Waits for the hub to finish, so that the read below meets a closed connection and the recorded
  // requests are complete when they are examined.
  hub.Join();
  // The hub closed the connection after the unlock: a further read is the closed answer.
  EXPECT_EQ(Io(OS_USBIOCTL_LOCKIN, reply, sizeof reply - 1, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(hub.Requests().size(), 2u);
  EXPECT_NE(hub.Requests()[1].find("<resourceunlock>"), std::string::npos);
  // The reply's bytes field is its whole length.
  const std::string busy = FakeLockReplyText(FakeReply{"busy"}, 9);
  // The opening "<task bytes='" is 13 characters long, so the 20-digit number starts at index 13.
  // stoull reads it as decimal despite the leading zeros.
  EXPECT_EQ(std::stoull(busy.substr(13, 20)), busy.size());
}

// Shows that the two faults look different to the host: a wrong echo arrives as a successful read,
// so just comparing the text reveals it, while a missing echo makes the read itself fail. The
// hub's Pair reports false both times.
TEST_F(SocketIoTest, EchoFaultsOfTheFakeHub) {
  for (FakeEcho echo : {FakeEcho::kWrongText, FakeEcho::kNoAnswer}) {
    FakePortPair pair(kHub, kSocketLockId);
    pair.SetEcho(echo);
    std::thread hub([&] { EXPECT_FALSE(pair.Pair(5000)); });
    COsSocket s;
    ASSERT_EQ(s.Connect(kHub, std::to_string(pair.RxPort()).c_str(), "test", 0, 0, 2000, true), OS_STS_SUCCESS);
    int32_t n = 0;
    ASSERT_EQ(s.Write("abc", 3, &n, 2000, 0), OS_STS_SUCCESS);
    char echoBytes[3] = {};
    const EOSSTS status = s.Read(echoBytes, 3, &n, 1000, 0, nullptr, nullptr, true);
    if (echo == FakeEcho::kWrongText) {
      EXPECT_EQ(status, OS_STS_SUCCESS);
      EXPECT_NE(std::string(echoBytes, 3), "abc");
    } else {
      EXPECT_NE(status, OS_STS_SUCCESS);
    }
    hub.join();
  }
}

}  // namespace

namespace {

// A configured socket chunk with bit 31 is taken as it stands (without the bit), with no
// cap and no change to the sockets; otherwise the chunk (1 MiB by default) is lowered to
// what the bulk-in socket grants for data, which is half of what the system reports.
TEST_F(SocketIoTest, NetworkChunkFollowsTheSocket) {
  FakePortPair data(kHub, kSocketLockId);
  Connect(data, OS_USBPIPE_BULKOUT, OS_USBPIPE_BULKIN);
  COsSocket* bulkIn = m_info.apossocket[OS_USBPIPE_BULKIN];
  int32_t send = 0;
  int32_t receive = 0;
  // The sizes before any change, against which the later readings are compared.
  ASSERT_EQ(bulkIn->GetBufferSizes(&send, &receive), OS_STS_SUCCESS);
  struct Row {
    const char* forced;
    uint64_t chunk;
  };
  // Dropping bit 31 turns 0x80010000 into 0x10000 (64 KiB) and 0x80300000 into 0x300000. The
  // latter is 3 MiB, above the 1 MiB default, and so shows that no cap applies.
  const Row rows[] = {{"0x80010000", 0x10000}, {"0x80300000", 0x300000}, {"0xFFFFFFFF", 0x7FFFFFFF}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.forced);
    m_settings->Set(OS_CFGTAG_FORCEMAXCHUNKSOCKET, row.forced);
    EXPECT_EQ(m_impl->SetBufferSizes(OS_USBWIRE_ETHER, false), row.chunk);
    int32_t sendAfter = 0;
    int32_t receiveAfter = 0;
    ASSERT_EQ(bulkIn->GetBufferSizes(&sendAfter, &receiveAfter), OS_STS_SUCCESS);
    EXPECT_EQ(sendAfter, send);
    EXPECT_EQ(receiveAfter, receive);
    uint64_t answer = 0;
    uint32_t count = 0;
    ASSERT_EQ(Io(OS_USBIOCTL_GETCHUNKSIZEBULKIN, &answer, 8, &count), OS_STS_SUCCESS);
    EXPECT_EQ(answer, row.chunk);
  }

  for (int32_t wire : {OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBWIRE_STATICIP}) {
    SCOPED_TRACE(wire);
    m_settings->Set(OS_CFGTAG_FORCEMAXCHUNKSOCKET, "0");
    const uint64_t chunk = m_impl->SetBufferSizes(wire, false);
    int32_t sendAfter = 0;
    int32_t receiveAfter = 0;
    ASSERT_EQ(bulkIn->GetBufferSizes(&sendAfter, &receiveAfter), OS_STS_SUCCESS);
    EXPECT_EQ(sendAfter, send) << "the send buffer keeps its size";
    // Read after the call, since SetBufferSizes may change the receive buffer. A reported 425984
    // gives a chunk of 212992; a reported 4194304 would give 2097152, and the chunk then stays at
    // 1048576.
    const uint64_t granted = static_cast<uint64_t>(receiveAfter) / 2;
    EXPECT_EQ(chunk, granted < 1048576 ? granted : 1048576u);
    EXPECT_GT(chunk, 0u);
    EXPECT_EQ(m_impl->m_u64MaxChunkSize, chunk);
  }

  // Without a bulk-in socket the configured chunk stands.
  m_settings->Set(OS_CFGTAG_FORCEMAXCHUNKSOCKET, "524288");
  // The socket is put back at the end so that FreeSockets in TearDown can still find and release
  // it.
  COsSocket* saved = m_info.apossocket[OS_USBPIPE_BULKIN];
  m_info.apossocket[OS_USBPIPE_BULKIN] = nullptr;
  EXPECT_EQ(m_impl->SetBufferSizes(OS_USBWIRE_ETHER, false), 524288u);
  m_info.apossocket[OS_USBPIPE_BULKIN] = saved;
}

}  // namespace

namespace {

TEST_F(SocketIoTest, TransfersAreTracedLikeTheUsbOnes) {
  FakePortPair data(kHub, kSocketLockId);
  Connect(data, OS_USBPIPE_BULKOUT, OS_USBPIPE_BULKIN);
  std::vector<uint8_t> bytes(100, 0x42);
  uint32_t count = 0;
  // Connect exchanges its tokens directly through COsSocket, not through IoctlSocket, so this
  // request and the read below account for exactly one argument line each.
  ASSERT_EQ(Io(OS_USBIOCTL_BULKOUT, bytes.data(), 100, &count), OS_STS_SUCCESS);
  FakeBlock block;
  ASSERT_TRUE(data.ReadBlock(&block, 2000));
  ASSERT_TRUE(data.SendBlock({1, 2, 3}));
  uint8_t small[8];
  ASSERT_EQ(Io(OS_USBIOCTL_BULKIN, small, sizeof small, &count), OS_STS_SUCCESS);
  // The request's arguments before each transfer; the bytes written and the bytes read.
  EXPECT_EQ(m_log.CountContaining("USBARG: ioctl:bulkout cmd:"), 1u);
  EXPECT_EQ(m_log.CountContaining("USBARG: ioctl:bulkin cmd:"), 1u);
  EXPECT_GE(m_log.CountContaining("USBPUT:"), 1u);
  EXPECT_GE(m_log.CountContaining("USBGET:"), 1u);
}

}  // namespace
