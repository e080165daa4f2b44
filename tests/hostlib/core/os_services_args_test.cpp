// The argument hand-over: the two templates, the full-text form, the program's own
// text, publishing (seen by a real child process), fetching and clearing.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/port/env.h"
#include "hostlib/port/thread.h"
#include "hostlib/system/os_cossync.h"
#include "tests/hostlib/core/cfg_fixture.h"

namespace {

// The name contains the process id and the id of the calling thread, so this must run on the same
// thread as the code under test.
std::string ThreadVariable() {
  char name[OS_SERVICES_NAME_SIZE];
  OsServicesArgumentsThreadName(name, sizeof name, static_cast<uint64_t>(getpid()), OsPortThreadId());
  return name;
}

bool VariableExists(const std::string& name) {
  std::string value;
  return OsPortEnvGetString(name.c_str(), &value);
}

// The marker keeps a missing element apart from one that is present but empty, which the tests
// below treat as different results.
std::string Element(const char* text, const char* tag) {
  char value[OS_SERVICES_PATH_SIZE];
  return OsServicesArgumentsGetPath(text, tag, value, sizeof value) ? value : "<absent>";
}

// The environment and the services state belong to the whole process, so both are put back before
// and after each test. Otherwise a text published by one test would be fetched by the next, and a
// lock left taken would stay taken.
class ArgumentsTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    ClearVariables();
    m_state = OsServicesGetState();
    *m_state = OsServicesState{};
    OsServicesSetProgramArguments(kOwnText);
  }
  void TearDown() override {
    ClearVariables();
    *m_state = OsServicesState{};
    OsServicesSetProgramArguments(nullptr);
    CfgTest::TearDown();
  }
  void ClearVariables() {
    for (const std::string& name : {std::string(OS_SERVICES_ARGUMENTS), std::string(OS_SERVICES_ARGUMENTS_UNICODE),
                                    std::string(OS_SERVICES_ARGUMENTS_DISABLED), ThreadVariable()}) {
      unsetenv(name.c_str());
    }
  }
  // The own text must say inherit true, because a program whose text says false does not format
  // arguments at all.
  static constexpr const char* kOwnText =
      "<arguments>\n\t<uniquename>tool</uniquename>\n\t<inherit>true</inherit>\n</arguments>";
  OsServicesState* m_state = nullptr;
};

TEST(ArgumentsNames, PerThreadVariableUsesLowerCaseHex) {
  char name[OS_SERVICES_NAME_SIZE];
  OsServicesArgumentsThreadName(name, sizeof name, 6700, 1012);
  // 6700 is 1a2c and 1012 is 3f4 in hexadecimal, written without leading zeros.
  EXPECT_STREQ(name, "NVQ_OSSERVICESARGUMENTS_1a2c_3f4");
}

TEST(ArgumentsNames, InstallerTextReadsAsItsSettings) {
  const char* text = g_szOsServicesArgumentsFlashdesk;
  EXPECT_EQ(strncmp(text, "<arguments>\n\t<uniquename>flashdesk</uniquename>\n\t<entity>application</entity>", 76), 0);
  char value[64];
  const std::vector<std::pair<const char*, const char*>> expected = {{"entity", "application"},
                                                                     {"loglevel", "0"},
                                                                     {"inherit", "false"},
                                                                     {"major", "2"},
                                                                     {"minor", "2"},
                                                                     {"patch", "0"},
                                                                     {"build", "0"},
                                                                     {"year", "2017"},
                                                                     {"month", "12"},
                                                                     {"day", "12"}};
  for (const auto& [tag, want] : expected) {
    SCOPED_TRACE(tag);
    // The tag is searched with its brackets, so both delimiters are put together here for each
    // name.
    ASSERT_TRUE(OsXmlGetTagValue(text, (std::string("<") + tag + ">").c_str(), (std::string("</") + tag + ">").c_str(),
                                 value, sizeof value, true));
    EXPECT_STREQ(value, want);
  }
  // The last 23 characters are compared exactly: there is no line break between the two closing
  // tags.
  EXPECT_STREQ(text + strlen(text) - 23, "\t</version></arguments>");
}

// A value wrapped in _T("...") yields the bare path, and the words NULL and 0 yield an empty one.
// The element still counts as present in these cases, unlike rootpath, which the text does not
// contain.
TEST_F(ArgumentsTest, PathElementsLoseTheirWrapperAndEmptyWords) {
  const char* text =
      "<arguments><logfile>_T(\"/var/log/x.log\")</logfile><logfilter>NULL</logfilter><logmodel>0</logmodel>"
      "<logpath>/srv/logs</logpath></arguments>";
  EXPECT_EQ(Element(text, "logfile"), "/var/log/x.log");
  EXPECT_EQ(Element(text, "logfilter"), "");
  EXPECT_EQ(Element(text, "logmodel"), "");
  EXPECT_EQ(Element(text, "logpath"), "/srv/logs");
  EXPECT_EQ(Element(text, "rootpath"), "<absent>");
}

TEST_F(ArgumentsTest, TemplatesWithoutAStoreOrLogger) {
  SStrCpy(m_state->szCallerName, sizeof m_state->szCallerName, "parent");
  COsLog* logger = g_poslog;
  // Without a logger there is no level to take over, so the second call writes 0 where no level is
  // passed. The pointer is restored before the comparisons.
  g_poslog = nullptr;
  (void)OsServicesArgumentsFormat("/logs", "model", "7", nullptr, "/root", true, false);
  // Both calls write to the same state buffer, so the first text is copied before the second
  // replaces it. An empty model drops the logmodel element altogether, and with no store the
  // second text names the application as "(null oscfg)".
  const std::string first = m_state->szArguments;
  (void)OsServicesArgumentsFormat("/logs", "", nullptr, nullptr, "/root", false, true);
  const std::string second = m_state->szArguments;
  g_poslog = logger;
  EXPECT_EQ(first,
            "<arguments>\n\t<rootpath>/root</rootpath>\n\t<logpath>/logs</logpath>\n\t<logmodel>model</logmodel>"
            "\n\t<loglevel>7</loglevel>\n\t<callersuniquename>parent</callersuniquename>"
            "\n\t<frominterfaceopen>true</frominterfaceopen>\n\t<forcesetaccess>false</forcesetaccess>"
            "\n\t<app><![CDATA[]]></app>\n</arguments>");
  EXPECT_EQ(second,
            "<arguments>\n\t<rootpath>/root</rootpath>\n\t<logpath>/logs</logpath>\n\t<loglevel>0</loglevel>"
            "\n\t<callersuniquename>parent</callersuniquename>\n\t<frominterfaceopen>false</frominterfaceopen>"
            "\n\t<forcesetaccess>true</forcesetaccess>\n\t<app><![CDATA[(null oscfg)]]></app>\n</arguments>");
}

TEST_F(ArgumentsTest, TemplatesFromTheStoreAndTheLoggersLevel) {
  Make(OS_CFGENTITY_APPLICATION, nullptr, "/opt/app/tool");
  // With no level argument the template takes the logger's, here 5. The root path works the other
  // way round: the store's value wins over the one passed in.
  m_capture.Log().SetLevel(5);
  (void)OsServicesArgumentsFormat(nullptr, "scanner", nullptr, nullptr, "/ignored", false, false);
  const std::string text = m_state->szArguments;
  EXPECT_EQ(Element(text.c_str(), "loglevel"), "5");
  EXPECT_EQ(Element(text.c_str(), "logmodel"), "scanner");
  EXPECT_EQ(Element(text.c_str(), "rootpath"), m_cfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATH));
  EXPECT_EQ(Element(text.c_str(), "app"), "/opt/app/tool");
  // The arguments reach the store and the logger before the template is written.
  (void)OsServicesArgumentsFormat("/var/nvq/log", "", "3", nullptr, nullptr, false, false);
  EXPECT_STREQ(m_cfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY), "/var/nvq/log");
  EXPECT_EQ(m_capture.Log().GetLevel(), 3u);
  EXPECT_EQ(Element(m_state->szArguments, "logpath"), "/var/nvq/log");
  // The passed level 3 has already replaced the logger's 5 when the text is written.
  EXPECT_EQ(Element(m_state->szArguments, "loglevel"), "3");
  EXPECT_EQ(Element(m_state->szArguments, "logmodel"), "<absent>");
}

TEST_F(ArgumentsTest, AFullTextIsTakenAsItStands) {
  Make();
  const uint32_t level = m_capture.Log().GetLevel();
  const char* full =
      "<arguments><logfile>_T(\"/srv/log\")</logfile><logmodel>m2</logmodel><loglevel>9</loglevel></arguments>";
  (void)OsServicesArgumentsFormat(nullptr, nullptr, nullptr, full, nullptr, false, false);
  // With null arguments the text is copied unchanged, and neither store nor logger takes anything
  // from it.
  EXPECT_STREQ(m_state->szArguments, full);
  EXPECT_STRNE(m_cfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY), "/srv/log");
  EXPECT_EQ(m_capture.Log().GetLevel(), level);
  // Present arguments switch the text's values through.
  (void)OsServicesArgumentsFormat("", "", "", full, nullptr, false, false);
  // Empty strings, unlike null, let the values inside the text take effect: the path arrives
  // without its wrapper, the model goes to the model directory and the level becomes 9.
  EXPECT_STREQ(m_cfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY), "/srv/log");
  EXPECT_STREQ(m_cfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY), "m2");
  EXPECT_EQ(m_capture.Log().GetLevel(), 9u);
}

TEST_F(ArgumentsTest, AProgramThatInheritsNothingNeverFormats) {
  OsServicesSetProgramArguments(g_szOsServicesArgumentsFlashdesk);
  // The marker would be overwritten by either form, so finding it afterwards proves that both the
  // template call and the full-text call returned early.
  SStrCpy(m_state->szArguments, sizeof m_state->szArguments, "unchanged");
  (void)OsServicesArgumentsFormat("/logs", "model", "1", nullptr, "/root", false, false);
  (void)OsServicesArgumentsFormat(nullptr, nullptr, nullptr, "<arguments></arguments>", nullptr, false, false);
  EXPECT_STREQ(m_state->szArguments, "unchanged");
}

TEST_F(ArgumentsTest, PublishHoldsTheLockAndSetsTheThreeVariables) {
  SStrCpy(m_state->szArguments, sizeof m_state->szArguments, "<arguments><loglevel>2</loglevel></arguments>");
  (void)OsServicesArgumentsPublish(true);
  // Publishing with true keeps the lock after returning, and a second attempt gets BUSY even from
  // the same thread. It stays taken until the call with false.
  EXPECT_EQ(OsSpinLockTry(&m_state->u32PublicationLock), OS_STS_BUSY);
  for (const std::string& name :
       {ThreadVariable(), std::string(OS_SERVICES_ARGUMENTS), std::string(OS_SERVICES_ARGUMENTS_UNICODE)}) {
    std::string value;
    EXPECT_TRUE(OsPortEnvGetString(name.c_str(), &value)) << name;
    EXPECT_EQ(value, m_state->szArguments) << name;
  }
  EXPECT_EQ(m_capture.CountContaining("NVQ_OSSERVICESARGUMENTS set...<<arguments>"), 1u);
  (void)OsServicesArgumentsPublish(false);
  // This successful attempt takes the lock again; the state reset in TearDown releases it.
  EXPECT_EQ(OsSpinLockTry(&m_state->u32PublicationLock), OS_STS_SUCCESS);
}

// The lookup goes from the thread's variable to the plain one and then to the Unicode one, and
// takes the first that has both the opening and the closing tag. A damaged text therefore hides
// nothing behind it: in the third row two unclosed texts are passed over and the last one is
// returned.
TEST_F(ArgumentsTest, FetchOrderAndValidity) {
  const std::string a = "<arguments><logpath>a</logpath></arguments>";
  const std::string b = "<arguments><logpath>b</logpath></arguments>";
  struct Row {
    const char* name;
    std::string thread, plain, wide;
    bool found;
    std::string text;
  };
  const Row rows[] = {
      {"thread wins", a, b, b, true, a},
      {"plain next", "", b, a, true, b},
      {"unclosed is skipped", "<arguments>", "<arguments> no end", a, true, a},
      {"nothing valid", "<arguments>", "x", "</arguments>", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearVariables();
    // An empty thread entry in the table means that the variable is not set at all.
    if (!row.thread.empty()) setenv(ThreadVariable().c_str(), row.thread.c_str(), 1);
    setenv(OS_SERVICES_ARGUMENTS, row.plain.c_str(), 1);
    setenv(OS_SERVICES_ARGUMENTS_UNICODE, row.wide.c_str(), 1);
    // The old content shows that a failed fetch empties the output instead of leaving it alone.
    char out[256] = "stale";
    EXPECT_EQ(OsServicesArgumentsFetch(out, sizeof out), row.found);
    EXPECT_EQ(std::string(out), row.text);
  }
  // Without an output the process buffer receives the text.
  ClearVariables();
  setenv(OS_SERVICES_ARGUMENTS, b.c_str(), 1);
  EXPECT_TRUE(OsServicesArgumentsFetch(nullptr, 0));
  EXPECT_EQ(std::string(m_state->szArguments), b);
  // A text longer than the output is not a text.
  char small[16];
  EXPECT_FALSE(OsServicesArgumentsFetch(small, sizeof small));
  EXPECT_STREQ(small, "");
}

// The marker outranks a valid text in each of the three variables. The fetch removes it together
// with them, so it works for one fetch and a later one starts from an empty environment.
TEST_F(ArgumentsTest, DisabledClearsEverything) {
  setenv(OS_SERVICES_ARGUMENTS_DISABLED, "1", 1);
  setenv(OS_SERVICES_ARGUMENTS, "<arguments></arguments>", 1);
  setenv(OS_SERVICES_ARGUMENTS_UNICODE, "<arguments></arguments>", 1);
  setenv(ThreadVariable().c_str(), "<arguments></arguments>", 1);
  char out[256];
  EXPECT_FALSE(OsServicesArgumentsFetch(out, sizeof out));
  EXPECT_STREQ(out, "");
  for (const std::string& name : {std::string(OS_SERVICES_ARGUMENTS), std::string(OS_SERVICES_ARGUMENTS_UNICODE),
                                  std::string(OS_SERVICES_ARGUMENTS_DISABLED), ThreadVariable()}) {
    EXPECT_FALSE(VariableExists(name)) << name;
  }
}

TEST_F(ArgumentsTest, ClearTakesThePlainVariablesOnlyForTheLogFolderOwner) {
  for (bool owner : {false, true}) {
    SCOPED_TRACE(owner);
    for (const std::string& name :
         {ThreadVariable(), std::string(OS_SERVICES_ARGUMENTS), std::string(OS_SERVICES_ARGUMENTS_UNICODE)}) {
      // All three are set again in each round, because the round before has removed at least the
      // thread's variable.
      setenv(name.c_str(), "x", 1);
    }
    m_state->blOwnsLogFolder = owner;
    OsServicesArgumentsClear();
    // The thread's variable goes in both rounds; the other two are shared by the process and stay
    // unless this program owns the log folder.
    EXPECT_FALSE(VariableExists(ThreadVariable()));
    EXPECT_EQ(VariableExists(OS_SERVICES_ARGUMENTS), !owner);
    EXPECT_EQ(VariableExists(OS_SERVICES_ARGUMENTS_UNICODE), !owner);
  }
}

// Runs the child program with this process's environment; its standard output.
std::string RunChild() {
  const std::string block = OsPortEnvBlock();
  std::vector<char*> environment;
  // The block is a run of NUL-terminated entries, closed by an empty one. The vector stores
  // pointers into it, so the block must stay alive and unchanged until the child has been started.
  for (size_t at = 0; at < block.size() && block[at]; at += strlen(&block[at]) + 1) {
    environment.push_back(const_cast<char*>(&block[at]));
  }
  // posix_spawn finds the end of the list by this null pointer.
  environment.push_back(nullptr);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "<pipe>";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe; its copy of the read end is of
  // no use there and is closed.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  char* argv[] = {const_cast<char*>(NVQ_TEST_ARGS_CHILD), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, NVQ_TEST_ARGS_CHILD, &actions, nullptr, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading. While it is open, read would never
  // report the end of the output and the loop below would wait forever.
  close(pipeEnds[1]);
  std::string output;
  char chunk[512];
  // If the spawn failed, nothing is read. Output may arrive in pieces, so each chunk is appended
  // until read returns 0 or an error.
  for (ssize_t n; rc == 0 && (n = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, n);
  close(pipeEnds[0]);
  int status = 0;
  // Collects the finished child, which would otherwise remain as a zombie. Its exit status is not
  // examined.
  if (rc == 0) waitpid(pid, &status, 0);
  return rc == 0 ? output : "<spawn " + std::to_string(rc) + ">";
}

TEST_F(ArgumentsTest, AChildStartedWhileTheTextIsPublishedSeesIt) {
  Make();
  SStrCpy(m_state->szCallerName, sizeof m_state->szCallerName, "parent");
  (void)OsServicesArgumentsFormat("/var/nvq/log", "scanner", "2", nullptr, nullptr, false, false);
  const std::string text = m_state->szArguments;
  ASSERT_NE(text.find("<callersuniquename>parent</callersuniquename>"), std::string::npos);
  (void)OsServicesArgumentsPublish(true);
  // The child runs between the two publish calls, while the lock is held and the variables carry
  // the text.
  const std::string seen = RunChild();
  (void)OsServicesArgumentsPublish(false);
  // The child reports 1 and the text it found, or 0 and nothing.
  EXPECT_EQ(seen, "1:" + text);
  // Ownership is needed for Clear to remove the plain variables too; with just the thread's
  // variable gone the child would still find a text.
  m_state->blOwnsLogFolder = true;
  OsServicesArgumentsClear();
  EXPECT_EQ(RunChild(), "0:");
  // A disabled hand-over gives the child nothing either.
  (void)OsServicesArgumentsPublish(true);
  (void)OsServicesArgumentsPublish(false);
  // The marker is set in this process and inherited. What the child clears is its own copy of the
  // environment, so TearDown still has to remove the variables here.
  setenv(OS_SERVICES_ARGUMENTS_DISABLED, "1", 1);
  EXPECT_EQ(RunChild(), "0:");
}

}  // namespace
