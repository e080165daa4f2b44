// The web-API channel over the virtual cable, in each of the gadget's configurations:
// frames from the host library's channel through the hub's event tubes to the real
// bridge `wireweb -b` and its test scripts and back, the long-poll interruptions, and
// `curl` through the cable's HTTP gateway (`usbcable --http`) against `WriteRead`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/port/event.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosresource.h"
#include "tests/hostlib/scanner_cable/cable_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

const char kReplyHead[] = "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n";

// "config" answers with its method; "scanner" sleeps as many seconds as
// its body says, then answers; "session" answers with exactly 65,536 bytes of output.
CableOptions Scripts() {
  CableOptions options;
  options.scripts["config"] =
      "#!/bin/sh\nprintf 'Status: 200 OK\\r\\nContent-Type: application/json\\r\\n\\r\\n"
      "{\"method\":\"%s\"}' \"$REQUEST_METHOD\"\n";
  options.scripts["scanner"] =
      "#!/bin/sh\nPATH=/usr/bin:/bin\nsleep \"$(cat \"$1\")\"\n"
      "printf 'Status: 200 OK\\r\\nContent-Type: application/json\\r\\n\\r\\n{\"slept\":\"%s\"}' \"$(cat \"$1\")\"\n";
  const size_t filler = 65536 - (sizeof kReplyHead - 1);
  options.scripts["session"] =
      "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf 'Status: 200 OK\\r\\nContent-Type: "
      "application/json\\r\\n\\r\\n'\nhead -c " +
      std::to_string(filler) + " /dev/zero | tr '\\000' 'x'\n";
  return options;
}

std::string FrameOf(char type, const std::string& text) {
  const uint32_t total = static_cast<uint32_t>(text.size() + 8);
  std::string frame(8, '\0');
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<char>(total >> (8 * i));
  frame[4] = type;
  return frame + text;
}

std::string PostText(const std::string& path, const std::string& body) {
  return "POST http://usb/" + path + " HTTP/1.1\r\nHost: USB\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + body;
}

uint32_t TotalOf(const std::string& frame) {
  uint32_t total = 0;
  for (int i = 0; i < 4; ++i)
    total |= static_cast<uint32_t>(static_cast<uint8_t>(frame[static_cast<size_t>(i)])) << (8 * i);
  return total;
}

// The host library's channel on the cable's device, in this process: frames written and
// read on its pipes directly, or requests through WriteRead on its Monitor thread.
class Channel {
 public:
  Channel(const std::string& folder, int configuration) : m_config(DeviceConfig(configuration)) {
    m_entry = {"DEVICECONFIG", m_config.data(), static_cast<uint32_t>(m_config.size())};
    OsResourceSetProgramTable(&m_entry, 1);
    // An open naming the configuration sets it, as a host stack does.
    OsPortUsbDevice* device =
        OsPortUsbDeviceOpen(folder.c_str(), OsPortUsbInterfaceChoice{static_cast<uint8_t>(configuration), 0, 0});
    if (device) OsPortUsbDeviceClose(device);
    m_wireweb.reset(new COsWireweb(-1, "", nullptr, false, m_pcid, sizeof m_pcid));
    SStrCpy(m_wireweb->m_osusbfind.szDevicefilename, sizeof m_wireweb->m_osusbfind.szDevicefilename, folder.c_str());
    SStrCpy(m_wireweb->m_szBaseUrl, sizeof m_wireweb->m_szBaseUrl, "http://usb");
    ok = device && m_wireweb->UsbOpen() == OS_STS_SUCCESS;
  }
  ~Channel() { Close(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void Close() {
    if (!m_wireweb) return;
    m_wireweb->MonitorStop();
    m_wireweb->UsbClose();
    m_wireweb.reset();
    OsResourceSetProgramTable(nullptr, 0);
  }

  bool Write(const std::string& frame, int ms = 30000) {
    std::string copy = frame;
    return Transfer(m_wireweb->m_hBulkOut, &copy[0], copy.size(), ms) == copy.size();
  }
  // One whole reply frame, "" when none came within ms.
  std::string Read(int ms = 30000) {
    std::string frame;
    std::vector<char> buffer(1 << 20);
    while (frame.size() < 8 || frame.size() < TotalOf(frame)) {
      const size_t got = Transfer(m_wireweb->m_hBulkIn, buffer.data(), buffer.size(), ms);
      if (got == 0) return frame.empty() ? "" : "<broken " + frame + ">";
      frame.append(buffer.data(), got);
    }
    return frame;
  }

  struct Exchange {
    std::string method, path, body;
    EOSSTS result = OS_STS_FAIL;
    std::string reply;
  };
  // Runs the requests on the channel's Monitor thread (it reads its own replies there).
  void Run(std::vector<Exchange>* exchanges) {
    struct Work {
      std::vector<Exchange>* list;
      std::atomic<bool> done{false};
    } work{exchanges};
    auto body = [](COsWireweb* wireweb, void* argument) {
      auto* w = static_cast<Work*>(argument);
      for (Exchange& e : *w->list) {
        char* reply = nullptr;
        int32_t length = 0;
        e.result = wireweb->WriteRead(e.method.c_str(), e.path.c_str(), e.body.empty() ? nullptr : e.body.data(),
                                      static_cast<int32_t>(e.body.size()), &reply, &length, 30000, 1, nullptr);
        if (reply) {
          e.reply.assign(reply, static_cast<size_t>(length));
          OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
        }
      }
      w->done = true;
    };
    if (m_wireweb->MonitorStart(body, &work) != OS_STS_SUCCESS) return;
    (void)WaitFor([&] { return work.done.load(); }, 120000);
    m_wireweb->MonitorStop();
  }

  bool ok = false;

 private:
  // The bytes one transfer moved; 0 when it failed or did not end within ms (then cancelled).
  static size_t Transfer(OsPortUsbPipe* pipe, void* buffer, size_t size, int ms) {
    if (!pipe || !OsPortUsbPipeStart(pipe, buffer, size)) return 0;
    const uint32_t waited = OsPortEventWait(OsPortUsbPipeEvent(pipe), ms);
    if (waited != OS_PORT_WAIT_SIGNALLED) OsPortUsbPipeCancel(pipe);
    size_t count = 0;
    EOSPORTUSBRESULT result;
    while ((result = OsPortUsbPipeResult(pipe, &count)) == OS_PORT_USB_PENDING) {
      (void)OsPortEventWait(OsPortUsbPipeEvent(pipe), 100);
    }
    return result == OS_PORT_USB_DONE && waited == OS_PORT_WAIT_SIGNALLED ? count : 0;
  }

  std::string m_config;
  OsResourceEntry m_entry{};
  char m_pcid[64] = {};
  std::unique_ptr<COsWireweb> m_wireweb;
};

// Whether a script of the API folder runs (a shell whose command line names it).
bool ScriptRuns(const std::string& script) {
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string line = ReadWhole(std::string("/proc/") + entry->d_name + "/cmdline");
    for (char& c : line)
      if (c == '\0') c = ' ';
    found = found || line.find(script + " ") != std::string::npos;
  }
  closedir(dir);
  return found;
}

class VirtualUsbCableWebApi : public ::testing::TestWithParam<int> {
 protected:
  int Configuration() const { return GetParam(); }

  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  LogCapture m_log;
  TempDir m_dir;
};

// GET and DELETE frames get the scripts' replies with their own type bytes; a request
// frame of exactly 65,536 bytes and a reply frame of 65,544 cross whole; WriteRead gets
// the same replies, and curl through the gateway gets what WriteRead got.
TEST_P(VirtualUsbCableWebApi, FramesWriteReadAndCurlThroughTheGateway) {
  CabledHub hub(Scripts());
  ASSERT_TRUE(hub.ok) << hub.Log() << hub.CableLog();
  const HostHoldings before = HostHoldings::Now();
  // The last one names an API the bridge does not serve: WriteRead fails, and the
  // gateway answers 502 without a body.
  std::vector<Channel::Exchange> exchanges = {
      {"GET", "api/config/settings", "", OS_STS_FAIL, ""},
      {"DELETE", "api/config/settings", "", OS_STS_FAIL, ""},
      {"POST", "api/config/settings", "{\"a\":1}", OS_STS_FAIL, ""},
      {"GET", "api/nosuch/settings", "", OS_STS_FAIL, ""},
  };
  {
    Channel channel(hub.HostFolder(), Configuration());
    ASSERT_TRUE(channel.ok) << AllLines(m_log) << hub.CableLog();
    // The hub starts reading the event pipe before it attaches the bridge's tubes: a frame
    // it reads in between is dropped ("No OutTubes connected"). The first frame waits
    // for the configuration's last line, which follows the attachment.
    ASSERT_TRUE(hub.WaitLog("USB configured: new config " + std::to_string(Configuration()), 1, 60000)) << hub.Log();
    const struct {
      char type;
      std::string text;
      std::string reply;
    } rows[] = {
        {'9', "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n", "{\"method\":\"GET\"}"},
        {'8', "DELETE http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\nAccept: text/html, */*; q=0.01\r\n\r\n",
         "{\"method\":\"DELETE\"}"},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.type);
      ASSERT_TRUE(channel.Write(FrameOf(row.type, row.text)));
      const std::string reply = channel.Read();
      ASSERT_GE(reply.size(), 8u) << hub.Log();
      EXPECT_EQ(reply[4], row.type);
      EXPECT_EQ(reply.substr(8), std::string(kReplyHead) + row.reply);
    }
    // A request frame of exactly 65,536 bytes, answered by a frame of 65,544.
    std::string body;
    const std::string empty = PostText("api/session/x", "");
    body.assign(65536 - 8 - empty.size() - (std::to_string(65536).size() - 1), 'b');
    const std::string request = FrameOf('9', PostText("api/session/x", body));
    ASSERT_EQ(request.size(), 65536u);
    ASSERT_TRUE(channel.Write(request));
    const std::string big = channel.Read();
    EXPECT_EQ(big.size(), 65544u) << big.substr(0, 300);
    EXPECT_EQ(TotalOf(big), 65544u);
    EXPECT_EQ(big.substr(8, sizeof kReplyHead - 1), kReplyHead);
    EXPECT_EQ(big.find_first_not_of('x', 8 + sizeof kReplyHead - 1), std::string::npos);

    channel.Run(&exchanges);
    for (size_t i = 0; i + 1 < exchanges.size(); ++i) {
      SCOPED_TRACE(exchanges[i].method);
      EXPECT_EQ(exchanges[i].result, OS_STS_SUCCESS);
      EXPECT_EQ(exchanges[i].reply, "{\"method\":\"" + exchanges[i].method + "\"}");
    }
    EXPECT_EQ(exchanges.back().result, OS_STS_FAIL);
    EXPECT_EQ(exchanges.back().reply, "");
  }
  {
    // The channel's claim is given back: the gateway, another process, opens the device.
    ChildProgram gateway(
        {NVQ_USBCABLE, "--http", hub.HostFolder(), std::to_string(Configuration()), DeviceConfig(Configuration()), "0"},
        EnvironmentWithoutSettings(), m_dir.Path() + "/gateway.log");
    ASSERT_TRUE(gateway.WaitOutput("listening ", 1, 60000)) << gateway.Output();
    const std::string output = gateway.Output();
    const std::string port = output.substr(
        output.find("listening ") + 10, output.find('\n', output.find("listening ")) - output.find("listening ") - 10);
    for (const Channel::Exchange& e : exchanges) {
      SCOPED_TRACE(e.method);
      const std::string file = m_dir.Path() + "/curl-" + std::to_string(&e - exchanges.data());
      std::string command = "curl -s -S --max-time 60 -o '" + file + "' -w '%{http_code}' -X " + e.method;
      if (!e.body.empty()) command += " -H 'Content-Type: application/json' --data-binary '" + e.body + "'";
      command += " http://127.0.0.1:" + port + "/" + e.path;
      FILE* curl = popen(command.c_str(), "r");
      ASSERT_NE(curl, nullptr);
      char code[16] = {};
      const size_t got = fread(code, 1, sizeof code - 1, curl);
      EXPECT_EQ(pclose(curl), 0);
      EXPECT_EQ(std::string(code, got), e.result == OS_STS_SUCCESS ? "200" : "502") << gateway.Output();
      EXPECT_EQ(ReadWhole(file), e.reply) << "curl gets what WriteRead got";
    }
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(std::chrono::milliseconds(20000)), 0) << gateway.Output();
  }
  ExpectRowEnd(hub, before);
}

// The long-poll table: an 'E' frame whose script waits, then a GET (or a DELETE) written
// while it runs: the 'E' gets the 429 page with its own type, the GET its own reply
// next, and nothing is lost or answered twice; an 'E' sent again is answered by its
// script.
TEST_P(VirtualUsbCableWebApi, LongPollInterruptedByARequest) {
  CabledHub hub(Scripts());
  ASSERT_TRUE(hub.ok) << hub.Log() << hub.CableLog();
  const HostHoldings before = HostHoldings::Now();
  {
    Channel channel(hub.HostFolder(), Configuration());
    ASSERT_TRUE(channel.ok) << AllLines(m_log) << hub.CableLog();
    // The hub starts reading the event pipe before it attaches the bridge's tubes: a frame
    // it reads in between is dropped ("No OutTubes connected"). The first frame waits
    // for the configuration's last line, which follows the attachment.
    ASSERT_TRUE(hub.WaitLog("USB configured: new config " + std::to_string(Configuration()), 1, 60000)) << hub.Log();
    const std::string script = hub.Root() + "/api/scanner";
    const struct {
      char type;
      std::string text;
      std::string reply;
    } rows[] = {
        {'9', "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n", "{\"method\":\"GET\"}"},
        {'8', "DELETE http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\nAccept: text/html, */*; q=0.01\r\n\r\n",
         "{\"method\":\"DELETE\"}"},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.type);
      ASSERT_TRUE(channel.Write(FrameOf('E', PostText("api/scanner/event", "60"))));
      ASSERT_TRUE(WaitFor([&] { return ScriptRuns(script); }, 30000)) << "the poll's script runs";
      ASSERT_TRUE(channel.Write(FrameOf(row.type, row.text)));
      const std::string interrupted = channel.Read();
      ASSERT_GE(interrupted.size(), 8u) << hub.Log();
      EXPECT_EQ(interrupted.substr(4, 4), std::string("E\0\0\0", 4)) << "the poll's own bytes 4 to 7";
      EXPECT_NE(interrupted.find("Status: 429 Too Many Requests. Interrupted command"), std::string::npos)
          << interrupted.substr(8);
      const std::string answer = channel.Read();
      ASSERT_GE(answer.size(), 8u);
      EXPECT_EQ(answer[4], row.type);
      EXPECT_EQ(answer.substr(8), std::string(kReplyHead) + row.reply);
      EXPECT_EQ(channel.Read(1000), "") << "nothing is answered twice";
      ASSERT_TRUE(channel.Write(FrameOf('E', PostText("api/scanner/event", "0"))));
      const std::string again = channel.Read();
      ASSERT_GE(again.size(), 8u);
      EXPECT_EQ(again[4], 'E');
      EXPECT_EQ(again.substr(8), std::string(kReplyHead) + "{\"slept\":\"0\"}");
    }
  }
  ExpectRowEnd(hub, before);
}

INSTANTIATE_TEST_SUITE_P(Configurations, VirtualUsbCableWebApi, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Configuration" + std::to_string(info.param);
                         });

}  // namespace
