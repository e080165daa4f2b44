// Interface-open: the level from the task and the caller's const.ini, the caller's
// folder and its name rule, inherited arguments, the force and disabled switches, and
// the scanner routine's cycle of interface-open, start and stop.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "hostlib/runtime/os_coslog.h"
#include "hostlib/port/env.h"
#include "tests/hostlib/core/services_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// The inner elements go in unescaped, so a caller name such as "../escape" reaches interface-open
// exactly as the test wrote it.
std::string Task(const std::string& inner) { return "<task><interfaceopen>" + inner + "</interfaceopen></task>"; }

// The result of the lookup is dropped, so a variable that is not set reads as the empty text,
// which the refusal cases compare with.
std::string Published() {
  std::string value;
  (void)OsPortEnvGetString("NVQ_OSSERVICESARGUMENTS", &value);
  return value;
}

// A flat search for the first opening and closing tag, not a parse. "<absent>" keeps a missing
// element apart from one that is there but empty.
std::string Element(const std::string& text, const std::string& tag) {
  const size_t open = text.find("<" + tag + ">");
  const size_t close = text.find("</" + tag + ">");
  if (open == std::string::npos || close == std::string::npos) return "<absent>";
  // The 2 stands for '<' and '>'. In "<logpath>/a</logpath>" the value starts at 0 + 7 + 2 = 9,
  // the closing tag at 11, and two characters are taken.
  const size_t start = open + tag.size() + 2;
  return text.substr(start, close - start);
}

class InterfaceOpenTest : public ServicesTest {
 protected:
  // The folder interface-open gives a caller: root/<parent>/<program folder>/<caller>.
  std::string CallerFolder(const std::string& caller) const {
    return m_layout.AppData() + "/nvq_norvane/hostlib/core/" + caller;
  }
};

TEST_F(InterfaceOpenTest, LevelComesFromLoggingAndLoggingLevel) {
  // "on" alone means level 1, and a number beside it replaces that 1. "off" wins over the number.
  // A word that is neither leaves the number standing, or 0 where there is none.
  const struct {
    const char* inner;
    const char* level;
  } rows[] = {{"<logging>on</logging>", "1"},
              {"<logging>on</logging><logginglevel>5</logginglevel>", "5"},
              {"<logging>off</logging><logginglevel>5</logginglevel>", "0"},
              {"<logging>maybe</logging><logginglevel>3</logginglevel>", "3"},
              {"<logging>maybe</logging>", "0"},
              {"", "0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.inner);
    // Each row starts without hand-over variables and with a zeroed state, so neither the text nor
    // the caller name of the row before can decide this one.
    ClearHandOver();
    *OsServicesGetState() = OsServicesState{};
    // The caller's folder holds no const.ini here, so the published level is the task's own.
    EXPECT_EQ(OsServicesInterfaceOpen(Task(std::string("<callername>setup</callername>") + row.inner).c_str(), false),
              OS_STS_SUCCESS);
    EXPECT_EQ(Element(Published(), "loglevel"), row.level);
  }
}

TEST_F(InterfaceOpenTest, PublishesALogFolderOfTheCallersOwn) {
  ASSERT_EQ(OsServicesInterfaceOpen(Task("<logging>on</logging><forcesetaccess>true</forcesetaccess>").c_str(), false),
            OS_STS_SUCCESS);
  // The task names no caller, and the name expected in its place is "dedu", both in the folder and
  // in callersuniquename.
  const std::string folder = CallerFolder("dedu");
  struct stat info {};
  EXPECT_EQ(stat(folder.c_str(), &info), 0) << folder;
  const std::string text = Published();
  const std::string logPath = Element(text, "logpath");
  // rfind with position 0 looks at the start of the text alone, so this is a test for the prefix.
  EXPECT_EQ(logPath.rfind(folder + "/log.", 0), 0u) << logPath;
  // The 5 is the length of "/log.", and the 20 digits follow it.
  EXPECT_EQ(logPath.size(), folder.size() + 5 + 20) << "log. and a 20-digit stamp";
  EXPECT_EQ(Element(text, "logmodel"), "core");
  // The root is a different branch from the caller's folder: nvq_norvane/nvq_norvane, not
  // nvq_norvane/hostlib/core.
  EXPECT_EQ(Element(text, "rootpath"), m_layout.AppData() + "/nvq_norvane/nvq_norvane");
  EXPECT_EQ(Element(text, "frominterfaceopen"), "true");
  EXPECT_EQ(Element(text, "forcesetaccess"), "true");
  EXPECT_EQ(Element(text, "callersuniquename"), "dedu");
  const OsServicesState* state = OsServicesGetState();
  EXPECT_TRUE(state->blOwnsLogFolder);
  EXPECT_TRUE(state->blInterfaceOpenConstIniMissing);
  std::string value;
  // The hand-over is also published under a name built from the process and thread ids, so this
  // has to be asked on the thread that called interface-open.
  EXPECT_TRUE(OsPortEnvGetString(ThreadVariable().c_str(), &value));
  EXPECT_EQ(state->u32PublicationLock, 0u) << "the publication lock is released";
}

TEST_F(InterfaceOpenTest, TheCallersConstIniMayRaiseTheLevel) {
  // The task gives level 1. With 7 in the file the result is 7, with 0 it stays 1, so the file
  // cannot lower it. Both a maximum and a bitwise or would satisfy these rows.
  const struct {
    const char* text;
    const char* level;
    bool missing;
  } rows[] = {{"[main]\nDEBUG=7\n", "7", false}, {"[main]\ndebug=0\n", "1", false}, {nullptr, "1", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "(no file)");
    const std::string folder = CallerFolder("setup");
    // The folder has to exist first, since a stream creates a file but no folder. Removing it also
    // takes away the const.ini of the row before, which the row without a file depends on.
    std::system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str());
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // interface-open looks for it.
    if (row.text) std::ofstream(folder + "/const.ini") << row.text;
    ClearHandOver();
    (void)OsServicesInterfaceOpen(Task("<callername>setup</callername><logging>on</logging>").c_str(), false);
    EXPECT_EQ(Element(Published(), "loglevel"), row.level);
    EXPECT_EQ(OsServicesGetState()->blInterfaceOpenConstIniMissing, row.missing);
  }
}

TEST_F(InterfaceOpenTest, ACallerNameThatIsNoPlainFolderNameIsRefused) {
  // Path separators of both kinds, the parent folder and a space: each is refused before a text is
  // published or the name is stored.
  for (const char* name : {"../escape", "a/b", "..", "x y", "name\\sub"}) {
    SCOPED_TRACE(name);
    const std::string task = Task(std::string("<callername>") + name + "</callername><logging>on</logging>");
    EXPECT_EQ(OsServicesInterfaceOpen(task.c_str(), false), OS_STS_INVALID);
    EXPECT_EQ(Published(), "");
    EXPECT_STREQ(OsServicesGetState()->szCallerName, "");
  }
  struct stat info {};
  // This is where "../escape" would have led: hostlib/core/../escape is hostlib/escape.
  EXPECT_NE(stat((m_layout.AppData() + "/nvq_norvane/hostlib/escape").c_str(), &info), 0);
}

// What does not fit is refused with its line and changes nothing: a disable value of 16
// characters or more, an inherited text longer than the buffer, a caller name of 64 or more.
TEST_F(InterfaceOpenTest, WhatDoesNotFitIsRefusedAndChangesNothing) {
  // The first value is 1 + 15 = 16 characters, the shortest that is refused. The second would
  // still begin with 1 if it were cut. The inherited text is 11 + 2100 + 12 = 2123 characters
  // long.
  const struct {
    const char* name;
    const char* variable;
    std::string value;
    std::string caller;
  } kRows[] = {
      {"disable value", "NVQ_OSSERVICESARGUMENTSDISABLED", "0" + std::string(15, 'x'), "setup"},
      {"disable value starting with 1", "NVQ_OSSERVICESARGUMENTSDISABLED", "1" + std::string(40, 'x'), "setup"},
      {"inherited text", "NVQ_OSSERVICESARGUMENTS", "<arguments>" + std::string(2100, 'x') + "</arguments>", "setup"},
      {"caller name", nullptr, "", std::string(64, 'c')},
      {"long caller name", nullptr, "", std::string(600, 'c')},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    // A capture for each row, so the count below covers this row's lines alone.
    LogCapture capture(kLogEverything);
    if (row.variable) setenv(row.variable, row.value.c_str(), 1);
    const std::string task = Task("<callername>" + row.caller + "</callername><logging>on</logging>");
    EXPECT_EQ(OsServicesInterfaceOpen(task.c_str(), false), OS_STS_INVALID);
    // In the inherited row the variable set above is the published one and must come back
    // unchanged. In the other rows nothing may have been published.
    EXPECT_EQ(row.variable && std::string(row.variable) == "NVQ_OSSERVICESARGUMENTS" ? row.value : "", Published());
    EXPECT_STREQ(OsServicesGetState()->szCallerName, "");
    // Two different checks can refuse a value. The sum is 1 when exactly one of them logged its
    // line, whichever it was.
    EXPECT_EQ(1u, capture.CountContaining("does not fit...") + capture.CountContaining("bad folder name..."));
    // Removed before the next row, which would otherwise be refused for this row's value and not
    // its own.
    if (row.variable) unsetenv(row.variable);
  }
}

// A second interface-open of the same process re-aims it: the text it published itself
// is no parent's.
TEST_F(InterfaceOpenTest, ItsOwnEarlierTextIsNotTakenAsInherited) {
  ASSERT_EQ(OsServicesInterfaceOpen(Task("<callername>first</callername>").c_str(), false), OS_STS_SUCCESS);
  EXPECT_EQ(Element(Published(), "callersuniquename"), "first");
  // Force is false in both calls, so it is not the force switch that lets the second text replace
  // the first.
  ASSERT_EQ(OsServicesInterfaceOpen(Task("<callername>second</callername>").c_str(), false), OS_STS_SUCCESS);
  EXPECT_EQ(Element(Published(), "callersuniquename"), "second");
  EXPECT_STREQ(OsServicesGetState()->szCallerName, "second");
  // A parent's text that happens to follow is still the parent's.
  const std::string inherited = "<arguments><logpath>/parent</logpath></arguments>";
  // This text differs from the one the process published, which is enough for it to count as
  // inherited again.
  setenv("NVQ_OSSERVICESARGUMENTS", inherited.c_str(), 1);
  (void)OsServicesInterfaceOpen(Task("<callername>third</callername>").c_str(), false);  // the published text is checked
  EXPECT_EQ(Published(), inherited);
}

TEST_F(InterfaceOpenTest, InheritedArgumentsStayUnlessTheTaskSaysFalse) {
  const std::string inherited = "<arguments><logpath>/parent</logpath></arguments>";
  setenv("NVQ_OSSERVICESARGUMENTS", inherited.c_str(), 1);
  (void)OsServicesInterfaceOpen(Task("<callername>setup</callername>").c_str(), false);
  EXPECT_EQ(Published(), inherited);
  // With a parent's text in place the call takes neither the caller name nor a log folder of its
  // own.
  EXPECT_STREQ(OsServicesGetState()->szCallerName, "");
  EXPECT_FALSE(OsServicesGetState()->blOwnsLogFolder);
  (void)OsServicesInterfaceOpen(Task("<callername>setup</callername><inherit>FALSE</inherit>").c_str(), false);
  // The word is accepted in capitals. The same process now replaces the parent's text that it left
  // alone one call earlier.
  EXPECT_EQ(Element(Published(), "callersuniquename"), "setup");
}

TEST_F(InterfaceOpenTest, ForceAndDisabledClearInheritedArguments) {
  const std::string inherited = "<arguments><logpath>/parent</logpath></arguments>";
  // Pass 0 uses the force argument alone, pass 1 the disable variable with force off, so each
  // switch is shown to work without the other.
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "force" : "disabled");
    setenv("NVQ_OSSERVICESARGUMENTS", inherited.c_str(), 1);
    if (way == 1) setenv("NVQ_OSSERVICESARGUMENTSDISABLED", "1", 1);
    (void)OsServicesInterfaceOpen(Task("<callername>setup</callername>").c_str(), way == 0);
    EXPECT_EQ(Element(Published(), "callersuniquename"), "setup");
    std::string value;
    // The disable variable is used up by the call. This matters in pass 1, since pass 0 never set
    // it.
    EXPECT_FALSE(OsPortEnvGetString("NVQ_OSSERVICESARGUMENTSDISABLED", &value));
  }
}

TEST_F(InterfaceOpenTest, ATextWithoutInterfaceOpenChangesNothing) {
  for (const char* task : {static_cast<const char*>(nullptr), "<task><interfaceclose></interfaceclose></task>"}) {
    // Force is on, yet without an interfaceopen element there is nothing to open, and the call
    // still reports success.
    EXPECT_EQ(OsServicesInterfaceOpen(task, true), OS_STS_SUCCESS);
    EXPECT_TRUE(HandOverVariables().empty());
  }
}

TEST_F(InterfaceOpenTest, TheScannerRoutinesCycleLogsIntoTheCallersFolder) {
  OsServicesSetProgramArguments("<arguments><uniquename>scan</uniquename><entity>utility</entity></arguments>");
  // The second pass shows that stop left nothing behind that would hinder a new interface-open.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    (void)OsServicesInterfaceOpen(Task("<callername>setup</callername><logging>on</logging>").c_str(), true);
    const std::string logPath = Element(Published(), "logpath");
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    ASSERT_NE(g_poslog, nullptr);
    char path[512] = "";
    g_poslog->GetFilename(path, sizeof path);
    // The program's unique name gives both the folder and the first half of the file name; "core"
    // is the published log model.
    EXPECT_EQ(std::string(path), logPath + "/scan/scan_core.log");
    EXPECT_STREQ(OsServicesGetState()->szCallerName, "setup") << "the caller's name again, no const.ini";
    EXPECT_EQ(Element(OsServicesGetState()->szArguments, "frominterfaceopen"), "true");
    (void)OsServicesStop();
    EXPECT_TRUE(HandOverVariables().empty());
    // Stop writes this line, so the file is read after it, through the path copied while the
    // logger still existed.
    EXPECT_NE(ReadFile(path).find("### OsServicesStop..."), std::string::npos);
  }
}

}  // namespace
