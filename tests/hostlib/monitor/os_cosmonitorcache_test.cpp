// The monitor cache against the simulated driver libraries: the order and bytes of the
// tasks, the failure paths and their clean-up, the callbacks and the reconnection thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/scanner/os_cosusbtypes.h"
#include "tests/hostlib/monitor/monitor_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// A valid set (its program exists): sending it leaves the file as it is.
const char kButtons[] =
    "<dashbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>2</buttonnumber>\n\t\t\t<text>Scan</text>\n"
    "\t\t\t<program>/bin/sh</program>\n\t\t\t<owner>any</owner>\n\t\t</button>\n</dashbuttons>";

// Gives a pointer in the `%p` form. The tests compare it with the addresses found in
// registercallback tasks and build callback texts from it, so it must print exactly as the cache
// does.
std::string Address(const void* pointer) {
  char text[32];
  EXPECT_GT(SStrPrintf(text, sizeof text, "%p", pointer), 0);
  return text;
}

using NameList = std::vector<std::string>;

// Follows one USB set-up from the first task to the unload. The name list fixes the order, and the
// later index comparisons rely on it: tasks[3] is setdashbuttons, while tasks[4] and tasks[5] are
// the two registrations.
TEST_F(MonitorTest, DriverOrderBytesAndIds) {
  Install(SIM_DEVICE_PATH, "device.so");
  Buttons(kButtons);
  // Held by pointer so that the destructor can run in the middle of the test and the tasks it
  // sends can be read afterwards.
  auto cache = std::make_unique<COsMonitorCache>(0, kUsbDevice, "false", "", "");
  ASSERT_TRUE(cache->InitializeButtonMonitoring());
  // One resourcelock is followed by two resourceunlocks in a successful set-up. Other tests wait
  // for that second unlock as the sign that a set-up has finished.
  const NameList expected = {"interfaceopen",    "resourcelock",     "sessionbegin",   "setdashbuttons",
                          "registercallback", "registercallback", "resourceunlock", "resourceunlock"};
  EXPECT_EQ(Names(), expected);
  const std::vector<DriverTask> tasks = Tasks();
  ASSERT_EQ(tasks.size(), expected.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(tasks[i].name);
    // The length counts the whole task text, including the digits of the bytes field itself.
    EXPECT_EQ(Field(tasks[i].text, "bytes"), Digits(tasks[i].text.size()));
    // Ids start at 1 and rise by one with each task, so the task at index i carries i + 1.
    EXPECT_EQ(Field(tasks[i].text, "id"), Digits(i + 1));
    EXPECT_EQ(Field(tasks[i].text, "reply"), Digits(0));
  }
  const std::string version = m_cfg->GetVersion();
  // The bytes and id fields differ from task to task while kEnvelope is one constant, so the text
  // goes through Unpatched before it is compared.
  EXPECT_EQ(Unpatched(tasks[0].text),
            std::string(kEnvelope) +
                "\n\t<interfaceopen>\n\t\t<callername>vudaduzidevaziro</callername>\n\t\t<versioncallername>" +
                version +
                "</versioncallername>\n\t\t<devicefilename><![CDATA[usbscan7]]></devicefilename>\n\t\t<debug>\n\t\t\t"
                "<imagesfromscanner>off</imagesfromscanner>\n\t\t</debug>\n\t\t<simulate>\n\t\t\t<simulation>false"
                "</simulation>\n\t\t\t<simmodel></simmodel>\n\t\t\t<simflatbed></simflatbed>\n\t\t</simulate>\n\t"
                "</interfaceopen>\n</task>");
  EXPECT_EQ(Unpatched(tasks[1].text), std::string(kEnvelope) + "\n\t<resourcelock>\n\t</resourcelock>\n</task>");
  EXPECT_EQ(Unpatched(tasks[2].text),
            std::string(kEnvelope) +
                "\n\t<sessionbegin>\n\t\t<monitorbuttonevents>true</monitorbuttonevents>\n\t\t<eolmode>none</eolmode>"
                "\n\t\t<language>en_usa</language>\n\t</sessionbegin>\n</task>");
  // The content of the buttons file is carried over with only its outer tags renamed: dashbuttons
  // becomes setdashbuttons and button becomes dashbuttonitem. The inner fields and their tabs stay
  // as they were.
  EXPECT_EQ(Unpatched(tasks[3].text),
            std::string(kEnvelope) +
                "\n<setdashbuttons>\n\t\t<dashbuttonitem>\n\t\t\t<buttonnumber>2</buttonnumber>\n\t\t\t<text>Scan"
                "</text>\n\t\t\t<program>/bin/sh</program>\n\t\t\t<owner>any</owner>\n\t\t</dashbuttonitem>\n"
                "</setdashbuttons>\n</task>");
  // Both arrays follow the order of registration, so index 0 belongs to tasks[4] and index 1 to
  // tasks[5].
  const char* kinds[] = {"buttonevent", "connectionchange"};
  const void* functions[] = {reinterpret_cast<const void*>(&COsMonitorCache::CallbackButtonEvent),
                             reinterpret_cast<const void*>(&COsMonitorCache::CallbackConnectionChange)};
  for (int i = 0; i < 2; ++i) {
    // The driver receives the function and the cache as printed addresses. The second one comes
    // back in the userargumentptr of a callback, which is how a callback finds its cache.
    EXPECT_EQ(Unpatched(tasks[4 + i].text),
              std::string(kEnvelope) + "\n\t<registercallback>\n\t\t<callbackname>" + kinds[i] +
                  "</callbackname>\n\t\t<functionptr>" + Address(functions[i]) +
                  "</functionptr>\n\t\t<userargumentptr>" + Address(cache.get()) +
                  "</userargumentptr>\n\t</registercallback>\n</task>");
  }
  EXPECT_EQ(Unpatched(tasks[6].text), std::string(kEnvelope) + "\n\t<resourceunlock>\n\t</resourceunlock>\n</task>");
  EXPECT_EQ(m_log.Count("usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: exit button init successful..."), 1u);

  // A 125-character task carries its length in twenty digits.
  std::string task = std::string(kEnvelope) + "\n\t<noop>";
  const std::string tail = "\n\t</noop>\n</task>";
  // The padding is whatever is left of 125 after the head and the tail, so the total stays 125
  // even if the length of kEnvelope changes.
  task += std::string(125 - task.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(task.size(), 125u);
  std::vector<char> buffer(task.begin(), task.end());
  // The buffer is larger than the text and filled with zeros, so the task is terminated and bytes
  // must come from the text length, 125, and not from the buffer size, 512.
  buffer.resize(512, '\0');
  EXPECT_NE(strstr(cache->CallScannerEntry(buffer.data(), buffer.size(), 1, 0), "<status>success</status>"), nullptr);
  EXPECT_EQ(Field(Tasks().back().text, "bytes"), "00000000000000000125");
  // The set-up used ids 1 to 8, so a task sent directly through CallScannerEntry takes the next
  // number of the same counter.
  EXPECT_EQ(Field(Tasks().back().text, "id"), Digits(9));

  // The destructor ends the session in reverse order and unloads the library.
  cache.reset();
  const NameList names = Names();
  // Eight set-up tasks, the noop and two closing tasks make eleven. Skipping the first nine leaves
  // just what the destructor sent.
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(NameList(names.begin() + 9, names.end()), (NameList{"sessionend", "interfaceclose"}));
  EXPECT_NE(ReadText(Lib() + "/driver.transcript").find("\nunload "), std::string::npos);
}

// A leading "L_" is dropped from the configured language, a value without it passes unchanged, and
// an empty value gives en_usa.
TEST_F(MonitorTest, LanguageRule) {
  struct Row {
    const char* configured;
    const char* language;
  } const rows[] = {{"L_deu", "deu"}, {"fra", "fra"}, {"", "en_usa"}};
  Install(SIM_DEVICE_PATH, "device.so");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.configured);
    Set(OS_CFGTAG_DEFAULTLANGUAGE, row.configured);
    // Without this the transcript would still start with the tasks of the previous row, and
    // tasks[2] would show that row's language.
    std::remove((Lib() + "/driver.transcript").c_str());
    {
      // The cache lives only inside this block. Its destructor adds closing tasks at the end of
      // the transcript, which leaves sessionbegin at index 2.
      COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
      ASSERT_TRUE(cache.InitializeButtonMonitoring());
    }
    const std::vector<DriverTask> tasks = Tasks();
    ASSERT_GE(tasks.size(), 3u);
    EXPECT_NE(tasks[2].text.find(std::string("<language>") + row.language + "</language>"), std::string::npos);
  }
}

// Makes the set-up fail at one step after another and checks the return value, the log line and
// the exact tasks, including those that undo the steps already done.
TEST_F(MonitorTest, FailureTable) {
  struct Row {
    const char* name;
    const char* script;
    const char* library;  // built library installed as device.so, null none
    // True does not mean that buttons are being monitored. A library that is missing or cannot be
    // opened also gives true, while a failure from resourcelock onwards, other than a refused
    // setdashbuttons, gives false. The reconnection thread retries after such a false.
    bool result;
    const char* line;
    // The clean-up depends on how far the set-up came. A failed resourcelock is followed by
    // interfaceclose alone, while a failed sessionbegin still gets a sessionend before it. A
    // refused setdashbuttons stops nothing, and the callbacks are registered as usual.
    NameList tasks;
  } const rows[] = {
      {"interfaceopen fails", "interfaceopen status failure\n", SIM_DEVICE_PATH, true,
       "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: interfaceopen failed...<", {"interfaceopen", "interfaceclose"}},
      {"resourcelock fails", "resourcelock status failure\n", SIM_DEVICE_PATH, false,
       "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: resourcelock failed...<",
       {"interfaceopen", "resourcelock", "interfaceclose"}},
      {"sessionbegin fails", "sessionbegin status failure\n", SIM_DEVICE_PATH, false,
       "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: sessionbegin failed...<",
       {"interfaceopen", "resourcelock", "sessionbegin", "sessionend", "interfaceclose"}},
      {"registercallback fails", "registercallback status failure\n", SIM_DEVICE_PATH, false,
       "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: registercallback failed...<",
       {"interfaceopen", "resourcelock", "sessionbegin", "setdashbuttons", "registercallback", "sessionend",
        "interfaceclose"}},
      {"setdashbuttons refused", "setdashbuttons status failure\n", SIM_DEVICE_PATH, true,
       "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: UpdateDash failed...",
       {"interfaceopen", "resourcelock", "sessionbegin", "setdashbuttons", "registercallback", "registercallback",
        "resourceunlock", "resourceunlock"}},
      {"entry throws", "interfaceopen answer throw\n", SIM_DEVICE_PATH, true, "scannerentry crashed...",
       {"interfaceopen", "interfaceclose"}},
      {"no reply", "interfaceopen answer null\n", SIM_DEVICE_PATH, true,
       "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: interfaceopen failed...<", {"interfaceopen", "interfaceclose"}},
      {"missing entry", "", SIM_DRIVER_NOENTRY_PATH, true,
       "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Unabled to load the ScannerEntry for the library", {}},
      {"missing library", "", nullptr, true, "could not find or load DLL file...", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The library of the previous row has to go, or the row with a null library would still find
    // one to load.
    std::remove((Lib() + "/device.so").c_str());
    std::remove((Lib() + "/driver.transcript").c_str());
    if (row.library) Install(row.library, "device.so");
    Script(row.script);
    Buttons(kButtons);
    // The log is shared by all rows, so it is emptied here for the count of exactly one line to
    // belong to this row.
    m_log.Clear();
    {
      COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
      EXPECT_EQ(cache.InitializeButtonMonitoring(), row.result);
      EXPECT_EQ(m_log.CountContaining(row.line), 1u);
      // Read while the cache is still alive, so the closing tasks in a failure row come from the
      // failed set-up itself and not from the destructor.
      EXPECT_EQ(Names(), row.tasks);
      // Everything was undone: the next set-up starts from scratch and the destructor
      // sends nothing more after a failure.
      if (!row.tasks.empty() && row.tasks.back() == "interfaceclose") {
        // A clean-up after a failed set-up reports success and sends nothing, because the session
        // has already been undone.
        const size_t before = Tasks().size();
        EXPECT_TRUE(cache.CleanupButtonMonitoring(false, nullptr));
        EXPECT_EQ(Tasks().size(), before);
      }
    }
    // The refused setdashbuttons row is left out here: its session is live, so the destructor adds
    // closing tasks to the list.
    if (!row.tasks.empty() && row.tasks.back() == "interfaceclose") {
      EXPECT_EQ(Names(), row.tasks);
    }
  }
}

// A busy answer leads to a pause of about a second and another try. One busy answer is overcome by
// the second try, but five in a row use up the tries and the set-up fails.
TEST_F(MonitorTest, BusyAnswersArePausedAndRetried) {
  struct Row {
    int busy;
    bool result;
    int pauses;
  } const rows[] = {{1, true, 1}, {5, false, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.busy);
    std::remove((Lib() + "/device.so").c_str());
    std::remove((Lib() + "/driver.transcript").c_str());
    Install(SIM_DEVICE_PATH, "device.so");
    Script("resourcelock busy " + std::to_string(row.busy) + "\n");
    COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
    const auto start = Clock::now();
    EXPECT_EQ(cache.InitializeButtonMonitoring(), row.result);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The lower bound allows five percent for timer tolerance: 0.95 s for one pause and 4.75 s for
    // five. The upper bound is wide so that a slow machine does not fail the test.
    EXPECT_GE(seconds, 0.95 * row.pauses);
    EXPECT_LT(seconds, row.pauses + 10.0);
    const std::vector<DriverTask> tasks = Tasks();
    // One interfaceopen comes before the busy tries, so these occupy the indexes 1 to row.busy.
    ASSERT_GE(tasks.size(), static_cast<size_t>(1 + row.busy));
    for (int i = 1; i <= row.busy; ++i) {
      EXPECT_EQ(tasks[i].name, "resourcelock");
      // Every try carries the id of the first.
      EXPECT_EQ(Field(tasks[i].text, "id"), Digits(2));
    }
    if (!row.result) {
      EXPECT_EQ(m_log.CountContaining("resourcelock failed...<"), 1u);
      EXPECT_EQ(Names().back(), "interfaceclose");
      // The counter went on with every try.
      EXPECT_EQ(Field(Tasks().back().text, "id"), Digits(2 + row.busy));
    } else {
      // After one busy answer tasks[1] is the refused lock, tasks[2] the accepted one and tasks[3]
      // the sessionbegin.
      EXPECT_EQ(tasks[1 + row.busy].name, "resourcelock");
      EXPECT_EQ(tasks[2 + row.busy].name, "sessionbegin");
    }
    m_log.Clear();
  }
}

// Both libraries are installed, yet the tasks are those of the event library: monitorbegin and
// userchanged appear, and there is no resourcelock, sessionbegin or callback registration.
TEST_F(MonitorTest, HttpEventLibrary) {
  Install(SIM_DEVICE_PATH, "device.so");
  Install(SIM_DEVICEEVENT_PATH, "deviceevent.so",
          "<devdevicelist><devicelist><device><usb><pipe>BULKOUTINTERRUPT</pipe></usb></device></devicelist>"
          "</devdevicelist>");
  {
    COsMonitorCache cache(0, kUsbDevice, "true", "S1", "alice");
    EXPECT_TRUE(cache.InitializeButtonMonitoring());
    EXPECT_EQ(Names(), (NameList{"interfaceopen", "monitorbegin", "userchanged"}));
    const std::vector<DriverTask> tasks = Tasks();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(Unpatched(tasks[0].text), std::string(kEnvelope) + "\n\t<interfaceopen>\n\t</interfaceopen>\n</task>");
    // Cuts out the text between the device tags; 8 is the length of "<device>". The monitorbegin
    // task must carry this part unchanged inside its own device list.
    const std::string inner(strstr(kUsbDevice, "<device>") + 8,
                            strstr(kUsbDevice, "</device>") - (strstr(kUsbDevice, "<device>") + 8));
    EXPECT_EQ(Unpatched(tasks[1].text),
              std::string(kEnvelope) + "\n\t<monitorbegin>\n\t    <devicelist>\n\t        <device>\n" + inner +
                  "\t        </device>\n\t    </devicelist>\n\t</monitorbegin>\n</task>");
    EXPECT_EQ(Unpatched(tasks[2].text),
              std::string(kEnvelope) +
                  "\n\t<userchanged>\n\t\t<loggedin>true</loggedin>\n\t\t<sessionid>S1</sessionid>\n\t\t<username>"
                  "<![CDATA[alice]]></username>\n\t</userchanged>\n</task>");
    EXPECT_EQ(m_log.Count("event>>> COsMonitorCache::MonitorUserChanged: <true> <alice>"), 1u);

    // A user change while monitoring: the record and the task follow it.
    cache.MonitorUserChanged("false", "S2", "bob");
    EXPECT_EQ(ReadText(m_dir / "common/vudaduzidevaziro/lists/user.list"), "false\nS2\nbob");
    EXPECT_NE(Tasks().back().text.find("<loggedin>false</loggedin>\n\t\t<sessionid>S2</sessionid>"), std::string::npos);
    // Only all three texts replace the record.
    cache.MonitorUserChanged("true", nullptr, "carol");
    EXPECT_EQ(ReadText(m_dir / "common/vudaduzidevaziro/lists/user.list"), "false\nS2\nbob");
  }
  // Checked after the block so that the destructor has run: monitoring ends before the interface
  // is closed.
  EXPECT_EQ(Names(), (NameList{"interfaceopen", "monitorbegin", "userchanged", "userchanged", "userchanged",
                            "monitorend", "interfaceclose"}));
}

// User changes from the caller's thread meet set-ups and tear-downs of the reconnection
// thread: the library is never unloaded under a call, and every task arrives whole.
TEST_F(MonitorTest, UserChangesDuringRestarts) {
  Install(SIM_DEVICEEVENT_PATH, "deviceevent.so", "<devdevicelist>BULKOUTINTERRUPT</devdevicelist>");
  Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "0");
  COsMonitorCache cache(0, kUsbDevice, "true", "S1", "alice");
  // Written by the test thread and read by the user thread, so it must be atomic.
  std::atomic<bool> stop{false};
  std::thread users([&] {
    // Calls without a pause, so that changes can fall before, during and after the set-ups and
    // tear-downs. Even rounds send "false" and odd ones "true".
    for (int i = 0; !stop; ++i) cache.MonitorUserChanged(i % 2 ? "true" : "false", "S", "bob");
  });
  for (int round = 0; round < 10; ++round) {
    // Taken before the start, so that the wait below sees the monitorbegin of this round and not
    // one from an earlier round.
    const size_t begun = CountOf("monitorbegin");
    cache.ReconnectionStart();
    ASSERT_TRUE(WaitFor([&] { return CountOf("monitorbegin") == begun + 1; }));
    EXPECT_TRUE(cache.ReconnectionStop());
  }
  stop = true;
  // The thread uses the cache by reference and adds to the transcript, so it has to end before the
  // tasks are counted and before the cache goes out of scope.
  users.join();
  // Each of the ten stops tears down the session its round had begun, which gives one monitorend
  // per round.
  EXPECT_EQ(CountOf("monitorend"), 10u);
  for (const DriverTask& task : Tasks()) {
    // A task that was cut short or mixed with another would no longer match its own length or end
    // with the closing tag, whose 7 characters are compared next.
    ASSERT_EQ(Field(task.text, "bytes"), Digits(task.text.size())) << task.text;
    EXPECT_EQ(task.text.compare(task.text.size() - 7, 7, "</task>"), 0) << task.text;
  }
}

// With the plain device library a user change is still recorded in the list, but no task goes to
// the driver.
TEST_F(MonitorTest, UserChangeWithoutHttpMonitoringWritesOnlyTheList) {
  Install(SIM_DEVICE_PATH, "device.so");
  COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cache.InitializeButtonMonitoring());
  const size_t before = Tasks().size();
  cache.MonitorUserChanged("true", "7", "alice");
  EXPECT_EQ(ReadText(m_dir / "common/vudaduzidevaziro/lists/user.list"), "true\n7\nalice");
  EXPECT_EQ(Tasks().size(), before);
}

// The folder names a library to load: one that leaves SystemDirectory's folders loads nothing.
TEST_F(MonitorTest, FolderNameLeavingItsFolderLoadsNothing) {
  Install(SIM_DEVICE_PATH, "device.so");
  // Puts a working library where the folder name would lead, so that only the refusal of the name
  // can explain why nothing is loaded.
  ASSERT_EQ(std::system(("mkdir -p '" + (m_dir / "elsewhere/lib") + "' && cp '" SIM_DEVICE_PATH "' '" +
                         (m_dir / "elsewhere/lib/device.so") + "'").c_str()),
            0);
  const char device[] = "<device><folder>../../elsewhere</folder><usb><vid>0x04c5</vid><pid>0x1234</pid></usb></device>";
  COsMonitorCache cache(0, device, nullptr, nullptr, nullptr);
  EXPECT_TRUE(cache.InitializeButtonMonitoring());
  EXPECT_GE(m_log.Count("usbpnp>>> bad folder name...<../../elsewhere>"), 1u);
  // A loaded copy would leave its transcript beside itself, so this place is checked as well as
  // the usual one.
  EXPECT_EQ(ReadText(m_dir / "elsewhere/lib/driver.transcript"), "");
  EXPECT_TRUE(Tasks().empty());
}

// The library is installed, but the device sits under ether instead of usb. The driver is then
// skipped and the set-up still returns true.
TEST_F(MonitorTest, NotAUsbDeviceLoadsNoDriver) {
  Install(SIM_DEVICE_PATH, "device.so");
  const char network[] = "<device><folder>model</folder><ether><vid>0x04c5</vid><pid>0x1234</pid></ether></device>";
  COsMonitorCache cache(0, network, nullptr, nullptr, nullptr);
  EXPECT_TRUE(cache.InitializeButtonMonitoring());
  EXPECT_EQ(m_log.CountContaining("not loading the driver (it's only used for USB buttons)..."), 1u);
  EXPECT_TRUE(Tasks().empty());
}

TEST_F(MonitorTest, CallbacksReachOnlyLiveCaches) {
  Install(SIM_DEVICE_PATH, "device.so");
  COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cache.InitializeButtonMonitoring());
  // Taken from the registercallback task, so the test uses the address the driver was really given
  // and then checks that it is the cache's own.
  const std::string self = UserArgument("device.so", "buttonevent");
  EXPECT_EQ(self, Address(&cache));
  // A valid address that belongs to no cache. It can only be refused by looking it up among the
  // live caches, not by testing it for null.
  int other = 0;
  struct Row {
    const char* name;
    // The function is chosen apart from the callbackname in the text. This lets the last two rows
    // send each function the name that belongs to the other one.
    const char* registered;  // the function fired
    std::string text;
    const char* line;
    size_t pressed;
  } const rows[] = {
      {"own address", "buttonevent",
       "<callback><callbackname>buttonevent</callbackname><userargumentptr>" + self +
           "</userargumentptr><buttonnumber>2</buttonnumber></callback>",
       "usbpnp>>> device button: <", 1},
      {"another address", "buttonevent",
       "<callback><callbackname>buttonevent</callbackname><userargumentptr>" + Address(&other) +
           "</userargumentptr><buttonnumber>2</buttonnumber></callback>",
       "Unknown userargumentptr <", 0},
      {"no address", "buttonevent",
       "<callback><callbackname>buttonevent</callbackname><userargumentptr>0</userargumentptr></callback>",
       "userargumentptr is null...", 0},
      {"wrong name", "buttonevent",
       "<callback><callbackname>connectionchange</callbackname><userargumentptr>" + self +
           "</userargumentptr></callback>",
       "Unknown callbackname <", 0},
      {"wrong name, connection", "connectionchange",
       "<callback><callbackname>buttonevent</callbackname><userargumentptr>" + self + "</userargumentptr></callback>",
       "Unknown callbackname <", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    ASSERT_EQ(Fire("device.so", row.registered, row.text), 0);
    EXPECT_EQ(m_log.CountContaining(row.line), 1u);
    // Only the row with the right name and a live address may reach the button handling; the
    // refused rows must leave no such line.
    EXPECT_EQ(m_log.CountContaining("usbpnp>>> device button: <"), row.pressed);
  }
  // A cache that is gone is unknown, even at the address the driver was given.
  const std::string text = "<callback><callbackname>buttonevent</callbackname><userargumentptr>" + self +
                           "</userargumentptr><button>3</button></callback>";
  m_log.Clear();
  {
    COsMonitorCache* gone = new COsMonitorCache(0, kUsbDevice, nullptr, nullptr, nullptr);
    // The address has to be printed before the delete. It then replaces the live cache's address
    // in the text, so the callback names a cache that did exist but is gone.
    const std::string address = Address(gone);
    delete gone;
    std::string stale = text;
    stale.replace(stale.find(self), self.size(), address);
    ASSERT_EQ(Fire("device.so", "buttonevent", stale), 0);
    EXPECT_EQ(m_log.CountContaining("Unknown userargumentptr <" + address + ">..."), 1u);
    EXPECT_EQ(m_log.CountContaining("usbpnp>>> device button: <"), 0u);
  }
}

TEST_F(MonitorTest, ConnectionChangeRestartsThroughTheReconnectionThread) {
  Install(SIM_DEVICE_PATH, "device.so");
  Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "0");
  Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, "300");
  auto cache = std::make_unique<COsMonitorCache>(0, kUsbDevice, nullptr, nullptr, nullptr);
  cache->ReconnectionStart();
  // The second resourceunlock ends a set-up, so two of them mean the thread has finished its first
  // one. Four of them below mean it has finished the second.
  ASSERT_TRUE(WaitFor([&] { return CountOf("resourceunlock") == 2; }));
  const std::string self = UserArgument("device.so", "connectionchange");
  const std::string head = "<callback><callbackname>connectionchange</callbackname><userargumentptr>" + self +
                           "</userargumentptr>";
  // Without the offline mark nothing happens; with it the thread cleans up and, D ms
  // later, sets up again.
  ASSERT_EQ(Fire("device.so", "connectionchange", head + "<deviceonline>true</deviceonline></callback>"), 0);
  const auto start = Clock::now();
  ASSERT_EQ(Fire("device.so", "connectionchange", head + "<deviceonline>false</deviceonline></callback>"), 0);
  ASSERT_TRUE(WaitFor([&] { return CountOf("resourceunlock") == 4; }));
  // The delay is set to 300 ms; the bound of 0.29 s leaves a little room for timer rounding.
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 0.29);
  EXPECT_EQ(CountOf("interfaceclose"), 1u);
  EXPECT_EQ(CountOf("interfaceopen"), 2u);
  // Two connection changes were fired but the thread woke once, so the one with deviceonline true
  // did not wake it.
  EXPECT_EQ(m_log.Count("event>>> ReconnectionThread waking up..."), 1u);
  // The stop wakes the thread, which tears the session down before it ends.
  EXPECT_TRUE(cache->ReconnectionStop());
  EXPECT_EQ(CountOf("interfaceclose"), 2u);
  // The first stop has already ended the thread, so a second one finds nothing to stop and returns
  // false.
  EXPECT_FALSE(cache->ReconnectionStop());
  cache.reset();
  // The stop had closed the session, so the destructor must not close it again.
  EXPECT_EQ(CountOf("interfaceclose"), 2u);
}

TEST_F(MonitorTest, ReconnectionThreadRetriesFailedSetUps) {
  Install(SIM_DEVICE_PATH, "device.so");
  Script("resourcelock status failure\n");
  Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "0");
  // The same value serves as the delay in milliseconds and as the number of retries, so 2 keeps
  // the test short.
  Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, "2");
  COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
  cache.ReconnectionStart();
  // D is also the limit: two retries, then the thread waits to be woken.
  ASSERT_TRUE(WaitFor([&] {
    return m_log.CountContaining("failed on InitializeButtonMonitoring, we hit our retry limit...") == 1;
  }));
  EXPECT_EQ(m_log.CountContaining("failed on InitializeButtonMonitoring, we'll try again soon..."), 2u);
  // The first attempt and two retries make three. The count must stay at three after the stop,
  // which wakes the thread but must not start another set-up.
  EXPECT_EQ(CountOf("resourcelock"), 3u);
  EXPECT_TRUE(cache.ReconnectionStop());
  EXPECT_EQ(CountOf("resourcelock"), 3u);
}

// With this setting at 0 the start creates no thread, so the stop has nothing to end and returns
// false, and no task is ever sent.
TEST_F(MonitorTest, NoReconnectionThreadWhenSwitchedOff) {
  Install(SIM_DEVICE_PATH, "device.so");
  Set(OS_CFGTAG_FORCERECONENCTIONSTART, "0");
  Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "0");
  COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
  cache.ReconnectionStart();
  EXPECT_FALSE(cache.ReconnectionStop());
  EXPECT_TRUE(Tasks().empty());
}

// A clean-up that is given a device acts only if it is the cache's own. The product id 0x1235
// differs from 0x1234 and is refused; no set-up is needed for the matching one to return true.
TEST_F(MonitorTest, CleanupRefusesAnotherDevice) {
  COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
  EXPECT_EQ(cache.GetWire(), OS_USBWIRE_USB);
  EXPECT_EQ(cache.GetVid(), 0x04c5);
  EXPECT_EQ(cache.GetPid(), 0x1234);
  EXPECT_STREQ(cache.GetSerialNumber(), "AB12cd");
  OsUsbFind entry{};
  entry.lVid = 0x04c5;
  entry.lPid = 0x1235;
  EXPECT_FALSE(cache.CleanupButtonMonitoring(false, &entry));
  entry.lPid = 0x1234;
  EXPECT_TRUE(cache.CleanupButtonMonitoring(false, &entry));
}

// A device without a known wire element gets wire 0. The log puts the whole device text in angle
// brackets, hence the doubled ones in the expected line.
TEST_F(MonitorTest, UnrecognizedWire) {
  COsMonitorCache cache(0, "<device><vid>1</vid></device>", nullptr, nullptr, nullptr);
  EXPECT_EQ(cache.GetWire(), 0);
  EXPECT_EQ(m_log.Count("unrecognized wire...<<device><vid>1</vid></device>>"), 1u);
}

// Two devices match if wire, vid and pid agree and the serial numbers do not contradict each
// other. Letter case is ignored, so ab12 equals AB12, and an empty or absent serial number matches
// any other.
TEST(MonitorCacheMatch, Table) {
  struct Row {
    const char* a;
    const char* b;
    bool match;
  } const rows[] = {
      {"<usb><vid>0x04C5</vid><pid>0x1</pid></usb><serialnumber>ab12</serialnumber>",
       "<usb><vid>0x04c5</vid><pid>0x1</pid></usb><serialnumber>AB12</serialnumber>", true},
      {"<usb><vid>0x04c5</vid><pid>0x1</pid></usb><serialnumber></serialnumber>",
       "<usb><vid>0x04c5</vid><pid>0x1</pid></usb><serialnumber>AB12</serialnumber>", true},
      {"<usb><vid>0x04c5</vid><pid>0x1</pid></usb>", "<usb><vid>0x04c5</vid><pid>0x1</pid></usb><serialnumber>X</serialnumber>",
       true},
      {"<usb><vid>0x04c5</vid><pid>0x1</pid></usb><serialnumber>A</serialnumber>",
       "<usb><vid>0x04c5</vid><pid>0x1</pid></usb><serialnumber>B</serialnumber>", false},
      {"<usb><vid>0x04c5</vid><pid>0x1</pid></usb>", "<ether><vid>0x04c5</vid><pid>0x1</pid></ether>", false},
      {"<wifi><vid>0x04c5</vid><pid>0x1</pid></wifi>", "<wifi><vid>0x04c5</vid><pid>0x2</pid></wifi>", false},
      {"<staticip><vid>1</vid><pid>2</pid></staticip>", "<staticip><vid>1</vid><pid>2</pid></staticip>", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + row.b);
    EXPECT_EQ(COsMonitorCache::Match(row.a, row.b), row.match);
    // The rows are also tried with the sides swapped, as the result must not depend on which
    // device comes first.
    EXPECT_EQ(COsMonitorCache::Match(row.b, row.a), row.match);
  }
}

// Cuts a full callback text at every length from 0 to its end, so that the reader meets each tag
// and value broken off at every possible place.
TEST(MonitorCallbackText, EveryPrefix) {
  const std::string text =
      "<callback><callbackname>buttonevent</callbackname><userargumentptr>00007F1234ABCD00</userargumentptr>"
      "<buttonnumber>12</buttonnumber><deviceonline>false</deviceonline></callback>";
  for (size_t n = 0; n <= text.size(); ++n) {
    const std::string prefix = text.substr(0, n);
    OsMonitorCacheCallbackText read;
    // The fill byte is not zero, so a field the reader leaves unwritten has no terminator, and
    // strnlen then returns the full size and fails the check.
    memset(&read, 0x5a, sizeof read);
    OsMonitorCacheReadCallback(prefix.c_str(), &read);
    ASSERT_LT(strnlen(read.szCallbackName, sizeof read.szCallbackName), sizeof read.szCallbackName);
    ASSERT_LT(strnlen(read.szUserArgument, sizeof read.szUserArgument), sizeof read.szUserArgument);
    ASSERT_LT(strnlen(read.szButtonNumber, sizeof read.szButtonNumber), sizeof read.szButtonNumber);
    // Without an address text the number must be 0, not the fill pattern, so that a broken
    // callback cannot appear to name a cache.
    if (read.szUserArgument[0] == '\0') {
      EXPECT_EQ(read.u64UserArgument, 0u);
    }
  }
  OsMonitorCacheCallbackText read;
  OsMonitorCacheReadCallback(text.c_str(), &read);
  EXPECT_STREQ(read.szCallbackName, "buttonevent");
  // The address is read as hexadecimal even without a 0x prefix and with leading zeros.
  EXPECT_EQ(read.u64UserArgument, 0x00007F1234ABCD00u);
  EXPECT_STREQ(read.szButtonNumber, "12");
  // The flag is the reverse of the element: deviceonline false sets bDeviceOffline to 1.
  EXPECT_EQ(read.bDeviceOffline, 1);
  // The <button> form, and fields too long for theirs.
  OsMonitorCacheReadCallback(("<button>7</button><callbackname>" + std::string(64, 'n') + "</callbackname>").c_str(),
                             &read);
  EXPECT_STREQ(read.szButtonNumber, "7");
  // A name that does not fit is dropped whole and not shortened, so a cut-off name cannot be taken
  // for a known one.
  EXPECT_STREQ(read.szCallbackName, "");
  // A null text is accepted and reads as one without fields.
  OsMonitorCacheReadCallback(nullptr, &read);
  EXPECT_STREQ(read.szCallbackName, "");
}

}  // namespace
