// The monitor's start and stop: the service's list files, slot file, watchers and online
// state as a client process sees it; the client modes' watchers; the user change; the
// service's events-folder callback and the programs it may start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/scanner/os_cosmonitorcachemgr.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "tests/hostlib/monitor/monitor_fixture.h"
#include "tests/support/helper_process.h"
#include "tests/support/run_as.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string Marked(const std::string& devices) {
  return "<devicelist>" + devices + "<vudaduzidevaziro>true</vudaduzidevaziro></devicelist>";
}
// A scanner of the model folder on a wire, without serial.
std::string Wanted(const char* wire) {
  return std::string("<device><folder>model</folder><group>models</group><devicetype>adf</devicetype><") + wire +
         "><vid>0x04c5</vid><pid>0x1234</pid></" + wire + "></device>";
}

// One object of the memory trace: its class and address.
struct Made {
  std::string name;
  std::string address;
};

class MonitorStartTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    // The service and its clients share one common folder; the client process of a case
    // is given the case's folder.
    const char* root = getenv("MONITOR_START_ROOT");
    m_root = root != nullptr ? root : m_dir / "common";
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_root);
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_root);
    Set(OS_CFGTAG_MODELDIRECTORYREAL, "model");
    // Monitor caches wait this long before they talk to a driver: none does here.
    Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "600000");
    ASSERT_EQ(unsetenv("NVQ_MONITORFOLDER"), 0);
  }
  void TearDown() override {
    OsDeviceListFilesArm(false);
    COsMonitor::SetVerbose(0);
    MonitorTest::TearDown();
  }
  std::string Lists() const { return m_root + "/vudaduzidevaziro/lists"; }
  std::string Filters() const { return m_root + "/vudaduzidevaziro/filters"; }
  static void MakeFolder(const std::string& path) { ASSERT_EQ(std::system(("mkdir -p '" + path + "'").c_str()), 0); }
  // The device library that defines the scanner and works through the service, and a
  // client's filter asking for it: the service's construction then completes.
  void Library() {
    Install(SIM_DEVICE_PATH, "device.so", "<devdevicelist>" + Marked(Wanted("usb")) + "</devdevicelist>");
  }
  void Filter(const std::string& devices) {
    MakeFolder(Filters());
    WriteText(Filters() + "/model.filter", Marked(devices));
  }
  std::unique_ptr<COsMonitor> Monitor(int32_t mode, bool perClient = false) {
    m_report[0] = '\0';
    const std::string filter = Marked(Wanted("usb"));
    return std::unique_ptr<COsMonitor>(new COsMonitor(mode, mode == OS_MONITORMODE_FILTER ? filter.c_str() : nullptr,
                                                      "model", nullptr, nullptr, 0, m_report,
                                                      static_cast<int32_t>(sizeof m_report), perClient));
  }
  // The watcher objects made since the log was last cleared, in order.
  std::vector<Made> Watchers() const {
    static const char* const kNames[] = {"COsUsbPnpList", "COsUsbNewPnpList", "COsUsbMonitor", "COsDnsMonitor"};
    std::vector<Made> made;
    for (const LoggedLine& line : m_log.Lines()) {
      const size_t at = line.text.find("mem>>> addr:");
      const size_t name = line.text.rfind(" new ");
      if (at != 0 || name == std::string::npos) continue;
      const std::string cls = line.text.substr(name + 5);
      for (const char* wanted : kNames)
        if (cls == wanted) made.push_back({cls, line.text.substr(12, line.text.find(' ', 12) - 12)});
    }
    return made;
  }
  static std::vector<std::string> Names(const std::vector<Made>& made) {
    std::vector<std::string> names;
    for (const Made& m : made) names.push_back(m.name);
    return names;
  }
  bool Deleted(const Made& made) const { return m_log.Count("mem>>> addr:" + made.address + " delete-object") != 0; }
  // Places an events file in one step (a watcher never sees it half written or with its
  // time not yet set back), written ageSeconds ago.
  void Place(const std::string& name, const std::string& text, int ageSeconds = 0) {
    const std::string temporary = Lists() + "/" + name + ".tmp";
    WriteText(temporary, text);
    if (ageSeconds != 0) {
      timeval times[2] = {};
      times[0].tv_sec = times[1].tv_sec = time(nullptr) - ageSeconds;
      ASSERT_EQ(utimes(temporary.c_str(), times), 0);
    }
    ASSERT_EQ(std::rename(temporary.c_str(), (Lists() + "/" + name).c_str()), 0);
  }

  std::string m_root;
  char m_report[256] = {};
};

// The client's answer to whether the service is online ('1' or '0'), 'x' for none.
char AskOnline(HelperProcess& client) {
  client.Send('?');
  char answer = 'x';
  return client.Receive(&answer, 60000) ? answer : 'x';
}

// The client process of the service cases: a callback-mode online test, answering '1'
// or '0' to each '?' until 'q' or the end of its input.
TEST_F(MonitorStartTest, DISABLED_OnlineClient) {
  ASSERT_NE(getenv("MONITOR_START_ROOT"), nullptr);
  COsMonitorOnline online(OS_MONITORMODE_CALLBACK);
  for (;;) {
    char request = 0;
    if (read(3, &request, 1) != 1 || request == 'q') return;
    const char answer = online.IsOnline() ? '1' : '0';
    ASSERT_EQ(write(4, &answer, 1), 1);
  }
}

// The service's start deletes the old lists but the clients' own, makes the slot file,
// starts the watchers its mask names and goes online for a client process; the stop
// deletes the clients' lists too and goes offline. A second start after a stop brings
// the watchers back: the kept USB watcher resumes its thread, the stopped DNS-SD monitor
// is made anew (it gave up what it ran on).
TEST_F(MonitorStartTest, TheServiceStartsByItsMaskAndStops) {
  Library();
  Filter(Wanted("usb"));
  MakeFolder(Lists());
  HelperProcess client({"MONITOR_START_ROOT=" + m_root}, "MonitorStartTest.DISABLED_OnlineClient");
  ASSERT_GT(client.Pid(), 0);
  struct Case {
    const char* mask;
    std::vector<std::string> first;
    std::vector<std::string> again;
  } cases[] = {
      {"0", {"COsUsbPnpList"}, {"COsUsbPnpList"}},
      {"2", {"COsUsbPnpList", "COsDnsMonitor"}, {"COsUsbPnpList", "COsDnsMonitor"}},
      {"0x3", {"COsUsbPnpList", "COsUsbMonitor", "COsDnsMonitor"}, {"COsUsbPnpList", "COsDnsMonitor"}},
      {"011", {"COsUsbPnpList", "COsUsbMonitor"}, {"COsUsbPnpList"}},  // octal 9: the USB bit
  };
  const std::string online = Lists() + "/online";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    Set(OS_CFGTAG_FORCEMONITORMASK, c.mask);
    for (const char* name : {"usb.list", "net.list", "nic.list", "a.events", "b.events", "model.pnp.list", "keep.txt"})
      WriteText(Lists() + "/" + name, "stale");
    (void)unlink((m_root + "/pnp.list").c_str());  // each case's start makes it afresh
    std::unique_ptr<COsMonitor> service = Monitor(OS_MONITORMODE_SERVICE);
    ASSERT_NE(service->Online(), nullptr) << m_report;
    const bool usb = strtol(c.mask, nullptr, 0) & 1;
    const bool dns = strtol(c.mask, nullptr, 0) & 2;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first start" : "start after a stop");
      m_log.Clear();
      EXPECT_TRUE(service->MonitorStart(0));
      EXPECT_TRUE(OsDeviceListFilesArmed());
      EXPECT_EQ(Names(Watchers()), round == 0 ? c.first : c.again);
      for (const char* gone : {"net.list", "a.events", "b.events"}) EXPECT_FALSE(Exists(Lists() + "/" + gone)) << gone;
      // The watchers' threads run (the USB watcher may write its list at once).
      EXPECT_EQ(m_log.Count("thr>>> starting <usbmonitornew>"), usb ? 1u : 0u);
      EXPECT_EQ(m_log.Count("thr>>> starting <dnsmonitor>"), dns ? 1u : 0u);
      if (!usb) {
        EXPECT_FALSE(Exists(Lists() + "/usb.list"));
      }
      if (!dns) {
        EXPECT_FALSE(Exists(Lists() + "/nic.list"));
      }
      if (round == 0) {
        EXPECT_TRUE(Exists(Lists() + "/model.pnp.list")) << "a client's list stays";
      }
      EXPECT_TRUE(Exists(Lists() + "/keep.txt"));
      EXPECT_NE(ReadText(m_root + "/pnp.list").find("<header><version>1</version>"), std::string::npos);
      EXPECT_EQ(AskOnline(client), '1');

      m_log.Clear();
      service->MonitorStop();
      EXPECT_EQ(m_log.Count("COsMonitor::MonitorStop..."), 1u);
      EXPECT_FALSE(OsDeviceListFilesArmed());
      for (const char* gone : {"usb.list", "nic.list", "model.pnp.list", "online"})
        EXPECT_FALSE(Exists(Lists() + "/" + gone)) << gone;
      EXPECT_TRUE(Exists(Lists() + "/keep.txt"));
      EXPECT_TRUE(Exists(m_root + "/pnp.list"));
      // A client waits five seconds for a missing online file: asked once per mask.
      if (round == 0) {
        EXPECT_EQ(AskOnline(client), '0');
      }
    }
    m_log.Clear();
    service.reset();
    EXPECT_FALSE(Exists(online));
  }
  client.Send('q');
  EXPECT_EQ(client.Wait(), 0);
}

// The client modes: the slot-list watcher in callback mode, the per-client list where the
// monitor uses it, the events-folder watch only in the service process; nothing in the
// filter and plain modes; an unknown mode fails. Every start sets the verbose flag; the
// stop ends and destroys what the start made.
TEST_F(MonitorStartTest, TheClientModesStartTheirWatchers) {
  Library();
  MakeFolder(Lists());
  MakeFolder(Filters());
  struct Case {
    const char* what;
    int32_t mode;
    const char* application;
    bool perClient;
    bool result;
    std::vector<std::string> made;
    bool events;
  } cases[] = {
      {"filter mode", OS_MONITORMODE_FILTER, "monitortest", false, true, {}, false},
      {"callback mode: the slot-list watcher",
       OS_MONITORMODE_CALLBACK,
       "monitortest",
       false,
       true,
       {"COsUsbPnpList"},
       false},
      {"plain mode: nothing", OS_MONITORMODE_PLAIN, "monitortest", false, true, {}, false},
      {"plain mode with the per-client list",
       OS_MONITORMODE_PLAIN,
       "monitortest",
       true,
       true,
       {"COsUsbNewPnpList"},
       false},
      {"callback mode with the per-client list",
       OS_MONITORMODE_CALLBACK,
       "monitortest",
       true,
       true,
       {"COsUsbNewPnpList"},
       false},
      {"callback mode in the service",
       OS_MONITORMODE_CALLBACK,
       "vudaduzidevaziro",
       false,
       true,
       {"COsUsbPnpList"},
       true},
      {"plain mode in the service, any case", OS_MONITORMODE_PLAIN, "VudaduziDevaziroService", false, true, {}, true},
      {"an unknown mode", 7, "vudaduzidevaziro", false, false, {}, false},
  };
  int sentinel = 0;
  uint8_t verbose = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set(OS_CFGTAG_APPLICATION, c.application);
    std::unique_ptr<COsMonitor> monitor = Monitor(c.mode, c.perClient);
    m_log.Clear();
    verbose = static_cast<uint8_t>(verbose == 0 ? 1 : 0);
    EXPECT_EQ(monitor->MonitorStart(verbose), c.result);
    EXPECT_EQ(COsMonitor::Verbose(), verbose);
    EXPECT_EQ(m_log.Count("usbpnp>>> unrecognized mode...7"), c.mode == 7 ? 1u : 0u);
    const std::vector<Made> made = Watchers();
    EXPECT_EQ(Names(made), c.made);
    // The events watch answers a fresh record; outside the service nothing does.
    const std::string program = "/nonexistent/start-" + std::to_string(++sentinel);
    const std::string line = "usbpnp>>> program not in any buttons file...<" + program + ">";
    Place("client.events", "{\"program\":\"" + program + "\"}");
    if (c.events) {
      EXPECT_TRUE(WaitFor([&] { return m_log.Count(line) == 1; })) << line;
    }
    m_log.Clear();
    monitor->MonitorStop();
    for (const Made& m : made) EXPECT_TRUE(Deleted(m)) << m.name;
    if (!c.events) {
      EXPECT_EQ(m_log.Count(line), 0u);
    }
    ASSERT_EQ(unlink((Lists() + "/client.events").c_str()), 0);
  }
}

// The user change stores "true" only for exactly "true", bounds the texts and reaches
// every monitor cache, which writes user.list.
TEST_F(MonitorStartTest, TheUserChangeReachesTheMonitorCaches) {
  Library();
  Filter(Wanted("usb"));
  std::unique_ptr<COsMonitor> service = Monitor(OS_MONITORMODE_SERVICE);
  char document[COsMonitor::kCallbackTextSize];
  ASSERT_TRUE(COsMonitor::MakeConnectedDocument(document, sizeof document, 1, kUsbDevice));
  EXPECT_EQ(service->EventConnect(document), 0);
  size_t caches = 0;
  for (COsMonitorCache* c = service->CacheMgr()->LockFirst("test", __FILE__, __LINE__); c != nullptr;
       c = service->CacheMgr()->Next())
    ++caches;
  service->CacheMgr()->Unlock();
  ASSERT_EQ(caches, 1u);
  const std::string session(20, 's');
  const std::string user(300, 'u');
  struct Case {
    const char* loggedIn;
    const char* sessionId;
    const char* userName;
    std::string written;
  } cases[] = {
      {"true", "11", "alice", "true\n11\nalice"},
      {"TRUE", "12", "bob", "false\n12\nbob"},
      {"true ", "13", "carol", "false\n13\ncarol"},
      {"false", "", "", "false\n\n"},
      {nullptr, nullptr, nullptr, "false\n\n"},
      {"true", session.c_str(), user.c_str(), "true\n" + session.substr(0, 15) + "\n" + user.substr(0, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loggedIn != nullptr ? c.loggedIn : "(null)");
    service->MonitorUserChanged(c.loggedIn, c.sessionId, c.userName);
    EXPECT_EQ(ReadText(Lists() + "/user.list"), c.written);
  }
}

// The service's events callback starts a program only when a buttons file of the
// service names it as a button's program, and only by its full path; it reads both
// record forms, acts once per record, and leaves out old records and names that are links.
TEST_F(MonitorStartTest, EventsStartOnlyAButtonsProgram) {
  Set(OS_CFGTAG_APPLICATION, "vudaduzidevaziro");
  MakeFolder(Lists());
  MakeFolder(Filters());
  const std::string pressed = m_dir / "pressed.txt";
  const std::string program = m_dir / "pressed.sh";
  WriteText(program, "#!/bin/sh\necho pressed >> '" + pressed + "'\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string button = "<button><buttonnumber>2</buttonnumber><text>Scan</text><program>" + program +
                             "</program><owner>any</owner></button>";
  // A second client's button names its program relative to a folder: never started.
  WriteText(Filters() + "/model.buttons", "<dashbuttons>\n" + button + "\n</dashbuttons>");
  ASSERT_EQ(chmod((Filters() + "/model.buttons").c_str(), 0644), 0);  // its owner's alone: it may name a program
  WriteText(
      Filters() + "/other.buttons",
      "<dashbuttons><button><buttonnumber>1</buttonnumber><program>bin/relative</program></button></dashbuttons>");
  const auto runs = [&] {
    const std::string text = Exists(pressed) ? ReadText(pressed) : "";
    size_t count = 0;
    for (size_t at = 0; (at = text.find("pressed\n", at)) != std::string::npos; at += 8) ++count;
    return count;
  };
  std::unique_ptr<COsMonitor> monitor = Monitor(OS_MONITORMODE_PLAIN);
  ASSERT_TRUE(monitor->MonitorStart(0));
  const auto refused = [&](const std::string& name) {
    return "usbpnp>>> program not in any buttons file...<" + name + ">";
  };
  char record[512];
  ASSERT_TRUE(OsMonitorCacheEventsText(button.c_str(), static_cast<uint64_t>(time(nullptr)), record, sizeof record));
  WriteText(m_dir / "outside.events", "{\"program\":\"" + program + "\"}");
  struct Case {
    const char* what;
    std::string name;
    std::string text;
    int age;
    size_t runs;
    std::string line;  // the refusal this case logs, or the one of a later record
  } cases[] = {
      {"a program no buttons file names", "a.events", "{\"program\":\"/bin/true\"}", 0, 0, refused("/bin/true")},
      {"a longer name", "b.events", "{\"program\":\"" + program + "x\"}", 0, 0, refused(program + "x")},
      {"the button's program", "c.events", "{\"timestamp\":1,\"username\":\"alice\",\"program\":\"" + program + "\"}",
       0, 1, ""},
      {"the service's own record", "d.events", record, 0, 2, ""},
      {"an empty program", "e.events", "{\"program\":\"\"}", 0, 2, ""},
      {"a record four seconds old", "f.events", "{\"program\":\"" + program + "\"}", 4, 2, ""},
      {"not a record", "g.events", "program", 0, 2, ""},
      {"a button's program without its folder", "h.events", "{\"program\":\"bin/relative\"}", 0, 2,
       "usbpnp>>> Spawn failed: bin/relative"},
  };
  int sentinel = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Place(c.name, c.text, c.age);
    if (!c.line.empty()) {
      EXPECT_TRUE(WaitFor([&] { return m_log.Count(c.line) == 1; })) << c.line;
    } else if (c.runs > runs()) {
      EXPECT_TRUE(WaitFor([&] { return runs() >= c.runs; }));
    } else {
      // Nothing to wait for: a later record, walked after this one, tells it was seen.
      const std::string later = "/nonexistent/later-" + std::to_string(++sentinel);
      Place("z.events", "{\"program\":\"" + later + "\"}");
      EXPECT_TRUE(WaitFor([&] { return m_log.Count(refused(later)) == 1; })) << later;
    }
    EXPECT_EQ(runs(), c.runs);
  }
  // A name that is a link is not read through.
  ASSERT_EQ(symlink((m_dir / "outside.events").c_str(), (Lists() + "/link.events").c_str()), 0);
  const std::string later = "/nonexistent/after-the-link";
  Place("z.events", "{\"program\":\"" + later + "\"}");
  EXPECT_TRUE(WaitFor([&] { return m_log.Count(refused(later)) == 1; }));
  EXPECT_EQ(runs(), 2u);
  monitor->MonitorStop();
}

// Clients write the buttons files: an events record's program runs with the rights of
// the owner of the buttons file that names it; a file others may write names none, and a
// link is no buttons file.
TEST_F(MonitorStartTest, AnEventsProgramRunsAsTheOwnerOfItsButtonsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the buttons file another owner";
  Set(OS_CFGTAG_APPLICATION, "vudaduzidevaziro");
  MakeFolder(Lists());
  MakeFolder(Filters());
  // The unprivileged owner reaches the program and its output folder.
  ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
  const std::string out = m_dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  const std::string result = out + "/result";
  const std::string program = m_dir / "whoami.sh";
  WriteText(program, "#!/bin/sh\necho $$ $(id -u) $(id -g) $(id -G) > '" + result + ".tmp'; mv '" + result + ".tmp' '" +
                         result + "'\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string buttons = Filters() + "/model.buttons";
  const std::string text = "<dashbuttons><button><buttonnumber>2</buttonnumber><program>" + program +
                           "</program></button></dashbuttons>";
  const std::string outside = m_dir / "outside.buttons";
  WriteText(outside, text);
  ASSERT_EQ(chown(outside.c_str(), kNobodyUid, kNobodyGid), 0);
  ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
  std::unique_ptr<COsMonitor> monitor = Monitor(OS_MONITORMODE_PLAIN);
  ASSERT_TRUE(monitor->MonitorStart(0));
  const struct {
    const char* name;
    std::function<void()> plant;
    const char* identity;  // "uid gid groups" of the program; null: not started
    std::string line;
  } rows[] = {
      {"its owner's rights", [&] { ASSERT_EQ(std::system(("cp -p '" + outside + "' '" + buttons + "'").c_str()), 0); },
       "65534 65534 65534", ""},
      {"writable by others", [&] { ASSERT_EQ(chmod(buttons.c_str(), 0664), 0); }, nullptr,
       "usbpnp>>> buttons file writable by others, it names no program...<" + buttons + ">"},
      {"a link to a buttons file",
       [&] {
         ASSERT_EQ(unlink(buttons.c_str()), 0);
         ASSERT_EQ(symlink(outside.c_str(), buttons.c_str()), 0);
       },
       nullptr, "usbpnp>>> program not in any buttons file...<" + program + ">"},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    row.plant();
    Place(std::to_string(++index) + ".events", "{\"program\":\"" + program + "\"}");
    if (row.identity == nullptr) {
      EXPECT_TRUE(WaitFor([&] { return m_log.Count(row.line) == 1; })) << row.line;
      EXPECT_EQ(m_log.CountContaining("usbpnp>>> program started: "), 0u);
      EXPECT_FALSE(Exists(result));
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return Exists(result); }));
    const std::string said = ReadText(result);
    (void)waitpid(static_cast<pid_t>(std::stol(said)), nullptr, 0);  // it ends on its own; the service lets it go
    EXPECT_EQ(said.substr(said.find(' ') + 1), std::string(row.identity) + "\n");
    ASSERT_EQ(unlink(result.c_str()), 0);
  }
  monitor->MonitorStop();
}

// The static-IP thread: started only with the mask's static-IP bit and a static-IP entry
// in the filters, the start returning once the thread has marked itself; a second start
// after a stop finds the first run alive, fails with its line and does not go online.
TEST_F(MonitorStartTest, TheStaticIpThreadStartsOnce) {
  Library();
  MakeFolder(Lists());
  const std::string staticip =
      "<device><folder>model</folder><group>models</group><devicetype>adf</devicetype><staticip><vid>0x04c5</vid>"
      "<pid>0x1234</pid><ipdns><![CDATA[127.0.0.1]]></ipdns><lockportout>1</lockportout></staticip></device>";
  struct Case {
    const char* what;
    const char* mask;
    std::string devices;
    bool thread;
  } cases[] = {
      {"a static-IP entry", "4", Wanted("usb") + staticip, true},
      {"the entry without the mask's bit", "3", Wanted("usb") + staticip, false},
      {"the mask's bit without an entry", "4", Wanted("usb"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set(OS_CFGTAG_FORCEMONITORMASK, c.mask);
    Filter(c.devices);
    std::unique_ptr<COsMonitor> service = Monitor(OS_MONITORMODE_SERVICE);
    ASSERT_NE(service->Online(), nullptr) << m_report;
    m_log.Clear();
    ASSERT_TRUE(service->MonitorStart(0));
    // The thread marks itself right after this line: the start waited for it.
    EXPECT_EQ(m_log.Count("staticip>>> started..."), c.thread ? 1u : 0u);
    EXPECT_TRUE(service->Online()->IsOnline());
    service->MonitorStop();
    EXPECT_FALSE(service->Online()->IsOnline());
    m_log.Clear();
    EXPECT_EQ(service->MonitorStart(0), !c.thread);
    EXPECT_EQ(m_log.Count("usbpnp>>> Start failed..."), c.thread ? 1u : 0u);
    EXPECT_EQ(service->Online()->IsOnline(), !c.thread);
    EXPECT_TRUE(OsDeviceListFilesArmed());
    service->MonitorStop();
  }
}

// The events record's program in both forms, and the buttons texts that name it; every
// prefix of a record names the whole program or none, never a piece of it.
TEST_F(MonitorStartTest, TheProgramOfAnEventsRecordAndTheButtonsThatNameIt) {
  char xml[512];
  ASSERT_TRUE(OsMonitorCacheEventsText(
      "<button><buttonnumber>2</buttonnumber><program>/opt/scan/run</program></button>", 1700000000, xml, sizeof xml));
  const std::string json = "{\"timestamp\":1700000000,\"username\":\"alice\",\"program\":\"/opt/scan/run\"}";
  struct Case {
    const char* what;
    std::string text;
    std::string program;
  } cases[] = {
      {"the service's record", xml, "/opt/scan/run"},
      {"the record after white space", std::string("\r\n ") + xml, "/opt/scan/run"},
      {"a JSON record", json, "/opt/scan/run"},
      {"a JSON record without a program", "{\"Event\":\"3\"}", ""},
      {"a program that is no text", "{\"program\":12}", ""},
      {"an empty text", "", ""},
      {"no record", "program=/opt/scan/run", ""},
      {"a long program kept to 511 characters", "{\"program\":\"/" + std::string(600, 'p') + "\"}",
       "/" + std::string(510, 'p')},
  };
  for (const Case& c : cases) {
    char program[512] = "x";
    COsMonitor::EventsProgram(c.text.c_str(), program, sizeof program);
    EXPECT_EQ(program, c.program) << c.what;
  }
  for (const std::string& whole : {std::string(xml), json}) {
    for (size_t length = 0; length < whole.size(); ++length) {
      char program[512] = "x";
      COsMonitor::EventsProgram(whole.substr(0, length).c_str(), program, sizeof program);
      EXPECT_TRUE(program[0] == '\0' || std::string(program) == "/opt/scan/run") << length << ": " << program;
    }
  }
  struct Buttons {
    const char* what;
    std::string text;
    bool named;
  } buttons[] = {
      {"a button's program", "<dashbuttons><button><program>/opt/scan/run</program></button></dashbuttons>", true},
      {"in CDATA, the second button",
       "<button><program>/a</program></button><button><program><![CDATA[/opt/scan/run]]></program></button>", true},
      {"a longer program", "<button><program>/opt/scan/run2</program></button>", false},
      {"a shorter one", "<button><program>/opt/scan</program></button>", false},
      {"outside any button", "<program>/opt/scan/run</program>", false},
      {"a button without its end", "<button><program>/opt/scan/run</program>", false},
      {"the program as another element", "<button><argument>/opt/scan/run</argument></button>", false},
  };
  for (const Buttons& b : buttons)
    EXPECT_EQ(COsMonitor::ButtonsNameProgram(b.text.c_str(), "/opt/scan/run"), b.named) << b.what;
  EXPECT_FALSE(COsMonitor::ButtonsNameProgram("<button><program></program></button>", ""));
}

}  // namespace
