/*
 * Checks CDriverCommands from three sides: the status each call returns, the lines it logs, and
 * the task texts that reach a driver library placed by DriverEnvironment. A typical test installs
 * a library under the folder name Init should derive, calls Init and then the commands, and reads
 * the tasks back from the environment. Expected tasks are put together from the small text helpers
 * and compared byte for byte, so tabs, newlines and task numbers all count. The fixture holds the
 * settings store, the log capture and a temporary directory that the steps of a test share.
 */
#include "flashdesk/cdrivercommands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "hostlib/port/thread.h"
#include "tests/flashdesk/driver_env.h"
#include "tests/support/temp_dir.h"

namespace {

// The value goes in as given, so a caller must pass text that is already escaped. Element("ui",
// "none", 2) gives two tabs, <ui>none</ui> and a newline.
std::string Element(const std::string& name, const std::string& value, int depth) {
  return std::string(depth, '\t') + "<" + name + ">" + value + "</" + name + ">\n";
}

// A command without content is still expected as an opening and a closing tag on separate lines,
// not as a self-closing tag.
std::string Empty(const std::string& name) { return "\t<" + name + ">\n\t</" + name + ">\n"; }

// Only the two logging values vary between tests. The level must arrive escaped, because it is
// compared with the text the driver received.
std::string InterfaceOpenBody(const std::string& logging, const std::string& level) {
  return "\t<interfaceopen>\n" + Element("callername", "flashdesk", 2) + Element("versioncallername", "2.2", 2) +
         "\t\t<debug>\n" + Element("logging", logging, 3) + Element("logginglevel", level, 3) +
         Element("imagesfromscanner", "off", 3) + Element("imagestoapp", "off", 3) + "\t\t</debug>\n" +
         "\t\t<simulate>\n" + Element("simulation", "false", 3) + "\t\t</simulate>\n\t</interfaceopen>\n";
}

const std::string kSessionBeginBody =
    "\t<sessionbegin>\n" + Element("monitorbuttonevents", "false", 2) + Element("language", "auto", 2) +
    Element("ui", "none", 2) + "\t\t<profileitem>\n\t\t\t<value><![CDATA[Default]]></value>\n" +
    "\t\t</profileitem>\n" + Element("compressionallowed", "true", 2) + "\t</sessionbegin>\n";

class DriverCommands : public ::testing::Test {
 protected:
  // The value "3" is neither "0" nor "1", so interfaceopen is expected to carry logging "custom"
  // with level "3".
  void SetUp() override { m_env.MakeStore("3"); }
  // The size matters, not the content: it must come back as the datasize of downloadbegin.
  std::string Package(const std::string& name, size_t size) {
    const std::string path = m_temp / name;
    WriteText(path, std::string(size, 'p'));
    return path;
  }
  // Needs xmllint on the PATH: if the tool cannot run, the exit status is nonzero too and the text
  // counts as malformed. The file name stands in single quotes for the shell, so the temporary
  // path must not hold one.
  bool XmlWellFormed(const std::string& text) {
    const std::string file = m_temp / "task.xml";
    WriteText(file, text);
    return std::system(("xmllint --noout '" + file + "' 2>/dev/null").c_str()) == 0;
  }

  DriverEnvironment m_env;
  TempDir m_temp;
};

TEST_F(DriverCommands, TheConversationSendsTheSevenTasksByteForByte) {
  m_env.Install("nvq_golden");
  // The space, "&", "<" and ">" in the name make the escaping of the path visible in
  // downloadbegin.
  const std::string package = Package("fw & <co>_1.fwpkg", 1234);
  const std::string thread = std::to_string(OsPortThreadId());
  {
    // The inner scope destroys the channel before the transcript and log are read; the unload and
    // delete-object lines expected below depend on that.
    CDriverCommands channel;
    ASSERT_EQ(0u, channel.Init("golden", false));
    EXPECT_EQ(0u, channel.InterfaceOpen());
    EXPECT_EQ(0u, channel.SessionBegin());
    EXPECT_EQ(0u, channel.DownloadBegin(package.c_str()));
    EXPECT_EQ(0u, channel.DownloadRun());
    EXPECT_EQ(0u, channel.DownloadEnd());
    EXPECT_EQ(0u, channel.SessionEnd());
    EXPECT_EQ(0u, channel.InterfaceClose());
  }
  const std::string escaped = m_temp.Path() + "/fw &amp; &lt;co&gt;_1.fwpkg";
  const std::vector<std::string> golden = {
      TaskText(1, InterfaceOpenBody("custom", "3")),
      TaskText(2, kSessionBeginBody),
      TaskText(3, "\t<downloadbegin>\n\t\t<datafile>\n" + Element("filename", escaped, 3) +
                      Element("datasize", "1234", 3) + Element("dataoffset", "0", 3) +
                      "\t\t</datafile>\n\t</downloadbegin>\n"),
      TaskText(4, Empty("downloadrun")),
      TaskText(5, Empty("downloadend")),
      TaskText(6, Empty("sessionend")),
      TaskText(7, Empty("interfaceclose")),
  };
  // Comparing whole vectors also fixes the number of tasks and their order.
  EXPECT_EQ(golden, m_env.TaskTexts("nvq_golden"));
  for (const std::string& task : golden) EXPECT_TRUE(XmlWellFormed(task)) << task;
  const std::string transcript = m_env.Transcript("nvq_golden");
  // Position 0 means that the load is the first thing recorded, and the thread id shows that it
  // ran on the calling thread, as the task and unload checks do.
  EXPECT_EQ(0u, transcript.find("load " + std::to_string(getpid()) + " " + thread + "\n"));
  EXPECT_NE(std::string::npos, transcript.find("\ntask " + thread + " "));
  EXPECT_NE(std::string::npos, transcript.find("note copied 1234 of 1234 bytes"));
  EXPECT_NE(std::string::npos, transcript.rfind("\nunload " + std::to_string(getpid()) + " " + thread + "\n"));
  EXPECT_EQ(1u, m_env.m_capture.Count(">>> CDriverCommands::Init()"));
  EXPECT_EQ(7u, m_env.m_capture.CountContaining("<EXE2DRV><task bytes="));
  EXPECT_EQ(7u, m_env.m_capture.CountContaining("<DRV2EXE><task bytes="));
  EXPECT_EQ(1u, m_env.m_capture.CountContaining("new CDriverCommandsImpl"));
  size_t deleted = 0;
  for (const LoggedLine& line : m_env.m_capture.Lines()) {
    deleted += line.source == "cdrivercommands" && line.text.find("delete-object") != std::string::npos;
  }
  EXPECT_EQ(1u, deleted);
}

TEST_F(DriverCommands, TheDebugSettingSwitchesLoggingAndIsEscaped) {
  // "0" and "1" map to off and on; other text gives "custom" and is passed on as the level
  // unchanged except for escaping. "0x3" is therefore not turned into a number, and an empty value
  // stays an empty level.
  const struct {
    const char* debug;  // null: the setting is absent
    const char* logging;
    const char* level;
  } kRows[] = {
      {"0", "off", "0"},
      {"1", "on", "1"},
      {"", "custom", ""},
      {"0x3", "custom", "0x3"},
      {"a<'b'>&\"", "custom", "a&lt;&apos;b&apos;&gt;&amp;&quot;"},
  };
  m_env.Install("nvq_dbg");
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.debug);
    m_env.MakeStore(row.debug);
    m_env.Script("nvq_dbg", "");
    // Removing the old transcript keeps the previous row's task out of the count below.
    std::remove((m_env.SystemDirectory() + "/nvq_dbg/lib/driver.transcript").c_str());
    // A new channel for each row restarts the numbering, so task 1 is expected every time.
    CDriverCommands channel;
    ASSERT_EQ(0u, channel.Init("dbg", false));
    EXPECT_EQ(0u, channel.InterfaceOpen());
    const auto texts = m_env.TaskTexts("nvq_dbg");
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(TaskText(1, InterfaceOpenBody(row.logging, row.level)), texts[0]);
    EXPECT_TRUE(XmlWellFormed(texts[0]));
  }
}

TEST_F(DriverCommands, TheLibraryPathFollowsTheNameRules) {
  const std::string root = m_temp.Path();
  // Without the flag the folder is "nvq_" plus the name under the system directory. With it the
  // prefix is dropped, and the names holding "crvl_" move to a "corvel" folder that replaces the
  // last path component: /a/sys becomes /a/corvel. After a trailing slash that component is empty,
  // so /sys/ gives /sys/corvel. Repeated slashes collapse.
  const struct {
    const char* name;
    bool dotted;
    std::string systemDirectory;
    std::string path;
  } kRows[] = {
      {"abc", false, root + "/sys", root + "/sys/nvq_abc/lib/driver"},
      {"a_b", true, root + "/sys", root + "/sys/a_b/lib/driver"},
      {"crvl_x", false, root + "/sys", root + "/sys/nvq_crvl_x/lib/driver"},
      {"crvl_x", true, root + "/sys", root + "/corvel/crvl_x/lib/driver"},
      {"v1_crvl_x", true, root + "/a/sys", root + "/a/corvel/v1_crvl_x/lib/driver"},
      {"crvl_x", true, root + "/sys/", root + "/sys/corvel/crvl_x/lib/driver"},
      {"abc", false, root + "//sys//", root + "/sys/nvq_abc/lib/driver"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.path);
    (void)m_env.m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, row.systemDirectory.c_str());
    m_env.m_capture.Clear();
    CDriverCommands channel;
    // No library is installed here, so Init must fail, and its log line reveals the path it built.
    EXPECT_EQ(1u, channel.Init(row.name, row.dotted));
    EXPECT_EQ(1u, m_env.m_capture.Count("LoadLibrary <" + row.path + "> could not find or load DLL file..."));
  }
}

TEST_F(DriverCommands, TheCorvelFolderHoldsTheDottedLibrary) {
  // "v.crvl.a_1.fwpkg" names the driver "v_crvl_a" with the flag set.
  m_env.Install("../corvel/v_crvl_a");
  CDriverCommands channel;
  ASSERT_EQ(0u, channel.Init("v_crvl_a", true));
  // Closing succeeds as the first command, without a prior InterfaceOpen.
  EXPECT_EQ(0u, channel.InterfaceClose());
  EXPECT_EQ(std::vector<std::string>{"interfaceclose"}, m_env.Tasks("../corvel/v_crvl_a"));
}

TEST_F(DriverCommands, InitFailsWithoutLoadingWhatCannotBeNamed) {
  // "nvq_" and 27 letters make 31 characters, the longest name accepted here; the row with 28
  // letters makes 32 and is refused.
  m_env.Install("nvq_" + std::string(27, 'n'));
  const struct {
    const char* store;  // "none": no store; else the SystemDirectory value ("=" keeps the layout's)
    std::string name;
    const char* line;
  } kRows[] = {
      {"none", "abc", "SystemDirectory is not set..."},
      {"", "abc", "SystemDirectory is not set..."},
      {"=", std::string(28, 'n'), "driver file name does not fit...<"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.line);
    // Each row starts from a full store, since an earlier row may have dropped it or emptied the
    // setting.
    m_env.MakeStore();
    if (std::string(row.store) == "none")
      m_env.m_cfg.reset();
    else if (std::string(row.store) != "=")
      (void)m_env.m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, row.store);
    m_env.m_capture.Clear();
    CDriverCommands channel;
    EXPECT_EQ(1u, channel.Init(row.name.c_str(), false));
    EXPECT_EQ(1u, m_env.m_capture.CountContaining(row.line));
    EXPECT_EQ(0u, m_env.m_capture.CountContaining("LoadLibrary"));
    // After a failed Init a command must return an error instead of calling a driver.
    EXPECT_EQ(1u, channel.InterfaceOpen());
  }
  m_env.MakeStore();
  CDriverCommands longest;
  EXPECT_EQ(0u, longest.Init(std::string(27, 'n').c_str(), false));
}

TEST_F(DriverCommands, InitFailsForAMissingLibraryOrEntry) {
  const std::string lib = m_env.Install("nvq_noentry", false);
  CDriverCommands channel;
  EXPECT_EQ(1u, channel.Init("noentry", false));
  EXPECT_EQ(1u,
            m_env.m_capture.Count("Unabled to load the 'DriverEntry' function for the <" + lib + "/driver> library"));
  // The library was found but has no entry point, so the later command has to fail on the missing
  // entry and log it.
  EXPECT_EQ(1u, channel.SessionEnd());
  EXPECT_EQ(1u, m_env.m_capture.Count("DriverEntry is null, Init first..."));
  CDriverCommands missing;
  EXPECT_EQ(1u, missing.Init("missing", false));
  EXPECT_EQ(1u, m_env.m_capture.Count("LoadLibrary <" + m_env.SystemDirectory() +
                                      "/nvq_missing/lib/driver> could not find or load DLL file..."));
}

TEST_F(DriverCommands, OnlyTheSuccessReportCountsAsSuccess) {
  // The status must equal "success" exactly: another case or a trailing dot fails without a log
  // line of its own. Replies that do not parse, and a parsed reply lacking reportstatus, log
  // different lines, while an empty reportstatus fails like a wrong status.
  const struct {
    const char* rule;
    int result;
    const char* line;  // "" when nothing is logged
  } kRows[] = {
      {"", 0, ""},
      {"sessionbegin status busy", 1, ""},
      {"sessionbegin status Success", 1, ""},
      {"sessionbegin status success.", 1, ""},
      {"sessionbegin answer null", 1, "Fail to DocumentLoad..."},
      {"sessionbegin answer empty", 1, "Fail to DocumentLoad..."},
      {"sessionbegin answer garbage", 1, "Fail to DocumentLoad..."},
      {"sessionbegin answer truncated", 1, "Fail to DocumentLoad..."},
      {"sessionbegin answer noreportstatus", 1, "Fail to get the <reportstatus>..."},
      {"sessionbegin answer emptyreportstatus", 1, ""},
  };
  m_env.Install("nvq_replies");
  CDriverCommands channel;
  ASSERT_EQ(0u, channel.Init("replies", false));
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.rule);
    // The channel stays loaded across the rows, so the new rule has to take effect on a driver
    // already in use.
    m_env.Script("nvq_replies", std::string(row.rule) + "\n");
    m_env.m_capture.Clear();
    EXPECT_EQ(row.result, static_cast<int>(channel.SessionBegin()));
    // An empty line only skips this check; it does not assert that the log is empty.
    if (*row.line) {
      EXPECT_EQ(1u, m_env.m_capture.CountContaining(row.line));
    }
    EXPECT_EQ(0u, m_env.m_capture.CountContaining("Fail to get the NodeChild"));
  }
}

TEST_F(DriverCommands, AnUnopenablePackageSendsNothingAndKeepsTheNumbering) {
  m_env.Install("nvq_numbers");
  CDriverCommands channel;
  ASSERT_EQ(0u, channel.Init("numbers", false));
  EXPECT_EQ(0u, channel.InterfaceOpen());
  EXPECT_EQ(0u, channel.SessionBegin());
  const std::string missing = m_temp / "missing.fwpkg";
  EXPECT_EQ(1u, channel.DownloadBegin(missing.c_str()));
  EXPECT_EQ(1u, m_env.m_capture.Count("Failed to open file " + missing + "..."));
  EXPECT_EQ(0u, channel.SessionEnd());
  EXPECT_EQ(0u, channel.InterfaceClose());
  const auto texts = m_env.TaskTexts("nvq_numbers");
  // Stops the test before texts[2] and texts[3] are read from a shorter list.
  ASSERT_EQ(4u, texts.size());
  // The failed DownloadBegin used up no number: the tasks before it were 1 and 2, so sessionend is
  // 3, not 4.
  EXPECT_EQ(TaskText(3, Empty("sessionend")), texts[2]);
  EXPECT_EQ(TaskText(4, Empty("interfaceclose")), texts[3]);
}

}  // namespace
