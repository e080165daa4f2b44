// The per-client path: the client as a process of its own, started as clients start,
// watching its list and events files while this process writes them as the service does; the age rule with the clock
// set; the single-user scanner at 127.0.0.2 refusing the client; the unregister document.
#include <signal.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdlib>
#include <ctime>

#include "hostlib/base/os_clock.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/monitor_callbacks/callbacks_fixture.h"
#include "tests/support/python_peer.h"

namespace {

std::string Now() { return std::to_string(static_cast<long long>(time(nullptr))); }

const char kInquiry[] =
    "{\"SystemStatus\":{\"DASHGraphicFormat\":\"png\",\"DASHGraphicWidth\":\"320\",\"DASHGraphicHeight\":\"240\"}}";
const char kConnectedHead[] =
    "<callback><event>connected</event><username><![CDATA[bob]]></username><dashgraphicformat><![CDATA[png]]>"
    "</dashgraphicformat><dashgraphicwidth>320</dashgraphicwidth><dashgraphicheight>240</dashgraphicheight><device>";
const char kDisconnectedHead[] =
    "<callback><event>disconnected</event><username><![CDATA[bob]]></username><device>";

// The client process: a callback-mode monitor started on the common folder NVQ_CB_ROOT,
// with the per-client list (NVQ_CB_LIST "new") or the slot file ("slot", with a filter
// asking for the scanner SN1 on USB); every document and connection record it gets goes
// to NVQ_CB_ROOT/docs.txt. Stops and ends when the test closes its pipe.
TEST_F(CallbacksTest, DISABLED_ClientProcess) {
  const char* root = getenv("NVQ_CB_ROOT");
  const char* list = getenv("NVQ_CB_LIST");
  ASSERT_NE(root, nullptr);
  ASSERT_NE(list, nullptr);
  Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, root);
  Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, root);
  const bool perClient = strcmp(list, "new") == 0;
  std::unique_ptr<COsMonitor> monitor(new COsMonitor(OS_MONITORMODE_CALLBACK, nullptr, "model",
                                                     reinterpret_cast<void*>(&Recorder::Document), &m_recorder, 0,
                                                     nullptr, 0, perClient));
  if (!perClient) {
    const OsUsbFind filter = Scanner(OS_USBWIRE_USB, "SN1");
    ASSERT_NE(monitor->FilterList()->Lnk()->AddAndLock(&filter, nullptr, false, false), nullptr);
  }
  monitor->SetConnectionCallback(reinterpret_cast<COsUsb*>(kOwner), &Recorder::Connection,
                                 reinterpret_cast<void*>(kContext));
  ASSERT_TRUE(monitor->MonitorStart(0));
  const char ready = 'R';
  ASSERT_EQ(write(4, &ready, 1), 1);
  const std::string docs = std::string(root) + "/docs.txt";
  size_t written = 0;
  for (;;) {
    pollfd entry{3, POLLIN, 0};
    const bool ended = poll(&entry, 1, 10) == 1;
    const std::vector<std::string> items = m_recorder.Items();
    if (items.size() != written) {
      std::string all;
      for (const std::string& item : items) all += item + kSeparator;
      Replace(docs, all);
      written = items.size();
    }
    if (ended) break;
  }
  monitor->MonitorStop();
}

class ClientPathTest : public CallbacksTest {};

TEST_F(ClientPathTest, AClientProcessGetsEventsAndConnections) {
  HelperProcess client({"NVQ_CB_ROOT=" + Root(), "NVQ_CB_LIST=new"}, "CallbacksTest.DISABLED_ClientProcess");
  ASSERT_GT(client.Pid(), 0);
  char ready = 0;
  ASSERT_TRUE(client.Receive(&ready, 30000));

  // The first record: one monitoring document, then its own.
  Replace(Events(), "{\"timestamp\":" + Now() +
                        ",\"username\":\"alice\",\"Source\":\"ADF\",\"Event\":\"3\",\"owner\":\"me\"}");
  ASSERT_TRUE(WaitDocs(2));
  EXPECT_EQ(Docs()[0], "<callback><event>monitoring</event><username><![CDATA[alice]]></username></callback>");
  EXPECT_EQ(Docs()[1],
            "<callback><event>button</event><username><![CDATA[alice]]></username><owner><![CDATA[me]]></owner>"
            "<source>adf</source><button>3</button></callback>");
  // A word without source: the other-event form, and no second monitoring document.
  Replace(Events(), "{\"timestamp\":" + Now() + ",\"username\":\"alice\",\"Event\":\"Jam\"}");
  ASSERT_TRUE(WaitDocs(3));
  EXPECT_EQ(Docs()[2], "<callback><event>jam</event><username><![CDATA[alice]]></username></callback>");
  // The service's own record form.
  Replace(Events(), "<events><button><buttonnumber>4</buttonnumber><timestamp>" + Now() +
                        "</timestamp><programstart><![CDATA[/bin/true]]></programstart></button></events>");
  ASSERT_TRUE(WaitDocs(4));
  EXPECT_EQ(Docs()[3],
            "<callback><event>button</event><username><![CDATA[alice]]></username><owner><![CDATA[]]></owner>"
            "<source></source><button>4</button></callback>");

  // The client's list: the user of user.list, the scanner's graphic values, the record.
  Replace(Lists() + "/user.list", "true\r\n7\r\n\r\nbob\r\n");
  Replace(Filters() + "/model.inquiry", kInquiry);
  WriteClientList({Scanner(OS_USBWIRE_USB, "SN1")});
  ASSERT_TRUE(WaitDocs(6));
  std::vector<std::string> docs = Docs();
  EXPECT_EQ(docs[4].rfind(kConnectedHead, 0), 0u) << docs[4];
  EXPECT_NE(docs[4].find("SN1"), std::string::npos) << docs[4];
  EXPECT_EQ(docs[4].find("<device>", strlen(kConnectedHead)), std::string::npos) << "the inner text only";
  EXPECT_EQ(docs[5], "#conn 600 0 2 119 1 20816");
  WriteClientList({});
  ASSERT_TRUE(WaitDocs(8));
  docs = Docs();
  EXPECT_EQ(docs[6].rfind(kDisconnectedHead, 0), 0u) << docs[6];
  EXPECT_EQ(docs[6].substr(strlen(kDisconnectedHead)), docs[4].substr(strlen(kConnectedHead)));
  EXPECT_EQ(docs[7], "#conn 600 0 2 119 2 20816");
  client.Send('Q');
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(Docs().size(), 8u);
}

int64_t g_start = 0;
int64_t g_now = 0;
int64_t Start() { return g_start; }
int64_t Clock() { return g_now; }

// With grace 1 an event 2 s older than the process is dropped, unless the clock now
// reads before the process start.
TEST_F(ClientPathTest, TheAgeRuleWithTheClockSet) {
  std::unique_ptr<COsMonitor> monitor(ClientMonitor());
  g_start = 1700000000;
  g_now = g_start + 10;
  OsMonitorSetClock(&Start, &Clock);
  const std::string old = "{\"timestamp\":1699999998,\"username\":\"alice\",\"Event\":\"3\",\"Source\":\"Flatbed\"}";
  EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(old.c_str()), 0);
  ASSERT_EQ(m_recorder.Count(), 1u);  // the monitoring document alone, without the driver-bound line
  EXPECT_EQ(m_log.Count("event>>> <callback><event>monitoring</event><username><![CDATA[alice]]></username></callback>"),
            1u);
  EXPECT_EQ(m_log.CountContaining("<DEV2DRV>"), 0u);
  EXPECT_EQ(m_log.Count("usbpnp>>> We spotted an event older than our process, skipping it..."), 1u);
  g_now = g_start - 100;
  EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(old.c_str()), 0);
  ASSERT_EQ(m_recorder.Count(), 2u);
  EXPECT_EQ(m_recorder.Items()[1],
            "<callback><event>button</event><username><![CDATA[alice]]></username><owner><![CDATA[]]></owner>"
            "<source>flatbed</source><button>3</button></callback>");
  EXPECT_EQ(m_log.CountContaining("but the current time is less than our process start time"), 1u);
  // A larger grace takes it too.
  g_now = g_start + 10;
  Set(OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD, "2");
  EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(old.c_str()), 0);
  EXPECT_EQ(m_recorder.Count(), 3u);
}

// A "monitoring" record sets the mark itself: its document is of the other-event form.
TEST_F(ClientPathTest, AMonitoringRecordSendsNoSeparateMonitoringDocument) {
  std::unique_ptr<COsMonitor> monitor(ClientMonitor());
  EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback("{\"timestamp\":0,\"username\":\"u\",\"Event\":\"Monitoring\"}"), 0);
  EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(("{\"timestamp\":" + Now() + ",\"Event\":\"7\"}").c_str()), 0);
  // Nothing for a text that is no record, nor for a vanished file.
  EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback("not a record"), 0);
  EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(""), 0);
  const std::vector<std::string> items = m_recorder.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "<callback><event>monitoring</event><username><![CDATA[u]]></username></callback>");
  EXPECT_EQ(items[1],
            "<callback><event>button</event><username><![CDATA[u]]></username><owner><![CDATA[]]></owner>"
            "<source></source><button>7</button></callback>");
  EXPECT_EQ(m_log.Count("event>>> COsMonitor::MonitorNewPnpListRegistercallback: monitoring callback sent..."), 0u);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> events record unreadable..."), 1u);
  EXPECT_EQ(m_log.CountContaining("<DEV2DRV>"), 2u);
}

// The scanner in single-user mode refuses this PC: documents and records are dropped
// until the next added entry, whose check the scanner then lets through.
TEST_F(ClientPathTest, ASingleUserScannerSilencesTheClientUntilTheNextArrival) {
  const std::string api = m_dir / "api";
  ASSERT_EQ(std::system(("mkdir -p '" + api + "'").c_str()), 0);
  WriteText(api + "/config_settings.json", "{\"SystemStatus\":{\"UserMode\":\"SINGLE\"}}");
  WriteText(api + "/scanner_event.status", "403");
  WriteText(Filters() + "/pcid.txt", "0a1b2c3d-0000-4000-8000-000000000001");
  PythonPeer peer("http_peer.py", {"--host", "127.0.0.2", "--port", "80", "--api", api});
  ASSERT_EQ(peer.Port(), 80);
  std::unique_ptr<COsMonitor> monitor(ClientMonitor());
  monitor->SetConnectionCallback(reinterpret_cast<COsUsb*>(kOwner), &Recorder::Connection,
                                 reinterpret_cast<void*>(kContext));

  WriteClientList({Scanner(OS_USBWIRE_ETHER, "SN2", "127.0.0.2")});
  EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(nullptr), 0);
  EXPECT_EQ(m_recorder.Count(), 0u);
  EXPECT_EQ(m_log.Count("event>>> disabled (not owner)"), 1u);
  EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(("{\"timestamp\":" + Now() + ",\"Event\":\"1\"}").c_str()), 0);
  EXPECT_EQ(m_log.Count("event>>> disabled (not owner)"), 2u);
  WriteClientList({});
  EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(nullptr), 0);
  EXPECT_EQ(m_recorder.Count(), 0u);

  // The scanner now accepts the DELETE: the next arrival is reported.
  ASSERT_EQ(std::remove((api + "/scanner_event.status").c_str()), 0);
  WriteText(api + "/scanner_event.json", "{}");
  WriteClientList({Scanner(OS_USBWIRE_ETHER, "SN2", "127.0.0.2")});
  EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(nullptr), 0);
  const std::vector<std::string> items = m_recorder.Items();
  ASSERT_EQ(items.size(), 2u);
  // No settings text of the scanner: the graphic values are empty.
  EXPECT_EQ(items[0].rfind("<callback><event>connected</event><username><![CDATA[]]></username><dashgraphicformat>"
                           "<![CDATA[]]></dashgraphicformat><dashgraphicwidth></dashgraphicwidth><dashgraphicheight>"
                           "</dashgraphicheight><device>",
                           0),
            0u)
      << items[0];
  EXPECT_EQ(items[1], "#conn 600 0 2 119 1 20816");
  EXPECT_EQ(m_log.Count("event>>> disabled (not owner)"), 2u);
}

// The third non-empty line of user.list names the user; a shorter list or none keeps
// the name the monitor has.
TEST_F(ClientPathTest, TheUserListNamesTheUser) {
  struct Row {
    const char* list;  // null: no file
    const char* user;
  } const rows[] = {{"true\n7\nbob", "bob"},         {"false\r\n\r\n8\r\ncarol\r\nextra", "carol"},
                    {"true\n7", "carol"},             {nullptr, "carol"},
                    {"true\n7\n<b>]]>x", "<b>x"}};
  std::unique_ptr<COsMonitor> monitor(ClientMonitor());
  bool present = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list != nullptr ? row.list : "(none)");
    m_recorder.Clear();
    if (row.list != nullptr) {
      Replace(Lists() + "/user.list", row.list);
    } else {
      std::remove((Lists() + "/user.list").c_str());
    }
    present = !present;
    WriteClientList(present ? std::vector<OsUsbFind>{Scanner(OS_USBWIRE_USB, "SN4")} : std::vector<OsUsbFind>{});
    EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(nullptr), 0);
    const std::vector<std::string> items = m_recorder.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NE(items[0].find(std::string("<username><![CDATA[") + row.user + "]]></username>"), std::string::npos)
        << items[0];
  }
}

// A scanner not in single-user mode is never asked to delete; a PC id that does not fit
// a URL's query is not sent.
TEST_F(ClientPathTest, OnlyASingleUserScannerWithAUsablePcIdIsAskedToDelete) {
  const std::string api = m_dir / "api";
  ASSERT_EQ(std::system(("mkdir -p '" + api + "'").c_str()), 0);
  WriteText(api + "/scanner_event.status", "403");
  PythonPeer peer("http_peer.py", {"--host", "127.0.0.2", "--port", "80", "--api", api});
  ASSERT_EQ(peer.Port(), 80);
  struct Row {
    const char* settings;
    const char* pcid;
  } const rows[] = {{"{\"SystemStatus\":{\"UserMode\":\"MULTI\"}}", "0a1b2c3d-0000-4000-8000-000000000001"},
                    {"{\"SystemStatus\":{\"UserMode\":\"SINGLE\"}}", "x&PCID=other"},
                    {"{\"SystemStatus\":{\"UserMode\":\"SINGLE\"}}", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pcid);
    m_recorder.Clear();
    WriteText(api + "/config_settings.json", row.settings);
    WriteText(Filters() + "/pcid.txt", row.pcid);
    std::unique_ptr<COsMonitor> monitor(ClientMonitor());
    WriteClientList({Scanner(OS_USBWIRE_ETHER, "SN3", "127.0.0.2")});
    EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(nullptr), 0);
    EXPECT_EQ(m_recorder.Count(), 1u);
    WriteClientList({});
  }
  EXPECT_EQ(m_log.Count("event>>> disabled (not owner)"), 0u);
  EXPECT_EQ(m_log.Count("usbpnp>>> not a PC id..."), 1u);
}

// A copy of sleep running under the uninstaller's name.
class Installer {
 public:
  Installer(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    if (std::system(("cp /bin/sleep '" + path + "'").c_str()) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      execl(path.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && OsProcessFind(name.c_str(), false, nullptr, 0) != OS_STS_SUCCESS; ++i)
      (void)OsSleep(10, __FILE__, __LINE__);
  }
  ~Installer() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    (void)waitpid(m_pid, nullptr, 0);
  }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

// The service is gone and an uninstaller or installer runs: one unregister document,
// however many changes follow; with the service's online file there is none.
TEST_F(ClientPathTest, OneUnregisterDocumentWhileAnInstallerRuns) {
  struct Row {
    const char* program;
    const char* reason;
    const char* line;
  } const rows[] = {
      {"UNWISE.EXE", "uninstall", "unregister/UNWISE.EXE"},
      {"set_up_wizard.exe", "install", "unregister/set_up_wizard.exe"},
      {"SET_UP~1.EXE", "install", "unregister/set_up_wizard.exe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    m_recorder.Clear();
    m_log.Clear();
    WriteText(Lists() + "/online", "");
    std::unique_ptr<COsMonitor> online(ClientMonitor());
    std::unique_ptr<COsMonitor> monitor(ClientMonitor());
    Installer installer(m_dir.Path(), row.program);
    ASSERT_GT(installer.Pid(), 0);
    EXPECT_EQ(online->MonitorNewPnpListRegistercallback(nullptr), 0);
    EXPECT_EQ(m_recorder.Count(), 0u);
    ASSERT_EQ(std::remove((Lists() + "/online").c_str()), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(monitor->MonitorNewPnpListRegistercallback(nullptr), 0);
    const std::vector<std::string> items = m_recorder.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], std::string("<callback><event>unregister</event><username><![CDATA[]]></username><reason>") +
                            row.reason + "</reason><pid>" + std::to_string(installer.Pid()) + "</pid></callback>");
    EXPECT_EQ(m_log.Count(std::string("event>>> COsMonitor::MonitorNewPnpListRegistercallback: ") + row.line +
                          " callback sent..."),
              1u);
  }
}

}  // namespace
