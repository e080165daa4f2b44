/*
 * Drives the path functions through small caller-owned buffers and compares what comes back: the
 * text left in the buffer, the returned length and the lines that LogCapture collects. The
 * text-only tests touch no files. The last two create files in a TempDir and make it the current
 * folder through InFolder, so that bare and relative names resolve there. Each test builds its own
 * buffers and helpers, so none depends on another having run.
 */
#include "hostlib/system/os_cosfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/port/lasterror.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

// A leading pair of separators survives when it is already written in the wanted separator: for
// '\\' the 15 characters of \\server\\share become 14 with the pair kept, while //server loses
// one. Dot parts are left unresolved.
TEST(PathNormalizeTest, CollapsesRunsAndReturnsTheOldLength) {
  const struct {
    const char* in;
    char separator;
    const char* out;
    uint32_t old;
  } rows[] = {
      {"a//b\\\\c/", '\\', "a\\b\\c\\", 8},
      {"\\\\server\\\\share", '\\', "\\\\server\\share", 15},
      {"//server", '\\', "\\server", 8},
      {"a//b\\\\c/", '/', "a/b/c/", 8},
      {"//server//x", '/', "//server/x", 11},
      {"\\\\server", '/', "/server", 8},
      {"C:\\x/./..\\y", '/', "C:/x/./../y", 11},
      {"", '/', "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    char buf[32];
    strcpy(buf, row.in);
    EXPECT_EQ(OsFilePathNormalize(buf, row.separator), row.old);
    EXPECT_STREQ(buf, row.out);
  }
  EXPECT_EQ(OsFilePathNormalize(nullptr, '/'), 0u);
}

TEST(PathCopyTest, FitsOneShortOfTheBufferAndEmptiesOnOverflow) {
  LogCapture log;
  char dest[6] = "old";
  OsFilePathCopy(dest, sizeof dest, "a\\\\bc");
  EXPECT_STREQ(dest, "a/bc");
  OsFilePathCopy(dest, sizeof dest, "abcde");
  EXPECT_STREQ(dest, "abcde");
  EXPECT_TRUE(log.Lines().empty());
  // Six characters and the terminator need seven bytes, one more than dest has. Overflow leaves an
  // empty string and not a cut one, whereas a null source leaves the old text in place.
  OsFilePathCopy(dest, sizeof dest, "abcdef");
  EXPECT_STREQ(dest, "");
  EXPECT_EQ(log.Count("buffer overflow...6 <abcdef>"), 1u);
  strcpy(dest, "keep");
  OsFilePathCopy(dest, sizeof dest, nullptr);
  EXPECT_STREQ(dest, "keep");
  EXPECT_EQ(log.CountContaining("null argument..."), 1u);
}

TEST(PathAppendTest, SeparatorDriveLetterAndOverflow) {
  LogCapture log;
  char path[16] = "";
  EXPECT_EQ(OsFilePathAppend(path, sizeof path, "x"), 2u);
  EXPECT_STREQ(path, "/x");
  // The 9 matches the joined text before the doubled separator collapses: 2 for /x, 1 for the
  // added separator and 6 for \dir\f. The path itself ends up with 8 characters.
  EXPECT_EQ(OsFilePathAppend(path, sizeof path, "C:\\dir\\f"), 9u);
  EXPECT_STREQ(path, "/x/dir/f");
  EXPECT_EQ(log.Count("PathAppend stripping drive letter...<C:\\dir\\f>"), 1u);
  strcpy(path, "base/");
  OsFilePathAppend(path, sizeof path, "/sub");
  EXPECT_STREQ(path, "base/sub");
  OsFilePathAppend(path, sizeof path, "toolongname");
  EXPECT_STREQ(path, "");  // an append that does not fit empties the path
  EXPECT_EQ(log.Count("SStrCat failed...<toolongname>"), 1u);
}

TEST(PathSplitTest, BareNamesSlashesAndTrailingSeparators) {
  char bare[] = "file.txt";
  uint32_t length = 99;
  char* name = nullptr;
  // The name is a pointer into the caller's own buffer, so it is valid only as long as that text
  // is.
  OsFilePathSplit(bare, &length, &name);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(name, bare);
  char mixed[] = "a\\b//c.txt";
  OsFilePathSplit(mixed, &length, &name);
  EXPECT_STREQ(mixed, "a/b/c.txt");  // the caller's text is rewritten
  EXPECT_EQ(length, 3u);
  EXPECT_STREQ(name, "c.txt");
  OsFilePathSplit(mixed, nullptr, nullptr);
  char trailing[] = "dir\\\\";
  EXPECT_EQ(OsFilePathRemoveTrailingSlash(trailing), 4u);
  EXPECT_STREQ(trailing, "dir");
  EXPECT_EQ(OsFilePathRemoveTrailingSlash(trailing), 3u);
  EXPECT_STREQ(trailing, "dir");
}

TEST(PathExtensionTest, AddsThePlatformExtensionOnce) {
  const std::string ext = OS_FILE_DLL_EXTENSION;
  std::string upper = ext;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // The match ignores case and covers the extension's first character too, so a name equal to the
  // rest of the extension still gets the whole of it added.
  const struct {
    std::string in;
    std::string out;
  } rows[] = {{"lib", "lib" + ext}, {"x" + upper, "x" + upper}, {ext.substr(1), ext.substr(1) + ext},
              {ext, ext},           {"a\\b", "a/b" + ext}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    char buf[32];
    strcpy(buf, row.in.c_str());
    OsFileAddDllExtension(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), row.out);
  }
  char program[16] = "tool";
  OsFileAddExeExtension(program, sizeof program);
  EXPECT_EQ(std::string(program), std::string("tool") + OS_FILE_EXE_EXTENSION);
  LogCapture log;
  EXPECT_EQ(OsFileAddDllExtension(nullptr, 4), 0u);
  EXPECT_EQ(log.Count("a_szPath is null..."), 1u);
}

namespace {

// Runs in the folder given and goes back to the former current folder at the end.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) {
    // The && keeps chdir from running when the old folder could not be saved, so a true m_ok also
    // tells the destructor that m_saved is filled.
    m_ok = getcwd(m_saved, sizeof m_saved) != nullptr && chdir(folder.c_str()) == 0;
  }
  ~InFolder() {
    if (m_ok && chdir(m_saved) != 0) ADD_FAILURE() << "cannot go back to " << m_saved;
  }
  bool Ok() const { return m_ok; }

 private:
  char m_saved[4096];
  bool m_ok = false;
};

}  // namespace

TEST(SharedLibraryExistsTest, ANameThatDoesNotFitIsNoLibrary) {
  TempDir dir;
  // A bait: if a name that does not fit were emptied and then given its extension, it would become
  // .so and be found here.
  WriteText(dir / ".so", "");
  WriteText(dir / "present.so", "");
  InFolder here(dir.Path());
  ASSERT_TRUE(here.Ok());
  LogCapture log;
  EXPECT_EQ(OsFileSharedLibraryExists("present"), 1);
  // With its extension and terminator a name must fit the library's 512-byte paths.
  for (const size_t length : {509u, 510u, 613u}) {
    // 509 is the shortest length that fails: 509 + 3 for .so + 1 for the terminator is 513. The
    // length is refused before any copy is tried, hence no overflow line.
    SCOPED_TRACE(length);
    const std::string name(length, 'x');
    log.Clear();
    EXPECT_EQ(OsFileSharedLibraryExists(name.c_str()), 0);
    EXPECT_EQ(log.Count("a_szFilename is too long...<" + name + ">"), 1u);
    EXPECT_EQ(log.CountContaining("buffer overflow"), 0u);
  }
}

TEST(FullPathTest, KeepsTheBytesOfTheName) {
  TempDir dir;
  const std::string latin1 = "caf\xE9";  // not UTF-8: a name as the file system keeps it
  WriteText(dir / latin1, "x");
  InFolder here(dir.Path());
  ASSERT_TRUE(here.Ok());
  const struct {
    std::string name;
    std::string expected;
  } rows[] = {
      {dir / latin1, dir / latin1},
      {"./" + latin1, dir / latin1},
      {latin1 + "/../\xFF\xFE/./" + latin1, dir / ("\xFF\xFE/" + latin1)},
  };
  // The last row goes through a file with /.. and a folder that was not created, so the path is
  // worked out from the text alone.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    char out[OS_FILE_PATH_SIZE];
    ASSERT_EQ(OsFileGetFullPath(out, sizeof out, row.name.c_str()), 0);
    EXPECT_EQ(std::string(out), row.expected);
  }
  // The enumeration names the file by the same bytes, so it can be opened.
  OsFileInfo info;
  ASSERT_EQ(OsFileFindFirst(latin1.c_str(), &info), 0);
  EXPECT_EQ(std::string(info.szPath), dir / latin1);
  EXPECT_EQ(ReadText(info.szPath), "x");
  (void)OsFileFindClose(&info);
  // The wide form refuses what cannot be converted rather than naming another file.
  char16_t wide[OS_FILE_PATH_SIZE];
  // 0xD800 is the first half of a surrogate pair and u'b' is no second half, so this text has no
  // valid conversion.
  const char16_t lone[] = {u'/', u'a', 0xD800, u'b', 0};
  EXPECT_EQ(LockGetFullPathName(lone, wide, OS_FILE_PATH_SIZE), 0u);
  EXPECT_EQ(OsGetLastError(), static_cast<uint32_t>(OS_ERROR_INVALID_NAME));
  OsSetLastError(OS_ERROR_SUCCESS);
  // The result is the length without the terminator, 2 for /y.
  EXPECT_EQ(LockGetFullPathName(u"/x/../y", wide, OS_FILE_PATH_SIZE), 2u);
  EXPECT_EQ(std::u16string(wide), u"/y");
}
