// The logger against real files: header and numbering, line layout, paths, folders,
// the fall-back file and many threads at once.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/port/lasterror.h"
#include "tests/hostlib/core/log_file_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Writes through the logger into real files and reads the lines back, raw with ReadLogLines or
// split into counter, source, last error, tag, kind and text with Parsed. The path arrives through
// the constructor or through Configure, and environment variables that redirect it are set before
// the logger is built. The first line accepted for a file brings four header lines numbered 0 to 3
// ahead of it. The constructor also logs a start line, so a test with no filter and an existing
// folder finds its own first message at index 5.
const char* const kHeaderStarts[] = {"### (",
                                     "### systemInfo <arch:", "### osInfo <Os:windows Major:", "### appInfo <"};

// Compares the first four lines with the expected beginnings; rfind with position 0 matches only
// at the start of the text. A failed ASSERT leaves this helper but not the test that called it, so
// callers check the size themselves before indexing further.
void ExpectHeader(const std::vector<LogLine>& lines) {
  ASSERT_GE(lines.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].counter, i);
    EXPECT_EQ(lines[i].text.rfind(kHeaderStarts[i], 0), 0u) << lines[i].text;
  }
  EXPECT_NE(lines[1].text.find(" integrity:"), std::string::npos);
  EXPECT_EQ(lines[1].text.back(), '>');
}

bool IsFile(const std::string& path) { return std::filesystem::is_regular_file(path); }

}  // namespace

TEST_F(LogFileTest, HeaderPrecedesTheFirstLineWhichCarriesTheNextNumber) {
  COsLog log("test", LogPath().c_str(), 1, "cfg");
  // The value must appear in the logged line and also survive the call, so that logging between a
  // failure and its check does not lose the error.
  OsSetLastError(123);
  log.Message("/src/Os_CosCfg.cpp", 77, 1, "failed %s...", "here");
  EXPECT_EQ(OsGetLastError(), 123u);
  const auto lines = Parsed(LogPath());
  ASSERT_EQ(lines.size(), 5u);  // the start line was filtered out: its source holds no "cfg"
  ExpectHeader(lines);
  EXPECT_NE(lines[0].text.find(") Debug=1 DebugFilter=<cfg> Version=~8.62.0.0"), std::string::npos) << lines[0].text;
  const LogLine& line = lines[4];
  EXPECT_EQ(line.counter, 4);
  // The source is the file name without folder and extension, in lower case. That form contains
  // "cfg", so the message passes the filter.
  EXPECT_EQ(line.source, "os_coscfg");
  EXPECT_EQ(line.line, 77);
  EXPECT_EQ(line.lastError, 123);
  // No tag cell was configured, and 9 is what the line shows in that case.
  EXPECT_EQ(line.tag, 9);
  EXPECT_EQ(line.kind, 'E');
  EXPECT_EQ(line.text, "failed here...");
}

TEST_F(LogFileTest, KindCharactersAndTheStartLine) {
  COsLog log("test", LogPath().c_str(), 1, nullptr);
  log.Message("a.cpp", 1, 64, "bad");
  log.Message("a.cpp", 2, 128, "milestone");
  log.Message("a.cpp", 3, 4, "trace");
  const auto lines = Parsed(LogPath());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4].text, "### OsServicesStart...");
  EXPECT_EQ(lines[4].source, "os_coslog");
  // The first entry belongs to the start line. The others show that level 64 is marked A, 128 is
  // marked P like the start line, and 4 gets a dot.
  const char kinds[] = {'P', 'A', 'P', '.'};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[4 + i].kind, kinds[i]) << i;
}

TEST_F(LogFileTest, NewPathBringsANewHeaderTheSamePathNone) {
  COsLog log("test", LogPath("one.log").c_str(), 1, nullptr);
  log.Message("a.cpp", 1, 4, "first");
  log.Configure(LogPath("one.log").c_str(), 1, nullptr, nullptr);
  log.Message("a.cpp", 2, 4, "second");
  EXPECT_EQ(ReadLogLines(LogPath("one.log")).size(), 8u);  // header, start, first, start, second

  uint8_t cell = 3;
  // Another path begins a fresh count at 0. Four header lines and a start line take 0 to 4, so the
  // message becomes number 5 and carries the tag held in cell.
  log.Configure(LogPath("two.log").c_str(), 1, nullptr, &cell);
  log.Message("a.cpp", 3, 4, "third");
  const auto lines = Parsed(LogPath("two.log"));
  ASSERT_EQ(lines.size(), 6u);
  ExpectHeader(lines);
  EXPECT_EQ(lines[4].text, "### OsServicesStart...");
  EXPECT_EQ(lines[5].counter, 5);
  EXPECT_EQ(lines[5].tag, 3);
  EXPECT_EQ(log.GetTagIfSet(), 3);
}

TEST_F(LogFileTest, ZeroFieldsMaskBlanksEveryLineButTheHeader) {
  COsLog log("test", LogPath().c_str(), 0x21, nullptr);
  // A last error other than 0 is set on purpose, so a 0 in the file proves that the field was
  // blanked.
  OsSetLastError(5);
  log.Message("a.cpp", 1, 4, "zeroed");
  const auto lines = Parsed(LogPath());
  ASSERT_EQ(lines.size(), 6u);
  // Header lines keep their real numbers; only the start line and the message are blanked.
  EXPECT_EQ(lines[3].counter, 3);
  for (size_t i = 4; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].counter, 0);
    EXPECT_EQ(lines[i].time.substr(0, 9), "000000000");
    EXPECT_EQ(lines[i].lastError, 0);
  }
}

TEST_F(LogFileTest, FlushBitTurnsItselfOffAtTheFirstLine) {
  // The level 0x5 is 1 plus the flush bit 4. With no line delivered yet, the bit is still part of
  // the level and flushing is still off.
  LogCapture capture(0x5);  // its start line met neither a file nor a sink
  COsLog& log = capture.Log();
  EXPECT_FALSE(log.GetFlushEachLine());
  EXPECT_EQ(log.GetLevel(), 5u);
  log.Message("a.cpp", 1, 4, "one");
  EXPECT_TRUE(log.GetFlushEachLine());
  // The first delivered line turns the bit into the flush setting and takes it out of the level,
  // so 5 becomes 1.
  EXPECT_EQ(log.GetLevel(), 1u);
}

TEST_F(LogFileTest, MissingFolderDropsLinesUntilItExists) {
  const std::string folder = m_dir / "later";
  const std::string path = folder + "/x.log";
  COsLog log("test", path.c_str(), 1, nullptr);
  log.Message("a.cpp", 1, 1, "lost");
  EXPECT_FALSE(IsFile(path));
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  log.Message("a.cpp", 2, 1, "kept");
  const auto lines = Parsed(path);
  // Four header lines and "kept" make five. The start line and "lost" came while the folder was
  // absent and were dropped, not saved up.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].text, "kept");
}

TEST_F(LogFileTest, UnopenablePathFallsBackToTheUsersStateFolder) {
  // A regular file stands where the path needs a folder, so this path can never be opened and
  // waiting would not help, unlike a folder that may still appear.
  WriteText(m_dir / "file", "");
  COsLog log("a/b", (m_dir / "file/x.log").c_str(), 1, nullptr);
  log.Message("a.cpp", 1, 1, "somewhere");
  // The slash in the logger's name becomes an underscore, so the name stays a single file name.
  const std::string fallback = m_dir / "state/nvq/a_b.log";
  const auto lines = Parsed(fallback);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "somewhere");
  char path[512];
  ASSERT_EQ(log.GetPath(path, sizeof path), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(path), fallback);
  struct stat info;
  ASSERT_EQ(stat((m_dir / "state/nvq").c_str(), &info), 0);
  // The folder made for the fall-back file is open to its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(LogFileTest, AtSignPathTakesTheVariableAndTheProgramName) {
  ScopedEnv var("NVQ_TEST_LOGROOT", m_dir.Path().c_str());
  // The variable's value replaces the part between the at signs, backslashes become slashes, the
  // program's name in lower case is added to the stem, and .txt gives way to .log. The dot in
  // sub.d must not be taken for the extension.
  COsLog log("test", "@NVQ_TEST_LOGROOT@\\sub.d\\trace.txt", 1, nullptr);
  char path[512];
  ASSERT_EQ(log.GetPath(path, sizeof path), OS_STS_SUCCESS);
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  std::string lower;
  for (char c : program) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(path), m_dir.Path() + "/sub.d/trace_" + lower + ".log");
  // The folder is missing, so the line waits for it.
  log.Message("a.cpp", 1, 1, "x");
  EXPECT_FALSE(IsFile(path));
}

// A variable name longer than any variable the form can read is not the "@VAR@" form,
// and a value that cannot be read gives no path rather than one made of leftovers.
TEST_F(LogFileTest, AtSignPathsThatCannotBeReadGiveNoPath) {
  // A name of 511 characters is the longest that is read; its variable is unset and the path then
  // starts at the current folder. Names of 512 and 600 characters are too long, and in the last
  // row the value is.
  const struct {
    size_t nameLength;
    const char* value;
    bool resolved;
  } kCases[] = {{511, nullptr, true}, {512, nullptr, false}, {600, nullptr, false}, {8, "long", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nameLength);
    const std::string name(c.nameLength, 'V');
    const std::string value = c.value ? m_dir.Path() + "/" + std::string(600, 'd') : std::string();
    ScopedEnv var(name.c_str(), c.value ? value.c_str() : nullptr);
    for (bool configure : {false, true}) {
      SCOPED_TRACE(configure);
      const std::string given = "@" + name + "@/x.log";
      COsLog log("test", configure ? nullptr : given.c_str(), 1, nullptr);
      if (configure) log.Configure(given.c_str(), 1, nullptr, nullptr);
      // The buffer starts with other text, so an empty result shows that GetPath cleared it.
      char path[512] = "unset";
      (void)log.GetPath(path, sizeof path);
      if (c.resolved) {
        EXPECT_EQ(std::string(path).rfind("./x", 0), 0u) << path;
      } else {
        EXPECT_STREQ(path, "");
      }
    }
  }
}

// New log files and folders take the permission profile of every shared file: their
// owner's alone, or the shared group's with NVQ_SHAREDGROUP; never the umask's choice.
TEST_F(LogFileTest, FilesAndFoldersFollowThePermissionProfile) {
  // With no umask in force, the modes found on disk are exactly those the logger asked for.
  const mode_t saved = umask(0);
  // The process's own group is used because it may give files to that group without special
  // rights.
  const std::string group = std::to_string(getegid());
  const struct {
    const char* setting;
    mode_t folder, file;
  } kCases[] = {{nullptr, 0700, 0600}, {group.c_str(), 02770, 0660}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    ScopedEnv shared("NVQ_SHAREDGROUP", c.setting);
    const std::string top = m_dir / ("made" + std::to_string(n++));
    const std::string path = top + "/deeper/x.log";
    COsLog log("test", path.c_str(), 1, nullptr);
    // Lines wait until the folder is there once; after that the logger makes what went.
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    // These folders get 0755, which matches neither profile, so a folder that was not made anew by
    // the logger would be noticed below.
    ASSERT_EQ(mkdir((top + "/deeper").c_str(), 0755), 0);
    log.Message("a.cpp", 1, 1, "x");
    // The entries go from the inside out because rmdir refuses a folder that still has contents.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rmdir((top + "/deeper").c_str()), 0);
    ASSERT_EQ(rmdir(top.c_str()), 0);
    log.Message("a.cpp", 2, 1, "y");
    EXPECT_EQ(Parsed(path).back().text, "y");
    for (const std::string& entry : {top, top + "/deeper", path}) {
      SCOPED_TRACE(entry);
      struct stat st {};
      ASSERT_EQ(stat(entry.c_str(), &st), 0);
      // The mask 07777 keeps the set-group-ID bit, which the shared folder mode 02770 includes.
      EXPECT_EQ(st.st_mode & 07777, entry == path ? c.file : c.folder);
      EXPECT_EQ(st.st_gid, getegid());
    }
  }
  umask(saved);
}

TEST_F(LogFileTest, LogDirNamesTheFileByTheUtcTime) {
  ScopedEnv logDir("NVQ_LOGDIR", m_dir.Path().c_str());
  ScopedEnv var("NVQ_TEST_LOGROOT", "/nowhere");
  // One row is an at-sign path given to the constructor, the other a plain path given to
  // Configure. Both must yield to NVQ_LOGDIR, and neither original file name survives.
  const struct {
    const char* name;
    bool configure;
  } kCases[] = {{"@NVQ_TEST_LOGROOT@/a.txt", false}, {"/nowhere/plain.log", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    COsLog log("test", c.configure ? nullptr : c.name, 1, nullptr);
    if (c.configure) log.Configure(c.name, 1, nullptr, nullptr);
    char path[512];
    ASSERT_EQ(log.GetPath(path, sizeof path), OS_STS_SUCCESS);
    const std::string text(path);
    const std::string head = m_dir.Path() + "/nvq_";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    // After the folder and "nvq_" come 17 digits of time and the four characters of ".log".
    ASSERT_EQ(text.size(), head.size() + 17 + 4) << text;
    for (size_t i = head.size(); i < head.size() + 17; ++i) EXPECT_TRUE(isdigit(static_cast<unsigned char>(text[i])));
    EXPECT_EQ(text.substr(text.size() - 4), ".log");
  }
}

TEST_F(LogFileTest, DebugDirMovesTheLogAfterAReconfiguration) {
  const std::string debug = m_dir / "debug";
  ScopedEnv debugDir("NVQ_DEBUGDIR", debug.c_str());
  COsLog log("test", nullptr, 1, nullptr);
  log.Configure(LogPath().c_str(), 1, nullptr, nullptr);
  log.Message("a.cpp", 1, 1, "moved");
  // The configured path must stay unused, not merely be joined by a second file.
  EXPECT_FALSE(IsFile(LogPath()));
  char path[512];
  ASSERT_EQ(log.GetPath(path, sizeof path), OS_STS_SUCCESS);
  const std::string text(path);
  ASSERT_EQ(text.rfind(debug + "/", 0), 0u) << text;
  // The length is the folder, one slash, 17 digits and ".log"; here the name has no "nvq_" in
  // front. Nothing in this test creates the folder, so the logger has to.
  EXPECT_EQ(text.size(), debug.size() + 1 + 17 + 4);
  const auto lines = Parsed(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "moved");
}

TEST_F(LogFileTest, TooLongAMessageLeavesThePrefixAlone) {
  COsLog log("test", LogPath().c_str(), 1, nullptr);
  // At 1.1 million characters the text is more than the logger will format. The line is still
  // written and still counted, but with empty text, and the next message is unaffected.
  const std::string huge(1100000, 'x');
  log.Message("a.cpp", 1, 1, "%s", huge.c_str());
  log.Message("a.cpp", 2, 1, "after");
  const auto lines = Parsed(LogPath());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5].text, "");
  EXPECT_EQ(lines[6].text, "after");
}

TEST_F(LogFileTest, EightThreadsNeitherInterleaveNorLoseLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  COsLog log("test", LogPath().c_str(), 1, nullptr);  // its start line writes the header
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Message("worker.cpp", t, 4, "thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto raw = ReadLogLines(LogPath());
  // Four header lines, the start line and 8 * 10000 messages make 80005.
  ASSERT_EQ(raw.size(), 5u + kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  for (size_t i = 5; i < raw.size(); ++i) {
    const LogLine line = ParseLogLine(raw[i]);
    ASSERT_TRUE(line.ok) << raw[i];
    // The counter equals the position in the file, so numbering and writing must happen as one
    // step; otherwise two threads could write their lines in the wrong order.
    ASSERT_EQ(line.counter, static_cast<int>(i)) << raw[i];
    int t = -1;
    int n = -1;
    ASSERT_EQ(sscanf(line.text.c_str(), "thread %d line %d", &t, &n), 2) << raw[i];
    // The thread number was passed both as the source line and in the text, so a match shows that
    // prefix and text belong to the same message.
    ASSERT_EQ(line.line, t);
    // Each thread's own lines must appear in the order it sent them, without gaps or repeats.
    ASSERT_EQ(n, next[t]++) << raw[i];
  }
}
