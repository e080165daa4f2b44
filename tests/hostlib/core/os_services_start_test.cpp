// Services start and stop in the test process: the installer's whole cycle twice, the
// settings start reads from the program's own text, utilities and their log files,
// and stop on a library that never started.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/port/env.h"
#include "hostlib/system/os_coslocale.h"
#include "tests/hostlib/core/services_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// A path that does not exist gives false, the same as one that is a file. A link to a folder
// counts as a folder, because stat follows links.
bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The status word of a reply, walked with the reader: task -> reportstatus -> status.
std::string ReplyStatus(const char* reply) {
  // Each NodeChild goes one level down, first from task to its first child and then to that
  // child's first child. The two texts in angle brackets tell which step failed. The name of the
  // last node is not checked, just its value returned.
  COsXml xml;
  if (xml.DocumentLoad(reply) != OS_STS_SUCCESS || xml.NodeChild() != OS_STS_SUCCESS) return "<unreadable>";
  char name[64] = "", value[64] = "";
  (void)xml.NodeGetName(name, sizeof name);
  if (std::string(name) != "reportstatus" || xml.NodeChild() != OS_STS_SUCCESS) return "<no report>";
  (void)xml.NodeGetValue(value, sizeof value);
  return value;
}

// One whole cycle of the installer; returns the log file it wrote.
std::string InstallerCycle(int cycle) {
  // The arguments have to be in place before start, which reads its settings from them.
  OsServicesSetProgramArguments(g_szOsServicesArgumentsFlashdesk);
  EXPECT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
  EXPECT_TRUE(g_poslog && g_posmem && g_poscfg && g_poslocale);
  // The checks above do not end the function, and an ASSERT cannot be used where a value is
  // returned. The empty text makes the caller's own ASSERT fail, and the lines below are spared a
  // null pointer.
  if (!g_poscfg) return "";
  EXPECT_NE(std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY)), "");
  // The task builder and the success reply are used while the services run, as the installer would
  // between its start and stop.
  COsXmlTask task(nullptr, 0);
  task.BeginTask(1, 0, nullptr);
  task.OpenTag("interfaceopen", 1);
  task.CloseTag("interfaceopen");
  task.EndTask();
  EXPECT_NE(std::string(task.GetBuffer()).find("<interfaceopen>"), std::string::npos);
  EXPECT_EQ(ReplyStatus(OsXmlTaskReplySuccess()), "success");
  OsLogMessage(__FILE__, __LINE__, 4, "test>>> cycle %d", cycle);
  // Both paths are copied into strings here, because the configuration object is gone once stop
  // returns.
  const std::string logFile = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_NVQ_LOG);
  const std::string dump = std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY)) + "/nvqoscfg.txt";
  EXPECT_EQ(OsServicesStop(), OS_STS_SUCCESS);
  // Stop has to leave the four global pointers null, or the second cycle would begin with the
  // objects of the first.
  EXPECT_TRUE(!g_poslog && !g_posmem && !g_poscfg && !g_poslocale);
  EXPECT_NE(ServicesTest::ReadFile(dump).find("*** Environmentals"), std::string::npos) << dump;
  return logFile;
}

TEST_F(ServicesTest, InstallerCycleTwiceLogsStartAndStopAndLeavesNoHandOver) {
  // 135 is 128 + 4 + 2 + 1, so the bit for 4 is set, the level at which the cycle message is
  // logged.
  m_layout.Set("NVQ_DEBUG", "135");  // errors, life cycle, trace, milestones
  std::string previous;
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    // The path comes back after stop, so the file read below holds the whole run from start to
    // stop.
    const std::string logFile = InstallerCycle(cycle);
    ASSERT_FALSE(logFile.empty());
    EXPECT_NE(logFile, previous) << "each run has a log folder of its own";
    previous = logFile;
    EXPECT_TRUE(HandOverVariables().empty());
    const std::string text = ReadFile(logFile);
    // The parts come from different stages: the start line and the arguments seen then, the test's
    // own message, the memory report and the stop line.
    for (const char* part : {"### OsServicesStart...", "NVQ_OSSERVICESARGUMENTS before...<", "test>>> cycle",
                             "mem>>> stack:", "mem>>> pagefaults:", "### OsServicesStop..."}) {
      EXPECT_NE(text.find(part), std::string::npos) << part << " in " << logFile;
    }
    EXPECT_LT(text.find("### OsServicesStart..."), text.find("### OsServicesStop..."));
    // After stop the state is as it was before start, so the next cycle cannot take over a caller
    // name or the ownership of a folder.
    EXPECT_STREQ(OsServicesGetState()->szCallerName, "");
    EXPECT_FALSE(OsServicesGetState()->blOwnsLogFolder);
  }
}

TEST(ServicesEntity, WordsGiveTheirKind) {
  // The words are compared with case, so "DLL" is unknown although "dll" is 5. An unknown word, an
  // empty one and null all give 0, which stands for no known kind.
  const struct {
    const char* word;
    uint32_t kind;
  } rows[] = {{"application", 1}, {"driver", 2},  {"utility", 3}, {"apputility", 4},
              {"dll", 5},         {"service", 0}, {"DLL", 0},     {"", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(OsServicesEntityKind(row.word), row.kind);
  }
  EXPECT_EQ(OsServicesEntityKind(nullptr), 0u);
}

TEST_F(ServicesTest, AnUnknownEntityStillCreatesEveryServiceAndLevelsCombine) {
  m_layout.Set("NVQ_DEBUG", "8");
  OsServicesSetProgramArguments(
      "<arguments><uniquename>svc</uniquename><entity>service</entity><loglevel>2</loglevel>"
      "<memorymethod>OS_MEM_METHOD_MALLOC</memorymethod></arguments>");
  EXPECT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
  // "service" is kind 0, an unknown entity, and still none of the four services is left out.
  EXPECT_TRUE(g_poslog && g_posmem && g_poscfg && g_poslocale);
  ASSERT_NE(g_poslog, nullptr);
  // The environment's 8 and the text's 2 are combined: 8 | 2 = 10. If one source replaced the
  // other, the level would be 8 or 2.
  EXPECT_EQ(g_poslog->GetLevel(), 10u);
  EXPECT_STREQ(OsServicesGetState()->szCallerName, "svc");
  // This case does not call stop itself. The fixture's TearDown does, so the services end even
  // when an ASSERT above leaves the test early.
  EXPECT_FALSE(OsServicesGetState()->blOwnsLogFolder);
}

// The configuration dump holds the whole environment: a process without a log folder (an
// unknown entity has none) writes it nowhere, not into the root or the current folder.
TEST_F(ServicesTest, WithoutALogFolderThereIsNoConfigurationDump) {
  // An empty log folder followed by "/nvqoscfg.txt" would name a file in the root. One may already
  // be there, so the test notes its state and compares later instead of demanding that it is
  // absent.
  struct stat before {};
  const bool existed = stat("/nvqoscfg.txt", &before) == 0;
  TempDir here;
  const std::filesystem::path cwd = std::filesystem::current_path();
  // An empty folder becomes the current one, so a dump written to a relative path would show up as
  // a new file in it.
  std::filesystem::current_path(here.Path());
  m_layout.Set("NVQ_DEBUG", "8");
  OsServicesSetProgramArguments("<arguments><uniquename>svc</uniquename><entity>service</entity></arguments>");
  EXPECT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
  ASSERT_NE(g_poscfg, nullptr);
  EXPECT_STREQ(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY), "");
  // Asked for directly, the dump reports that it cannot create its file and does not fall back to
  // another place.
  EXPECT_EQ(g_poscfg->Dump(nullptr), OS_STS_CANNOTCREATE);
  EXPECT_EQ(OsServicesStop(), OS_STS_SUCCESS);
  // The old folder is restored before the temporary one is removed at the end of the test. Start,
  // the direct dump and stop have all run by now.
  std::filesystem::current_path(cwd);
  struct stat after {};
  const bool exists = stat("/nvqoscfg.txt", &after) == 0;
  EXPECT_EQ(existed, exists);
  if (existed && exists) {
    // An existing file could have been overwritten without changing its existence, so seconds and
    // nanoseconds of its last change are compared too.
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  }
  EXPECT_FALSE(std::filesystem::exists(here / "nvqoscfg.txt"));
}

TEST_F(ServicesTest, VersionComesFromTheTextOrReadsAsZerosAndDebugIsForcedOn) {
  m_layout.Set("NVQ_DEBUG", "8");
  // With a version element, the numbers are padded to two digits and the year to four: 2 gives
  // "02" and 17 gives "0017". A part the element leaves out stays empty. Without the element all
  // seven read as zeros.
  const struct {
    const char* text;
    const char* expected[7];
  } rows[] = {
      {"<arguments><uniquename>ver</uniquename><entity>application</entity><version><major>2</major><minor>12</"
       "minor><build>7</build>"
       "<year>17</year></version></arguments>",
       {"02", "12", "", "07", "", "", "0017"}},
      {"<arguments><uniquename>ver</uniquename><entity>application</entity></arguments>",
       {"00", "00", "00", "00", "00", "00", "0000"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    OsServicesSetProgramArguments(row.text);
    (void)OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    // The seven version tags are numbered one after the other from the major number, so adding i
    // reaches each of them. A tag inserted between them would shift the expected values.
    for (uint32_t i = 0; i < 7; ++i) {
      EXPECT_STREQ(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MAJORNUM + i), row.expected[i]) << i;
    }
    EXPECT_STREQ(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG), "1") << "forced on while the start level is set";
    (void)OsServicesStop();
  }
}

TEST_F(ServicesTest, LogFileElementUnwrapsAndNullMeansNone) {
  const std::string file = m_layout.Dir() / "own.log";
  // A path may come wrapped as _T("...") and is then reduced to what stands between the quotes. A
  // bare path is taken as it is. "NULL" and "0" both mean no log file.
  const struct {
    std::string value;
    std::string path;
  } rows[] = {{"_T(\"" + file + "\")", file}, {file, file}, {"NULL", ""}, {"0", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    OsServicesSetProgramArguments(nullptr);
    // The entity is an unknown one and so has no log folder of its own. The file name the logger
    // reports can therefore come from the logfile element alone.
    const std::string text = "<arguments><entity>service</entity><logfile>" + row.value + "</logfile></arguments>";
    OsServicesSetProgramArguments(text.c_str());
    (void)OsServicesStart(nullptr);
    ASSERT_NE(g_poslog, nullptr);
    // The path is fetched before stop, which takes the logger away.
    char path[512] = "";
    g_poslog->GetFilename(path, sizeof path);
    EXPECT_EQ(std::string(path), row.path);
    (void)OsServicesStop();
  }
}

TEST_F(ServicesTest, AUtilityMakesAndPublishesItsOwnLogFolder) {
  OsServicesSetProgramArguments("<arguments><uniquename>tool</uniquename><entity>utility</entity></arguments>");
  ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
  std::string published;
  // Read while the services run, since stop removes what the utility published.
  ASSERT_TRUE(OsPortEnvGetString("NVQ_OSSERVICESARGUMENTS", &published));
  // No interface-open came before, so the folder is made by start. It lies under "dedu" and not
  // under the utility's own name, which appears one level further down.
  const std::string logPath = m_layout.AppData() + "/nvq_norvane/core/dedu/log";
  EXPECT_NE(published.find("<logpath>" + logPath + "</logpath>"), std::string::npos) << published;
  EXPECT_NE(published.find("<logmodel>core</logmodel>"), std::string::npos) << published;
  EXPECT_TRUE(OsServicesGetState()->blOwnsLogFolder);
  ASSERT_NE(g_poslog, nullptr);
  char path[512] = "";
  g_poslog->GetFilename(path, sizeof path);
  // Below the log path come a folder with the unique name and a file made of the unique name and
  // the log model.
  EXPECT_EQ(std::string(path), logPath + "/tool/tool_core.log");
  EXPECT_TRUE(IsFolder(logPath + "/tool"));
  (void)OsServicesStop();
  EXPECT_TRUE(HandOverVariables().empty());
}

TEST_F(ServicesTest, AnAppUtilityTakesItsParentsArguments) {
  const std::string logPath = m_layout.Dir() / "parentlog";
  const std::string root = m_layout.Dir() / "parentroot";
  // The parent's text has line breaks, tabs and a CDATA section between and inside its elements,
  // and start has to read its values through them.
  const std::string text = "<arguments>\n\t<rootpath>" + root + "</rootpath>\n\t<logpath>" + logPath +
                           "</logpath>\n\t<loglevel>3</loglevel>\n\t<callersuniquename>parent</callersuniquename>"
                           "\n\t<app><![CDATA[/opt/app]]></app>\n</arguments>";
  setenv("NVQ_OSSERVICESARGUMENTS", text.c_str(), 1);
  OsServicesSetProgramArguments("<arguments><uniquename>child</uniquename><entity>apputility</entity></arguments>");
  ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
  const OsServicesState* state = OsServicesGetState();
  // The folder belongs to the parent, so the child must not claim it, although it logs into a
  // subfolder of it.
  EXPECT_FALSE(state->blOwnsLogFolder);
  EXPECT_STREQ(state->szCallersUniqueName, "parent");
  EXPECT_EQ(std::string(state->szRootPath), root);
  ASSERT_NE(g_poslog, nullptr);
  char path[512] = "";
  g_poslog->GetFilename(path, sizeof path);
  // The parent's text carries no logmodel element, and the file name still ends in "_core".
  EXPECT_EQ(std::string(path), logPath + "/child/child_core.log");
  ASSERT_NE(g_poscfg, nullptr);
  EXPECT_EQ(std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATH)), root) << "the parent's root";
  (void)OsServicesStop();
  EXPECT_TRUE(HandOverVariables().empty()) << "stop removes every hand-over variable while the store exists";
}

// A parent's log path that leaves no room for the child's log file is refused whole: no
// log file (as without a log path), never one cut into the root or the current folder.
TEST_F(ServicesTest, AParentsLogPathThatDoesNotFitIsRefusedNotCut) {
  TempDir here;
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(here.Path());
  struct stat before {};
  // A path cut down to its last part would land in the root. As that file may exist already, its
  // state is noted and compared at the end.
  const bool existed = stat("/child_core.log", &before) == 0;
  // The child adds "/child/child_core.log", 21 characters, so even the shortest of these paths
  // would grow to 509 + 21 = 530.
  for (size_t length : {509u, 510u, 511u, 600u}) {
    SCOPED_TRACE(length);
    std::string logPath = m_layout.Dir() / "p";
    // Fills the path up to exactly the wanted length. The temporary folder's path has to be
    // shorter than 509, or the subtraction would wrap around.
    logPath += std::string(length - logPath.size(), 'x');
    const std::string text = "<arguments>\n\t<logpath>" + logPath +
                             "</logpath>\n\t<loglevel>3</loglevel>\n\t<callersuniquename>parent</callersuniquename>"
                             "\n</arguments>";
    setenv("NVQ_OSSERVICESARGUMENTS", text.c_str(), 1);
    OsServicesSetProgramArguments("<arguments><uniquename>child</uniquename><entity>apputility</entity></arguments>");
    (void)OsServicesStart(nullptr);  // what the refused log path left is checked below
    ASSERT_NE(g_poslog, nullptr);
    // Starts with a word, so the empty text expected below must have been written by GetFilename.
    char path[512] = "unset";
    g_poslog->GetFilename(path, sizeof path);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(OsServicesStop(), OS_STS_SUCCESS);
    // The next row sets its own parent's text and must not meet variables from this one.
    ClearHandOver();
  }
  std::filesystem::current_path(cwd);
  struct stat after {};
  EXPECT_EQ(existed, stat("/child_core.log", &after) == 0);
  if (existed) {
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  }
  // The test ran with this folder as the current one, so a log file written to a relative path
  // would be lying here.
  EXPECT_TRUE(std::filesystem::is_empty(here.Path()));
}

TEST_F(ServicesTest, StopWithoutStartClearsTheThreadVariableAndTheState) {
  OsServicesState* state = OsServicesGetState();
  // The state is filled by hand to look like a started process, once without and once with
  // ownership of the log folder.
  for (bool owner : {false, true}) {
    SCOPED_TRACE(owner);
    setenv(ThreadVariable().c_str(), "x", 1);
    setenv("NVQ_OSSERVICESARGUMENTS", "y", 1);
    SStrCpy(state->szCallerName, sizeof state->szCallerName, "name");
    SStrCpy(state->szArguments, sizeof state->szArguments, "<arguments></arguments>");
    state->blOwnsLogFolder = owner;
    EXPECT_EQ(OsServicesStop(), OS_STS_SUCCESS);
    std::string value;
    EXPECT_FALSE(OsPortEnvGetString(ThreadVariable().c_str(), &value));
    // Without a start, stop removes the shared text if this process owns the log folder and leaves
    // it where it does not. The variable of the thread goes in both cases.
    EXPECT_EQ(OsPortEnvGetString("NVQ_OSSERVICESARGUMENTS", &value), !owner);
    EXPECT_STREQ(state->szCallerName, "");
    EXPECT_STREQ(state->szArguments, "");
    EXPECT_FALSE(state->blOwnsLogFolder);
    // The pass without ownership leaves this variable behind, so it is removed here.
    unsetenv("NVQ_OSSERVICESARGUMENTS");
  }
}

}  // namespace
