// The event long-poll, the panel button set and the button events of the web-API client:
// over the network against a scripted web API (sim/peers/webapi_peer.py, each case in
// its own network namespace), over the simulated USB event pipes through the real bridge,
// and the pieces of the client's life the long-poll stands on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <QImage>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/wireweb/wireweb_test_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/wireweb/support/wireweb_fixture.h"

namespace {

bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// jq's output for a filter over a file (-r); *status its exit status.
std::string Jq(const std::string& filter, const std::string& file, int* status = nullptr) {
  const std::string command = "jq -r '" + filter + "' '" + file + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int code = pclose(pipe);
  if (status) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A device list naming one scanner, as the scanner service writes a client's list.
std::string DeviceList(const std::string& device) {
  return "<devicelist>\n<vudaduzidevaziro>true</vudaduzidevaziro>\n<device>\n<group>models</group>\n"
         "<devicetype>adf</devicetype>\n" +
         device + "</device>\n</devicelist>\n";
}

// The configuration of one case; every value the loops read is set.
class LoopSettings {
 public:
  explicit LoopSettings(const std::string& logFolder, const std::string& getEventMs = "35000") {
    Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING, "0");
    Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, "300");
    Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING, "300");
    Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, getEventMs.c_str());
    Set(OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED, "0");
    Set(OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME, "0");
    Set(OS_CFGTAG_LOGDIRECTORY, logFolder.c_str());
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, (logFolder + "/root").c_str());
  }
  // The store keeps the text itself: it lives as long as this object.
  void Set(uint32_t tag, const char* value) {
    m_texts.emplace_back(value);
    ASSERT_EQ(m_cfg.Set(OS_CFGSECTION_MAIN, tag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }

 private:
  std::deque<std::string> m_texts;
  COsCfg m_cfg{"wirewebpolltest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, ""};
};

// The scripted web API's folder and the requests it has seen.
class WebApi {
 public:
  explicit WebApi(const std::string& folder) : m_folder(folder) { mkdir(folder.c_str(), 0755); }
  void Start() { m_peer.reset(new PythonPeer("webapi_peer.py", {"--dir", m_folder})); }
  int Port() const { return m_peer ? m_peer->Port() : 0; }
  std::vector<std::string> Requests() const { return Lines(m_folder + "/requests.log"); }
  std::string Body(size_t index) const { return ReadText(m_folder + "/body" + std::to_string(index + 1)); }
  std::string BodyFile(size_t index) const { return m_folder + "/body" + std::to_string(index + 1); }
  void Write(const std::string& name, const std::string& text) const { WriteText(m_folder + "/" + name, text); }
  // The index of the nth (from 0) request beginning with prefix, or -1.
  long Find(const std::string& prefix, int nth = 0) const {
    const std::vector<std::string> requests = Requests();
    for (size_t i = 0; i < requests.size(); ++i)
      if (requests[i].compare(0, prefix.size(), prefix) == 0 && nth-- == 0) return static_cast<long>(i);
    return -1;
  }

 private:
  std::string m_folder;
  std::unique_ptr<PythonPeer> m_peer;
};

const char kSettings[] = "{\"SystemStatus\":{\"UserMode\":\"SINGLE\",\"SerialNum\":\"SN1\",\"Vid\":\"0x1234\"}}";

// The Monitor thread's network run: the button set, the polls and their routing, the end.
TEST(WirewebPollNetwork, PostsThenPollsRoutesEachAnswerAndEndsOnARefusal) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  LoopSettings settings(dir.Path());
  WebApi api(dir / "api");
  api.Write("settings.json", kSettings);
  api.Write("polls", "1000 200 {\"EventSeqNum\":\"7\",\"Event\":\"2\"}\n0 408 timeout\n0 500 oops\n0 403 owned\n");
  api.Start();
  ASSERT_NE(api.Port(), 0);
  WriteText(dir / "scan.sh", "");
  WriteText(dir / "test.buttons", "<dashbuttons><displaystring>Anna</displaystring><button><buttonnumber>1"
                                  "</buttonnumber><text>Scan</text><papersource>adf</papersource><program>" +
                                      (dir / "scan.sh") + "</program></button></dashbuttons>");
  WriteText(dir / "pnp.list", DeviceList("<ether>\n<ipv4>127.0.0.1:" + std::to_string(api.Port()) + "</ipv4>\n</ether>\n"));
  char pcid[64] = {};
  COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
  wireweb.MonitorUserChanged("true", "1", "anna");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wireweb.MonitorStart(nullptr));
  // The refused poll ends the run with one DELETE after it.
  ASSERT_TRUE(WaitFor([&] { return api.Find("GET /api/scanner/event", 3) >= 0 && api.Find("DELETE", 2) >= 0; }, 20000));
  // A network run ends the Monitor thread for good.
  ASSERT_TRUE(WaitFor([&] { return wireweb.m_posthreadMonitor->GetState() == 3; }, 10000));
  const std::vector<std::string> requests = api.Requests();
  const std::string event = "/api/scanner/event";
  const std::string delete_ = std::string("DELETE ") + event + "?PCID=" + pcid;
  const std::string poll = "GET " + event + "?PCID=" + std::string(pcid) + "&EventSeqNum=";
  const std::vector<std::string> expected = {
      "GET /api/config/settings",
      delete_,                           // the set is posted: first the registration goes
      "POST " + event,                   //
      poll + "0&Timeout=30&LP",          // answered after 1 s with an event
      poll + "7&Timeout=30&LP",          // 408: polled again without a new post
      poll + "7&Timeout=30&LP",          // 500: the set is posted again first
      delete_, "POST " + event,          //
      poll + "0&Timeout=30&LP",          // 403: the end
      delete_,                           // the run's end withdraws the registration
  };
  ASSERT_EQ(requests.size(), expected.size()) << ::testing::PrintToString(requests);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(requests[i], expected[i]) << i;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // The settings reply is the client's record of the scanner.
  EXPECT_STREQ(wireweb.m_oswebapisettings.szUserMode, "SINGLE");
  EXPECT_STREQ(wireweb.m_oswebapisettings.szSerialNum, "SN1");
  // The event is the client's record: the Event thread wrote it.
  ASSERT_TRUE(WaitFor([&] { return ReadText(dir / "test.events").find("\"EventSeqNum\":\"7\"") != std::string::npos; }, 5000));
  EXPECT_EQ(Jq("keys_unsorted|join(\",\")", dir / "test.events"), "timestamp,username,EventSeqNum,Event");
  EXPECT_EQ(Jq(".username", dir / "test.events"), "anna");
  EXPECT_EQ(Jq(".Event", dir / "test.events"), "2");
  wireweb.MonitorStop();
  EXPECT_EQ(wireweb.m_posthreadMonitor, nullptr);
  EXPECT_EQ(wireweb.m_posthreadEvent, nullptr);
  EXPECT_EQ(wireweb.m_possocket, nullptr);
}

// A user change over the network: "false" clears the user and withdraws the
// registration at once; the loop then waits for a user without polling.
TEST(WirewebPollNetwork, ALogoutClearsTheUserAndDeletesTheRegistration) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  LoopSettings settings(dir.Path());
  WebApi api(dir / "api");
  api.Write("settings.json", kSettings);
  api.Start();
  ASSERT_NE(api.Port(), 0);
  WriteText(dir / "pnp.list", DeviceList("<ether>\n<ipv4>127.0.0.1:" + std::to_string(api.Port()) + "</ipv4>\n</ether>\n"));
  char pcid[64] = {};
  COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
  wireweb.MonitorUserChanged("true", "1", "anna");
  EXPECT_STREQ(wireweb.m_szUserName, "anna");
  EXPECT_STREQ(wireweb.m_szDisplayString, "anna");
  ASSERT_TRUE(wireweb.MonitorStart(nullptr));
  // No buttons file: the post fails and the loop pauses; the poll never comes.
  ASSERT_TRUE(WaitFor([&] { return api.Find("DELETE") >= 0; }, 10000));
  const size_t before = api.Requests().size();
  wireweb.MonitorUserChanged("false", "2", "anna");
  EXPECT_STREQ(wireweb.m_szUserName, "");
  EXPECT_STREQ(wireweb.m_szDisplayString, "");
  EXPECT_STREQ(wireweb.m_szLoggedIn, "false");
  ASSERT_TRUE(WaitFor([&] { return api.Requests().size() > before; }, 5000));
  EXPECT_EQ(api.Requests()[before], std::string("DELETE /api/scanner/event?PCID=") + pcid);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // two cool-downs: nothing is posted or polled
  EXPECT_EQ(api.Requests().size(), before + 1);
  EXPECT_EQ(api.Find("GET /api/scanner/event"), -1);
  wireweb.MonitorStop();
}

// Plays the hub between the simulated endpoints and the real bridge, both ways at once:
// a request may reach the bridge while it still runs the poll's script. Records the
// type byte of every request frame.
class TwoWayAdapter {
 public:
  TwoWayAdapter(WirewebWorld& world, int requests, int replies)
      : m_requests([this, &world, requests] { Requests(world, requests); }),
        m_replies([this, &world, replies] { Replies(world, replies); }) {}
  ~TwoWayAdapter() {
    m_stop = true;
    m_requests.join();
    m_replies.join();
  }
  std::string Types() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_types;
  }

 private:
  void Requests(WirewebWorld& world, int fd) {
    while (!m_stop) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 50) != 1) continue;
      const std::string transfer = FakeDevice::Receive(fd);
      if (transfer == "<closed>") return;
      if (transfer == "<zero>") continue;  // the bridge would answer an empty transfer
      if (transfer.size() >= 8) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_types += transfer[4];
      }
      world.SendTransfer(transfer);
    }
  }
  void Replies(WirewebWorld& world, int fd) {
    while (!m_stop) {
      ReplyFrame reply;
      if (!world.ReadReply(reply, 200)) continue;
      const std::string bytes = Frame(reply.type, reply.payload, reply.total);
      size_t at = 0;
      for (uint32_t size : reply.transfers) {
        FakeDevice::Send(fd, bytes.substr(at, size));
        at += size;
      }
    }
  }
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::string m_types;
  std::thread m_requests;
  std::thread m_replies;
};

// Over USB through the real bridge: the loop posts, polls, hands the event to the Event
// thread, and a request of another thread during a poll gets its answer (the poll's
// script is interrupted: 429), after which the poll is sent again.
TEST(WirewebPollUsb, AnEventReachesTheRecordAndARequestDuringAPollIsAnswered) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  ASSERT_LT(dir.Path().size(), 32u);  // the device entry's file name holds 31 characters
  LoopSettings settings(dir.Path());
  WirewebWorld world;
  const std::string json = "{\"SystemStatus\":{\"UserMode\":\"SINGLE\",\"SerialNum\":\"USB1\"}}";
  WriteText(world.Root() + "/api/config",
            "#!/bin/sh\nprintf 'Status: 200 OK\\r\\nContent-Type: application/json\\r\\n\\r\\n%s' '" + json + "'\n");
  WriteText(world.Root() + "/api/scanner",
            "#!/bin/sh\nPATH=/usr/bin:/bin\n"
            "ok() { printf 'Status: 200 OK\\r\\nContent-Type: application/json\\r\\n\\r\\n%s' \"$1\"; }\n"
            "case \"$REQUEST_METHOD\" in\n"
            "DELETE) ok '{\"Deleted\":\"1\"}' ;;\n"
            "POST) ok '{\"Registered\":{\"EventSeqNum\":\"0\"}}' ;;\n"
            "*) case \"$QUERY_STRING\" in\n"
            "   *EventSeqNum=0\\&*) sleep 1; ok '{\"EventSeqNum\":\"7\",\"Event\":\"2\",\"Source\":\"ADF\"}' ;;\n"
            "   *) sleep 60; printf 'Status: 408 Timeout\\r\\n\\r\\nnone' ;;\n"
            "   esac ;;\n"
            "esac\n");
  ASSERT_EQ(chmod((world.Root() + "/api/config").c_str(), 0755), 0);
  ASSERT_EQ(chmod((world.Root() + "/api/scanner").c_str(), 0755), 0);
  ASSERT_TRUE(world.StartDaemon());
  FakeDevice device(dir.Path());
  const std::string config = "<none/>";  // a test folder takes endpoint 3 both ways
  const OsResourceEntry entry{"DEVICECONFIG", config.data(), static_cast<uint32_t>(config.size())};
  OsResourceSetProgramTable(&entry, 1);
  WriteText(dir / "scan.sh", "");
  WriteText(dir / "test.buttons", "<dashbuttons><button><buttonnumber>2</buttonnumber><text>Scan</text>"
                                  "<program><![CDATA[" + (dir / "scan.sh") + "]]></program><owner>anna</owner>"
                                  "</button></dashbuttons>");
  WriteText(dir / "pnp.list", DeviceList("<usb>\n<devicefilename>" + dir.Path() + "</devicefilename>\n</usb>\n"));
  char pcid[64] = {};
  COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
  wireweb.MonitorUserChanged("true", "1", "anna");
  ASSERT_TRUE(wireweb.MonitorStart(nullptr));
  const int in = device.Accept(0);
  const int out = device.Accept(1);
  {
    TwoWayAdapter adapter(world, out, in);
    // The event: answered to the first poll after a second.
    ASSERT_TRUE(WaitFor([&] { return ReadText(dir / "test.events").find("\"EventSeqNum\":\"7\"") != std::string::npos; }, 20000))
        << adapter.Types();
    EXPECT_EQ(Jq("keys_unsorted|join(\",\")", dir / "test.events"), "timestamp,username,owner,program,EventSeqNum,Event,Source");
    EXPECT_EQ(Jq(".program", dir / "test.events"), dir / "scan.sh");
    EXPECT_STREQ(wireweb.m_oswebapisettings.szSerialNum, "USB1");
    // The second poll waits in its script; a request of this thread interrupts it.
    ASSERT_TRUE(WaitFor([&] { return adapter.Types().size() >= 6; }, 10000)) << adapter.Types();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the poll's script runs
    char* reply = nullptr;
    int32_t length = 0;
    int32_t status = 0;
    ASSERT_EQ(wireweb.WriteRead("GET", "api/config/settings", nullptr, 0, &reply, &length, 10000, 0, &status),
              OS_STS_SUCCESS);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply, static_cast<size_t>(length)), json);
    EXPECT_EQ(status, 200);
    OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    // The poll is sent again and the monitoring goes on.
    ASSERT_TRUE(WaitFor([&] { return adapter.Types().size() >= 8; }, 10000)) << adapter.Types();
    // settings (delete, get), the set (delete, post), two polls, the GET, the poll again
    EXPECT_EQ(adapter.Types().substr(0, 7), "8989EE9");
    EXPECT_EQ(adapter.Types()[7], 'E');
    EXPECT_EQ(wireweb.m_lMonitorState.load(), 0);
    EXPECT_EQ(capture.CountContaining("event>>> rsp <error> <429>"), 1u);
    wireweb.MonitorStop();
  }
  OsResourceSetProgramTable(nullptr, 0);
}

}  // namespace
