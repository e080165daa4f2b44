/*
 * Checks the calls that read, write, copy, move and replace one whole file, with a temporary
 * folder made anew for each test. A test prepares the file, sometimes locks it or injects an
 * errno, makes the call and then compares status, content and captured messages. The last argument
 * of the read and write calls decides about the lock: -1 goes without one, 0 gives up when the
 * lock is taken, and a positive value waits for a limited time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/file.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/hostlib/system/file_lock_holder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_text.h"

namespace {

class WholeFileTest : public ::testing::Test {
 protected:
  TempDir m_dir;
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
};

TEST_F(WholeFileTest, WriteThenReadRoundTripsAndEmptyTextTruncates) {
  const std::string path = m_dir / "list.xml";
  ASSERT_EQ(OsFileWriteFile(path.c_str(), "<a>long text</a>", false, true, 5000), 0);
  // The second text is shorter than the first, so the old tail must be cut off; otherwise the file
  // would read <b/>ong text</a>.
  ASSERT_EQ(OsFileWriteFile(path.c_str(), "<b/>", false, false, -1), 0);
  char* text = nullptr;
  uint32_t count = 0;
  // A null pointer with size 0 asks the call to allocate the text, which the test then gives back
  // with OsMemFree.
  ASSERT_EQ(OsFileReadFile(path.c_str(), &text, false, 0, &count, 5000), 0);
  EXPECT_STREQ(text, "<b/>");
  EXPECT_EQ(count, 4u);
  OsMemFree(text, __FILE__, __LINE__, 0x100, true);
  ASSERT_EQ(OsFileWriteFile(path.c_str(), "", false, false, 3000), 0);
  ASSERT_EQ(OsFileReadFile(path.c_str(), &text, false, 0, &count, 3000), 0);
  // An empty file still yields an allocated, terminated text, not null, and it has to be freed as
  // well.
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(count, 0u);
  OsMemFree(text, __FILE__, __LINE__, 0x100, true);
}

TEST_F(WholeFileTest, CallerBufferMustBeLargerThanTheFile) {
  const std::string path = m_dir / "f";
  WriteText(path, "abcdef");
  char buffer[8];
  char* out = buffer;
  uint32_t count = 0;
  EXPECT_EQ(OsFileReadFile(path.c_str(), &out, false, sizeof buffer, &count, -1), 0);
  EXPECT_STREQ(buffer, "abcdef");
  // Six bytes hold five characters and the terminator, one too few for abcdef. The buffer still
  // gets abcde, and the status tells that something is missing.
  char small[6];
  out = small;
  EXPECT_EQ(OsFileReadFile(path.c_str(), &out, false, sizeof small, &count, -1), OS_STS_NORESOURCE);
  EXPECT_STREQ(small, "abcde");
  EXPECT_EQ(count, 5u);
}

TEST_F(WholeFileTest, MissingFileFailsQuietlyOnlyWhenAsked) {
  LogCapture log(0);  // logging off: traces are dropped, errors written
  const std::string path = m_dir / "missing";
  // Any non-null start value would do; it lets the check below prove that a failed read clears the
  // pointer.
  char* text = reinterpret_cast<char*>(&text);
  EXPECT_EQ(OsFileReadFile(path.c_str(), &text, true, 0, nullptr, 1000), OS_STS_FAIL);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(log.CountContaining("Open failed..."), 0u);
  EXPECT_EQ(OsFileReadFile(path.c_str(), &text, false, 0, nullptr, 1000), OS_STS_FAIL);
  EXPECT_EQ(log.Count("Open failed...<" + path + ">"), 1u);
  EXPECT_EQ(OsFileReadFile(nullptr, &text, false, 0, nullptr, 1000), OS_STS_FAIL);
  EXPECT_EQ(OsFileWriteFile(path.c_str(), nullptr, false, false, 1000), OS_STS_FAIL);
  EXPECT_EQ(log.Count("null argument..."), 2u);
}

TEST_F(WholeFileTest, ReaderTimesOutWhileAWriterHoldsByteZero) {
  const std::string path = m_dir / "shared.json";
  WriteText(path, "{}");
  FileLockHolder writer(path);
  ASSERT_TRUE(writer.Locked());
  LogCapture log;
  char* text = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OsFileReadFile(path.c_str(), &text, false, 0, nullptr, 1000), OS_STS_TIMEOUT);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(ms.count(), 850);  // ten attempts, nine sleeps
  EXPECT_LT(ms.count(), 3000);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(log.Count("Lock timeout...<" + path + ">"), 1u);
  EXPECT_EQ(OsFileWriteFile(path.c_str(), "x", false, false, 0), OS_STS_TIMEOUT);
  // Without a lock the file reads at once.
  ASSERT_EQ(OsFileReadFile(path.c_str(), &text, false, 0, nullptr, -1), 0);
  // The text is still {}, so the write that timed out had not cut the file before asking for the
  // lock.
  EXPECT_STREQ(text, "{}");
  OsMemFree(text, __FILE__, __LINE__, 0x100, true);
}

TEST_F(WholeFileTest, CopyAndMoveNeverReplaceATarget) {
  LogCapture log;
  const std::string a = m_dir / "a", b = m_dir / "b", c = m_dir / "c";
  WriteText(a, "A");
  WriteText(b, "B");
  EXPECT_EQ(OsFileCopy(a.c_str(), b.c_str()), OS_STS_FAIL);
  EXPECT_EQ(log.Count("CopyFile failed..."), 1u);
  EXPECT_EQ(log.Count("src: " + a), 1u);
  EXPECT_EQ(OsFileCopy(a.c_str(), c.c_str()), 0);
  EXPECT_EQ(ReadText(c), "A");
  // The move has to refuse by itself what a plain POSIX rename would do silently: replace b.
  EXPECT_EQ(OsFileMove(c.c_str(), b.c_str()), OS_STS_FAIL);
  EXPECT_EQ(log.Count("MoveFileW failed..."), 1u);
  EXPECT_EQ(ReadText(b), "B");
  EXPECT_EQ(OsFileMove(c.c_str(), (m_dir / "d").c_str()), 0);
  EXPECT_EQ(ReadText(m_dir / "d"), "A");
  EXPECT_EQ(OsFileCopy(nullptr, "x"), OS_STS_INVALID);
  EXPECT_EQ(OsFileMove("x", nullptr), OS_STS_INVALID);
  EXPECT_EQ(log.Count("a_szFilename is null..."), 1u);
  EXPECT_EQ(log.Count("a_szNewFilename is NULL..."), 1u);
}

TEST_F(WholeFileTest, SizesAreSixtyFourBitAndAFileTooLargeToHoldIsRefused) {
  LogCapture log;
  // Sparse files: nothing of their size is ever written or read.
  for (const uint64_t size : {0xFFFFFFFFull, 0x100000006ull}) {
    // Cut to 32 bits, 0x100000006 is 6 and would pass for a tiny file; 0xFFFFFFFF fits, but one
    // more byte for the terminator would wrap to 0.
    SCOPED_TRACE(size);
    const std::string path = m_dir / Fmt("big%I64u", size);
    WriteText(path, "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    char* text = nullptr;
    // Starts at 7 so that the 0 below must have been written by the call.
    uint32_t count = 7;
    EXPECT_EQ(OsFileReadFile(path.c_str(), &text, false, 0, &count, 1000), OS_STS_NORESOURCE);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(log.Count(Fmt("File too large...<%s> %I64u", path.c_str(), size)), 1u);
    // A caller's buffer takes what fits, and the call says that the file did not.
    char small[16];
    char* out = small;
    EXPECT_EQ(OsFileReadFile(path.c_str(), &out, false, sizeof small, &count, 1000), OS_STS_NORESOURCE);
    EXPECT_EQ(count, sizeof small - 1);
  }
}

TEST_F(WholeFileTest, ANullCallerBufferWithASizeIsANullArgument) {
  const std::string path = m_dir / "f";
  WriteText(path, "abc");
  LogCapture log;
  char* none = nullptr;
  // Null means allocate only together with size 0; with 64 it is a missing buffer.
  EXPECT_EQ(OsFileReadFile(path.c_str(), &none, false, 64, nullptr, -1), OS_STS_FAIL);
  EXPECT_EQ(log.Count("null argument..."), 1u);
}

TEST_F(WholeFileTest, WriteReportsAFailedCutOrFlush) {
  const std::string path = m_dir / "state.xml";
  WriteText(path, "old text");
  LogCapture log;
  const struct {
    const char* operation;
    bool flush;
    const char* line;
  } cases[] = {{"truncate", false, "SetEndOfFile failed...<"}, {"flush", true, "Flush failed...<"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    // One failure with EIO is injected for the step under test. Resetting it afterwards keeps an
    // unused one from hitting the next case.
    OsPortFileInjectErrno(c.operation, EIO, 1);
    EXPECT_EQ(OsFileWriteFile(path.c_str(), "new", false, c.flush, 1000), OS_STS_FAIL);
    OsPortFileInjectErrno(c.operation, 0, 0);
    EXPECT_EQ(log.Count(std::string(c.line) + path + ">"), 1u);
  }
  EXPECT_EQ(OsFileWriteFile(path.c_str(), "done", false, true, 1000), 0);
  EXPECT_EQ(ReadText(path), "done");
}

// A file of a shared folder: a link planted under its name is replaced, never written
// through, and a writer holding the file's byte 0 keeps the replacement waiting.
TEST_F(WholeFileTest, ASharedFileIsReplacedNeverWrittenThroughAndWaitsForTheLock) {
  LogCapture log;
  const std::string outside = m_dir / "outside";
  WriteText(outside, "outside text");
  const std::string path = m_dir / "client.events";
  ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
  ASSERT_EQ(OsFileWriteShared(path.c_str(), "<events/>", false, 5000), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(outside), "outside text");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a remaining link and report the regular file
  // outside, so the check could not fail.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadText(path), "<events/>");
  {
    FileLockHolder writer(path);
    ASSERT_TRUE(writer.Locked());
    EXPECT_EQ(OsFileWriteShared(path.c_str(), "late", false, 0), OS_STS_TIMEOUT);
  }
  // A timed-out replacement leaves the old content whole.
  EXPECT_EQ(ReadText(path), "<events/>");
  EXPECT_EQ(OsFileWriteShared(path.c_str(), nullptr, false, 0), OS_STS_FAIL);
  EXPECT_EQ(OsFileWriteShared((m_dir / "missing/x").c_str(), "x", false, 0), OS_STS_FAIL);
  // The number after the path is 2, the value of ENOENT on Linux, for the folder that does not
  // exist.
  EXPECT_EQ(log.Count("Replace failed...<" + (m_dir / "missing/x") + "> 2"), 1u);
}

}  // namespace
