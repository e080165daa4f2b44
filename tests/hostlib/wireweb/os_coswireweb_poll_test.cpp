// The event long-poll, the panel button set and the button events of the web-API client:
// over the network against a scripted web API (sim/peers/webapi_peer.py, each case in
// its own network namespace), over the simulated USB event pipes through the real bridge,
// and the pieces of the client's life the long-poll stands on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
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
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/wireweb/wireweb_test_device.h"
#include "tests/hostlib/wireweb/wireweb_test_helpers.h"
#include "hostlib/scanner/os_coswireweb_event.h"
#include "tests/support/damaged_input.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/wireweb/support/wireweb_fixture.h"

namespace {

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

// A network run's world: the case's folder, its settings and the scripted web API.
class WirewebPollNetwork : public ::testing::Test {
 protected:
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  LogCapture m_capture;
  TempDir m_dir;
  LoopSettings m_settings{m_dir.Path()};
  WebApi m_api{m_dir / "api"};
};

// Serves the web API on loopback with kSettings and these polls, and lists it as the
// client's one network device: false when it did not start.
bool ServeListed(WebApi& api, const TempDir& dir, const std::string& polls = "") {
  api.Write("settings.json", kSettings);
  if (!polls.empty()) api.Write("polls", polls);
  api.Start();
  if (api.Port() == 0) return false;
  WriteText(dir / "pnp.list", DeviceList("<ether>\n<ipv4>127.0.0.1:" + std::to_string(api.Port()) + "</ipv4>\n</ether>\n"));
  return true;
}

// The Monitor thread's network run: the button set, the polls and their routing, the end.
TEST_F(WirewebPollNetwork, PostsThenPollsRoutesEachAnswerAndEndsOnARefusal) {
  ASSERT_TRUE(ServeListed(m_api, m_dir, "1000 200 {\"EventSeqNum\":\"7\",\"Event\":\"2\"}\n0 408 timeout\n0 500 oops\n0 403 owned\n"));
  WriteText(m_dir / "scan.sh", "");
  WriteText(m_dir / "test.buttons", "<dashbuttons><displaystring>Anna</displaystring><button><buttonnumber>1"
                                  "</buttonnumber><text>Scan</text><papersource>adf</papersource><program>" +
                                      (m_dir / "scan.sh") + "</program></button></dashbuttons>");
  char pcid[64] = {};
  COsWireweb wireweb(-1, m_dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
  wireweb.MonitorUserChanged("true", "1", "anna");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wireweb.MonitorStart(nullptr));
  // The refused poll ends the run with one DELETE after it.
  ASSERT_TRUE(WaitFor([&] { return m_api.Find("GET /api/scanner/event", 3) >= 0 && m_api.Find("DELETE", 2) >= 0; }, 20000));
  // A network run ends the Monitor thread for good.
  ASSERT_TRUE(WaitFor([&] { return wireweb.m_posthreadMonitor->GetState() == 3; }, 10000));
  const std::vector<std::string> requests = m_api.Requests();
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
  ASSERT_TRUE(WaitFor([&] { return ReadText(m_dir / "test.events").find("\"EventSeqNum\":\"7\"") != std::string::npos; }, 5000));
  EXPECT_EQ(Jq("keys_unsorted|join(\",\")", m_dir / "test.events"), "timestamp,username,EventSeqNum,Event");
  EXPECT_EQ(Jq(".username", m_dir / "test.events"), "anna");
  EXPECT_EQ(Jq(".Event", m_dir / "test.events"), "2");
  wireweb.MonitorStop();
  EXPECT_EQ(wireweb.m_posthreadMonitor, nullptr);
  EXPECT_EQ(wireweb.m_posthreadEvent, nullptr);
  EXPECT_EQ(wireweb.m_possocket, nullptr);
}

// An event whose text only mentions "Registered" (a value, not the member) still gives
// the sequence number the next poll carries: read from a member it does not have, the
// number stayed and the scanner was asked for the same event again.
TEST_F(WirewebPollNetwork, AnEventMentioningRegisteredMovesTheSequenceOn) {
  ASSERT_TRUE(ServeListed(m_api, m_dir, "0 200 {\"EventSeqNum\":\"7\",\"Event\":\"2\",\"Status\":\"Registered\"}\n0 403 owned\n"));
  WriteText(m_dir / "scan.sh", "");
  WriteText(m_dir / "test.buttons", "<dashbuttons><button><buttonnumber>1</buttonnumber><text>Scan</text><program>" +
                                      (m_dir / "scan.sh") + "</program></button></dashbuttons>");
  char pcid[64] = {};
  COsWireweb wireweb(-1, m_dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
  wireweb.MonitorUserChanged("true", "1", "anna");
  ASSERT_TRUE(wireweb.MonitorStart(nullptr));
  ASSERT_TRUE(WaitFor([&] { return m_api.Find("GET /api/scanner/event", 1) >= 0; }, 20000));
  const std::vector<std::string> requests = m_api.Requests();
  const std::string poll = "GET /api/scanner/event?PCID=" + std::string(pcid) + "&EventSeqNum=";
  EXPECT_EQ(requests[static_cast<size_t>(m_api.Find("GET /api/scanner/event", 1))], poll + "7&Timeout=30&LP");
  wireweb.MonitorStop();
}

// A web API that answers many polls at once: the events come faster than the Event
// thread writes them, and every one reaches the client's record, in order.
TEST_F(WirewebPollNetwork, ABurstOfEventsIsWrittenWholeAndInOrder) {
  constexpr int kEvents = 200;
  std::string polls;
  for (int n = 1; n <= kEvents; ++n)
    polls += "0 200 {\"EventSeqNum\":\"" + std::to_string(n) + "\",\"Event\":\"monitoring\"}\n";
  ASSERT_TRUE(ServeListed(m_api, m_dir, polls + "0 403 owned\n"));
  WriteText(m_dir / "test.buttons", "<dashbuttons><displaystring>Anna</displaystring><button><buttonnumber>1"
                                  "</buttonnumber><text>Scan</text></button></dashbuttons>");
  char pcid[64] = {};
  COsWireweb wireweb(-1, m_dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
  wireweb.MonitorUserChanged("true", "1", "anna");
  ASSERT_TRUE(wireweb.MonitorStart(nullptr));
  // The refused poll after the burst ends the run.
  ASSERT_TRUE(WaitFor([&] { return m_api.Find("GET /api/scanner/event", kEvents) >= 0; }, 60000));
  const std::string last = "\"EventSeqNum\":\"" + std::to_string(kEvents) + "\"";
  EXPECT_TRUE(WaitFor([&] { return ReadText(m_dir / "test.events").find(last) != std::string::npos; }, 10000))
      << ReadText(m_dir / "test.events");
  wireweb.MonitorStop();
  // The posted set's "monitoring" record (sequence "skip") comes first; then the burst.
  std::vector<int> written;
  const std::string line = "event>>> COsMonitorCache::ButtonEvent: <" + (m_dir / "test.events") + "> <";
  for (const LoggedLine& logged : m_capture.Lines()) {
    if (logged.text.compare(0, line.size(), line) != 0) continue;
    const size_t at = logged.text.find("\"EventSeqNum\":\"");
    if (at != std::string::npos && logged.text.compare(at + 15, 5, "skip\"") == 0) continue;
    written.push_back(at == std::string::npos ? -1 : atoi(logged.text.c_str() + at + 15));
  }
  std::vector<int> expected;
  for (int n = 1; n <= kEvents; ++n) expected.push_back(n);
  EXPECT_EQ(written, expected);
}

// A user change over the network: "false" clears the user and withdraws the
// registration at once; the loop then waits for a user without polling.
TEST_F(WirewebPollNetwork, ALogoutClearsTheUserAndDeletesTheRegistration) {
  ASSERT_TRUE(ServeListed(m_api, m_dir));
  char pcid[64] = {};
  COsWireweb wireweb(-1, m_dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
  wireweb.MonitorUserChanged("true", "1", "anna");
  EXPECT_STREQ(wireweb.m_szUserName, "anna");
  EXPECT_STREQ(wireweb.m_szDisplayString, "anna");
  ASSERT_TRUE(wireweb.MonitorStart(nullptr));
  // No buttons file: the post fails and the loop pauses; the poll never comes.
  ASSERT_TRUE(WaitFor([&] { return m_api.Find("DELETE") >= 0; }, 10000));
  const size_t before = m_api.Requests().size();
  wireweb.MonitorUserChanged("false", "2", "anna");
  EXPECT_STREQ(wireweb.m_szUserName, "");
  EXPECT_STREQ(wireweb.m_szDisplayString, "");
  EXPECT_STREQ(wireweb.m_szLoggedIn, "false");
  ASSERT_TRUE(WaitFor([&] { return m_api.Requests().size() > before; }, 5000));
  EXPECT_EQ(m_api.Requests()[before], std::string("DELETE /api/scanner/event?PCID=") + pcid);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // two cool-downs: nothing is posted or polled
  EXPECT_EQ(m_api.Requests().size(), before + 1);
  EXPECT_EQ(m_api.Find("GET /api/scanner/event"), -1);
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
  }
  // The adapter has stopped forwarding: the bridge's answers to what the stop sends
  // reach no closed pipe.
  wireweb.MonitorStop();
  OsResourceSetProgramTable(nullptr, 0);
}


// The library's Base64 (the URL-safe alphabet, "=" padding) read back.
std::string Base64Decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) return "<bad>";
    bits = bits << 6 | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// A program named like the setup program, running while it lives.
class SetupProgram {
 public:
  explicit SetupProgram(const std::string& folder) : m_path(folder + "/set_up_wizard.exe") {
    const std::string copy = "cp /bin/sleep '" + m_path + "'";
    EXPECT_EQ(system(copy.c_str()), 0);
    const char* path = m_path.c_str();  // made before the fork
    m_child.reset(new ForkedChild([path](ForkedChild&) {
      execl(path, "set_up_wizard.exe", "60", static_cast<char*>(nullptr));
      return 127;
    }));
    EXPECT_TRUE(WaitFor([] { return OsProcessFind("set_up_wizard.exe", false, nullptr, 0) == OS_STS_SUCCESS; }, 5000));
  }

 private:
  std::string m_path;
  std::unique_ptr<ForkedChild> m_child;
};

// The button set posted over the network straight from the test's thread.
class WirewebButtonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_api.Write("settings.json", kSettings);
    m_api.Start();
    ASSERT_NE(m_api.Port(), 0);
    m_settings.Set(OS_CFGTAG_MODELDIRECTORYREAL, "model");
    m_filters = m_dir.Path() + "/root/vudaduzidevaziro/filters";
    ASSERT_EQ(system(("mkdir -p '" + m_filters + "'").c_str()), 0);
    WriteText(m_dir / "scan.sh", "");
    Make();
  }
  void TearDown() override { delete m_wireweb; }
  void Make(int32_t maxButtons = -1) {
    delete m_wireweb;
    m_wireweb = new COsWireweb(maxButtons, m_dir.Path().c_str(), nullptr, true, m_pcid, sizeof m_pcid);
    m_wireweb->m_possocket = OS_NEW(COsSocket);  // the destructor's stop deletes it
    (void)SStrPrintf(m_wireweb->m_szBaseUrl, sizeof m_wireweb->m_szBaseUrl, "http://127.0.0.1:%d", m_api.Port());
  }
  std::string Button(int number, const std::string& text, const std::string& source, const std::string& location,
                     const std::string& program) {
    return "<button><buttonnumber>" + std::to_string(number) + "</buttonnumber><text>" + text + "</text><papersource>" +
           source + "</papersource><dashgraphiclocation>" + location + "</dashgraphiclocation><program>" + program +
           "</program></button>";
  }
  size_t Posts() const {
    size_t n = 0;
    for (const std::string& line : m_api.Requests()) n += line.rfind("POST ", 0) == 0;
    return n;
  }
  // The file of the last request's body.
  std::string LastBody() const { return m_api.BodyFile(m_api.Requests().size() - 1); }

  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  LogCapture m_capture;
  TempDir m_dir;
  LoopSettings m_settings{m_dir.Path()};
  WebApi m_api{m_dir / "api"};
  std::string m_filters;
  char m_pcid[64] = {};
  COsWireweb* m_wireweb = nullptr;
};

TEST_F(WirewebButtonsTest, TheSetIsOneBodyWithItsPinAsAJsonStringAndMaskedInTheLog) {
  const std::string program = m_dir / "scan.sh";
  WriteText(m_dir / "test.buttons", "<dashbuttons><displaystring>Anna B</displaystring><securitypin>a\"b\\c</securitypin>" +
                                        Button(1, "Scan it", "adf", "topoftext", program) +
                                        Button(0, "Zero", "adf", "topoftext", program) +
                                        Button(3, "Gone", "adf", "topoftext", m_dir / "missing.sh") + "</dashbuttons>");
  EXPECT_EQ(m_wireweb->PostApiScannerEvent(1, 1), OS_STS_SUCCESS);
  ASSERT_EQ(Posts(), 1u);
  const std::string array =
      "\"EventButtons\":[{\"ButtonNumber\":\"1\",\"Text\":\"Scan%20it\",\"PaperSource\":\"ADF\","
      "\"DashGraphicLocation\":\"Top\",\"Image\":\"\"}]";
  const unsigned job = g_posmem->InternetChecksum(array.data(), static_cast<int32_t>(array.size()));
  const std::string body = std::string("{\"EventType\":\"SetDashButtons\",\"PCID\":\"") + m_pcid +
                           "\",\"EventSeqNum\":\"0\",\"DisplayString\":\"Anna%20B\",\"SecurityPin\":\"a\\\"b\\\\c\","
                           "\"JobInfoId\":\"" + std::to_string(job) + "\",\"DisplayImage\":\"\"," + array + "}";
  EXPECT_EQ(ReadText(LastBody()), body);
  int status = -1;
  EXPECT_EQ(Jq(".SecurityPin", LastBody(), &status), "a\"b\\c");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(m_capture.Count("Skipping #3: missing program...3 <" + (m_dir / "missing.sh") + ">"), 1u);
  // The log shows neither the PIN nor the whole PC id.
  const std::string pcid = m_pcid;
  size_t requestLines = 0;
  for (const LoggedLine& line : m_capture.Lines()) {
    EXPECT_EQ(line.text.find("a\\\"b"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(pcid), std::string::npos) << line.text;
    if (line.text.rfind("event>>> req <POST>", 0) == 0) {
      ++requestLines;
      EXPECT_NE(line.text.find("\"SecurityPin\":\"*******\""), std::string::npos) << line.text;
      EXPECT_NE(line.text.find("\"PCID\":\"" + pcid.substr(0, 4) + "********"), std::string::npos) << line.text;
    }
  }
  EXPECT_EQ(requestLines, 1u);
  // The same file again, neither forced nor paired: nothing is sent.
  EXPECT_EQ(m_wireweb->PostApiScannerEvent(1, 0), OS_STS_SUCCESS);
  EXPECT_EQ(Posts(), 1u);
  EXPECT_EQ(m_capture.Count("event>>> COsMonitorCache::UpdateDash(): checksums match, we don't have any work to do..."), 1u);
}

TEST_F(WirewebButtonsTest, PaperSourcesAndLocationsFallBackToEitherAndLeft) {
  const std::string program = m_dir / "scan.sh";
  const struct {
    const char* source;
    const char* location;
    const char* sent;
    const char* placed;
  } rows[] = {{"ADF", "leftoftext", "ADF", "Left"},       {"Adf", "LeftOfText", "ADF", "Left"},
              {"adf", "topoftext", "ADF", "Top"},         {"Flatbed", "TopOfText", "Either", "Left"},
              {"flatbed", "bottomoftext", "Flatbed", "Bottom"}, {"either", "rightoftext", "Either", "Right"},
              {"bogus", "", "Either", "Left"}};
  std::string file = "<dashbuttons>";
  std::string sources;
  std::string places;
  int number = 1;
  for (const auto& row : rows) {
    file += Button(number++, "b", row.source, row.location, program);
    sources += std::string(sources.empty() ? "" : ",") + row.sent;
    places += std::string(places.empty() ? "" : ",") + row.placed;
  }
  WriteText(m_dir / "test.buttons", file + "</dashbuttons>");
  EXPECT_EQ(m_wireweb->PostApiScannerEvent(1, 1), OS_STS_SUCCESS);
  EXPECT_EQ(Jq(".EventButtons|map(.PaperSource)|join(\",\")", LastBody()), sources);
  EXPECT_EQ(Jq(".EventButtons|map(.DashGraphicLocation)|join(\",\")", LastBody()), places);
  EXPECT_EQ(m_capture.Count("unrecognized papersource...<Flatbed>..using either"), 1u);
  EXPECT_EQ(m_capture.Count("unrecognized dashgraphiclocation...<TopOfText>..using leftoftext"), 1u);
}

TEST_F(WirewebButtonsTest, PairingsMissingFilesAndRepliesDecideTheResultAndTheStatusFile) {
  SetupProgram setup(m_dir.Path());  // the pairing file is kept while it runs
  const std::string pairing = m_filters + "/model.pi";
  const std::string status = m_filters + "/model.pistatus";
  const struct {
    const char* name;
    const char* pairing;    // null: no pairing file
    bool buttons;           // a buttons file with one button
    bool btmp;              // a ".btmp" twin
    const char* userMode;
    const char* post;       // the web API's answer to the POST; null: its own
    EOSSTS result;
    bool posted;
    const char* written;    // the status file's text; null: none
  } rows[] = {
      {"paired without buttons", "10.0.0.5\"x", false, false, "SINGLE", nullptr, OS_STS_FILENOTFOUND, true, "success"},
      {"paired, MULTI, without buttons", "", false, false, "multi", nullptr, OS_STS_FILENOTFOUND, false, "success"},
      {"a .btmp without buttons", nullptr, false, true, "SINGLE", nullptr, OS_STS_FILENOTFOUND, false, nullptr},
      {"a stale .btmp", nullptr, true, true, "SINGLE", nullptr, OS_STS_SUCCESS, true, nullptr},
      {"an HTML page", "", true, false, "SINGLE", "200\n<html>refused</html>", OS_STS_FAIL, true, "fail"},
      {"owned by another PC", "", true, false, "SINGLE", "403\n{}", OS_STS_NOTOWNER, true, "notowner"},
      {"paired with buttons", "", true, false, "SINGLE", nullptr, OS_STS_SUCCESS, true, "success"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Make();
    SStrCpy(m_wireweb->m_oswebapisettings.szUserMode, sizeof m_wireweb->m_oswebapisettings.szUserMode, row.userMode);
    (void)unlink((m_dir / "test.buttons").c_str());
    (void)unlink((m_dir / "test.btmp").c_str());
    (void)unlink(pairing.c_str());
    (void)unlink(status.c_str());
    (void)unlink((m_dir.Path() + "/api/post").c_str());
    if (row.pairing) WriteText(pairing, row.pairing);
    if (row.buttons) WriteText(m_dir / "test.buttons", "<dashbuttons>" + Button(1, "b", "adf", "", m_dir / "scan.sh") + "</dashbuttons>");
    if (row.btmp) WriteText(m_dir / "test.btmp", "");
    if (row.post) m_api.Write("post", row.post);
    const size_t before = Posts();
    EXPECT_EQ(m_wireweb->PostApiScannerEvent(1, 1), row.result);
    EXPECT_EQ(Posts(), before + (row.posted ? 1 : 0));
    if (row.written) {
      EXPECT_EQ(ReadText(status), row.written);
    } else {
      EXPECT_FALSE(WaitFor([&] { return access(status.c_str(), F_OK) == 0; }, 0));
    }
    if (row.posted && row.pairing) {
      EXPECT_EQ(Jq(".PairingId", LastBody()), row.pairing);
    }
    if (row.posted && !row.buttons) {
      EXPECT_EQ(Jq("has(\"EventButtons\")", LastBody()), "false");
    }
    if (row.btmp) {
      EXPECT_EQ(access((m_dir / "test.btmp").c_str(), F_OK) == 0, !row.buttons);
    }
  }
}

// The array grows before a button that might not fit: a text of 255 characters each
// URL-encoded to three takes more than the array's 512 spare bytes. An image that leaves
// just those spare bytes in the first 1 MiB must not cut the button (and the array).
TEST_F(WirewebButtonsTest, AButtonWithALongEncodedTextIsSentWholeWhateverItsImageLeaves) {
  const std::string text(255, '#');  // "%23" each
  const size_t imageText = 1048576 - strlen("\"EventButtons\":[") - 600;  // base64: 4 for every 3 bytes
  WriteText(m_dir / "picture.bin", std::string(imageText / 4 * 3, 'p'));
  WriteText(m_dir / "test.buttons", "<dashbuttons><button><buttonnumber>1</buttonnumber><text>" + text +
                                        "</text><papersource>adf</papersource><filename>" + (m_dir / "picture.bin") +
                                        "</filename><program>" + (m_dir / "scan.sh") + "</program></button></dashbuttons>");
  EXPECT_EQ(m_wireweb->PostApiScannerEvent(1, 1), OS_STS_SUCCESS);
  int status = -1;
  std::string encoded;
  for (size_t i = 0; i < text.size(); ++i) encoded += "%23";
  EXPECT_EQ(Jq(".EventButtons[0].Text", LastBody(), &status), encoded);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Jq(".EventButtons[0].Image|length", LastBody()), std::to_string(imageText));
}

TEST_F(WirewebButtonsTest, APngDisplayImageIsSentAsItIsAndAJpegBecomesA64By64Png) {
  QImage picture(100, 50, QImage::Format_ARGB32);
  picture.fill(qRgba(200, 30, 60, 128));
  ASSERT_TRUE(picture.save(QString::fromStdString(m_dir / "me.png"), "PNG"));
  ASSERT_TRUE(picture.save(QString::fromStdString(m_dir / "me.jpg"), "JPG"));
  for (const char* name : {"me.png", "me.jpg"}) {
    SCOPED_TRACE(name);
    WriteText(m_dir / "test.buttons", "<dashbuttons><displayimage>" + (m_dir / name) + "</displayimage>" +
                                          Button(1, "b", "adf", "", m_dir / "scan.sh") + "</dashbuttons>");
    EXPECT_EQ(m_wireweb->PostApiScannerEvent(1, 1), OS_STS_SUCCESS);
    const std::string image = Base64Decode(Jq(".DisplayImage", LastBody()));
    if (std::string(name) == "me.png") {
      EXPECT_EQ(image, ReadText(m_dir / "me.png"));
      continue;
    }
    QImage sent;
    ASSERT_TRUE(sent.loadFromData(QByteArray(image.data(), static_cast<int>(image.size())), "PNG"));
    EXPECT_EQ(sent.width(), 64);
    EXPECT_EQ(sent.height(), 64);
    EXPECT_FALSE(sent.hasAlphaChannel());
    // The PNG header: 8 bits per sample, colour type 2 (RGB, no alpha): 24 bits a pixel.
    ASSERT_GT(image.size(), 26u);
    EXPECT_EQ(image[24], 8);
    EXPECT_EQ(image[25], 2);
    EXPECT_EQ(ReadText(m_dir / "user.png"), image);  // in the log folder
  }
}

// The Event thread's records, with the Monitor thread idle (no device known).
class WirewebEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_wireweb = new COsWireweb(-1, m_dir.Path().c_str(), nullptr, true, m_pcid, sizeof m_pcid);
    ASSERT_TRUE(m_wireweb->MonitorStart(nullptr));
  }
  void TearDown() override { delete m_wireweb; }
  // What a producer does: queue, then wake the Event thread (wake false: queue only).
  void Queue(const std::string& text, bool wake = true) {
    OsWirewebReply item{200, 0, SStrDup(text.c_str(), __FILE__, __LINE__), {}};
    ASSERT_TRUE(m_wireweb->m_poslnkUnsolicited->Add(&item, nullptr, false));
    if (wake) {
      EXPECT_NE(m_wireweb->m_posthreadEvent->EventSet(1), 0);
    }
  }
  bool WaitRecord(const std::string& part) {
    return WaitFor([&] { return ReadText(m_dir / "test.events").find(part) != std::string::npos; }, 5000);
  }
  std::string Events() { return m_dir / "test.events"; }

  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  LogCapture m_capture;
  TempDir m_dir;
  LoopSettings m_settings{m_dir.Path()};
  char m_pcid[64] = {};
  COsWireweb* m_wireweb = nullptr;
};

TEST_F(WirewebEventsTest, RecordsCarryWhenWhoAndTheButtonsProgramAndOwnerAsJson) {
  WriteText(m_dir / "test.buttons",
            "<dashbuttons><button><buttonnumber>1</buttonnumber><program>/bin/one</program></button>"
            "<button><buttonnumber>2</buttonnumber><text>Scan</text><program><![CDATA[C:\\Apps\\scan.exe]]></program>"
            "<owner>anna</owner></button></dashbuttons>");
  const struct {
    const char* name;
    const char* user;
    std::string event;
    const char* keys;
    const char* program;  // null: none
    const char* source;   // null: none
  } rows[] = {
      {"a press of button 2", "anna", "{\"EventSeqNum\":\"7\",\"Event\":\"2\",\"Source\":\"ADF\"}",
       "timestamp,username,owner,program,EventSeqNum,Event,Source", "C:/Apps/scan.exe", "ADF"},
      {"the monitoring record", "anna", "{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}",
       "timestamp,username,EventSeqNum,Event", nullptr, nullptr},
      {"a quote in the name and a brace in a value", "an\"na", "{\"EventSeqNum\":\"8\",\"Event\":\"5\",\"Source\":\"a{b\"}",
       "timestamp,username,EventSeqNum,Event,Source", nullptr, "a{b"},
      {"an empty object", "anna", "{}", "timestamp,username", nullptr, nullptr},
  };
  int seq = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_wireweb->MonitorUserChanged("true", "1", row.user);
    const int64_t before = static_cast<int64_t>(time(nullptr));
    // A marker member makes each record tell itself apart from the last.
    std::string event = row.event;
    if (event != "{}") event.insert(event.size() - 1, ",\"n\":\"" + std::to_string(++seq) + "\"");
    Queue(event);
    ASSERT_TRUE(event == "{}" ? WaitRecord("\"username\":\"anna\"}") : WaitRecord("\"n\":\"" + std::to_string(seq) + "\""));
    int status = -1;
    std::string keys = Jq("keys_unsorted|join(\",\")", Events(), &status);
    EXPECT_EQ(status, 0);
    if (event != "{}") keys = keys.substr(0, keys.rfind(",n"));
    EXPECT_EQ(keys, row.keys);
    EXPECT_EQ(Jq(".username", Events()), row.user);
    EXPECT_GE(std::stoll(Jq(".timestamp", Events())), before);
    if (row.program) {
      EXPECT_EQ(Jq(".program", Events()), row.program);
    }
    if (row.program) {
      EXPECT_EQ(Jq(".owner", Events()), "anna");
    }
    if (row.source) {
      EXPECT_EQ(Jq(".Source", Events()), row.source);
    }
  }
  EXPECT_EQ(m_capture.CountContaining("event>>> COsMonitorCache::ButtonEvent: <" + Events() + "> <"), 4u);
}

// The events file lies in the folder every client writes: a link planted under its name
// is replaced by the record, never written through.
TEST_F(WirewebEventsTest, TheRecordReplacesALinkPlantedUnderItsName) {
  const std::string outside = m_dir / "outside.txt";
  WriteText(outside, "outside text");
  ASSERT_EQ(symlink(outside.c_str(), Events().c_str()), 0);
  Queue("{\"Event\":\"planted\"}");
  ASSERT_TRUE(WaitFor([&] { return m_capture.CountContaining("event>>> COsMonitorCache::ButtonEvent: <") == 1; }, 5000));
  EXPECT_EQ(ReadText(outside), "outside text");
  struct stat st {};
  ASSERT_EQ(lstat(Events().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(ReadText(Events()).find("\"Event\":\"planted\""), std::string::npos);
}

// Producers wake the thread once per item, and wake-ups that come faster than the
// records are written fold into one: each wake-up publishes every queued item, in order,
// and what is queued when the client stops is published before the stop ends.
TEST_F(WirewebEventsTest, EveryQueuedItemIsPublishedInOrderUpToTheStop) {
  m_wireweb->MonitorUserChanged("true", "1", "anna");
  const auto event = [](int n) { return "{\"EventSeqNum\":\"" + std::to_string(n) + "\",\"Event\":\"monitoring\"}"; };
  for (int n = 1; n <= 30; ++n) Queue(event(n));
  ASSERT_TRUE(WaitRecord("\"EventSeqNum\":\"30\""));
  for (int n = 31; n <= 40; ++n) Queue(event(n), false);
  m_wireweb->MonitorStop();
  EXPECT_NE(ReadText(Events()).find("\"EventSeqNum\":\"40\""), std::string::npos) << ReadText(Events());
  // Each record written once, in the order received.
  std::vector<int> written;
  const std::string line = "event>>> COsMonitorCache::ButtonEvent: <" + Events() + "> <";
  for (const LoggedLine& logged : m_capture.Lines()) {
    if (logged.text.compare(0, line.size(), line) != 0) continue;
    const size_t at = logged.text.find("\"EventSeqNum\":\"");
    written.push_back(at == std::string::npos ? -1 : std::stoi(logged.text.substr(at + 15)));
  }
  std::vector<int> expected;
  for (int n = 1; n <= 40; ++n) expected.push_back(n);
  EXPECT_EQ(written, expected);
}

// The start and stop of the two threads, without a scanner.
TEST(WirewebLife, StartRunsBothThreadsAndStopEndsThemAndEmptiesTheQueues) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  LoopSettings settings(dir.Path());
  char pcid[64] = {};
  COsWireweb wireweb(40, dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
  EXPECT_EQ(wireweb.m_ulMaxButtons, 31u);  // the table holds buttons 1 to 31
  EXPECT_EQ(capture.Count("event>>> maxbuttons=31"), 1u);
  EXPECT_EQ(std::string(wireweb.m_szButtonsFile), dir / "test.buttons");
  EXPECT_EQ(std::string(wireweb.m_szBtmpFile), dir / "test.btmp");
  EXPECT_EQ(std::string(wireweb.m_szEventsFile), dir / "test.events");
  EXPECT_EQ(std::string(wireweb.m_szPnpListFile), dir / "pnp.list");
  EXPECT_NE(wireweb.m_posxmlbuttons, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wireweb.MonitorStart(nullptr));
    EXPECT_EQ(wireweb.m_lEventState.load(), 0);
    EXPECT_EQ(wireweb.m_lMonitorState.load(), 0);
    ASSERT_NE(wireweb.m_posthreadEvent, nullptr);
    ASSERT_NE(wireweb.m_posthreadMonitor, nullptr);
    EXPECT_EQ(wireweb.m_posthreadEvent->IsRunning(), 2);
    EXPECT_EQ(wireweb.m_posthreadMonitor->IsRunning(), 2);
    COsThread* monitor = wireweb.m_posthreadMonitor;
    EXPECT_TRUE(wireweb.MonitorStart(nullptr));  // running: nothing more
    EXPECT_EQ(wireweb.m_posthreadMonitor, monitor);
    // Items left in both queues are removed with their texts (the leak check sees any).
    for (COsLnk* queue : {wireweb.m_poslnkSolicited, wireweb.m_poslnkUnsolicited}) {
      OsWirewebReply item{200, 0, SStrDup("{\"left\":1}", __FILE__, __LINE__), {}};
      ASSERT_TRUE(queue->Add(&item, nullptr, false));
    }
    const auto start = std::chrono::steady_clock::now();
    wireweb.MonitorStop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(wireweb.m_posthreadEvent, nullptr);
    EXPECT_EQ(wireweb.m_posthreadMonitor, nullptr);
    EXPECT_EQ(wireweb.m_poslnkSolicited, nullptr);
    EXPECT_EQ(wireweb.m_poslnkUnsolicited, nullptr);
    EXPECT_EQ(wireweb.m_posfilebuttons, nullptr);
    wireweb.MonitorStop();  // again: nothing to do
  }
}

}  // namespace

namespace {

// Every prefix of a buttons file through the template, and of an event through the
// insertion, with each byte flipped too: nothing crashes or reads past the input.
TEST(WirewebReaders, EveryPrefixOfAButtonsFileAndOfAnEvent) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture(0);
  TempDir dir;
  LoopSettings settings(dir.Path());
  char pcid[64] = {};
  COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
  ASSERT_NE(wireweb.m_posxmlbuttons, nullptr);
  const std::string buttons =
      "<dashbuttons><displaystring>Anna</displaystring><securitypin>12\"4</securitypin><button><buttonnumber>1"
      "</buttonnumber><text>Scan</text><papersource>adf</papersource><dashgraphiclocation>topoftext"
      "</dashgraphiclocation><program>/bin/sh</program></button></dashbuttons>";
  FeedDamagedInput(buttons, DamagedInputEnd::kNulTerminated, [&](char* data, size_t) {
    (void)wireweb.m_posxmlbuttons->DocumentLoadAndDispatch(data, nullptr);  // any status
  });
  const std::string event = "{\"EventSeqNum\":\"7\",\"Event\":\"2\",\"Source\":\"a{b\"}";
  FeedDamagedInput(event, DamagedInputEnd::kNulTerminated, [&](char* data, size_t size) {
    char text[1024];
    if (size >= sizeof text) return;
    memcpy(text, data, size + 1);
    (void)OsWirewebInsertMembers(text, sizeof text, "\"username\":\"a\\\"b\"");  // false without a brace
    EXPECT_LT(strnlen(text, sizeof text), sizeof text);
  });
}

}  // namespace

namespace {

// The network run's triggers: a changed buttons file cancels the held poll and posts
// the set again; the logout marker withdraws the registration once and pauses.
TEST_F(WirewebPollNetwork, AChangedButtonsFileRepostsAndTheLogoutMarkerWithdrawsOnce) {
  m_settings.Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, "7000");  // polls of 2 s
  m_settings.Set(OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED, "1");
  ASSERT_TRUE(ServeListed(m_api, m_dir));
  WriteText(m_dir / "scan.sh", "");
  const std::string button = "<button><buttonnumber>1</buttonnumber><text>A</text><program>" + (m_dir / "scan.sh") +
                             "</program></button>";
  WriteText(m_dir / "test.buttons", "<dashbuttons>" + button + "</dashbuttons>");
  char pcid[64] = {};
  COsWireweb wireweb(-1, m_dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
  wireweb.MonitorUserChanged("true", "1", "anna");
  ASSERT_TRUE(wireweb.MonitorStart(nullptr));
  ASSERT_TRUE(WaitFor([&] { return m_api.Find("GET /api/scanner/event") >= 0; }, 10000));
  // The poll is held by the web API; the changed file interrupts it.
  WriteText(m_dir / "test.buttons", "<dashbuttons>" + button + "<displaystring>B</displaystring></dashbuttons>");
  ASSERT_TRUE(WaitFor([&] { return m_api.Find("POST", 1) >= 0 && m_api.Find("GET /api/scanner/event", 1) >= 0; }, 1500))
      << ::testing::PrintToString(m_api.Requests());
  EXPECT_GE(m_capture.Count("event>>> COsWireweb::UpdateDash()"), 1u);
  EXPECT_NE(m_api.Body(static_cast<size_t>(m_api.Find("POST", 1))).find("\"DisplayString\":\"B\""), std::string::npos);
  // The marker: one DELETE, then pauses without a post or a poll.
  const std::string marker = m_dir.Path() + "/root/vudaduzidevaziro/filters";
  ASSERT_EQ(system(("mkdir -p '" + marker + "'").c_str()), 0);
  WriteText(marker + "/logout", "");
  const long deletes = [&] {
    long n = 0;
    for (const std::string& line : m_api.Requests()) n += line.rfind("DELETE ", 0) == 0;
    return n;
  }();
  ASSERT_TRUE(WaitFor([&] { return m_api.Find("DELETE", static_cast<int>(deletes)) >= 0; }, 5000));
  const size_t after = m_api.Requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // three cool-downs
  EXPECT_EQ(m_api.Requests().size(), after) << ::testing::PrintToString(m_api.Requests());
  // Gone again: the set is posted and the polls go on.
  ASSERT_EQ(unlink((marker + "/logout").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return m_api.Find("POST", 2) >= 0 && m_api.Find("GET /api/scanner/event", 2) >= 0; }, 5000));
  wireweb.MonitorStop();
}

}  // namespace

namespace {

// Without a test folder the full constructor's paths are the service's shared files.
TEST(WirewebLife, TheFullConstructorsPathsUnderTheCommonFolders) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  LoopSettings settings(dir.Path());
  settings.Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, (dir / "shared").c_str());
  settings.Set(OS_CFGTAG_MODELDIRECTORYREAL, "model");
  char pcid[64] = {};
  COsWireweb wireweb(-1, nullptr, nullptr, true, pcid, sizeof pcid);
  const std::string root = dir.Path() + "/root/vudaduzidevaziro";
  EXPECT_EQ(std::string(wireweb.m_szPnpListFile), root + "/lists/model.pnp.list");
  EXPECT_EQ(std::string(wireweb.m_szButtonsFolder), root + "/filters");
  EXPECT_EQ(std::string(wireweb.m_szButtonsName), "model.buttons");
  EXPECT_EQ(std::string(wireweb.m_szButtonsFile), root + "/filters/model.buttons");
  EXPECT_EQ(std::string(wireweb.m_szBtmpFile), root + "/filters/model.btmp");
  EXPECT_EQ(std::string(wireweb.m_szPairingFile), root + "/filters/model.pi");
  EXPECT_EQ(std::string(wireweb.m_szFilterFile), root + "/filters/model.filter");
  EXPECT_EQ(std::string(wireweb.m_szEventsFile), dir.Path() + "/shared/vudaduzidevaziro/lists/model.events");
  EXPECT_EQ(wireweb.m_szTestFolder[0], '\0');
  EXPECT_EQ(ReadText(root + "/filters/pcid.txt"), pcid);
}

}  // namespace
