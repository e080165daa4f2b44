// The slot-list path on a real slot file: devices added by slot holders of this process
// (each holds its slots like another process would), matched against the monitor's
// filter list.
#include <sys/wait.h>

#include <ctime>
#include <fstream>
#include <memory>

#include "tests/hostlib/monitor_callbacks/callbacks_fixture.h"

namespace {

std::string Device(const char* serial, const std::string& extra = "") {
  return std::string("<device><folder>model</folder><devicefilename>usbscan-") + serial +
         "</devicefilename><model>QX-9</model><usb><vid>0x1a2b</vid><pid>0x0101</pid></usb><serialnumber><![CDATA[" +
         serial + "]]></serialnumber>" + extra + "</device>";
}
std::string EventsOf(const char* button, long long seconds) {
  return std::string("<events><button><buttonnumber>") + button + "</buttonnumber><timestamp>" +
         std::to_string(seconds) + "</timestamp><programstart><![CDATA[]]></programstart></button></events>";
}

class SlotListTest : public CallbacksTest {
 protected:
  void SetUp() override {
    CallbacksTest::SetUp();
    MakeMonitor(0);
  }
  // A callback-mode monitor without the per-client list; programStart: the button-program flag.
  void MakeMonitor(int32_t programStart) {
    m_monitor.reset(new COsMonitor(OS_MONITORMODE_CALLBACK, nullptr, "model",
                                   reinterpret_cast<void*>(&Recorder::Document), &m_recorder, programStart, nullptr, 0,
                                   false));
    // The filter asks for the scanner SN1 on USB.
    const OsUsbFind filter = Scanner(OS_USBWIRE_USB, "SN1");
    ASSERT_NE(m_monitor->FilterList()->Lnk()->AddAndLock(&filter, nullptr, false, false), nullptr);
    COsUsbPnpList* watcher = OsUsbMakePnpList(nullptr, nullptr, nullptr);
    ASSERT_NE(watcher, nullptr);
    OsMonitorCallbacksAccess::SetPnpList(*m_monitor, watcher);
  }
  void TearDown() override {
    m_holders.clear();
    m_monitor.reset();
    CallbacksTest::TearDown();
  }
  COsUsbPnpList* Hold(const std::string& device) {
    COsUsbPnpList* holder = OsUsbMakePnpList(nullptr, device.c_str(), nullptr);
    if (holder != nullptr) m_holders.emplace_back(holder, [](COsUsbPnpList* h) { OS_DELETE(h); });
    return holder;
  }
  void Release(COsUsbPnpList* holder) {
    for (auto it = m_holders.begin(); it != m_holders.end(); ++it)
      if (it->get() == holder) {
        m_holders.erase(it);
        return;
      }
  }
  std::vector<std::string> Change() {
    m_recorder.Clear();
    EXPECT_EQ(m_monitor->MonitorPnpListRegistercallback(nullptr), 0);
    return m_recorder.Items();
  }

  std::unique_ptr<COsMonitor> m_monitor;
  std::vector<std::unique_ptr<COsUsbPnpList, void (*)(COsUsbPnpList*)>> m_holders;
};

std::string Connected(const std::string& inner) {
  return "<callback>\r\n\t<event>connected</event>\r\n\t<username><![CDATA[]]></username>\r\n\t<device>\r\n\t\t" + inner +
         "</device>\r\n</callback>";
}
std::string Disconnected(const std::string& inner) {
  return "<callback>\r\n\t<event>disconnected</event>\r\n\t<username><![CDATA[]]></username>\r\n\t<device>\r\n\t\t" +
         inner + "</device>\r\n</callback>";
}
std::string Button(const char* number) {
  return std::string("<callback>\n\t<event>button</event>\n\t<username><![CDATA[]]></username>\t<button>") + number +
         "</button>\n</callback>";
}
// The inner text of a change element: its <pnp>, then the device's own.
std::string Inner(const char* pnp, const std::string& device) {
  return std::string("<pnp>") + pnp + "</pnp>" + device.substr(strlen("<device>"), device.size() - strlen("<device></device>"));
}

TEST_F(SlotListTest, OnlyFilteredDevicesAreReported) {
  // A device no filter asks for sends nothing.
  ASSERT_NE(Hold(Device("SN9")), nullptr);
  EXPECT_TRUE(Change().empty());
  // The filtered one: connected, then disconnected when its holder lets its slots go.
  const std::string device = Device("SN1");
  COsUsbPnpList* holder = Hold(device);
  ASSERT_NE(holder, nullptr);
  std::vector<std::string> items = Change();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], Connected(Inner("added", device)));
  EXPECT_EQ(m_log.Count("<DEV2DRV>" + items[0] + "</DEV2DRV>"), 1u);
  EXPECT_TRUE(Change().empty()) << "nothing changed";
  Release(holder);
  items = Change();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], Disconnected(Inner("removed", device)));
}

TEST_F(SlotListTest, AnAddedDeviceWithEventsGivesConnectedAndButton) {
  const std::string device = Device("SN1", EventsOf("2", static_cast<long long>(time(nullptr))));
  ASSERT_NE(Hold(device), nullptr);
  const std::vector<std::string> items = Change();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], Connected(Inner("added", device)));
  EXPECT_EQ(items[1], Button("2"));
}

TEST_F(SlotListTest, AButtonPressOnAConnectedDeviceAndAnOldOne) {
  const std::string device = Device("SN1");
  COsUsbPnpList* holder = Hold(device);
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(Change().size(), 1u);
  // The service records a press in the device's slot: its events follow the device.
  const std::string pressed = EventsOf("5", static_cast<long long>(time(nullptr)));
  ASSERT_EQ(holder->UpdateSlot(holder->OwnFirstSlot(), pressed.c_str()), OS_STS_SUCCESS);
  std::vector<std::string> items = Change();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], Button("5"));
  // A press older than the process is dropped.
  const std::string old = EventsOf("6", 1000);
  ASSERT_EQ(holder->UpdateSlot(holder->OwnFirstSlot(), old.c_str()), OS_STS_SUCCESS);
  EXPECT_TRUE(Change().empty());
  EXPECT_EQ(m_log.Count("usbpnp>>> We spotted an event older than our process, skipping it..."), 1u);
}

// A client process started on the slot file, the devices added and removed by slot
// holders of this process.
TEST_F(SlotListTest, AClientProcessFollowsTheSlotFile) {
  HelperProcess client({"NVQ_CB_ROOT=" + Root(), "NVQ_CB_LIST=slot"}, "CallbacksTest.DISABLED_ClientProcess");
  ASSERT_GT(client.Pid(), 0);
  char ready = 0;
  ASSERT_TRUE(client.Receive(&ready, 30000));
  ASSERT_NE(Hold(Device("SN9")), nullptr);  // no filter asks for it
  const std::string device = Device("SN1", EventsOf("3", static_cast<long long>(time(nullptr))));
  COsUsbPnpList* holder = Hold(device);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(WaitDocs(2));
  EXPECT_EQ(Docs()[0], Connected(Inner("added", device)));
  EXPECT_EQ(Docs()[1], Button("3"));
  Release(holder);
  ASSERT_TRUE(WaitDocs(3));
  EXPECT_EQ(Docs()[2], Disconnected(Inner("removed", device)));
  client.Send('Q');
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(Docs().size(), 3u);
}

// In the scanner service with the button-program flag, a press starts the program the
// device's buttons file gives its button; a button without one starts nothing.
TEST_F(SlotListTest, TheServiceStartsTheProgramOfThePressedButton) {
  Set(OS_CFGTAG_APPLICATION, "/opt/nvq/VudaduzidevaziRo/service");
  MakeMonitor(1);
  // Named apart per test process: the service finds a running program by its file name.
  const std::string recorder = m_dir / ("slotrecorder-" + std::to_string(getpid()) + ".exe");
  const std::string started = m_dir / "started";
  ASSERT_EQ(std::system(("cp /bin/sh '" + recorder + "'").c_str()), 0);
  WriteText(Filters() + "/model.buttons",
            "<dashbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>2</buttonnumber>\n\t\t\t<program>" + recorder +
                "</program>\n\t\t\t<owner>any</owner>\n\t\t\t<argument>-c</argument>\n\t\t\t<argument><![CDATA[echo $$ >> '" +
                started + "']]></argument>\n\t\t</button>\n\t\t<button>\n\t\t\t<buttonnumber>4</buttonnumber>\n\t\t\t"
                "<text>none</text>\n\t\t</button>\n</dashbuttons>\n");
  COsUsbPnpList* holder = Hold(Device("SN1", EventsOf("2", static_cast<long long>(time(nullptr)))));
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(Change().size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return !ReadText(started).empty(); }));
  // The program ends by itself; collected here unless the starter did (then not ours).
  std::ifstream in(started);
  long pid = 0;
  ASSERT_TRUE(in >> pid);
  EXPECT_TRUE(WaitFor([pid] { return waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) != 0; }));
  EXPECT_EQ(m_log.Count("usbpnp>>> program started: <" + recorder + ">"), 1u);
  // Button 4 has no program.
  ASSERT_EQ(holder->UpdateSlot(holder->OwnFirstSlot(), EventsOf("4", static_cast<long long>(time(nullptr))).c_str()),
            OS_STS_SUCCESS);
  const std::vector<std::string> items = Change();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], Button("4"));
  EXPECT_EQ(m_log.Count("usbpnp>>> button not found..."), 1u);
  EXPECT_EQ(m_log.Count("usbpnp>>> device for button not found..."), 0u);
}

}  // namespace
