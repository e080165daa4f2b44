// The ini profile cache: reading, keys by position, changes, flushes, eviction and a
// second reader of what it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/port/file.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/support/damaged_input.h"
#include "tests/support/temp_dir.h"

namespace {

// Drives the ini profile cache through its get, set, delete and flush calls and compares the
// answers with the bytes on disk. A read loads the file into a cache that the whole process
// shares; sets and deletes change only the cached copy, and a flush writes it back with CR LF line
// ends. The cache notices another writer by the file's modification time, so tests set that time
// by hand instead of waiting for the clock. Room is limited both in the number of files and in the
// size of one, and the tests cover what happens at each limit. Set-up and tear-down empty the
// cache, because profiles left there would fill places the next test counts on.
class IniTest : public ::testing::Test {
 protected:
  void SetUp() override { OsCfgProfileFreeAll(); }
  void TearDown() override { OsCfgProfileFreeAll(); }

  // Puts status and text into one string, so a single comparison checks both. A failure reads like
  // "<1:>", status 1 with an emptied buffer; if the call had left the buffer alone, "junk" would
  // show after the colon.
  std::string Get(const std::string& file, const char* section, const char* key, EOSSTS* status = nullptr) {
    char out[256] = "junk";
    const EOSSTS result = OsCfgProfileGet(file.c_str(), section, key, out, sizeof out);
    if (status) *status = result;
    return result == OS_STS_SUCCESS ? out : "<" + std::to_string(result) + ":" + out + ">";
  }
  // Moves the file's modification time so the cache sees a change.
  static void Touch(const std::string& path, time_t when) {
    // The two fields are the access and the modification time, in seconds.
    struct utimbuf times{when, when};
    utime(path.c_str(), &times);
  }

  // Entries of a folder as the file layer lists them.
  static int EntryCount(const std::string& folder) {
    OsFileInfo info{};
    int entries = 0;
    // "." and ".." are counted as well, so an empty folder gives 2.
    for (EOSSTS found = OsFileFindFirst((folder + "/*").c_str(), &info); found == OS_STS_SUCCESS;
         found = OsFileFindNext(&info)) {
      ++entries;
    }
    (void)OsFileFindClose(&info);
    return entries;
  }

  LogCapture m_log;
  TempDir m_dir;
};

TEST_F(IniTest, ByteOrderMarkAndCrLfReadLikePlainText) {
  const std::string plain = m_dir / "plain.ini", marked = m_dir / "marked.ini";
  WriteText(plain, "[main]\nroot=/srv\nName=1\n\n\n[other]\nx=y\n");
  WriteText(marked, "\xEF\xBB\xBF[main]\r\nroot=/srv\r\nName=1\r\n\r\n\r\n[other]\r\nx=y\r\n");
  const struct {
    const char* section;
    const char* key;
  } rows[] = {{"main", "root"}, {"MAIN", "name"}, {"other", "x"}, {"main", "@1"}, {"other", "@0"}, {"main", "none"}};
  // Rows that fail must fail alike in both files, as "none" does. Equal failures would satisfy
  // this loop, so a real value is checked after it.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.section) + "/" + row.key);
    EXPECT_EQ(Get(plain, row.section, row.key), Get(marked, row.section, row.key));
  }
  EXPECT_EQ(Get(marked, "main", "name"), "1");
}

TEST_F(IniTest, KeysMatchWithoutCaseAndBlanksBelongToTheKey) {
  const std::string file = m_dir / "keys.ini";
  WriteText(file, "[s]\nName=1\nname = 2\n;k=comment\n k=blank\nempty=\n[t]\nName=3\n");
  // The first match wins, and the key is everything before the =: "name = 2" has the key "name "
  // and the value " 2", and " k=blank" is not found as "k". Positions count from 0 and include the
  // comment line, so @3 is " k=blank" and @5 lies past the end. An empty value reads like a
  // missing key.
  const struct {
    const char* key;
    const char* expected;
  } rows[] = {{"name", "1"},     {"NAME", "1"},  {"name ", " 2"},      {";k", "comment"},
              {"k", "<1:>"},     {"@0", "1"},    {"@1", " 2"},         {"@3", "blank"},
              {"@5", "<1:>"},    {"empty", "<1:>"}, {"", "<1:>"},      {"@x", "<1:>"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(Get(file, "s", row.key), row.expected);
  }
  EXPECT_EQ(Get(file, "nosuch", "name"), "<1:>");
  EXPECT_EQ(Get(m_dir / "missing.ini", "s", "name"), "<1:>");
}

TEST_F(IniTest, PositionalKeyStopsAtALineWithoutEquals) {
  const std::string file = m_dir / "pos.ini";
  WriteText(file, "[a]\nx=1\nplain\ny=2\n[b]\n");
  // A position counts lines, not keys: "plain" takes position 1 and fails, y is still found at 2,
  // and 3 reaches the next section. A caller that walks up until the first failure therefore stops
  // before y.
  EXPECT_EQ(Get(file, "a", "@0"), "1");
  EXPECT_EQ(Get(file, "a", "@1"), "<1:>");
  EXPECT_EQ(Get(file, "a", "@2"), "2");
  EXPECT_EQ(Get(file, "a", "@3"), "<1:>");
}

TEST_F(IniTest, ValueLongerThanTheBufferLeavesItEmpty) {
  const std::string file = m_dir / "long.ini";
  WriteText(file, "[s]\nk=0123456789\n");
  // Ten characters and the terminator need 11 bytes, and the buffer has 8. No shortened value is
  // handed out.
  char out[8] = "junk";
  EXPECT_EQ(OsCfgProfileGet(file.c_str(), "s", "k", out, sizeof out), OS_STS_NORESOURCE);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(m_log.Count("SStrCpy failed...<0123456789>"), 1u);
}

TEST_F(IniTest, ChangesAreWrittenOnlyByTheFlushInTheirLayout) {
  const std::string file = m_dir / "set.ini";
  WriteText(file, "[a]\r\n; note\r\nx=1\r\n;tail\r\n[b]\r\ny=2\r\n");
  // Section and key are found without regard to case, and the file keeps its own spelling: the
  // line is still written as x.
  EXPECT_EQ(OsCfgProfileSet(file.c_str(), "A", "X", "longer value"), OS_STS_SUCCESS);
  EXPECT_EQ(OsCfgProfileSet(file.c_str(), "a", "new", "v"), OS_STS_SUCCESS);
  EXPECT_EQ(OsCfgProfileSet(file.c_str(), "b", "z", "3"), OS_STS_SUCCESS);
  EXPECT_EQ(OsCfgProfileSet(file.c_str(), "c", "w", ""), OS_STS_SUCCESS);
  EXPECT_EQ(OsCfgProfileDelete(file.c_str(), "b", "y"), OS_STS_SUCCESS);
  // Deleting something that is not there counts as success and changes nothing.
  EXPECT_EQ(OsCfgProfileDelete(file.c_str(), "b", "absent"), OS_STS_SUCCESS);
  EXPECT_EQ(OsCfgProfileDelete(file.c_str(), "nosection", "y"), OS_STS_SUCCESS);
  // The file on disk is untouched so far, while the read after this already sees the cached
  // change.
  EXPECT_EQ(ReadText(file), "[a]\r\n; note\r\nx=1\r\n;tail\r\n[b]\r\ny=2\r\n");
  EXPECT_EQ(Get(file, "a", "x"), "longer value");
  ASSERT_EQ(OsCfgProfileFlush(file.c_str()), OS_STS_SUCCESS);
  // The new key goes behind the last key line of its section and ahead of the trailing comment,
  // with a blank line after it. A new section goes to the end of the file, and an empty value is
  // kept as "w=".
  EXPECT_EQ(ReadText(file),
            "[a]\r\n; note\r\nx=longer value\r\nnew=v\r\n\r\n;tail\r\n[b]\r\nz=3\r\n\r\n[c]\r\nw=\r\n");
  EXPECT_EQ(m_log.Count("profile successfully written...<" + file + ">"), 1u);
  // A clean profile is not written again.
  Touch(file, 1000000);
  EXPECT_EQ(OsCfgProfileFlush(file.c_str()), OS_STS_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The old time is still there, so the second flush did not write.
  EXPECT_EQ(st.st_mtime, 1000000);
}

TEST_F(IniTest, SettingANewFileCreatesItAtTheFlush) {
  const std::string file = m_dir / "new.ini";
  EXPECT_EQ(OsCfgProfileSet(file.c_str(), "main", "a", "1"), OS_STS_SUCCESS);
  EXPECT_EQ(OsCfgProfileSet(file.c_str(), "second", "b", "2"), OS_STS_SUCCESS);
  ASSERT_EQ(OsCfgProfileFlush(file.c_str()), OS_STS_SUCCESS);
  // A blank line separates the two sections, but none follows the last.
  EXPECT_EQ(ReadText(file), "[main]\r\na=1\r\n\r\n[second]\r\nb=2\r\n");
  // The rename left no temporary file behind.
  EXPECT_EQ(EntryCount(m_dir.Path()), 3);  // ".", ".." and the file
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0644.
  const mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

TEST_F(IniTest, BadArgumentsAndUnknownFiles) {
  const std::string file = m_dir / "bad.ini";
  EXPECT_EQ(OsCfgProfileSet(file.c_str(), "s", "", "v"), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("bad key...<" + file + ">"), 1u);
  EXPECT_EQ(OsCfgProfileDelete(file.c_str(), "s", nullptr), OS_STS_FAIL);
  // A flush does not load a file: one that is not in the cache fails.
  EXPECT_EQ(OsCfgProfileFlush((m_dir / "never.ini").c_str()), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("s_aoscfgprofile is full...sorry...<" + (m_dir / "never.ini") + ">"), 1u);
  // The set touches only memory and succeeds although the folder does not exist; the flush is the
  // first call to fail.
  EXPECT_EQ(OsCfgProfileSet((m_dir / "no/folder/x.ini").c_str(), "s", "k", "v"), OS_STS_SUCCESS);
  EXPECT_EQ(OsCfgProfileFlush((m_dir / "no/folder/x.ini").c_str()), OS_STS_FAIL);
  EXPECT_EQ(m_log.CountContaining("Could not truncate the file, it might be readonly..."), 1u);
}

TEST_F(IniTest, ASetThatDoesNotFitIsRefusedAndChangesNothing) {
  const std::string file = m_dir / "full.ini";
  std::string text = "[s]\n";
  const std::string value(1000, 'v');
  // Fills the profile to just below the 131072 bytes the cache holds for it. The loop ends after
  // 130 lines at 130675 bytes, which leaves 397, far less than the new values need.
  for (int i = 0; text.size() + 1010 < 131072; ++i) text += "k" + std::to_string(i) + "=" + value + "\n";
  WriteText(file, text);
  const std::string huge(5000, 'h');
  // The three calls take different ways: a longer value for an existing key, a new key in a new
  // section, and a new key in an existing section. None may leave a partial change behind.
  EXPECT_EQ(OsCfgProfileSet(file.c_str(), "s", "k0", huge.c_str()), OS_STS_NORESOURCE);
  EXPECT_EQ(OsCfgProfileSet(file.c_str(), "t", "new", huge.c_str()), OS_STS_NORESOURCE);
  EXPECT_EQ(OsCfgProfileSet(file.c_str(), "s", "new", huge.c_str()), OS_STS_NORESOURCE);
  EXPECT_EQ(Get(file, "s", "k0"), "<2:>");  // still the long value: too long for this buffer
  char out[1100];
  ASSERT_EQ(OsCfgProfileGet(file.c_str(), "s", "k0", out, sizeof out), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(out), value);
  // The refused sets did not mark the profile as changed. A write would show in the next check, as
  // it would turn the line ends into CR LF.
  EXPECT_EQ(OsCfgProfileFlush(file.c_str()), OS_STS_SUCCESS);  // nothing was changed
  EXPECT_EQ(ReadText(file), text);
}

TEST_F(IniTest, AChangedFileIsReloadedAndUnsavedChangesAreNamed) {
  const std::string file = m_dir / "reload.ini";
  WriteText(file, "[s]\nk=1\n");
  // Both texts have the same length and may be written within one second, so the times are set
  // apart by hand to make the change visible.
  Touch(file, 1000);
  EXPECT_EQ(Get(file, "s", "k"), "1");
  (void)OsCfgProfileSet(file.c_str(), "s", "k", "2");
  WriteText(file, "[s]\nk=3\n");
  Touch(file, 2000);
  // The file on disk wins over the unsaved 2, and the loss is logged.
  EXPECT_EQ(Get(file, "s", "k"), "3");
  EXPECT_EQ(m_log.Count("we're reloading over a dirty profile...<" + file + ">"), 1u);
  (void)OsCfgProfileSet(file.c_str(), "s", "k", "4");
  // Emptying the cache does not flush: the 4 is dropped, and the log line is the only trace of it.
  OsCfgProfileFreeAll();
  EXPECT_EQ(m_log.Count("profile dropped with unsaved changes...<" + file + ">"), 1u);
  EXPECT_EQ(ReadText(file), "[s]\nk=3\n");
}

TEST_F(IniTest, ANinthFileWritesTheDirtyOnesAndEmptiesTheCache) {
  std::vector<std::string> files;
  for (int i = 0; i < 9; ++i) {
    files.push_back(m_dir / ("f" + std::to_string(i) + ".ini"));
    WriteText(files.back(), "[s]\nk=" + std::to_string(i) + "\n");
  }
  // Eight files fill the cache, and none is pushed out yet.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Get(files[i], "s", "k"), std::to_string(i));
  (void)OsCfgProfileSet(files[3].c_str(), "s", "k", "changed");
  EXPECT_EQ(ReadText(files[3]), "[s]\nk=3\n");
  // Reading the ninth file needs a place, so the changed profile is written first and then the
  // whole cache is emptied.
  EXPECT_EQ(Get(files[8], "s", "k"), "8");
  EXPECT_EQ(ReadText(files[3]), "[s]\r\nk=changed\r\n");
  // Only the ninth file is cached now.
  EXPECT_EQ(OsCfgProfileFlush(files[3].c_str()), OS_STS_FAIL);
  // The ninth file is cached and unchanged, so its flush succeeds without anything to write.
  EXPECT_EQ(OsCfgProfileFlush(files[8].c_str()), OS_STS_SUCCESS);
}

TEST_F(IniTest, AChangeAfterAFlushSurvivesTheNextRead) {
  const std::string file = m_dir / "after.ini";
  WriteText(file, "[s]\nk=0\n");
  Touch(file, 1000);
  EXPECT_EQ(Get(file, "s", "k"), "0");
  ASSERT_EQ(OsCfgProfileSet(file.c_str(), "s", "k", "1"), OS_STS_SUCCESS);
  // The flush moves the file's time from 1000 to the present. The cache has to take over that new
  // time, or the next read would see its own write as another writer's and drop the 2.
  ASSERT_EQ(OsCfgProfileFlush(file.c_str()), OS_STS_SUCCESS);
  ASSERT_EQ(OsCfgProfileSet(file.c_str(), "s", "k", "2"), OS_STS_SUCCESS);
  EXPECT_EQ(Get(file, "s", "k"), "2");
  EXPECT_EQ(m_log.CountContaining("we're reloading over a dirty profile"), 0u);
  ASSERT_EQ(OsCfgProfileFlush(file.c_str()), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(file), "[s]\r\nk=2\r\n");
}

TEST_F(IniTest, AFileTheCacheCannotHoldWholeIsReadOnly) {
  std::string big = "[s]\nfirst=1\n";
  while (big.size() < 200000) big += "key" + std::to_string(big.size()) + "=" + std::string(90, 'v') + "\n";
  // Only part of such a file can be held, and writing that part back would cut off the rest. The
  // second text is given with its length, since a plain C string would end at the first zero byte.
  const struct {
    const char* name;
    std::string text;
  } rows[] = {{"larger than the block", big}, {"a zero byte inside", std::string("[s]\nfirst=1\n\0tail=2\n", 21)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = m_dir / (std::string(row.name) + ".ini");
    WriteText(file, row.text);
    EXPECT_EQ(Get(file, "s", "first"), "1");
    EXPECT_EQ(OsCfgProfileSet(file.c_str(), "s", "first", "2"), OS_STS_NORESOURCE);
    EXPECT_EQ(OsCfgProfileSet(file.c_str(), "t", "new", "2"), OS_STS_NORESOURCE);
    EXPECT_EQ(OsCfgProfileDelete(file.c_str(), "s", "first"), OS_STS_NORESOURCE);
    // One line for each of the two sets and the delete.
    EXPECT_EQ(m_log.Count("profile does not fit the cache, not changed...<" + file + ">"), 3u);
    // Nothing was changed, so the flush has nothing to write and the file keeps its bytes.
    EXPECT_EQ(OsCfgProfileFlush(file.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(file), row.text);
  }
}

TEST_F(IniTest, PathsThatDifferOnlyInCaseAreTwoFiles) {
  const std::string lower = m_dir / "x.ini", upper = m_dir / "X.ini";
  WriteText(lower, "[s]\nk=lower\n");
  WriteText(upper, "[s]\nk=upper\n");
  // The lower-case file is cached first, so a lookup without regard to case would answer the next
  // read from it. Paths are compared exactly, unlike sections and keys.
  EXPECT_EQ(Get(lower, "s", "k"), "lower");
  EXPECT_EQ(Get(upper, "s", "k"), "upper");
  ASSERT_EQ(OsCfgProfileSet(upper.c_str(), "s", "k", "UPPER"), OS_STS_SUCCESS);
  ASSERT_EQ(OsCfgProfileFlush(upper.c_str()), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(lower), "[s]\nk=lower\n");
  EXPECT_EQ(ReadText(upper), "[s]\r\nk=UPPER\r\n");
  EXPECT_EQ(Get(lower, "s", "k"), "lower");
}

TEST_F(IniTest, NamesAndValuesThatWouldBecomeOtherLinesAreRefused) {
  const std::string file = m_dir / "inject.ini";
  const std::string text = "[user]\nname=a\n";
  WriteText(file, text);
  // Each row would read back as something else once written: the first value would start a section
  // admin, and the key "k=v" would become k with the value "v=1". CR counts as a line end even
  // without LF.
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } bad[] = {{"user", "name", "x\n[admin]\nrights=all"},
             {"user", "name", "x\r\ny=1"},
             {"user", "name", "x\ry"},
             {"user]\n[admin", "k", "v"},
             {"a]b", "k", "v"},
             {"a\rb", "k", "v"},
             {"user", "k=v", "1"},
             {"user", "k\nz", "1"},
             {"user", "k\r", "1"},
             {"user", "k]", "1"},
             {"user", "[admin", "1"}};
  for (const auto& row : bad) {
    SCOPED_TRACE(std::string(row.section) + "/" + row.key + "/" + row.value);
    m_log.Clear();
    EXPECT_EQ(OsCfgProfileSet(file.c_str(), row.section, row.key, row.value), OS_STS_INVALID);
    EXPECT_EQ(m_log.Count("bad character in section, key or value...<" + file + ">"), 1u);
  }
  // A delete checks its names in the same way, although it writes no new text.
  EXPECT_EQ(OsCfgProfileDelete(file.c_str(), "user", "name=a"), OS_STS_INVALID);
  EXPECT_EQ(OsCfgProfileDelete(file.c_str(), "us]er", "name"), OS_STS_INVALID);
  // What stays a value: '=', ']' and '[' inside it.
  ASSERT_EQ(OsCfgProfileSet(file.c_str(), "user", "name", "[a]=b"), OS_STS_SUCCESS);
  ASSERT_EQ(OsCfgProfileFlush(file.c_str()), OS_STS_SUCCESS);
  // A line is split at its first =, so the later one stays in the value, and the bracket does not
  // start a section because it is not at the start of the line.
  EXPECT_EQ(ReadText(file), "[user]\r\nname=[a]=b\r\n");
}

TEST_F(IniTest, ChangesStartFromAFileAnotherWriterChanged) {
  const std::string file = m_dir / "two.ini";
  WriteText(file, "[s]\nk=1\ngone=1\n");
  Touch(file, 1000);
  EXPECT_EQ(Get(file, "s", "k"), "1");
  WriteText(file, "[s]\nk=1\ngone=1\nother=9\n");
  Touch(file, 2000);
  // The set loads the newer file before it changes k, so the line other=9 is not lost.
  ASSERT_EQ(OsCfgProfileSet(file.c_str(), "s", "k", "2"), OS_STS_SUCCESS);
  WriteText(file, "[s]\nk=2\ngone=1\nother=9\nthird=3\n");
  Touch(file, 3000);
  // The profile is loaded again here, over the unsaved k=2. The k=2 in the result comes from the
  // other writer's text, which already held it.
  ASSERT_EQ(OsCfgProfileDelete(file.c_str(), "s", "gone"), OS_STS_SUCCESS);
  ASSERT_EQ(OsCfgProfileFlush(file.c_str()), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(file), "[s]\r\nk=2\r\nother=9\r\nthird=3\r\n");
}

TEST_F(IniTest, ANinthFileKeepsADirtyProfileThatCannotBeWritten) {
  const std::string folder = m_dir / "gone";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string stuck = folder + "/stuck.ini";
  WriteText(stuck, "[s]\nk=old\n");
  EXPECT_EQ(Get(stuck, "s", "k"), "old");
  ASSERT_EQ(OsCfgProfileSet(stuck.c_str(), "s", "k", "unsaved"), OS_STS_SUCCESS);
  // Moving the folder away makes the write fail even for root, whom permission bits would not
  // stop.
  ASSERT_EQ(rename(folder.c_str(), (m_dir / "away").c_str()), 0);
  // The stuck profile holds one of eight places and f0 to f6 take the other seven, so f7 is the
  // ninth file and empties the cache. The stuck one alone has to stay.
  for (int i = 0; i < 8; ++i) {
    const std::string file = m_dir / ("f" + std::to_string(i) + ".ini");
    WriteText(file, "[s]\nk=" + std::to_string(i) + "\n");
    EXPECT_EQ(Get(file, "s", "k"), std::to_string(i));
  }
  EXPECT_EQ(m_log.Count("profile kept with unsaved changes, it could not be written...<" + stuck + ">"), 1u);
  // The file no longer exists at this path, so the answer can come only from the kept profile.
  EXPECT_EQ(Get(stuck, "s", "k"), "unsaved");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // With the folder back, the flush creates the file anew from the kept profile.
  ASSERT_EQ(OsCfgProfileFlush(stuck.c_str()), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(stuck), "[s]\r\nk=unsaved\r\n");
}

TEST_F(IniTest, TheReadOnlyTraceComesOnlyWithTheLoad) {
  const std::string file = m_dir / "ro.ini";
  WriteText(file, "[s]\nk=1\n");
  // The read-write open fails once before each read; the read-only one then succeeds.
  for (int i = 0; i < 3; ++i) {
    // The failure is set up again for each read, because it is used up by one open.
    OsPortFileInjectErrno("open", EACCES, 1);
    EXPECT_EQ(Get(file, "s", "k"), "1");
  }
  // Clears the failure so that a later open does not meet it.
  OsPortFileInjectErrno("open", 0, 0);
  EXPECT_EQ(m_log.Count("profile opened readonly...<" + file + ">"), 1u);
}

TEST_F(IniTest, AFlushKeepsLinksOwnerAndMode) {
  const std::string real = m_dir / "real", links = m_dir / "links";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
  const std::string target = real + "/target.ini", link = links + "/link.ini", hard = real + "/hard.ini";
  WriteText(target, "[s]\nk=1\n");
  // The target is relative to the folder of the link, not to the current one, so the flush has to
  // resolve it from there.
  ASSERT_EQ(symlink("../real/target.ini", link.c_str()), 0);
  ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // Only root may give a file away; other users run the test with their own ids.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  }
  struct stat before;
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  ASSERT_EQ(OsCfgProfileSet(link.c_str(), "s", "k", "2"), OS_STS_SUCCESS);
  ASSERT_EQ(OsCfgProfileFlush(link.c_str()), OS_STS_SUCCESS);
  struct stat after, linkStat;
  ASSERT_EQ(lstat(link.c_str(), &linkStat), 0);
  EXPECT_TRUE(S_ISLNK(linkStat.st_mode));
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_EQ(ReadText(target), "[s]\r\nk=2\r\n");
  // The second name shows the new text, so the file was written in place. Putting a new file under
  // the first name would have left this one with the old text.
  EXPECT_EQ(ReadText(hard), "[s]\r\nk=2\r\n");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // Without the second name the file is replaced through the link: owner and mode stay.
  ASSERT_EQ(unlink(hard.c_str()), 0);
  ASSERT_EQ(OsCfgProfileSet(link.c_str(), "s", "k", "3"), OS_STS_SUCCESS);
  ASSERT_EQ(OsCfgProfileFlush(link.c_str()), OS_STS_SUCCESS);
  ASSERT_EQ(lstat(link.c_str(), &linkStat), 0);
  EXPECT_TRUE(S_ISLNK(linkStat.st_mode));
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  // A new inode shows that this time a new file took the place of the old one.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadText(target), "[s]\r\nk=3\r\n");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // Nothing else was left in either folder.
  EXPECT_EQ(EntryCount(real), 3);  // ".", ".." and the file
  // The link itself is the third entry.
  EXPECT_EQ(EntryCount(links), 3);
}

TEST_F(IniTest, AFileInAFolderThatRefusesNewEntriesIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as another user";
  // A folder only root may add to, holding a file the other user may write.
  ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
  const std::string file = m_dir / "own.ini";
  WriteText(file, "[s]\nk=1\n");
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  // The change of user happens in a child because a process that gives up root this way cannot
  // return to it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, since after setuid the process may no longer change it. The
    // child leaves through _exit, so it does not run the rest of the tests or their clean-up, and
    // the codes 90 to 92 tell which step failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    if (OsCfgProfileSet(file.c_str(), "s", "k", "2") != OS_STS_SUCCESS) _exit(91);
    _exit(OsCfgProfileFlush(file.c_str()) == OS_STS_SUCCESS ? 0 : 92);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(file), "[s]\r\nk=2\r\n");
  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // The same inode means that the file was rewritten and not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Every value of every section as Python's configparser reads the file: "section\tkey\tvalue" lines.
std::map<std::string, std::string> PythonValues(const std::string& file) {
  // The options bring the parser in line with the cache: only = separates key and value, % has no
  // special meaning, and keys keep their case.
  const std::string command =
      "python3 -c \"import configparser,sys\n"
      "p=configparser.ConfigParser(delimiters=('=',),interpolation=None)\n"
      "p.optionxform=str\n"
      "p.read(sys.argv[1],encoding='utf-8')\n"
      "[print(s+'\\t'+k+'\\t'+v) for s in p.sections() for k,v in p[s].items()]\" '" + file + "'";
  std::map<std::string, std::string> values;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return values;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The second tab ends the map key, so "new\ttext\tv" is stored as "new\ttext" with the value
    // v.
    const size_t a = text.find('\t'), b = text.find('\t', a + 1);
    values[text.substr(0, b)] = text.substr(b + 1);
  }
  pclose(pipe);
  return values;
}

TEST_F(IniTest, FlushedFilesReadTheSameInPython) {
  if (system("python3 -c 'import configparser' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string file = m_dir / "py.ini";
  // The text starts with a byte order mark. If the flush kept it, Python would see an extra
  // character before the first comment and refuse the file.
  WriteText(file, "\xEF\xBB\xBF; head\r\n[main]\r\nroot=/srv/x\r\n[Devices]\r\n;c\r\nCount=2\r\n");
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } sets[] = {{"main", "writeable", "/var/w"}, {"Devices", "d0", "model a=b"}, {"Devices", "Count", "3"},
              {"new", "text", "with ; semicolon"}, {"main", "root", "/other"},  {"empty", "k", "v"}};
  for (const auto& row : sets) (void)OsCfgProfileSet(file.c_str(), row.section, row.key, row.value);
  (void)OsCfgProfileDelete(file.c_str(), "empty", "k");
  ASSERT_EQ(OsCfgProfileFlush(file.c_str()), OS_STS_SUCCESS);
  const auto python = PythonValues(file);
  // The five are root and writeable in main, Count and d0 in Devices, and text in new. The section
  // empty lost its only key and adds none.
  EXPECT_EQ(python.size(), 5u);
  for (const auto& entry : python) {
    SCOPED_TRACE(entry.first);
    const size_t tab = entry.first.find('\t');
    const std::string section = entry.first.substr(0, tab), key = entry.first.substr(tab + 1);
    EXPECT_EQ(Get(file, section.c_str(), key.c_str()), entry.second);
  }
  EXPECT_EQ(python.at("new\ttext"), "with ; semicolon");
}

TEST_F(IniTest, EveryPrefixAndFlippedByteOfAProfileReadsInsideTheFile) {
  // The sound text mixes both line ends, has an empty section and ends right after "k=" without a
  // line end, so a cut or a changed byte often falls next to a boundary.
  const std::string valid =
      "\xEF\xBB\xBF[main]\r\nroot=/srv\r\nName=1\n\n[other]\nx = y z\n; note\n[empty]\n[last]\nk=";
  const std::string path = m_dir / "damaged.ini", good = m_dir / "good.ini";
  WriteText(good, valid);
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [&](char* data, size_t size) {
    // Built from pointer and size, since a changed byte may be zero.
    WriteText(path, std::string(data, size));
    // The results are ignored, because a damaged file may give a value or a failure; what counts
    // is that the reads stay inside the data.
    for (const char* key : {"root", "Name", "@0", "@1"}) (void)Get(path, "main", key);
    (void)Get(path, "other", "x");
    (void)Get(path, "last", "k");
    // Whatever the damaged file did, the cache still reads a sound one right.
    EXPECT_EQ(Get(good, "main", "root"), "/srv");
    OsCfgProfileFreeAll();  // the next piece is read from the file again
  });
}

}  // namespace
