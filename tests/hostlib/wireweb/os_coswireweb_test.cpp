// The web-API channel: the USB frame reader fed through the simulated transport's
// socket pairs (a table of reply frames), the request frames a Monitor-thread request
// writes, the transfer rules, and the network path against the Python test web API.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/event.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/port/usbsimwire.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_cossocket.h"
#include "tests/support/damaged_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/wireweb/support/wireweb_fixture.h"
#include "tests/hostlib/wireweb/wireweb_test_device.h"

namespace {

// A Monitor thread body that only waits until *argument, an atomic<bool>, is set.
void WaitForStop(COsWireweb* wireweb, void* argument) {
  (void)wireweb;
  auto* stop = static_cast<std::atomic<bool>*>(argument);
  while (!*stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class WirewebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_wireweb = new COsWireweb(-1, m_dir.Path().c_str(), nullptr, false, m_pcid, sizeof m_pcid);
    m_device = new FakeDevice(m_dir.Path());
    m_usb = OsPortUsbDeviceOpen(m_dir.Path().c_str());
    ASSERT_NE(m_usb, nullptr);
    std::thread accept([this] {
      m_in = m_device->Accept(0);
      m_out = m_device->Accept(1);
    });
    m_wireweb->m_hBulkIn = OsPortUsbPipeOpen(m_usb, 0, false);
    m_wireweb->m_hBulkOut = OsPortUsbPipeOpen(m_usb, 1, true);
    accept.join();
    m_wireweb->m_hCancelEvent = OsPortEventCreate(false);
    m_wireweb->m_hWakeEvent = OsPortEventCreate(false);
    ASSERT_NE(m_wireweb->m_hBulkIn, nullptr);
    ASSERT_NE(m_wireweb->m_hBulkOut, nullptr);
  }
  void TearDown() override {
    m_wireweb->MonitorStop();
    m_wireweb->UsbClose();
    OsPortUsbDeviceClose(m_usb);
    delete m_device;
    delete m_wireweb;
  }
  struct Read {
    EOSSTS result;
    std::string reply;
  };
  Read ReadOne(int32_t timeoutMs = 2000, uint8_t returnOnError = 1) {
    char* reply = nullptr;
    int32_t length = 0;
    Read read{m_wireweb->ReadReply(nullptr, &reply, &length, timeoutMs, 1, returnOnError, '9'), ""};
    if (reply) {
      read.reply.assign(reply, static_cast<size_t>(length));
      OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    }
    return read;
  }
  // A Monitor thread that waits for stop, its solicited replies taken from queue.
  void StartMonitorQueuingInto(COsLnk* queue, std::atomic<bool>* stop) {
    m_wireweb->m_poslnkSolicited = queue;
    ASSERT_EQ(m_wireweb->MonitorStart(WaitForStop, stop), OS_STS_SUCCESS);
    for (int waited = 0; m_wireweb->m_lMonitorState.load() != 0 && waited < 5000; waited += 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // ReadOne, with the cancel event set should the read still wait after cancelAfterMs:
  // a reader waiting for bytes that never come is ended.
  Read ReadOneOrCancel(int32_t timeoutMs, int cancelAfterMs) {
    std::atomic<bool> finished{false};
    std::thread canceller([&] {
      for (int waited = 0; !finished && waited < cancelAfterMs; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!finished) (void)OsPortEventSet(m_wireweb->m_hCancelEvent);  // an eventfd write cannot fail
    });
    const Read read = ReadOne(timeoutMs);
    finished = true;
    canceller.join();
    return read;
  }

  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  LogCapture m_capture;
  TempDir m_dir;
  char m_pcid[64] = {};
  COsWireweb* m_wireweb = nullptr;
  FakeDevice* m_device = nullptr;
  OsPortUsbDevice* m_usb = nullptr;
  int m_in = -1;   // the device's end of the bulk-in pipe (it sends replies)
  int m_out = -1;  // the device's end of the bulk-out pipe (it receives requests)
};

TEST_F(WirewebTest, ReplyFrameTable) {
  const std::string ok = "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n";
  std::string big = "Status: 200 OK\r\n\r\n";
  big += std::string(65536 - 8 - big.size(), 'x');
  struct Row {
    const char* name;
    std::vector<std::string> transfers;
    EOSSTS result;
    std::string reply;
    const char* line;
  };
  const Row rows[] = {
      {"a total below the header", {Frame('9', "", 4)}, OS_STS_CANCELLED, "", "event>>> rsp <bad frame length>...4"},
      {"a total of 3 GiB",
       {Frame('9', ok + "{}", 3221225472u)},
       OS_STS_CANCELLED,
       "",
       "event>>> rsp <bad frame length>...3221225472"},
      {"a 65,536-byte frame", {Frame('9', big)}, OS_STS_SUCCESS, std::string(65536 - 8 - 18, 'x'), nullptr},
      {"an 'E' frame is dropped",
       {Frame('E', ok + "{\"event\":1}"), Frame('9', ok + "{\"a\":2}")},
       OS_STS_SUCCESS,
       "{\"a\":2}",
       nullptr},
      {"the status on the last header line", {Frame('9', ok + "body")}, OS_STS_SUCCESS, "body", nullptr},
      {"a status line alone", {Frame('9', "Status: 200 OK\r\n\r\nonly")}, OS_STS_SUCCESS, "only", nullptr},
      // Only the header named "Status", in any case, gives the status.
      {"another header whose name ends in Status",
       {Frame('9', "Status: 200 OK\r\nX-Job-Status: done\r\n\r\nbody")},
       OS_STS_SUCCESS,
       "body",
       nullptr},
      {"a value holding \"Status: \"",
       {Frame('9', "Status: 200 OK\r\nX-Note: Status: 500\r\n\r\nb")},
       OS_STS_SUCCESS,
       "b",
       nullptr},
      {"the name in small letters", {Frame('9', "status: 403 Forbidden\r\n\r\nno")}, OS_STS_NOTOWNER, "", nullptr},
      {"the name in capitals, no space", {Frame('9', "STATUS:200 OK\r\n\r\nyes")}, OS_STS_SUCCESS, "yes", nullptr},
      {"429", {Frame('9', "Status: 429 Busy\r\n\r\nbusy")}, OS_STS_RETRY, "", nullptr},
      {"403", {Frame('9', "Status: 403 Forbidden\r\n\r\nno")}, OS_STS_NOTOWNER, "", nullptr},
      {"500 with return on error", {Frame('9', "Status: 500 Oops\r\n\r\nerr")}, OS_STS_FAIL, "", nullptr},
      {"headers without a body", {Frame('9', ok)}, OS_STS_FAIL, "", "event>>> no data..."},
      {"no end of the headers", {Frame('9', "Status: 200 OK\r\n")}, OS_STS_FAIL, "", "event>>> no data..."},
      {"a frame in 512-byte packets",
       {Frame('9', ok + std::string(1400, 'p')).substr(0, 512),
        Frame('9', ok + std::string(1400, 'p')).substr(512, 512), Frame('9', ok + std::string(1400, 'p')).substr(1024)},
       OS_STS_SUCCESS,
       std::string(1400, 'p'),
       nullptr},
      {"a zero-length packet between transfers", {"", Frame('9', ok + "z")}, OS_STS_SUCCESS, "z", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_capture.Clear();
    for (const std::string& transfer : row.transfers) FakeDevice::Send(m_in, transfer);
    const Read read = ReadOne();
    EXPECT_EQ(read.result, row.result);
    EXPECT_EQ(read.reply, row.reply);
    if (row.line) {
      EXPECT_EQ(m_capture.Count(row.line), 1u);
    }
    // Nothing of a row is left for the next one.
    ASSERT_TRUE(OsPortUsbPipeReset(m_wireweb->m_hBulkIn));
  }
}

TEST_F(WirewebTest, DamagedFrames) {
  const std::string valid =
      Frame('9', "Content-Type: application/json\r\nStatus: 200 OK\r\n\r\n{\"Registered\":{\"EventSeqNum\":\"5\"}}");
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [&](char* data, size_t size) {
    FakeDevice::Send(m_in, std::string(data, size));
    // A frame that announces more than comes waits for the rest: a cancel ends it.
    const Read read = ReadOneOrCancel(20, 50);
    EXPECT_TRUE(read.result == OS_STS_SUCCESS || read.reply.empty());
    ASSERT_TRUE(OsPortEventReset(m_wireweb->m_hCancelEvent));
    // Whatever is left of the transfer goes before the next piece.
    char scratch[70000];
    for (;;) {
      ASSERT_TRUE(OsPortUsbPipeStart(m_wireweb->m_hBulkIn, scratch, sizeof scratch));
      if (OsPortEventWait(OsPortUsbPipeEvent(m_wireweb->m_hBulkIn), 5) != OS_PORT_WAIT_SIGNALLED) {
        OsPortUsbPipeCancel(m_wireweb->m_hBulkIn);
        (void)OsPortEventWait(OsPortUsbPipeEvent(m_wireweb->m_hBulkIn), -1);  // the cancel ends it
        size_t count = 0;
        (void)OsPortUsbPipeResult(m_wireweb->m_hBulkIn, &count);  // cancelled: nothing was waiting
        break;
      }
      size_t count = 0;
      (void)OsPortUsbPipeResult(m_wireweb->m_hBulkIn, &count);  // a transfer read and dropped
    }
    ASSERT_TRUE(OsPortUsbPipeReset(m_wireweb->m_hBulkIn));
  });
  // The whole frame still reads right.
  FakeDevice::Send(m_in, valid);
  const Read read = ReadOne();
  EXPECT_EQ(read.result, OS_STS_SUCCESS);
  EXPECT_EQ(read.reply, "{\"Registered\":{\"EventSeqNum\":\"5\"}}");
  EXPECT_EQ(m_wireweb->m_ulEventSeqNum, 5u);
}

TEST_F(WirewebTest, EventSequenceNumbers) {
  const std::string ok = "Status: 200 OK\r\n\r\n";
  struct Row {
    std::string body;
    uint32_t number;
  };
  const Row rows[] = {
      {"{\"Registered\":{\"EventSeqNum\":\"17\"},\"EventSeqNum\":\"99\"}", 17},
      {"{\"EventSeqNum\":\"42\"}", 42},
      {"{\"EventSeqNum\":\"skip\"}", 42},
      {"{\"EventSeqNum\":\"x\"}", 0},
      // An event that only mentions the word has no "Registered" member to read from.
      {"{\"EventSeqNum\":\"44\",\"Status\":\"Registered\"}", 44},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    FakeDevice::Send(m_in, Frame('9', ok + row.body));
    EXPECT_EQ(ReadOne().result, OS_STS_SUCCESS);
    EXPECT_EQ(m_wireweb->m_ulEventSeqNum, row.number);
  }
  EXPECT_EQ(m_capture.Count("event>>> bad EventSeqNum...<x> (but we'll keep going)"), 1u);
}

TEST_F(WirewebTest, CancelWakeAndTimeOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadOne(300).result, OS_STS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  ASSERT_TRUE(OsPortEventSet(m_wireweb->m_hCancelEvent));
  EXPECT_EQ(ReadOne().result, OS_STS_CANCELLED);
  EXPECT_EQ(m_capture.Count("event>>> rsp <canceled>"), 1u);
  // The wake event starts a new read, which then takes the frame that comes.
  ASSERT_TRUE(OsPortEventSet(m_wireweb->m_hWakeEvent));
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    FakeDevice::Send(m_in, Frame('9', "Status: 200 OK\r\n\r\nafter"));
  });
  const Read read = ReadOne(5000);
  later.join();
  EXPECT_EQ(read.result, OS_STS_SUCCESS);
  EXPECT_EQ(read.reply, "after");
  EXPECT_EQ(m_capture.Count("event>>> rsp <canceled-update>"), 1u);
}

// A wake that comes as the length word arrives ends the read only when the transfer
// had nothing yet: a length word the transfer delivered before the cancel took is the
// start of the next frame, which is read on rather than lost (the rest of the frame
// would be taken as a frame of its own). Two frames in one transfer make the second
// frame's length word arrive with the read's start, whatever the cancel does.
TEST_F(WirewebTest, ALengthWordThatArrivesWithAWakeIsNotLost) {
  FakeDevice::Send(m_in, Frame('9', "Status: 200 OK\r\n\r\nfirst") + Frame('9', "Status: 200 OK\r\n\r\nsecond"));
  const Read first = ReadOne();
  EXPECT_EQ(first.result, OS_STS_SUCCESS);
  EXPECT_EQ(first.reply, "first");
  ASSERT_TRUE(OsPortEventSet(m_wireweb->m_hWakeEvent));
  // Should the frame be read from the wrong place, the reader waits for bytes that never
  // come: the cancel ends it.
  const Read second = ReadOneOrCancel(1000, 2000);
  EXPECT_EQ(second.result, OS_STS_SUCCESS);
  EXPECT_EQ(second.reply, "second");
}

// A read ended by a cancel or a time-out leaves the pipe idle, even when the cancelled
// transfer takes its time to end (a busy machine): the next reply is read.
TEST_F(WirewebTest, AReadEndedByACancelLeavesThePipeIdle) {
  struct SlowCancel {
    SlowCancel() { OsPortUsbSimSetCancelDelay(300); }
    ~SlowCancel() { OsPortUsbSimSetCancelDelay(0); }
  } slow;
  struct Row {
    const char* name;
    bool partialFrame;  // a frame that announces more than comes, ended by the cancel event
    int32_t timeoutMs;
    EOSSTS result;
  };
  const Row rows[] = {{"a cancel while the rest of a frame is awaited", true, 2000, OS_STS_CANCELLED},
                      {"the time-out of the length read", false, 50, OS_STS_TIMEOUT}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::thread canceller;
    if (row.partialFrame) {
      FakeDevice::Send(m_in, Frame('9', "Status: 200 OK\r\n\r\n{}", 200));
      canceller = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)OsPortEventSet(m_wireweb->m_hCancelEvent);  // an eventfd write cannot fail
      });
    }
    EXPECT_EQ(ReadOne(row.timeoutMs).result, row.result);
    if (canceller.joinable()) canceller.join();
    FakeDevice::Send(m_in, Frame('9', "Status: 200 OK\r\n\r\nnext"));
    const Read next = ReadOne();
    EXPECT_EQ(next.result, OS_STS_SUCCESS);
    EXPECT_EQ(next.reply, "next");
  }
}

struct Exchange {
  const char* method;
  const char* path;
  std::string body;
  EOSSTS result = OS_STS_FAIL;
  std::string reply;
};

struct Exchanges {
  std::vector<Exchange> list;
  std::atomic<bool> done{false};
};

void RunExchanges(COsWireweb* wireweb, void* argument) {
  auto* exchanges = static_cast<Exchanges*>(argument);
  for (Exchange& exchange : exchanges->list) {
    char* reply = nullptr;
    int32_t length = 0;
    exchange.result =
        wireweb->WriteRead(exchange.method, exchange.path, exchange.body.empty() ? nullptr : exchange.body.c_str(),
                           static_cast<int32_t>(exchange.body.size()), &reply, &length, 3000, 1, nullptr);
    if (reply) {
      exchange.reply.assign(reply, static_cast<size_t>(length));
      OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    }
  }
  exchanges->done = true;
}

TEST_F(WirewebTest, RequestFramesOnTheMonitorThread) {
  SStrCpy(m_wireweb->m_szBaseUrl, sizeof m_wireweb->m_szBaseUrl, "http://usb");
  // A POST whose frame is exactly one 512-byte packet.
  std::string whole;
  for (size_t n = 0; n < 512 && whole.empty(); ++n) {
    const std::string text =
        "POST http://usb/api/scanner/event HTTP/1.1\r\nHost: USB\r\nContent-Length: " + std::to_string(n) +
        "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
    if (8 + text.size() + n == 512) whole = std::string(n, 'w');
  }
  ASSERT_FALSE(whole.empty());
  Exchanges run;
  std::vector<Exchange>& exchanges = run.list;
  exchanges = {
      {"GET", "api/config/settings", "", OS_STS_FAIL, ""},
      {"DELETE", "api/scanner/event?PCID=0123456789abcdef", "", OS_STS_FAIL, ""},
      {"POST", "api/scanner/event", "{\"SecurityPin\":\"4321\"}", OS_STS_FAIL, ""},
      {"POST", "api/scanner/event", whole, OS_STS_FAIL, ""},
  };
  std::vector<std::string> received;
  std::thread device([&] {
    for (size_t i = 0; i < exchanges.size(); ++i) {
      received.push_back(FakeDevice::Receive(m_out));
      if (received.back().size() % 512 == 0) received.push_back(FakeDevice::Receive(m_out));
      FakeDevice::Send(m_in, Frame(received[received.size() - (received.back() == "<zero>" ? 2 : 1)][4],
                                   "Status: 200 OK\r\n\r\n{\"n\":" + std::to_string(i) + "}"));
    }
  });
  ASSERT_EQ(m_wireweb->MonitorStart(RunExchanges, &run), OS_STS_SUCCESS);
  device.join();
  // Stopping cancels a read that still waits: the requests end first.
  for (int waited = 0; !run.done && waited < 10000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  m_wireweb->MonitorStop();
  for (size_t i = 0; i < exchanges.size(); ++i) {
    EXPECT_EQ(exchanges[i].result, OS_STS_SUCCESS) << i;
    EXPECT_EQ(exchanges[i].reply, "{\"n\":" + std::to_string(i) + "}");
  }
  ASSERT_EQ(received.size(), 5u);
  const std::string get = "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n";
  EXPECT_EQ(received[0], Frame('9', get));
  EXPECT_EQ(received[1], Frame('8',
                               "DELETE http://usb/api/scanner/event?PCID=0123456789abcdef HTTP/1.1\r\nHost: "
                               "USB\r\nAccept: text/html, */*; q=0.01\r\n\r\n"));
  EXPECT_EQ(received[2], Frame('9',
                               "POST http://usb/api/scanner/event HTTP/1.1\r\nHost: USB\r\nContent-Length: "
                               "22\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                               "{\"SecurityPin\":\"4321\"}"));
  EXPECT_EQ(received[3].size(), 512u);
  EXPECT_EQ(received[4], "<zero>");  // a transfer of whole packets ends with a zero-length one
  // The log shows neither the PC id nor the PIN.
  for (const LoggedLine& line : m_capture.Lines()) {
    EXPECT_EQ(line.text.find("0123456789abcdef"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("4321"), std::string::npos) << line.text;
  }
  EXPECT_EQ(m_capture.CountContaining("PCID=0123************"), 2u);  // the request line and the usb line
}

std::vector<std::string>& Traced() {
  static std::vector<std::string> traced;
  return traced;
}

TEST_F(WirewebTest, TheTraceTakesRequestAndReplyWithTheLogOffAndThePinMasked) {
  LogCapture off(0);  // logging off
  Traced().clear();
  m_wireweb->m_pfnTrace = [](const char* text) { Traced().emplace_back(text); };
  SStrCpy(m_wireweb->m_szBaseUrl, sizeof m_wireweb->m_szBaseUrl, "http://usb");
  Exchanges run;
  run.list = {{"POST", "api/scanner/event", "{\"SecurityPin\":\"4321\"}", OS_STS_FAIL, ""}};
  std::thread device([&] {
    const std::string request = FakeDevice::Receive(m_out);
    FakeDevice::Send(m_in, Frame('9', "Status: 200 OK\r\n\r\n{\"SecurityPin\":\"4321\",\"n\":1}"));
  });
  ASSERT_EQ(m_wireweb->MonitorStart(RunExchanges, &run), OS_STS_SUCCESS);
  device.join();
  for (int waited = 0; !run.done && waited < 10000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  m_wireweb->MonitorStop();
  m_wireweb->m_pfnTrace = nullptr;
  EXPECT_EQ(run.list[0].result, OS_STS_SUCCESS);
  // The caller gets the PIN; the trace never does.
  EXPECT_EQ(run.list[0].reply, "{\"SecurityPin\":\"4321\",\"n\":1}");
  const std::vector<std::string>& traced = Traced();
  ASSERT_EQ(traced.size(), 6u);
  EXPECT_EQ(traced[0], "\n>>> REQUEST BEGIN");
  EXPECT_EQ(traced[2], ">>> REQUEST END");
  EXPECT_EQ(traced[3], "\n>>> RESPONSE BEGIN");
  EXPECT_NE(traced[4].find("\"n\":1"), std::string::npos);
  EXPECT_EQ(traced[5], ">>> RESPONSE END");
  for (const std::string& text : traced) EXPECT_EQ(text.find("4321"), std::string::npos) << text;
}

TEST_F(WirewebTest, OtherThreadsTakeTheirReplyFromTheSolicitedQueue) {
  SStrCpy(m_wireweb->m_szBaseUrl, sizeof m_wireweb->m_szBaseUrl, "http://usb");
  char* reply = nullptr;
  int32_t length = 0;
  // Without a Monitor thread nothing is written.
  EXPECT_EQ(m_wireweb->WriteRead("GET", "api/config/settings", nullptr, 0, &reply, &length, 1000, 1, nullptr),
            OS_STS_FAIL);
  COsLnk queue(32, 8, nullptr);
  std::atomic<bool> stop{false};
  ASSERT_NO_FATAL_FAILURE(StartMonitorQueuingInto(&queue, &stop));
  std::thread monitorSide([&] {
    EXPECT_EQ(FakeDevice::Receive(m_out),
              Frame('9', "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n"));
    // What the Monitor thread's reader queues for another thread.
    OsWirewebReply item{200, 0, SStrDup("{\"queued\":1}", __FILE__, __LINE__), {}};
    EXPECT_TRUE(queue.Add(&item, nullptr, false));
  });
  int32_t status = 0;
  EXPECT_EQ(m_wireweb->WriteRead("GET", "api/config/settings", nullptr, 0, &reply, &length, 5000, 1, &status),
            OS_STS_SUCCESS);
  monitorSide.join();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply, static_cast<size_t>(length)), "{\"queued\":1}");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(queue.IsEmpty());
  OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  // Nothing queued within the time-out.
  EXPECT_EQ(m_wireweb->WriteRead("GET", "api/config/settings", nullptr, 0, &reply, &length, 200, 1, &status),
            OS_STS_TIMEOUT);
  EXPECT_EQ(m_capture.Count("Timeout waiting for event reply on USB..."), 1u);
  (void)FakeDevice::Receive(m_out);  // the second request's frame
  stop = true;
  m_wireweb->MonitorStop();
  m_wireweb->m_poslnkSolicited = nullptr;
}

TEST_F(WirewebTest, AReplyQueuedAfterItsRequestGaveUpIsNotTheNextRequestsReply) {
  SStrCpy(m_wireweb->m_szBaseUrl, sizeof m_wireweb->m_szBaseUrl, "http://usb");
  COsLnk queue(32, 8, nullptr);
  std::atomic<bool> stop{false};
  ASSERT_NO_FATAL_FAILURE(StartMonitorQueuingInto(&queue, &stop));
  const auto queueReply = [&](const char* text) {
    OsWirewebReply item{200, 0, SStrDup(text, __FILE__, __LINE__), {}};
    ASSERT_TRUE(queue.Add(&item, nullptr, false));
  };
  // A frame that is not written fails the case instead of leaving it waiting.
  const auto received = [&] {
    pollfd entry{m_out, POLLIN, 0};
    return poll(&entry, 1, 10000) == 1 ? FakeDevice::Receive(m_out) : std::string("<none>");
  };
  char* reply = nullptr;
  int32_t length = 0;
  // The settings request gives up before its answer comes ...
  EXPECT_EQ(m_wireweb->WriteRead("GET", "api/config/settings", nullptr, 0, &reply, &length, 1000, 1, nullptr),
            OS_STS_TIMEOUT);
  EXPECT_EQ(received(), Frame('9', "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n"));
  // ... which the Monitor thread queues afterwards.
  queueReply("{\"settings\":1}");
  std::thread monitorSide([&] {
    EXPECT_EQ(received(), Frame('8',
                                                "DELETE http://usb/api/scanner/event HTTP/1.1\r\nHost: USB\r\n"
                                                "Accept: text/html, */*; q=0.01\r\n\r\n"));
    queueReply("deleted");
  });
  EXPECT_EQ(m_wireweb->WriteRead("DELETE", "api/scanner/event", nullptr, 0, &reply, &length, 5000, 1, nullptr),
            OS_STS_SUCCESS);
  monitorSide.join();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply, static_cast<size_t>(length)), "deleted");
  OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  EXPECT_TRUE(queue.IsEmpty());
  stop = true;
  m_wireweb->MonitorStop();
  m_wireweb->m_poslnkSolicited = nullptr;
}

TEST_F(WirewebTest, RequestsWhileTheMonitorIsNotRunningReturnItsStateAndWriteNothing) {
  SStrCpy(m_wireweb->m_szBaseUrl, sizeof m_wireweb->m_szBaseUrl, "http://usb");
  std::atomic<bool> stop{false};
  ASSERT_EQ(m_wireweb->MonitorStart(WaitForStop, &stop), OS_STS_SUCCESS);
  for (int waited = 0; m_wireweb->m_lMonitorState.load() != 0 && waited < 5000; waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(m_wireweb->m_lMonitorState.load(), 0);
  // 11 while the thread starts; a failed start leaves its status.
  for (const int32_t state : {11, static_cast<int32_t>(OS_STS_DISCONNECTED)}) {
    SCOPED_TRACE(state);
    m_wireweb->m_lMonitorState = state;
    for (const char* method : {"GET", "POST", "DELETE"}) {
      char* reply = nullptr;
      int32_t length = 0;
      EXPECT_EQ(m_wireweb->WriteRead(method, "api/config/settings", "{}", 2, &reply, &length, 1000, 1, nullptr), state);
      EXPECT_EQ(reply, nullptr);
    }
    pollfd entry{m_out, POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 100), 0);  // no frame was written
  }
  m_wireweb->m_lMonitorState = 0;
  stop = true;
  m_wireweb->MonitorStop();
}

TEST(WirewebMembersTest, TheIdentifierIsAGuidWithoutBraces) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  const std::string kept = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  struct Row {
    const char* content;  // null: no file
    bool keep;
  };
  for (const Row& row : {Row{nullptr, false}, Row{"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", false},
                         Row{"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", true}, Row{"not a guid", false}}) {
    SCOPED_TRACE(row.content ? row.content : "none");
    TempDir dir;
    if (row.content) {
      WriteText(dir / "pcid.txt", row.content);
      ASSERT_EQ(chmod((dir / "pcid.txt").c_str(), 0644), 0);  // as earlier versions left it
    }
    char pcid[64] = {};
    { COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, false, pcid, sizeof pcid); }
    // A credential to the hub: its owner's alone without the group setting, a kept file too.
    struct stat st {};
    ASSERT_EQ(lstat((dir / "pcid.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (row.keep) {
      EXPECT_EQ(pcid, kept);
      continue;
    }
    ASSERT_EQ(strlen(pcid), 36u);
    EXPECT_NE(pcid[0], '{');
    EXPECT_EQ(ReadText(dir / "pcid.txt"), pcid);
  }
  EXPECT_EQ(capture.Count("Bad pcid (we'll try to make a new one)...<{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}>"), 1u);
}

TEST(WirewebMembersTest, ConstructionSetsTheMaximumAndTraceAndDestructionFreesOwnedTexts) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  static std::vector<std::string> traced;
  traced.clear();
  void (*trace)(const char*) = [](const char* text) { traced.emplace_back(text); };
  struct Row {
    int32_t maximum;
    uint32_t expected;
  };
  for (const Row& row : {Row{-1, 9}, Row{31, 31}, Row{4, 4}}) {
    char pcid[64] = {};
    auto* wireweb =
        new COsWireweb(row.maximum, dir.Path().c_str(), reinterpret_cast<void*>(trace), false, pcid, sizeof pcid);
    EXPECT_EQ(wireweb->m_ulMaxButtons, row.expected);
    EXPECT_STREQ(wireweb->m_szPcid, pcid);
    EXPECT_EQ(strlen(pcid), 36u);
    EXPECT_EQ(wireweb->m_pfnTrace, trace);
    EXPECT_EQ(wireweb->m_lEventState.load(), 0);
    EXPECT_EQ(wireweb->m_posthreadEvent, nullptr);
    EXPECT_EQ(wireweb->m_posxmlbuttons, nullptr);
    EXPECT_EQ(wireweb->m_lApiLock, 0u);
    EXPECT_EQ(wireweb->m_oswebapisettings.szUserMode[0], '\0');
    // Owned texts the destructor frees: the allocator's leak check at the end of the
    // test (and the sanitizer) sees any it leaves.
    wireweb->m_pszDisplayImage = SStrDup("@@@DISPLAYIMAGE@@@", __FILE__, __LINE__);
    wireweb->m_pszEventButtons = SStrDup("{\"EventButtons\":[]}", __FILE__, __LINE__);
    wireweb->m_aosdashbutton[1].pszImage = SStrDup("iVBORw0KGgo=", __FILE__, __LINE__);
    wireweb->m_osdashbuttonCurrent.pszImage = SStrDup("", __FILE__, __LINE__);
    delete wireweb;
  }
  EXPECT_EQ(capture.Count("mem>>> Attempt to free a NULL value..."), 0u);
}

void RunDrain(COsWireweb* wireweb, void* argument) {
  auto* done = static_cast<std::atomic<bool>*>(argument);
  wireweb->Drain();
  *done = true;
}

TEST_F(WirewebTest, DrainDiscardsWhatWaitsAndReturns) {
  // Stale input: a zero-length packet and a transfer of an old reply.
  FakeDevice::Send(m_in, "");
  FakeDevice::Send(m_in, Frame('9', "Status: 200 OK\r\n\r\nstale"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(m_wireweb->MonitorStart(RunDrain, &done), OS_STS_SUCCESS);
    for (int waited = 0; !done && waited < 5000; waited += 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_wireweb->MonitorStop();
    EXPECT_TRUE(done);
    // With nothing waiting (the second round) the drain returns at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  FakeDevice::Send(m_in, Frame('9', "Status: 200 OK\r\n\r\nfresh"));
  const Read read = ReadOne();
  EXPECT_EQ(read.result, OS_STS_SUCCESS);
  EXPECT_EQ(read.reply, "fresh");
}

class WirewebOpenTest : public ::testing::Test {
 protected:
  EOSSTS Open(const std::string& config) {
    m_config = config;
    const OsResourceEntry entry{"DEVICECONFIG", m_config.data(), static_cast<uint32_t>(m_config.size())};
    OsResourceSetProgramTable(&entry, 1);
    COsWireweb wireweb(-1, m_dir.Path().c_str(), nullptr, false, m_pcid, sizeof m_pcid);
    SStrCpy(wireweb.m_osusbfind.szDevicefilename, sizeof wireweb.m_osusbfind.szDevicefilename, m_dir.Path().c_str());
    // The constructor took the existing test folder: the endpoints come from the
    // configuration only without it.
    EXPECT_EQ(std::string(wireweb.m_szTestFolder), m_dir.Path());
    if (!m_testFolder) wireweb.m_szTestFolder[0] = '\0';
    const EOSSTS status = wireweb.UsbOpen();
    m_inReads = false;
    if (wireweb.m_hBulkIn) {
      // The opened IN pipe serves reads: a reset must leave it usable.
      const int in = m_device.Accept(0);
      FakeDevice::Send(in, "ping");
      char buffer[16] = {};
      size_t count = 0;
      m_inReads = OsPortUsbPipeStart(wireweb.m_hBulkIn, buffer, 4) &&
                  OsPortEventWait(OsPortUsbPipeEvent(wireweb.m_hBulkIn), 2000) == OS_PORT_WAIT_SIGNALLED &&
                  OsPortUsbPipeResult(wireweb.m_hBulkIn, &count) == OS_PORT_USB_DONE && count == 4 &&
                  memcmp(buffer, "ping", 4) == 0;
    }
    m_opened = wireweb.m_hBulkIn != nullptr && wireweb.m_hBulkOut != nullptr && wireweb.m_hCancelEvent != nullptr &&
               wireweb.m_hWakeEvent != nullptr;
    OsResourceSetProgramTable(nullptr, 0);
    return status;
  }
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  LogCapture m_capture;
  TempDir m_dir;
  FakeDevice m_device{m_dir.Path()};
  std::string m_config;
  char m_pcid[64] = {};
  bool m_opened = false;
  bool m_inReads = false;
  bool m_testFolder = false;
};

TEST_F(WirewebOpenTest, FindsThePipesTheDeviceConfigurationNames) {
  ASSERT_LT(m_dir.Path().size(), 32u);  // the device entry's file name holds 31 characters
  const std::string both =
      "<pipe><type>OS_USBPIPE_BULKINTERRUPT</type><endpoint>3</endpoint></pipe>"
      "<pipe><type>OS_USBPIPE_BULKOUTINTERRUPT</type><endpoint>3</endpoint></pipe>";
  EXPECT_EQ(Open(both), OS_STS_SUCCESS);
  EXPECT_TRUE(m_opened);
  // An IN endpoint the device does not have.
  EXPECT_EQ(Open("<pipe><type>OS_USBPIPE_BULKINTERRUPT</type><endpoint>5</endpoint></pipe>"
                 "<pipe><type>OS_USBPIPE_BULKOUTINTERRUPT</type><endpoint>3</endpoint></pipe>"),
            OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("Missing one or more pipes..."), 1u);
  EXPECT_EQ(Open("<pipe><type>OS_USBPIPE_BULKINTERRUPT</type><endpoint>3</endpoint></pipe>"), OS_STS_FAIL);
  EXPECT_EQ(m_capture.CountContaining("missing interrupt info...<"), 1u);
  // A test folder takes endpoint 3 both ways whatever the configuration says.
  m_testFolder = true;
  EXPECT_EQ(Open("<none/>"), OS_STS_SUCCESS);
  EXPECT_TRUE(m_opened);
}

TEST_F(WirewebOpenTest, ForceUsbResetResetsEachOpenedPipe) {
  COsCfg cfg("wirewebtest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
  struct Row {
    const char* force;  // null: not set
    size_t resets;
    size_t disabled;
  };
  for (const Row& row : {Row{nullptr, 0, 1}, Row{"0", 0, 1}, Row{"1", 2, 0}, Row{"0x10", 2, 0}}) {
    SCOPED_TRACE(row.force ? row.force : "unset");
    ASSERT_EQ(cfg.Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBRESET, row.force), OS_STS_SUCCESS);
    m_capture.Clear();
    m_testFolder = true;
    EXPECT_EQ(Open("<none/>"), OS_STS_SUCCESS);
    EXPECT_TRUE(m_opened);
    EXPECT_TRUE(m_inReads);
    EXPECT_EQ(m_capture.Count("event>>> DeviceIoControl(IOCTL_RESET_PIPE)"), row.resets);
    EXPECT_EQ(m_capture.Count("event>>> DeviceIoControl(IOCTL_RESET_PIPE) failed..."), 0u);
    EXPECT_EQ(m_capture.Count("event>>> DeviceIoControl(IOCTL_RESET_PIPE) disabled for bulkinterrupt"), row.disabled);
    EXPECT_EQ(m_capture.Count("event>>> DeviceIoControl(IOCTL_RESET_PIPE) disabled for bulkoutinterrupt"),
              row.disabled);
  }
}

// Plays the hub between the simulated USB endpoints and the real bridge: the host's
// request transfers go to the bridge's "Wireweb" socket (zero-length packets are
// dropped: the bridge would answer a transfer of 0 bytes with its 406 page), and the
// bridge's reply transfers come back one message each.
class HubAdapter {
 public:
  HubAdapter(WirewebWorld& world, int requests, int replies)
      : m_thread([this, &world, requests, replies] { Run(world, requests, replies); }) {}
  ~HubAdapter() {
    m_stop = true;
    m_thread.join();
  }
  int ZeroPackets() const { return m_zero; }

 private:
  void Run(WirewebWorld& world, int requests, int replies) {
    std::string pending;
    while (!m_stop) {
      pollfd entry{requests, POLLIN, 0};
      if (poll(&entry, 1, 50) != 1) continue;
      const std::string transfer = FakeDevice::Receive(requests);
      if (transfer == "<closed>") return;
      if (transfer == "<zero>") {
        ++m_zero;
        continue;
      }
      world.SendTransfer(transfer);
      pending += transfer;
      if (pending.size() < 4) continue;
      uint32_t total = 0;
      for (int i = 0; i < 4; ++i) total |= static_cast<uint32_t>(static_cast<uint8_t>(pending[i])) << (8 * i);
      if (pending.size() < total) continue;
      pending.clear();
      ReplyFrame reply;
      if (!world.ReadReply(reply, 20000)) return;
      const std::string bytes = ::Frame(reply.type, reply.payload, reply.total);
      size_t at = 0;
      for (uint32_t size : reply.transfers) {
        FakeDevice::Send(replies, bytes.substr(at, size));
        at += size;
      }
    }
  }
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_zero{0};
  std::thread m_thread;
};

TEST_F(WirewebTest, RequestsThroughTheRealBridge) {
  WirewebWorld world;
  const std::string json = "{\"Settings\":{\"PollTimeout\":\"30000\",\"Language\":\"en_usa\"}}";
  const std::string script = world.Root() + "/api/config";
  WriteText(script,
            "#!/bin/sh\nprintf 'Status: 200 OK\\r\\nContent-Type: application/json\\r\\n\\r\\n%s' '" + json + "'\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(world.StartDaemon());
  SStrCpy(m_wireweb->m_szBaseUrl, sizeof m_wireweb->m_szBaseUrl, "http://usb");
  // A POST whose frame is exactly one 512-byte packet: its zero-length packet must not
  // reach the bridge.
  std::string whole;
  for (size_t n = 0; n < 512 && whole.empty(); ++n) {
    const std::string text =
        "POST http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\nContent-Length: " + std::to_string(n) +
        "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
    if (8 + text.size() + n == 512) whole = std::string(n, 'w');
  }
  ASSERT_FALSE(whole.empty());
  Exchanges run;
  run.list = {
      {"GET", "api/config/settings", "", OS_STS_FAIL, ""},
      {"DELETE", "api/config/settings", "", OS_STS_FAIL, ""},
      {"POST", "api/config/settings", whole, OS_STS_FAIL, ""},
      {"GET", "api/config/settings", "", OS_STS_FAIL, ""},
  };
  {
    HubAdapter adapter(world, m_out, m_in);
    ASSERT_EQ(m_wireweb->MonitorStart(RunExchanges, &run), OS_STS_SUCCESS);
    for (int waited = 0; !run.done && waited < 30000; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_wireweb->MonitorStop();
    EXPECT_EQ(adapter.ZeroPackets(), 1);
  }
  for (const Exchange& exchange : run.list) {
    SCOPED_TRACE(exchange.method);
    EXPECT_EQ(exchange.result, OS_STS_SUCCESS);
    EXPECT_EQ(exchange.reply, json);
  }
}

// A reply longer than the channel takes (3 MiB from a script) is refused, and read to
// its announced end: every request after it gets its own answer.
TEST_F(WirewebTest, ARefusedOversizedReplyLeavesTheChannelInStep) {
  WirewebWorld world;
  const std::string json = "{\"Settings\":{\"PollTimeout\":\"30000\"}}";
  const std::string config = world.Root() + "/api/config";
  WriteText(config,
            "#!/bin/sh\nprintf 'Status: 200 OK\\r\\nContent-Type: application/json\\r\\n\\r\\n%s' '" + json + "'\n");
  const std::string big = world.Root() + "/api/scanner";
  WriteText(big, "#!/bin/sh\nprintf 'Status: 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n'\n"
                 "head -c 3145728 /dev/zero | tr '\\000' 'x'\n");
  ASSERT_EQ(chmod(config.c_str(), 0755), 0);
  ASSERT_EQ(chmod(big.c_str(), 0755), 0);
  ASSERT_TRUE(world.StartDaemon());
  SStrCpy(m_wireweb->m_szBaseUrl, sizeof m_wireweb->m_szBaseUrl, "http://usb");
  Exchanges run;
  run.list.push_back({"GET", "api/scanner/event", "", OS_STS_FAIL, ""});
  for (int i = 0; i < 40; ++i) run.list.push_back({"GET", "api/config/settings", "", OS_STS_FAIL, ""});
  {
    HubAdapter adapter(world, m_out, m_in);
    ASSERT_EQ(m_wireweb->MonitorStart(RunExchanges, &run), OS_STS_SUCCESS);
    for (int waited = 0; !run.done && waited < 60000; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_wireweb->MonitorStop();
  }
  EXPECT_EQ(run.list[0].result, OS_STS_CANCELLED);
  EXPECT_EQ(m_capture.CountContaining("event>>> rsp <bad frame length>..."), 1u);
  size_t answered = 0;
  for (size_t i = 1; i < run.list.size(); ++i) answered += run.list[i].result == OS_STS_SUCCESS && run.list[i].reply == json;
  EXPECT_EQ(answered, 40u);
}

TEST(WirewebNetworkTest, TheSameRequestOverTheNetwork) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  WriteText(dir / "config_settings.json", "{\"Settings\":{\"PollTimeout\":\"30000\"}}");
  PythonPeer peer("http_peer.py", {"--host", "127.0.0.2", "--api", dir.Path()});
  ASSERT_NE(peer.Port(), 0);
  char pcid[64];
  COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, false, pcid, sizeof pcid);
  COsSocket socket;
  wireweb.m_possocket = &socket;
  (void)SStrPrintf(wireweb.m_szBaseUrl, sizeof wireweb.m_szBaseUrl, "http://127.0.0.2:%d", peer.Port());  // fits
  char* reply = nullptr;
  int32_t length = 0;
  int32_t status = 0;
  ASSERT_EQ(wireweb.WriteRead("GET", "api/config/settings", nullptr, 0, &reply, &length, 5000, 1, &status),
            OS_STS_SUCCESS);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply, static_cast<size_t>(length)), "{\"Settings\":{\"PollTimeout\":\"30000\"}}");
  EXPECT_EQ(status, 200);
  OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  wireweb.m_possocket = nullptr;
}

}  // namespace
