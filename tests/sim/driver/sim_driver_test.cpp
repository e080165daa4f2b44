/*
 * Loads built driver libraries from a temporary folder and talks to them as a client would, by
 * passing a task as XML text to an exported entry and checking the text that comes back. Two files
 * beside the loaded copy carry the rest: a script the test writes to change the next answers, and
 * a transcript the library writes of its loads, tasks and notes. The fixture therefore has to load
 * the copy first, and a script has to be written before the call it should affect. A second
 * fixture uses the scanner service's build, which adds callbacks fired from a thread of the
 * library.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using Entry = const char* (*)(const char*);

// The numbers are zero-padded to 20 digits, which keeps the header at a fixed 91 characters,
// within the buffer. The bytes field stays 0 in requests; only replies are checked for a real
// length.
std::string Task(int id, const std::string& body) {
  char header[128];
  snprintf(header, sizeof header, "<task bytes='%020d' id='%020d' reply='%020d'>\n", 0, id, 0);
  return header + body + "</task>\n";
}

std::string Element(const std::string& name) { return "\t<" + name + ">\n\t</" + name + ">\n"; }

// The driver copied into <tmp>/sys/nvq_sim/lib/ and loaded from there.
class SimDriver : public ::testing::Test {
 protected:
  // Derived fixtures override this to load another build, so Load must run exactly once per test:
  // copy_file throws when driver.so is already there.
  void SetUp() override { Load(SIM_DRIVER_PATH); }
  void TearDown() override {
    // The handle is null when loading failed or when a test has closed the library itself; closing
    // it twice would be an error.
    if (m_module) dlclose(m_module);
  }
  void Load(const char* built) {
    std::filesystem::create_directories(m_folder);
    std::filesystem::copy_file(built, m_folder + "/driver.so");
    m_module = dlopen((m_folder + "/driver.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, m_module) << dlerror();
    // A missing symbol leaves m_entry null without failing here, because one build is meant to
    // lack it. Tests that use Call need it set.
    m_entry = reinterpret_cast<Entry>(dlsym(m_module, "DriverEntry"));
  }
  void Script(const std::string& text) { WriteText(m_folder + "/driver.script", text); }
  std::string Transcript() { return ReadText(m_folder + "/driver.transcript"); }
  // A null reply becomes the text "(null)", since a std::string can't be built from null. This
  // also keeps it distinct from an empty reply.
  std::string Call(const std::string& task) {
    const char* reply = m_entry(task.c_str());
    return reply ? reply : "(null)";
  }
  // The path goes into the XML as it is, so the caller must escape characters such as &
  // beforehand.
  std::string DownloadBegin(const std::string& path, long long size) {
    return Task(3, "\t<downloadbegin>\n\t\t<datafile>\n\t\t\t<filename>" + path + "</filename>\n\t\t\t<datasize>" +
                       std::to_string(size) + "</datasize>\n\t\t\t<dataoffset>0</dataoffset>\n\t\t</datafile>\n" +
                       "\t</downloadbegin>\n");
  }

  // Must stay declared before m_folder, whose initializer uses it. It is also destroyed after
  // TearDown, so the folder still exists while the library unloads.
  TempDir m_temp;
  std::string m_folder = m_temp / "sys/nvq_sim/lib";
  void* m_module = nullptr;
  Entry m_entry = nullptr;
};

TEST_F(SimDriver, AnswersSuccessAndRecordsTheTaskVerbatimWithItsThread) {
  ASSERT_NE(nullptr, m_entry);
  const std::string task = Task(7, Element("interfaceclose"));
  const std::string reply = Call(task);
  // Seventeen leading zeros of twenty leave three digits, so the reply must be shorter than 1000
  // bytes.
  EXPECT_EQ(0u, reply.find("<task bytes='" + std::string(17, '0')));
  // The reply field carries the id of the request it answers, here 7.
  EXPECT_NE(std::string::npos, reply.find(" reply='00000000000000000007'>\n"));
  EXPECT_NE(std::string::npos, reply.find("\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n"));
  // The opening text <task bytes=' is 13 characters long, so the 20 digits start at offset 13.
  // They must equal the length of the whole reply, header included.
  EXPECT_EQ(std::to_string(reply.size()), std::to_string(std::stoull(reply.substr(13, 20))));
  const long thread = static_cast<long>(syscall(SYS_gettid));
  const std::string expected = "load " + std::to_string(getpid()) + " " + std::to_string(thread) + "\n" + "task " +
                               std::to_string(thread) + " " + std::to_string(task.size()) + "\n" + task + "\n";
  EXPECT_EQ(expected, Transcript());
}

TEST_F(SimDriver, AnswersAsTheScriptSays) {
  const struct {
    const char* rule;
    const char* expected;  // a part of the reply; "(null)" for none
    bool success;
  } kRows[] = {
      {"sessionbegin answer null", "(null)", false},
      {"sessionbegin answer garbage", "%%%", false},
      {"sessionbegin answer noreportstatus", "\t<result>\n", false},
      {"sessionbegin answer emptyreportstatus", "\t<reportstatus>\n\t</reportstatus>\n", false},
      {"sessionbegin status busy", "<status>busy</status>", false},
      {"interfaceopen status busy", "<status>success</status>", true},
      {"# nothing", "<status>success</status>", true},
  };
  // The script is rewritten while the library stays loaded, so each row also shows that a new
  // script replaces the previous rule. The interfaceopen row shows that a rule for another task
  // name leaves sessionbegin alone.
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.rule);
    Script(std::string(row.rule) + "\n");
    const std::string reply = Call(Task(2, Element("sessionbegin")));
    EXPECT_NE(std::string::npos, reply.find(row.expected));
    EXPECT_EQ(row.success, reply.find("<reportstatus>\n\t\t<status>success</status>") != std::string::npos);
  }
  // Kept out of the table because searching for an empty string succeeds in any reply, so such a
  // row would prove nothing.
  Script("sessionbegin answer empty\n");
  EXPECT_EQ("", Call(Task(2, Element("sessionbegin"))));
  Script("sessionbegin answer truncated\n");
  const std::string cut = Call(Task(2, Element("sessionbegin")));
  EXPECT_EQ(std::string::npos, cut.find("</task>"));
  EXPECT_EQ(0u, cut.find("<task "));
}

TEST_F(SimDriver, DownloadCopiesThePackageAndChecksTheAnnouncedSize) {
  const std::string package = m_temp / "pkg & co_1.2.fwpkg";
  WriteText(package, std::string(1000, 'p'));
  const std::string escaped = m_temp.Path() + "/pkg &amp; co_1.2.fwpkg";
  // This task only announces the file and its size; the copy is made by downloadrun. The escaped
  // &amp; must come out as a plain & in the file name on disk.
  Call(DownloadBegin(escaped, 1000));
  EXPECT_NE(std::string::npos, Call(Task(4, Element("downloadrun"))).find("<status>success</status>"));
  EXPECT_EQ(std::string(1000, 'p'), ReadText(m_folder + "/scanner/pkg & co_1.2.fwpkg"));
  EXPECT_NE(std::string::npos, Transcript().find("note copied 1000 of 1000 bytes to <" + m_folder + "/scanner/"));

  Script("scanner " + m_temp.Path() + "/elsewhere\n");
  // One byte fewer than the file holds: all 1000 bytes are still copied, but the mismatch with the
  // announced 999 turns the status into failure.
  Call(DownloadBegin(escaped, 999));
  EXPECT_NE(std::string::npos, Call(Task(4, Element("downloadrun"))).find("<status>failure</status>"));
  EXPECT_NE(std::string::npos, Transcript().find("note copied 1000 of 999 bytes to <" + m_temp.Path() + "/elsewhere/"));
}

TEST_F(SimDriver, DownloadRunWithoutAPackageFails) {
  // No downloadbegin came before, so there is nothing to copy. The second case announces a file
  // that doesn't exist.
  EXPECT_NE(std::string::npos, Call(Task(1, Element("downloadrun"))).find("<status>failure</status>"));
  Call(DownloadBegin(m_temp / "missing.fwpkg", 10));
  EXPECT_NE(std::string::npos, Call(Task(2, Element("downloadrun"))).find("<status>failure</status>"));
}

TEST_F(SimDriver, BlocksUntilTheFileAppearsAndDelays) {
  const std::string go = m_temp / "go";
  Script("downloadend block " + go + "\nsessionend delay 150\n");
  // The call runs on another thread because it doesn't return until the file exists, and this
  // thread has to create it.
  auto answer = std::async(std::launch::async, [this] { return Call(Task(6, Element("downloadend"))); });
  EXPECT_EQ(std::future_status::timeout, answer.wait_for(std::chrono::milliseconds(200)));
  WriteText(go, "");
  ASSERT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(10)));
  EXPECT_NE(std::string::npos, answer.get().find("<status>success</status>"));
  const auto start = std::chrono::steady_clock::now();
  Call(Task(7, Element("sessionend")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(SimDriver, RecordsItsUnload) {
  // Closed here rather than in TearDown, because the unload line is written only when the library
  // goes. The handle is then cleared so that TearDown skips it.
  dlclose(m_module);
  m_module = nullptr;
  const std::string transcript = Transcript();
  EXPECT_EQ(0u, transcript.find("load "));
  EXPECT_NE(std::string::npos, transcript.find("\nunload " + std::to_string(getpid()) + " "));
}

class SimDriverWithoutEntry : public SimDriver {
 protected:
  void SetUp() override { Load(SIM_DRIVER_NOENTRY_PATH); }
};

TEST_F(SimDriverWithoutEntry, LoadsButHasNoDriverEntry) {
  EXPECT_EQ(nullptr, m_entry);
  // Finding another export shows that the null entry comes from the build, not from a failed load.
  EXPECT_NE(nullptr, dlsym(m_module, "DriverVersion"));
}

// The scanner service's libraries: each its own entry, DeviceEvent, no DriverEntry.
TEST(SimDriverBuilds, ExportsOfEachBuild) {
  const struct {
    const char* built;
    const char* entry;
    const char* absent;
  } kRows[] = {{SIM_DEVICE_PATH, "ScannerEntry", "DeviceEventHttp"},
               {SIM_DEVICEEVENT_PATH, "DeviceEventHttp", "ScannerEntry"},
               {SIM_DRIVER_PATH, "DriverEntry", "DeviceEvent"}};
  TempDir temp;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.entry);
    // A copy: the library writes its transcript beside itself.
    const std::string copy = temp / (std::string(row.entry) + ".so");
    std::filesystem::copy_file(row.built, copy);
    void* module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    EXPECT_NE(nullptr, dlsym(module, row.entry));
    EXPECT_EQ(nullptr, dlsym(module, row.absent));
    // True for the first two rows only: the plain driver must export neither of the service's
    // extra functions.
    const bool service = std::string(row.entry) != "DriverEntry";
    EXPECT_EQ(service, dlsym(module, "DeviceEvent") != nullptr);
    EXPECT_EQ(service, dlsym(module, "SimDriverFire") != nullptr);
    dlclose(module);
  }
}

class SimDevice : public SimDriver {
 protected:
  void SetUp() override {
    Load(SIM_DEVICE_PATH);
    // Load looked for DriverEntry, which this build lacks, so m_entry is replaced and the
    // inherited Call goes through ScannerEntry.
    m_entry = reinterpret_cast<Entry>(dlsym(m_module, "ScannerEntry"));
    m_fire = reinterpret_cast<Fire>(dlsym(m_module, "SimDriverFire"));
    m_argument = reinterpret_cast<Argument>(dlsym(m_module, "SimDriverUserArgument"));
    ASSERT_TRUE(m_entry && m_fire && m_argument);
  }
  // The function's address travels as 16 hexadecimal digits, so a null function is sent as sixteen
  // zeros. The user argument is plain text and is expected back unchanged.
  std::string Register(const std::string& name, const void* function, const std::string& argument) {
    char pointer[32];
    snprintf(pointer, sizeof pointer, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(function)));
    return Call(Task(4, "\t<registercallback>\n\t\t<callbackname>" + name + "</callbackname>\n\t\t<functionptr>" +
                            pointer + "</functionptr>\n\t\t<userargumentptr>" + argument +
                            "</userargumentptr>\n\t</registercallback>\n"));
  }
  typedef int (*Fire)(const char*, const char*, void*);
  typedef int (*Argument)(const char*, char*, unsigned long);
  Fire m_fire = nullptr;
  Argument m_argument = nullptr;
};

struct Fired {
  std::string text;
  void* reference = nullptr;
  long thread = 0;
  int calls = 0;
};
// Global because the library takes a bare function pointer, which can't capture a test's state.
// The callback fills it on another thread and the test reads it without a lock, relying on the
// fire call returning after the callback has run.
Fired g_fired;
int Callback(const char* text, void* reference) {
  g_fired.text = text ? text : "(null)";
  g_fired.reference = reference;
  g_fired.thread = static_cast<long>(syscall(SYS_gettid));
  ++g_fired.calls;
  return 0;
}

TEST_F(SimDevice, BusyForTheFirstTasksOfAName) {
  // The count covers tasks of this name only: the sessionbegin in between succeeds and uses up
  // neither busy answer, so tasks 1 and 3 are busy and task 4 succeeds.
  Script("resourcelock busy 2\n");
  EXPECT_NE(std::string::npos, Call(Task(1, Element("resourcelock"))).find("<status>busy</status>"));
  EXPECT_NE(std::string::npos, Call(Task(2, Element("sessionbegin"))).find("<status>success</status>"));
  EXPECT_NE(std::string::npos, Call(Task(3, Element("resourcelock"))).find("<status>busy</status>"));
  EXPECT_NE(std::string::npos, Call(Task(4, Element("resourcelock"))).find("<status>success</status>"));
}

TEST_F(SimDevice, ThrowsWhenTheScriptSays) {
  Script("interfaceopen answer throw\n");
  EXPECT_ANY_THROW(Call(Task(1, Element("interfaceopen"))));
  // The library stays usable.
  EXPECT_NE(std::string::npos, Call(Task(2, Element("interfaceclose"))).find("<status>success</status>"));
}

TEST_F(SimDevice, KeepsRegistrationsAndFiresFromItsOwnThread) {
  // Clears what an earlier test may have left, so that the call count below starts at 0.
  g_fired = Fired();
  int reference = 0;
  EXPECT_EQ(-1, m_fire("buttonevent", "<x/>", nullptr));
  EXPECT_NE(std::string::npos,
            Register("buttonevent", reinterpret_cast<const void*>(&Callback), "00000000DEADBEEF").find("success"));
  char argument[32];
  ASSERT_EQ(0, m_argument("buttonevent", argument, sizeof argument));
  EXPECT_STREQ("00000000DEADBEEF", argument);
  // The argument's 16 characters and the terminator need 17 bytes, so a size of 8 is refused.
  EXPECT_EQ(-1, m_argument("buttonevent", argument, 8));
  EXPECT_EQ(0, m_fire("buttonevent", "<callback>1</callback>", &reference));
  EXPECT_EQ(1, g_fired.calls);
  EXPECT_EQ("<callback>1</callback>", g_fired.text);
  EXPECT_EQ(&reference, g_fired.reference);
  EXPECT_NE(static_cast<long>(syscall(SYS_gettid)), g_fired.thread);
  EXPECT_EQ(-1, m_fire("connectionchange", "<x/>", nullptr));
  // A registration without a function is refused.
  EXPECT_NE(std::string::npos, Register("connectionchange", nullptr, "1").find("<status>failure</status>"));
  EXPECT_NE(std::string::npos, Transcript().find("note registered buttonevent 00000000DEADBEEF\n"));
}

}  // namespace
