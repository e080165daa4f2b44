// The string and file utilities in the bridge's build, whose failures and dumps go
// to the system log.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include "Shared/common/src/StringFileUtils.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"
#include "tests/wireweb/support/wireweb_fixture.h"

namespace {

// The count includes "." and ".." and the descriptor opendir itself holds, so it is useful just
// for comparing two calls. It is 0 when the folder cannot be opened.
size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

// Compares whole lines, so text that merely contains the wanted words does not count.
size_t CountLines(const SystemLogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line == text ? 1 : 0;
  return count;
}

using Pieces = std::vector<std::string>;

TEST(StringFileUtils, TextsAreFormattedAndCut) {
  EXPECT_TRUE(UtilLogsToSystemLog());
  const std::string long300(300, 'q');
  EXPECT_EQ(StringFormat("%s", long300.c_str()), long300);
  EXPECT_EQ(StringFormat("%d-%s", 7, "x"), "7-x");

  struct Cut {
    std::string text;
    std::string with;
    Pieces tokens;
    Pieces split;
  };
  // Tokenize drops empty pieces, while SplitAtFirst cuts once and keeps them: "a=" gives {"a"} and
  // {"a", ""}. Without a separator both return the text as one piece, and an empty text gives
  // none. In the last row the two bytes start with a NUL, and the text counts as empty although
  // its size is 2.
  const Cut cases[] = {
      {"==a=b==", "=", {"a", "b"}, {"", "=a=b=="}},
      {"a=b=c", "=", {"a", "b", "c"}, {"a", "b=c"}},
      {"a=", "=", {"a"}, {"a", ""}},
      {"abc", "=", {"abc"}, {"abc"}},
      {"", "=", {}, {}},
      {std::string("\0a", 2), "=", {}, {}},
  };
  for (const Cut& item : cases) {
    EXPECT_EQ(Tokenize(item.text, item.with), item.tokens) << item.text;
    EXPECT_EQ(SplitAtFirst(item.text, item.with), item.split) << item.text;
  }
  EXPECT_EQ(ToUpper("aB1-z"), "AB1-Z");
  EXPECT_EQ(ToLower("aB1-Z"), "ab1-z");
  // With duplicates the first index wins, and the comparison is case-sensitive: "Y" is not found
  // in {"x"}.
  EXPECT_EQ(FindIndex({"x", "y", "y"}, "y"), 1);
  EXPECT_EQ(FindIndex({"x"}, "Y"), -1);
}

TEST(StringFileUtils, RemoveFirstAndUrlCoding) {
  struct Remove {
    std::string text;
    std::string sub;
    bool caseSensitive;
    std::string result;
  };
  // In the fourth row "/api/x?" is no literal part of "/api/x", yet the whole text goes; a plain
  // substring search would fail this row.
  const Remove removes[] = {
      {"Hello World", "WORLD", true, "Hello World"},   {"Hello World", "WORLD", false, " World"},
      {"Hello World", "World", true, "Hello "},        {"/api/x", "/api/x?", false, ""},
      {"HTTP://usb/api", "http://", false, "usb/api"},
  };
  for (const Remove& item : removes) {
    EXPECT_EQ(RemoveFirst(item.text, item.sub, item.caseSensitive), item.result) << item.text << " " << item.sub;
  }
  // Escapes that are cut short or not hexadecimal stay as they are ("%4", "%zz"), and '+' stays a
  // plus instead of becoming a blank.
  const std::pair<std::string, std::string> decodes[] = {{"a%41%4", "aA%4"},     {"%zz", "%zz"}, {"%41", "A"},
                                                         {"a+b%2f%2F", "a+b//"}, {"%4", "%4"},   {"", ""}};
  for (const auto& item : decodes) EXPECT_EQ(UrlDecode(item.first), item.second) << item.first;
  // Works byte by byte: the two UTF-8 bytes of one letter become two escapes, in upper-case
  // digits. The slash is escaped as well.
  EXPECT_EQ(UrlEncode("aZ09 /\xC3\xA9"), "aZ09%20%2F%C3%A9");
}

TEST(StringFileUtils, HexDumpLinesGoToTheSystemLog) {
  SystemLogCapture log;
  HexDump("Hello, world! 01", 16);
  HexDump("abc", 3);
  HexDump("", 0);
  const std::vector<std::string> lines = log.Lines();
  // Three dumps give two lines, because an empty buffer writes none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], " >48656C6C 6F2C2077 6F726C64 21203031< Hello, world! 01 00000000\n");
  // The text always starts at column 39 and the offset at column 56: 9 characters and 30 blanks
  // come before "abc", 14 blanks after it. DumpText in the fixture reads these same columns, so a
  // new layout must change both.
  EXPECT_EQ(lines[1], " >616263<" + std::string(30, ' ') + "abc" + std::string(14, ' ') + "00000000\n");
  const std::vector<std::string> two = HexDumpLines("0123456789abcdef\x01", 17);
  ASSERT_EQ(two.size(), 2u);
  // Byte 17 starts a second line with offset 0x10. An unprintable byte shows as '.', and
  // HexDumpLines adds no line feed.
  EXPECT_EQ(two[1], " >01<" + std::string(34, ' ') + "." + std::string(16, ' ') + "00000010");
}

TEST(StringFileUtils, FileLockGivesUpAfterFiftyPausesAndLeavesNoDescriptor) {
  SystemLogCapture log;
  TempDir dir;
  const std::string lockPath = dir / "lock";
  WriteText(lockPath, "");
  // Another process holds the lock until told to let go.
  ForkedChild holder(
      [&lockPath](ForkedChild& self) {
        const int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
        // Sent only once the lock is held, so the parent cannot try for it too early.
        self.Send('l');
        return self.Receive() ? 0 : 2;
      },
      true);
  ASSERT_TRUE(holder.Receive());
  // Counted after the child and its channel exist, so a difference later can come only from
  // GetFileLock.
  const size_t before = OpenDescriptors();
  int descriptor = -1;
  EXPECT_FALSE(GetFileLock(lockPath, descriptor, 200));
  EXPECT_EQ(descriptor, -1);
  EXPECT_EQ(OpenDescriptors(), before);
  // One line for each failed try; another number of tries or another wording breaks this count.
  EXPECT_EQ(CountLines(log, "GetFileLock: trying to get filelock"), 50u);
  EXPECT_TRUE(log.Has("Cannot obtain lock"));
  // Guarded saving waits for the same lock and fails with it.
  EXPECT_FALSE(SaveBinaryData(lockPath, dir / "data", "x", 1, false));
  holder.Send('x');
  // The child never unlocks by itself: its lock goes when the process ends, so it must be waited
  // for before the next try.
  EXPECT_EQ(holder.Wait(), 0);

  EXPECT_TRUE(GetFileLock(lockPath, descriptor, 200));
  EXPECT_GE(descriptor, 0);
  ReleaseFileLock(descriptor);
  EXPECT_EQ(descriptor, -1);
  log.Clear();
  EXPECT_FALSE(GetFileLock(dir / "missing", descriptor, 1000000));
  // The list holds one line and no "trying" line, so a missing lock file fails at once and is not
  // retried. 2 is ENOENT.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"GetFileLock(" + (dir / "missing") + ") = 2"});
}

TEST(StringFileUtils, LoadAndSaveFiles) {
  SystemLogCapture log;
  TempDir dir;
  const std::string path = dir / "data";
  // With true as last argument the file must already exist. The calls below create it with "ab"
  // and then append "c", which gives "abc".
  EXPECT_FALSE(SaveBinaryData("", path, "x", 1, true));
  EXPECT_TRUE(log.Has("SaveBinaryData(" + path + ") = -2, 'No such file or directory'"));
  EXPECT_TRUE(SaveBinaryData("", path, "ab", 2, false));
  EXPECT_TRUE(SaveBinaryData("", path, "c", 1, true));
  uint8_t* buffer = nullptr;
  size_t size = 0;
  ASSERT_TRUE(LoadBinaryData("", path, buffer, size));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "abc");
  // The loaded buffer belongs to the caller and must be freed with delete[].
  delete[] buffer;
  WriteText(path, "");
  buffer = nullptr;
  // An empty file is a success with size 0, unlike a missing one. GetFileSize returns 0 for both.
  EXPECT_TRUE(LoadBinaryData("", path, buffer, size));
  EXPECT_EQ(size, 0u);
  delete[] buffer;
  EXPECT_FALSE(LoadBinaryData("", dir / "missing", buffer, size));
  EXPECT_EQ(GetFileSize(dir / "missing"), 0u);

  WriteText(path, "a\r\n/comment\n\nb\rc\n");
  // Lines that start with a slash are dropped, carriage returns vanish even inside a line ("b\rc"
  // gives "bc"), and the final line feed leaves an empty last line.
  EXPECT_EQ(LoadTextLines(path), (Pieces{"a", "", "bc", ""}));
  EXPECT_EQ(LoadTextLines(dir / "missing"), Pieces{});
  SaveKeyValues(path, {"k1", "k2"}, {"v1", "v2"});
  EXPECT_EQ(ReadText(path), "k1=v1\nk2=v2\n");
  SaveKeyValues(dir / "no/such", {"k"}, {"v"});
  EXPECT_TRUE(log.Has("Failed to create " + (dir / "no/such")));

  // The request body from the input file named second on the command line.
  WriteText(path, "body bytes");
  const char* argv[] = {"program", path.c_str()};
  SetInputFile(2, argv);
  EXPECT_EQ(GetInputFile(), path);
  buffer = nullptr;
  // The 3 does not limit the result: all 10 bytes arrive.
  ASSERT_EQ(ReadStdinBuffer(buffer, 3), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "body bytes");
  delete[] buffer;
  // A named string, because argvMissing keeps a pointer into it.
  const std::string missing = dir / "gone";
  const char* argvMissing[] = {"program", missing.c_str()};
  SetInputFile(2, argvMissing);
  buffer = nullptr;
  EXPECT_EQ(ReadStdinBuffer(buffer, 3), 0u);
  delete[] buffer;
  EXPECT_TRUE(log.Has("Failure reading the stdin buffer from file: " + missing));
}

TEST(StringFileUtils, GetDirTakesNamesByPrefixAndSuffixInAnyCase) {
  SystemLogCapture log;
  TempDir dir;
  for (const char* name : {"X.DATA", "data", "b.data", "a.Data", ".data", "other"}) WriteText(dir / name, "");
  std::vector<std::string> list{"zz"};
  EXPECT_EQ(GetDir(dir.Path(), list, "", ".data"), 0);
  // Found names join what the list already holds, and the whole is sorted by byte value: '.'
  // before upper case before lower case, with the old "zz" last. "data" lacks the dot of the
  // suffix.
  EXPECT_EQ(list, (Pieces{".data", "X.DATA", "a.Data", "b.data", "zz"}));
  list.clear();
  EXPECT_EQ(GetDir(dir.Path(), list, "x", ".data"), 0);
  EXPECT_EQ(list, Pieces{"X.DATA"});
  EXPECT_TRUE(log.Has("\tGetDir for " + dir.Path() + "\n"));
  // The result is the errno of the failed open, here ENOENT, and 0 on success.
  EXPECT_EQ(GetDir(dir / "missing", list, "", ""), 2);
  EXPECT_TRUE(log.Has("Unable to open directory: '" + (dir / "missing") + "', errno:2"));
}

}  // namespace
