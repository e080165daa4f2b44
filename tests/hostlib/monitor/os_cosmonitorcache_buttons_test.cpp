// The monitor cache's panel buttons against the simulated driver: the cleaning and
// sending of the buttons file, the watcher, presses recorded in pnp.list and the events
// file, the program start, and the task buffer shared by two threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/process.h"
#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_cosusbtypes.h"
#include "tests/hostlib/monitor/monitor_fixture.h"
#include "tests/support/damaged_input.h"
#include "tests/support/run_as.h"

namespace {

// One button of a buttons file, on lines of its own.
std::string Button(int number, const std::string& program, const std::string& owner) {
  std::string text = "\t\t<button>\n\t\t\t<buttonnumber>" + std::to_string(number) +
                     "</buttonnumber>\n\t\t\t<text>Scan " + std::to_string(number) + "</text>\n";
  if (!program.empty()) text += "\t\t\t<program><![CDATA[" + program + "]]></program>\n";
  if (!owner.empty()) text += "\t\t\t<owner>" + owner + "</owner>\n";
  return text + "\t\t</button>\n";
}
std::string Emptied(int number) {
  return "\t\t<button>\n\t\t\t<buttonnumber>" + std::to_string(number) +
         "</buttonnumber>\n\t\t\t<text></text>\n\t\t</button>\n";
}
std::string Dash(const std::string& buttons) { return "<dashbuttons>\n" + buttons + "</dashbuttons>\n"; }
// The setdashbuttons task of a buttons text, its fields zeroed.
std::string Task(const std::string& buttons) {
  std::string text = buttons;
  const auto replace = [&text](const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace("<dashbuttons>", "<setdashbuttons>");
  replace("</dashbuttons>", "</setdashbuttons>");
  replace("<button>", "<dashbuttonitem>");
  replace("</button>", "</dashbuttonitem>");
  return std::string(kEnvelope) + "\n" + text + "\n</task>";
}

class ButtonsTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    Install(SIM_DEVICE_PATH, "device.so");
    m_program = m_dir / "prog.exe";
    m_owner = m_dir / "owner";
    m_missing = m_dir / "missing.exe";
    WriteText(m_program, "");
    WriteText(m_owner, "");
  }
  std::string ButtonsFile() const { return m_dir / "common/vudaduzidevaziro/filters/model.buttons"; }
  bool FileThere(const std::string& path) const {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  }
  // The setdashbuttons tasks sent, unpatched.
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    for (const DriverTask& task : Tasks())
      if (task.name == "setdashbuttons") sent.push_back(Unpatched(task.text));
    return sent;
  }

  std::string m_program;
  std::string m_owner;
  std::string m_missing;
};

// Buttons file -> the set sent at set-up and the file afterwards.
TEST_F(ButtonsTest, UpdateDashCleansAndSends) {
  struct Row {
    const char* name;
    std::string file;
    std::string sent;   // the buttons text the driver gets
    std::string after;  // the file afterwards; empty: deleted
  };
  const std::string p = m_program, o = m_owner, m = m_missing;
  const std::string oneLine = "<dashbuttons><button><buttonnumber>1</buttonnumber><program>" + p +
                              "</program><owner>any</owner></button><button><buttonnumber>2</buttonnumber><program>" +
                              m + "</program></button></dashbuttons>";
  const std::string oneLineCleaned =
      "<dashbuttons><button><buttonnumber>1</buttonnumber><program>" + p +
      "</program><owner>any</owner></button>\t\t<button>\n\t\t\t<buttonnumber>2</buttonnumber>\n\t\t\t<text></text>"
      "\n\t\t</button></dashbuttons>";
  const std::string shortMissing = "<button><buttonnumber>3</buttonnumber><program>x</program></button>\n";
  const Row rows[] = {
      {"all valid", Dash(Button(1, p, "any") + Button(2, p, o)), Dash(Button(1, p, "any") + Button(2, p, o)),
       Dash(Button(1, p, "any") + Button(2, p, o))},
      {"one program missing", Dash(Button(1, p, "any") + Button(2, m, "any")), Dash(Button(1, p, "any") + Emptied(2)),
       Dash(Button(1, p, "any") + Emptied(2))},
      {"owner missing", Dash(Button(1, p, m_dir / "gone") + Button(2, p, "Any")), Dash(Emptied(1) + Button(2, p, "Any")),
       Dash(Emptied(1) + Button(2, p, "Any"))},
      {"only button missing", Dash(Button(1, m, "any")), Dash(Emptied(1)), ""},
      {"owner ANY", Dash(Button(1, p, "ANY")), Dash(Button(1, p, "ANY")), Dash(Button(1, p, "ANY"))},
      {"no owner: neither valid nor emptied", Dash(Button(1, p, "") + Button(2, p, "any")),
       Dash(Button(1, p, "") + Button(2, p, "any")), Dash(Button(1, p, "") + Button(2, p, "any"))},
      {"no button at all", "<dashbuttons></dashbuttons>", "<dashbuttons></dashbuttons>", ""},
      {"one line keeps its other elements", oneLine, oneLineCleaned, oneLineCleaned},
      {"an empty button would be longer", Dash(Button(1, p, "any")) + shortMissing,
       Dash(Button(1, p, "any")) + shortMissing, Dash(Button(1, p, "any")) + shortMissing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove((Lib() + "/driver.transcript").c_str());
    Buttons(row.file);
    {
      COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
      ASSERT_TRUE(cache.InitializeButtonMonitoring());
      EXPECT_EQ(Sent(), std::vector<std::string>{Task(row.sent)});
      if (row.after.empty()) {
        EXPECT_FALSE(FileThere(ButtonsFile()));
      } else {
        EXPECT_EQ(ReadText(ButtonsFile()), row.after);
      }
      for (const DriverTask& task : Tasks()) EXPECT_EQ(Field(task.text, "bytes"), Digits(task.text.size()));
    }
    EXPECT_EQ(m_log.CountContaining("OsFileWriteFile failed"), 0u);
    EXPECT_EQ(m_log.CountContaining("OsFileDelete failed"), 0u);
  }
}

// Clients write the filters folder: a link under the buttons file's name is no buttons
// file, so nothing is read or cleaned through it.
TEST_F(ButtonsTest, ALinkUnderTheButtonsNameIsNoButtonsFile) {
  const std::string outside = m_dir / "outside.buttons";
  const std::string text = Dash(Button(1, m_program, "any") + Button(2, m_missing, "any"));
  WriteText(outside, text);
  Buttons("");
  ASSERT_EQ(std::remove(ButtonsFile().c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), ButtonsFile().c_str()), 0);
  COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cache.InitializeButtonMonitoring());
  EXPECT_EQ(ReadText(outside), text);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(m_log.Count("usbpnp>>> COsMonitorCache::UpdateDash(): unable to read button file...<" + ButtonsFile() + ">"),
            1u);
}

// The checksum keeps a set from being sent twice; the watcher resends a changed one.
TEST_F(ButtonsTest, ChecksumAndWatcher) {
  const std::string set = Dash(Button(1, m_program, "any"));
  Buttons(set);
  COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cache.InitializeButtonMonitoring());
  ASSERT_EQ(Sent().size(), 1u);
  // Same text again: nothing sent, inside the resource lock.
  m_log.Clear();
  const size_t locks = CountOf("resourcelock");
  EXPECT_TRUE(cache.UpdateDash(true));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsMonitorCache::UpdateDash(): checksums match, we don't have any work to do..."), 1u);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(CountOf("resourcelock"), locks + 1);
  EXPECT_EQ(Names().back(), "resourceunlock");

  // Another client's file changes: the watcher runs, this client's set is not resent.
  WriteText(m_dir / "common/vudaduzidevaziro/filters/other.buttons", Dash(Button(4, m_program, "any")));
  ASSERT_TRUE(WaitFor([&] { return CountOf("resourcelock") >= locks + 2 && Names().back() == "resourceunlock"; }));
  EXPECT_EQ(Sent().size(), 1u);
  // This client's file changes: the watcher sends it, inside the resource lock.
  const std::string changed = Dash(Button(1, m_program, "any") + Button(2, m_program, "any"));
  Buttons(changed);
  ASSERT_TRUE(WaitFor([&] { return Sent().size() == 2; }));
  EXPECT_EQ(Sent().back(), Task(changed));
  ASSERT_TRUE(WaitFor([&] { return Names().back() == "resourceunlock"; }));
  const std::vector<std::string> names = Names();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == "setdashbuttons" && i > 3) {
      EXPECT_EQ(names[i - 1], "resourcelock");
    }
  // Not the start of the watch: the set-up sent the set only once.
  EXPECT_EQ(m_log.CountContaining("UpdateDash(): failed"), 0u);
}

// A set too large for the task is not sent; a refused set is sent again next time.
TEST_F(ButtonsTest, TooLargeOrRefused) {
  Buttons(Dash(Button(1, m_program, "any")));
  Script("setdashbuttons status failure\n");
  COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cache.InitializeButtonMonitoring());
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> COsMonitorCache::UpdateDash(): failed...<"), 1u);
  EXPECT_EQ(Sent().size(), 1u);
  // The checksum was cleared: the same text goes again.
  Script("");
  EXPECT_TRUE(cache.UpdateDash(true));
  EXPECT_EQ(Sent().size(), 2u);

  // 70 KiB of buttons: nothing sent, false.
  std::string many;
  while (many.size() < 70 * 1024) many += Button(1, m_program, "any");
  m_log.Clear();
  Buttons(Dash(many));
  EXPECT_FALSE(cache.UpdateDash(true));
  EXPECT_GE(m_log.Count("usbpnp>>> COsMonitorCache::UpdateDash(): failed...<" + ButtonsFile() + ">"), 1u);
  EXPECT_EQ(Sent().size(), 2u);
  // The watcher tries too, and fails the same way.
  (void)WaitFor([&] { return m_log.CountContaining("UpdateDash(): failed...<") >= 2; }, 3000);
  EXPECT_EQ(Sent().size(), 2u);
}

// The client's texts in a set name elements of the driver's tasks: the cache's marks of
// what must be undone follow the task's own element only.
TEST_F(ButtonsTest, TextsInTheSetAreNotTasks) {
  Buttons(Dash("\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<text><interfaceclose><monitorend>"
               "</text>\n\t\t\t<program>" + m_program + "</program>\n\t\t\t<owner>any</owner>\n\t\t</button>\n"));
  {
    COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
    ASSERT_TRUE(cache.InitializeButtonMonitoring());
    ASSERT_EQ(Sent().size(), 1u);
  }
  const std::vector<std::string> names = Names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"sessionend", "interfaceclose"}));
}

// The reconnection thread and other callers send sets at once: every task reaches the
// driver whole, and each set sits inside its resource lock.
TEST_F(ButtonsTest, SetsFromTwoThreadsAtOnce) {
  // Every set written differs, so every read of the file is sent.
  const auto set = [this](int t, int i) {
    return Dash("\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<text>" + std::to_string(t) + "." +
                std::to_string(i) + "</text>\n\t\t\t<program>" + m_program +
                "</program>\n\t\t\t<owner>any</owner>\n\t\t</button>\n");
  };
  std::vector<std::string> expected = {Task(set(9, 9))};
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 100; ++i) expected.push_back(Task(set(t, i)));
  Buttons(set(9, 9));
  Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "0");
  Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, "1");
  COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
  cache.ReconnectionStart();
  ASSERT_TRUE(WaitFor([&] { return CountOf("resourceunlock") >= 2; }));
  const std::string self = UserArgument("device.so", "connectionchange");
  const std::string offline = "<callback><callbackname>connectionchange</callbackname><userargumentptr>" + self +
                              "</userargumentptr><deviceonline>false</deviceonline></callback>";
  std::atomic<bool> stop{false};
  // Restarts of the driver session: each set-up sends the set again.
  std::thread restarts([&] {
    while (!stop) {
      (void)Fire("device.so", "connectionchange", offline);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&, t] {
      // The sets go on until the restarts have set the session up twice more meanwhile: a
      // fast build makes its hundred sets within one restart's period.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int i = 0; i < 100 || (CountOf("sessionbegin") < 3 && std::chrono::steady_clock::now() < until); ++i) {
        Buttons(set(t, i % 100), std::to_string(t));
        (void)cache.UpdateDash(true);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  stop = true;
  restarts.join();
  EXPECT_TRUE(cache.ReconnectionStop());
  const std::vector<DriverTask> tasks = Tasks();
  size_t sent = 0;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const DriverTask& task = tasks[i];
    ASSERT_EQ(Field(task.text, "bytes"), Digits(task.text.size())) << task.text;
    ASSERT_EQ(task.text.compare(task.text.size() - 7, 7, "</task>"), 0) << task.text;
    if (task.name != "setdashbuttons") continue;
    ++sent;
    const std::string body = Unpatched(task.text);
    EXPECT_NE(std::find(expected.begin(), expected.end(), body), expected.end()) << body;
    // Inside a resource lock: the set-up's (after sessionbegin) or the caller's.
    ASSERT_GT(i, 0u);
    EXPECT_TRUE(tasks[i - 1].name == "resourcelock" || tasks[i - 1].name == "sessionbegin") << tasks[i - 1].name;
  }
  EXPECT_GE(sent, 100u) << m_log.CountContaining("resourcelock failed") << " refused, "
                         << m_log.CountContaining("checksums match") << " unchanged, " << CountOf("sessionbegin")
                         << " set-ups";
  EXPECT_GE(CountOf("sessionbegin"), 3u);
  // Task ids only grow: one sender at a time.
  long last = 0;
  for (const DriverTask& task : tasks) {
    const long id = std::stol(Field(task.text, "id"));
    EXPECT_GE(id, last);
    last = id;
  }
}

// A press: the button's record goes to the device's slot and the client's events file,
// and the service starts the button's program once.
class PressTest : public ButtonsTest {
 protected:
  void SetUp() override {
    ButtonsTest::SetUp();
    Set(OS_CFGTAG_APPLICATION, "/opt/nvq/vudaduzidevaziro/service");
    ASSERT_EQ(std::system(("mkdir -p '" + (m_dir / "shared/vudaduzidevaziro/lists") + "'").c_str()), 0);
    // The service finds a running program by its file name among all processes: each
    // test process names its recorder apart, so cases running at once do not see
    // each other's.
    m_recorder = m_dir / ("recorder-" + std::to_string(getpid()) + ".exe");
    ASSERT_EQ(std::system(("cp /bin/sh '" + m_recorder + "'").c_str()), 0);
    ASSERT_EQ(mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    // The recorder notes its id and arguments, then waits on the fifo (a builtin: no
    // other process) until the test lets it go.
    m_button = "\t\t<button>\n\t\t\t<buttonnumber>3</buttonnumber>\n\t\t\t<text>Scan</text>\n\t\t\t<program>" +
               m_recorder + "</program>\n\t\t\t<owner>any</owner>\n\t\t\t<argument>-c</argument>\n\t\t\t"
               "<argument><![CDATA[echo \"$$ $*\" >> '" + (m_dir / "started") + "'; read x < '" + (m_dir / "fifo") +
               "']]></argument>\n\t\t\t<argument>zero</argument>\n\t\t\t<argument>one</argument>\n\t\t</button>\n";
    Buttons(Dash(Button(1, m_program, "any") + m_button));
    m_slots = OsUsbMakePnpList(nullptr, kUsbDevice, nullptr);
    ASSERT_NE(m_slots, nullptr);
  }
  void TearDown() override {
    // Ends every recorder this process started that still runs, and collects it.
    for (const std::string& line : Lines()) {
      const pid_t pid = static_cast<pid_t>(std::stol(line));
      if (waitpid(pid, nullptr, WNOHANG) != 0) continue;  // gone already, or not ours
      (void)kill(pid, SIGTERM);
      (void)waitpid(pid, nullptr, 0);
    }
    delete m_slots;
    ButtonsTest::TearDown();
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(m_dir / "started");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Press(const std::string& number) {
    return "<callback><callbackname>buttonevent</callbackname><userargumentptr>" +
           UserArgument("device.so", "buttonevent") + "</userargumentptr><buttonnumber>" + number +
           "</buttonnumber></callback>";
  }
  std::string Events() const { return ReadText(m_dir / "shared/vudaduzidevaziro/lists/client.events"); }

  std::string m_recorder;
  std::string m_button;
  COsUsbPnpList* m_slots = nullptr;
};

TEST_F(PressTest, RecordedAndStartedOnce) {
  COsMonitorCache cache(1, kUsbDevice, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cache.InitializeButtonMonitoring());
  OsUsbFind reference{};
  SStrCpy(reference.szFolder, sizeof reference.szFolder, "client");
  const long long before = time(nullptr);
  ASSERT_EQ(Fire("device.so", "buttonevent", Press("3"), &reference), 0);
  const long long after = time(nullptr);
  const std::string events = Events();
  const std::string head = "<events><button><buttonnumber>3</buttonnumber><timestamp>";
  const std::string tail = "</timestamp><programstart><![CDATA[" + m_recorder + "]]></programstart></button></events>";
  ASSERT_EQ(events.compare(0, head.size(), head), 0) << events;
  ASSERT_GT(events.size(), head.size() + tail.size());
  EXPECT_EQ(events.substr(events.size() - tail.size()), tail);
  const long long stamp = std::stoll(events.substr(head.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The slot of the device holds the same record before its closing tag.
  EXPECT_NE(ReadText(m_dir / "common/pnp.list").find(events + "</device>"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return Lines().size() == 1; }));
  EXPECT_NE(Lines()[0].find(" one"), std::string::npos);
  EXPECT_EQ(m_log.Count("usbpnp>>> program started: <" + m_recorder + ">"), 1u);

  // Pressed again while it runs: recorded, not started.
  ASSERT_EQ(Fire("device.so", "buttonevent", Press("3"), &reference), 0);
  EXPECT_EQ(m_log.Count("usbpnp>>> program is already running..."), 1u);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> updated pnp.list with button data: "), 2u);

  // Button 0 and a number the file does not list: nothing at all.
  std::remove((m_dir / "shared/vudaduzidevaziro/lists/client.events").c_str());
  for (const char* number : {"0", "7"}) {
    SCOPED_TRACE(number);
    ASSERT_EQ(Fire("device.so", "buttonevent", Press(number), &reference), 0);
    EXPECT_EQ(m_log.CountContaining("usbpnp>>> No match for this button: <"), 1u);
    m_log.Clear();
  }
  EXPECT_FALSE(FileThere(m_dir / "shared/vudaduzidevaziro/lists/client.events"));
  EXPECT_EQ(Lines().size(), 1u);

  // A client name that would leave the lists folder: the slot is updated, no file written.
  for (const char* folder : {"../x", "..", "a/b", "a\\b"}) {
    SCOPED_TRACE(folder);
    m_log.Clear();
    SStrCpy(reference.szFolder, sizeof reference.szFolder, folder);
    ASSERT_EQ(Fire("device.so", "buttonevent", Press("3"), &reference), 0);
    EXPECT_EQ(m_log.Count(std::string("usbpnp>>> bad folder name...<") + folder + ">"), 1u);
    EXPECT_EQ(m_log.CountContaining("usbpnp>>> updated pnp.list with button data: "), 1u);
    EXPECT_EQ(m_log.CountContaining("event>>> COsMonitorCache::ButtonEvent: "), 0u);
  }
  EXPECT_FALSE(FileThere(m_dir / "shared/vudaduzidevaziro/x.events"));
  EXPECT_FALSE(FileThere(m_dir / "shared/vudaduzidevaziro/lists/client.events"));
  // A full name field without its terminator is read within the field.
  memset(reference.szFolder, 'c', sizeof reference.szFolder);
  ASSERT_EQ(Fire("device.so", "buttonevent", Press("3"), &reference), 0);
  EXPECT_TRUE(FileThere(m_dir / "shared/vudaduzidevaziro/lists/" + std::string(sizeof reference.szFolder, 'c') +
                        ".events"));
}

// The lists folder is every client's: a link planted under the events file's name is
// replaced by the record, never written through.
TEST_F(PressTest, TheEventsRecordReplacesALinkPlantedUnderItsName) {
  const std::string outside = m_dir / "outside.txt";
  WriteText(outside, "outside text");
  const std::string events = m_dir / "shared/vudaduzidevaziro/lists/client.events";
  ASSERT_EQ(symlink(outside.c_str(), events.c_str()), 0);
  COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cache.InitializeButtonMonitoring());
  OsUsbFind reference{};
  SStrCpy(reference.szFolder, sizeof reference.szFolder, "client");
  ASSERT_EQ(Fire("device.so", "buttonevent", Press("3"), &reference), 0);
  EXPECT_EQ(ReadText(outside), "outside text");
  struct stat st {};
  ASSERT_EQ(lstat(events.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Events().rfind("<events><button><buttonnumber>3</buttonnumber><timestamp>", 0), 0u) << Events();
}

// Clients write the buttons files: a pressed button's program runs with the rights of its
// file's owner (user, group and supplementary groups), and a file others may write, or
// one of an owner the system does not know, names no program.
TEST_F(PressTest, AProgramRunsAsTheOwnerOfItsButtonsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the buttons file another owner";
  // The unprivileged owner reaches the program and its output folder.
  ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
  const std::string out = m_dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  COsMonitorCache cache(1, kUsbDevice, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cache.InitializeButtonMonitoring());
  OsUsbFind reference{};
  SStrCpy(reference.szFolder, sizeof reference.szFolder, "client");
  const std::string refused = "it names no program...<" + ButtonsFile() + ">";
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    const char* identity;  // "uid gid groups" of the program; null: not started
    std::string line;
  } rows[] = {
      {"an unprivileged user's file", kNobodyUid, 0644, "65534 65534 65534", ""},
      {"writable by its group", kNobodyUid, 0664, nullptr, "usbpnp>>> buttons file writable by others, " + refused},
      {"writable by anyone", kNobodyUid, 0646, nullptr, "usbpnp>>> buttons file writable by others, " + refused},
      {"an owner nobody knows", 54321, 0644, nullptr, "usbpnp>>> buttons file of an unknown owner (54321), " + refused},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    const std::string result = out + "/" + std::to_string(++index);
    Buttons(Dash("\t\t<button>\n\t\t\t<buttonnumber>3</buttonnumber>\n\t\t\t<text>Scan</text>\n\t\t\t<program>" +
                 m_recorder + "</program>\n\t\t\t<owner>any</owner>\n\t\t\t<argument>-c</argument>\n\t\t\t"
                 "<argument><![CDATA[echo $$ $(id -u) $(id -g) $(id -G) > '" + result + ".tmp'; mv '" + result +
                 ".tmp' '" + result + "']]></argument>\n\t\t</button>\n"),
            std::to_string(index));
    ASSERT_EQ(chown(ButtonsFile().c_str(), row.owner, row.owner), 0);
    ASSERT_EQ(chmod(ButtonsFile().c_str(), row.mode), 0);
    ASSERT_EQ(Fire("device.so", "buttonevent", Press("3"), &reference), 0);
    if (row.identity == nullptr) {
      EXPECT_EQ(m_log.Count(row.line), 1u);
      EXPECT_EQ(m_log.CountContaining("usbpnp>>> program started: "), 0u);
      EXPECT_NE(Events().find("<buttonnumber>3</buttonnumber>"), std::string::npos) << "the press is recorded";
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return access(result.c_str(), F_OK) == 0; })) << m_log.Lines().size();
    const std::string text = ReadText(result);
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    (void)waitpid(pid, nullptr, 0);  // the program ends on its own; the service lets it go
    EXPECT_EQ(text.substr(text.find(' ') + 1), std::string(row.identity) + "\n");
  }
}

// A service that cannot take another user's identity names programs only of buttons files
// of its own user, and the port refuses it a child of another user.
TEST(MonitorProgramUser, WithoutRootOnlyTheServicesOwnUsersFilesNameAProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  EXPECT_EQ(RunAs([]() -> std::string {
              OsMonitorSharedFile own;
              own.u32Owner = kNobodyUid;
              own.u32Mode = 0644;
              OsMonitorSharedFile roots = own;
              roots.u32Owner = 0;
              if (OsMonitorProgramUser("own.buttons", own) != kNobodyUid) return "its own file named no program";
              if (OsMonitorProgramUser("roots.buttons", roots) != -1) return "another user's file named a program";
              OsPortIdentity root;
              if (!OsPortUserIdentity(0, &root)) return "no identity of root";
              char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
              char* envp[] = {nullptr};
              OsPortSpawnRequest request{"/bin/true", argv, envp, nullptr, {-1, -1, -1}, &root};
              uint64_t child = 0;
              if (OsPortSpawn(request, &child)) return "a child as root was started";
              if (OsGetLastError() != OS_ERROR_ACCESS_DENIED) return "refused with " + std::to_string(OsGetLastError());
              return "";
            }),
            "");
}

// Not the service, or no program start asked for, or no slot: no start.
TEST_F(PressTest, StartsOnlyInTheServiceAndAfterTheSlot) {
  struct Row {
    const char* name;
    uint8_t programStart;
    const char* application;
    const char* device;
    bool recorded;
  } const rows[] = {
      {"not the service", 1, "/usr/bin/scanapp", kUsbDevice, true},
      {"no program start", 0, "/opt/vudaduzidevaziro/service", kUsbDevice, true},
      // Another serial: the slot file does not hold it.
      {"no slot", 1, "/opt/vudaduzidevaziro/service",
       "<device><folder>model</folder><usb><vid>0x04c5</vid><pid>0x1234</pid></usb><serialnumber>ZZ</serialnumber>"
       "</device>",
       false},
  };
  OsUsbFind reference{};
  SStrCpy(reference.szFolder, sizeof reference.szFolder, "client");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    Set(OS_CFGTAG_APPLICATION, row.application);
    std::remove((m_dir / "shared/vudaduzidevaziro/lists/client.events").c_str());
    COsMonitorCache cache(row.programStart, row.device, nullptr, nullptr, nullptr);
    ASSERT_TRUE(cache.InitializeButtonMonitoring());
    ASSERT_EQ(Fire("device.so", "buttonevent", Press("3"), &reference), 0);
    EXPECT_EQ(FileThere(m_dir / "shared/vudaduzidevaziro/lists/client.events"), row.recorded);
    EXPECT_EQ(m_log.CountContaining("usbpnp>>> UpdateEvents failed: 0 <"), row.recorded ? 0u : 1u);
  }
  EXPECT_EQ(m_log.CountContaining("program started"), 0u);
  EXPECT_TRUE(Lines().empty());
}

// The slot the device text names is the one updated.
TEST_F(PressTest, SlotNamedByTheDeviceText) {
  std::string device = kUsbDevice;
  device.insert(device.find("</device>"), "<slot>1</slot>");
  COsMonitorCache cache(0, device.c_str(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(cache.InitializeButtonMonitoring());
  ASSERT_EQ(Fire("device.so", "buttonevent", Press("3")), 0);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> updated pnp.list with button data: 1 <"), 1u);
  EXPECT_EQ(m_log.CountContaining("COsUsbPnpList::GetSlot"), 0u);
}

TEST_F(PressTest, ProgramStartArguments) {
  COsMonitorCache cache(0, kUsbDevice, nullptr, nullptr, nullptr);
  const std::string out = m_dir / "arguments";
  const std::string head = "<button><program>" + m_recorder + "</program><argument>-c</argument><argument>"
                           "<![CDATA[echo $$ >> '" + (m_dir / "started") + "'; printf '%s|' \"$@\" > '" + out +
                           "']]></argument>";
  ASSERT_TRUE(cache.ProgramStart(
      (head + "<argument>zero</argument><argument>plain</argument><argument><![CDATA[a b <c>]]></argument>"
              "<argument>last</argument></button>")
          .c_str(),
      getuid()));
  ASSERT_TRUE(WaitFor([&] { return ReadText(out) == "plain|a b <c>|last|"; })) << ReadText(out);
  EXPECT_EQ(m_log.Count("usbpnp>>> program started: <" + m_recorder + ">"), 1u);
  for (const std::string& line : Lines()) (void)waitpid(static_cast<pid_t>(std::stol(line)), nullptr, 0);
  std::remove((m_dir / "started").c_str());

  // Badly formed: nothing starts.
  struct Row {
    const char* name;
    std::string button;
  } const rows[] = {
      {"no closing tag", "<button><program>" + m_recorder + "</program><argument>-c</button>"},
      {"no CDATA end", "<button><program>" + m_recorder + "</program><argument><![CDATA[-c</argument></button>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    EXPECT_FALSE(cache.ProgramStart(row.button.c_str(), getuid()));
    EXPECT_EQ(m_log.Count("Badly formed button data...<" + row.button + ">"), 1u);
  }
  // A program named without its full path is not looked up.
  m_log.Clear();
  EXPECT_FALSE(cache.ProgramStart("<button><program>sh</program></button>", getuid()));
  EXPECT_EQ(m_log.Count("usbpnp>>> Spawn failed: sh"), 1u);
  EXPECT_TRUE(Lines().empty());
}

TEST(MonitorButtonsText, ArgumentsTable) {
  struct Row {
    const char* button;
    int count;
    std::vector<std::string> arguments;
  } const rows[] = {
      {"<button></button>", 0, {}},
      {"<argument>a</argument><argument><![CDATA[b </argument> c]]></argument>", 2, {"a", "b </argument> c"}},
      {"<argument></argument><argument>x</argument>", 2, {"", "x"}},
      {"<argument>a", -1, {}},
      {"<argument><![CDATA[a]]>", -1, {}},
      {"<argument><![CDATA[a</argument>", -1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.button);
    char out[kOsMonitorCacheArguments][2048];
    ASSERT_EQ(OsMonitorCacheArguments(row.button, out), row.count);
    for (int i = 0; i < row.count; ++i) EXPECT_EQ(out[i], row.arguments[i]);
  }
  // Seventeen: the first sixteen.
  std::string many;
  for (int i = 0; i < 17; ++i) many += "<argument>" + std::to_string(i) + "</argument>";
  char out[kOsMonitorCacheArguments][2048];
  ASSERT_EQ(OsMonitorCacheArguments(many.c_str(), out), 16);
  EXPECT_STREQ(out[15], "15");
}

TEST(MonitorButtonsText, EventsTextAndFind) {
  const std::string buttons = "<dashbuttons><button><buttonnumber>1</buttonnumber></button>\n<button><buttonnumber>12"
                              "</buttonnumber><program><![CDATA[/a/b]]]]><x\ny]]></program></button></dashbuttons>";
  char found[256];
  ASSERT_TRUE(OsMonitorCacheFindButton(buttons.c_str(), "12", found, sizeof found));
  EXPECT_EQ(std::string(found).find("<button><buttonnumber>12</buttonnumber>"), 0u);
  EXPECT_FALSE(OsMonitorCacheFindButton(buttons.c_str(), "2", found, sizeof found));
  char small[20];
  EXPECT_FALSE(OsMonitorCacheFindButton(buttons.c_str(), "12", small, sizeof small));  // does not fit
  ASSERT_TRUE(OsMonitorCacheFindButton(buttons.c_str(), "12", found, sizeof found));
  char events[512];
  ASSERT_TRUE(OsMonitorCacheEventsText(found, 42, events, sizeof events));
  // Nothing in the program closes the CDATA or opens a tag.
  EXPECT_STREQ(events,
               "<events><button><buttonnumber>12</buttonnumber><timestamp>42</timestamp><programstart><![CDATA[/a/b]]xy"
               "]]></programstart></button></events>");
  // A program whose "]]>" is rebuilt by its own removal.
  ASSERT_TRUE(OsMonitorCacheEventsText("<program>/a]]]]>>>x</program>", 7, events, sizeof events));
  EXPECT_NE(strstr(events, "<![CDATA[/a>x]]></programstart>"), nullptr) << events;
  EXPECT_FALSE(OsMonitorCacheEventsText(found, 42, events, 40));
  EXPECT_STREQ(events, "");
  for (const char* name : {"client", "a.b", "..."}) EXPECT_TRUE(OsMonitorCacheIsClientName(name)) << name;
  for (const char* name : {"", ".", "..", "../x", "a/b", "a\\b"}) EXPECT_FALSE(OsMonitorCacheIsClientName(name)) << name;
}

// Every prefix and every damaged byte of a buttons file through each reader.
TEST(MonitorButtonsText, EveryPrefix) {
  const std::string valid =
      "<dashbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<program><![CDATA[/ok/p]]></program>\n"
      "\t\t\t<owner>any</owner>\n\t\t\t<argument>-c</argument>\n\t\t\t<argument><![CDATA[x y]]></argument>\n"
      "\t\t</button>\n\t\t<button>\n\t\t\t<buttonnumber>2</buttonnumber>\n\t\t\t<program>/gone/p</program>\n"
      "\t\t</button>\n</dashbuttons>\n";
  const auto exists = [](const char* path, void*) { return strstr(path, "ok") != nullptr; };
  FeedDamagedInput(valid, DamagedInputEnd::kNulTerminated, [&](char* data, size_t size) {
    const std::string before(data, size);
    std::vector<char> task(8192);
    (void)OsMonitorCacheBuildDashTask(task.data(), task.size(), data);
    char found[2048];
    if (OsMonitorCacheFindButton(data, "1", found, sizeof found)) {
      char events[512];
      (void)OsMonitorCacheEventsText(found, 1, events, sizeof events);
      char out[kOsMonitorCacheArguments][2048];
      (void)OsMonitorCacheArguments(found, out);
    }
    const OsMonitorCacheCleaned cleaned = OsMonitorCacheCleanButtons(data, exists, nullptr);
    // Cleaning never makes the text longer and keeps it terminated inside the block.
    ASSERT_LE(strlen(data), size);
    ASSERT_LE(cleaned.u32Valid + cleaned.u32Emptied, 2u);
    (void)before;
  });
  std::vector<char> text(valid.begin(), valid.end());
  text.push_back('\0');
  const OsMonitorCacheCleaned cleaned = OsMonitorCacheCleanButtons(text.data(), exists, nullptr);
  EXPECT_EQ(cleaned.u32Valid, 1u);
  EXPECT_EQ(cleaned.u32Emptied, 1u);
}

}  // namespace
