/*
 * Drives COsFile through its life on a small real file: opening with mode, access and sharing,
 * reading, seeking, cutting, times, region locks and formatted output. Conflicts come from a
 * second object in the same process, a separate lock holder, a forked child or a user with fewer
 * rights. Failures that are hard to provoke are injected by the port layer for the next matching
 * call. The results are checked through status codes, captured log lines and the bytes left on
 * disk, so a call that reports failure but still changes the file is caught.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/file.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/hostlib/system/file_lock_holder.h"
#include "tests/hostlib/system/run_as_user.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_text.h"

namespace {

// m_path is built from m_dir, so m_dir must be declared first.
class FileObjectTest : public ::testing::Test {
 protected:
  // Ten digits make each byte equal to its offset, so a wrong position shows up directly in the
  // text read back.
  void SetUp() override { WriteText(m_path, "0123456789"); }
  TempDir m_dir;
  std::string m_path = m_dir / "data.txt";
  COsMem m_mem{1, true};
};

// Several rows are wrong in more than one argument, and the log line tells which check came first:
// name, then mode, then access, then share. The row with access 5 and share 9, for instance, must
// complain about the access.
TEST_F(FileObjectTest, OpenRefusesBadArgumentsInOrder) {
  LogCapture log;
  COsFile file;
  const struct {
    const char* name;
    uint32_t mode, access, share;
    const char* line;
  } cases[] = {
      {nullptr, 9, 9, 9, "a_szFilename is null..."}, {"x", 0, 9, 9, "a_eosfileopen is bad..."},
      {"x", 6, 1, 1, "a_eosfileopen is bad..."},     {"x", 1, 5, 9, "a_eosfileaccess is bad..."},
      {"x", 1, 1, 0, "a_eosfileshare is bad..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.Clear();
    EXPECT_EQ(file.Open(c.name, static_cast<EOSFILEOPEN>(c.mode), static_cast<EOSFILEACCESS>(c.access),
                        static_cast<EOSFILESHARE>(c.share)),
              OS_STS_INVALID);
    EXPECT_EQ(log.Count(c.line), 1u);
  }
}

TEST_F(FileObjectTest, FailedOpensMapTheirCauseAndKeepTheName) {
  LogCapture log;
  COsFile file;
  const std::string missing = m_dir / "missing";
  EXPECT_EQ(file.Open(missing.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE),
            OS_STS_FILENOTFOUND);
  EXPECT_EQ(log.CountContaining("CreateFileW failed...257 0x80000000 0x3 0x3 0x80 <" + missing + ">"), 1u);
  EXPECT_FALSE(file.IsOpen());
  char name[512];
  EXPECT_EQ(file.GetName(name, sizeof name), OS_STS_FAIL);
  EXPECT_EQ(log.Count("file must be open to get the name..."), 1u);
  // The file exists and may be opened, so the refusal is injected. It is used up by the next open,
  // which lets the sharing conflict below arise from the real check.
  OsPortFileInjectErrno("open", EACCES, 1);
  EXPECT_EQ(file.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE),
            OS_STS_ACCESSDENIED);
  COsFile holder;
  // OS_FILESHARE_NONE shuts out a second object even inside the same process, so no other process
  // is needed for a sharing violation.
  ASSERT_EQ(holder.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_NONE), 0);
  EXPECT_EQ(file.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE),
            OS_STS_SHARINGVIOLATION);
  EXPECT_EQ(OsGetLastError(), 0u);
  ASSERT_EQ(holder.GetName(name, sizeof name), 0);
  EXPECT_EQ(std::string(name), m_path);
}

// The five calls write the same log line but do not agree on the status: reading, writing and size
// answer invalid, the pointer and lock calls answer fail. Closing an object that was never opened
// counts as success.
TEST_F(FileObjectTest, ClosedObjectAsksToBeOpened) {
  LogCapture log;
  COsFile file;
  char buffer[4];
  size_t size = 0;
  uint64_t size64 = 0;
  EXPECT_EQ(file.Read(buffer, 4, nullptr), OS_STS_INVALID);
  EXPECT_EQ(file.Write(buffer, 4, nullptr), OS_STS_INVALID);
  EXPECT_EQ(file.Size(&size), OS_STS_INVALID);
  EXPECT_EQ(file.GetFilePointer64(&size64), OS_STS_FAIL);
  EXPECT_EQ(file.Lock(0, 1, 0, nullptr, false), OS_STS_FAIL);
  EXPECT_EQ(log.Count("Need to open a file first..."), 5u);
  EXPECT_EQ(file.Close(), OS_STS_SUCCESS);
}

TEST_F(FileObjectTest, TemporaryFileGoesAtCloseAndFolderModeOpensFolders) {
  COsFile file;
  const std::string path = m_dir / "temp.bin";
  ASSERT_EQ(file.Open(path.c_str(), OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(file.Close(), 0);
  // The path could still be seen while the file was open, so it is the close that removes it.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(file.Open(m_dir.Path().c_str(), OS_FILEOPEN_DIRECTORY, OS_FILEACCESS_NONE, OS_FILESHARE_READWRITE), 0);
  EXPECT_TRUE(file.IsOpen());
}

TEST_F(FileObjectTest, ReadWriteSeekAndSize) {
  COsFile file;
  ASSERT_EQ(file.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
  char buffer[8] = {};
  uint32_t done = 0;
  EXPECT_EQ(file.Read(buffer, 4, &done), 0);
  EXPECT_EQ(std::string(buffer, done), "0123");
  size_t at = 0;
  EXPECT_EQ(file.GetFilePointer(&at), 0);
  EXPECT_EQ(at, 4u);
  // The two seek calls treat an unknown origin differently: this one reports success and stays at
  // 4, while SetFilePointer below takes it as the beginning and moves to 2.
  EXPECT_EQ(file.SetFilePointer64(static_cast<EOSFILEPOINTER>(7), 1), 0);  // ignored
  EXPECT_EQ(file.GetFilePointer(&at), 0);
  EXPECT_EQ(at, 4u);
  EXPECT_EQ(file.SetFilePointer(static_cast<EOSFILEPOINTER>(7), 2), 0);  // from the beginning
  EXPECT_EQ(file.GetFilePointer(&at), 0);
  EXPECT_EQ(at, 2u);
  // Three before the end of ten bytes is offset 7. Writing "XY" fills 7 and 8 and leaves the
  // position at 9, one step back gives 8, and the cut there keeps "0123456X" with its 8 bytes.
  EXPECT_EQ(file.SetFilePointer(OS_FILEPOINTER_END, -3), 0);
  EXPECT_EQ(file.Write("XY", 2, &done), 0);
  EXPECT_EQ(file.SetFilePointer64(OS_FILEPOINTER_CURRENT, -1), 0);
  EXPECT_EQ(file.SetEndOfFile(), 0);
  EXPECT_EQ(file.Flush(), 0);
  uint64_t size = 0;
  EXPECT_EQ(file.Size64(&size), 0);
  EXPECT_EQ(size, 8u);
  (void)file.Close();
  EXPECT_EQ(ReadText(m_path), "0123456X");
}

TEST_F(FileObjectTest, TimesRoundTripAndAccessAloneKeepsLastWrite) {
  COsFile file;
  ASSERT_EQ(file.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE), 0);
  // The third field, the day of the week, is left at 0 here, and the comparison below ignores it,
  // since the record read back has it filled in.
  const OsTimeRecord accessed = {2020, 2, 0, 29, 13, 14, 15, 160};
  const OsTimeRecord written = {2019, 12, 0, 31, 23, 59, 58, 999};
  ASSERT_EQ(file.SetFileTimes(&accessed, &written), 0);
  const OsTimeRecord later = {2021, 1, 0, 2, 3, 4, 5, 6};
  // A null pointer leaves that time alone, so the last write must still be the 2019 value
  // afterwards.
  ASSERT_EQ(file.SetFileTimes(&later, nullptr), 0);
  OsTimeRecord a{}, w{};
  ASSERT_EQ(file.GetFileTimeRecords(&a, &w), 0);
  EXPECT_EQ(OsTimeCompare(&a, &later), 0);
  EXPECT_EQ(OsTimeCompare(&w, &written), 0);
  EXPECT_EQ(w.u16DayOfWeek, 2);  // 2019-12-31 was a Tuesday
  uint64_t raw = 0;
  ASSERT_EQ(file.GetFileTimes(nullptr, &raw), 0);
  // The raw value must match the record's own conversion, so both forms of the time describe the
  // same instant.
  uint64_t expected = 0;
  ASSERT_EQ(OsTimeToFileTime(&written, &expected), 0);
  EXPECT_EQ(raw, expected);
}

TEST_F(FileObjectTest, RegionsAreRememberedOncePerObject) {
  LogCapture log;
  COsFile file;
  ASSERT_EQ(file.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), 0);
  EXPECT_EQ(file.Lock(0, 0, 0, nullptr, false), OS_STS_FAIL);
  EXPECT_EQ(log.Count("a_sizetRegion must be greater than zero..."), 1u);
  // Offsets 0, 2, up to 126 fill the 64 slots. The gaps keep the regions apart, and most lie
  // beyond the ten bytes of the file, which does not stop a lock.
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(file.Lock(i * 2, 1, 0, nullptr, false), 0) << i;
  EXPECT_EQ(file.Lock(0, 1, 0, nullptr, false), 0);  // held already: no new slot
  EXPECT_EQ(file.Lock(200, 1, 0, nullptr, false), OS_STS_FAIL);
  EXPECT_EQ(log.Count("lock slots are all full..."), 1u);
  EXPECT_EQ(file.Unlock(0, 1), 0);
  EXPECT_EQ(file.Unlock(0, 1), 0);    // not listed: ignored
  // Testing a region that the object itself holds gives it up, so this is no harmless query. The
  // other object then finds byte 2 free, while byte 4, not tested by its holder, is still busy.
  EXPECT_EQ(file.LockTest(2, 1), 0);  // held by this object: released by the test
  COsFile other;
  ASSERT_EQ(other.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), 0);
  EXPECT_EQ(other.LockTest(2, 1), 0);
  EXPECT_EQ(other.LockTest(4, 1), OS_STS_BUSY);
  // Reopening forgets the regions, so locking them again really locks.
  ASSERT_EQ(file.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), 0);
  EXPECT_EQ(other.Lock(4, 1, 0, nullptr, false), 0);
  // Had the object still remembered byte 4, it would have answered success without asking the
  // system, although the other object now holds the lock.
  EXPECT_EQ(file.Lock(4, 1, -1, "mine", true), OS_STS_BUSY);
  EXPECT_EQ(log.Count("File is already locked...<mine>"), 1u);
}

TEST_F(FileObjectTest, LockHeldByAnotherProcessTimesOutAfterItsRetries) {
  FileLockHolder holder(m_path);
  ASSERT_TRUE(holder.Locked());
  COsFile file;
  ASSERT_EQ(file.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(file.Lock(0, 1, 250, nullptr, false), OS_STS_BUSY);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(ms.count(), 190);  // three attempts, two sleeps
  EXPECT_LT(ms.count(), 1000);
  // The holder has byte 0 alone, so its neighbour is free at once.
  EXPECT_EQ(file.Lock(1, 1, 0, nullptr, false), 0);
}

TEST_F(FileObjectTest, PrintfWritesWhatFitsItsBuffer) {
  COsFile file;
  const std::string path = m_dir / "out.txt";
  ASSERT_EQ(file.Open(path.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_READ), 0);
  EXPECT_EQ(file.Printf("%s=%d;", "a", 12), 5);
  EXPECT_EQ(file.Printf("%s", ""), -1);
  // 70000 characters exceed the initial buffer of 65536, so the call fails. The final text shows
  // that it wrote no part of them.
  const std::string big(70000, 'x');
  EXPECT_EQ(file.Printf("%s", big.c_str()), -1);
  // The call answers with the size in force before the change, not the new one.
  EXPECT_EQ(file.SetPrintfSize(80000), 65536);
  EXPECT_EQ(file.Printf("%s", big.c_str()), 70000);
  (void)file.Close();
  EXPECT_EQ(ReadText(path), "a=12;" + big);
}

// A truncating open that cut the file before checking the sharing would destroy the holder's bytes
// and only then report the conflict.
TEST_F(FileObjectTest, OpensThatTruncatePassTheShareCheckFirst) {
  const std::string held = "thirteen byte";
  WriteText(m_path, held);
  COsFile holder;
  ASSERT_EQ(holder.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_NONE), 0);
  const struct {
    EOSFILEOPEN mode;
    EOSFILEACCESS access;
    EOSSTS expected;
  } cases[] = {
      {OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_NONE, OS_STS_SHARINGVIOLATION},
      {OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_NONE, OS_STS_SHARINGVIOLATION},
      {OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_READ, OS_STS_SHARINGVIOLATION},
      {OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_NONE, OS_STS_SUCCESS},  // queries change nothing
      {OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_NONE, OS_STS_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Fmt("mode %u access %u", c.mode, c.access));
    COsFile other;
    EXPECT_EQ(other.Open(m_path.c_str(), c.mode, c.access, OS_FILESHARE_READWRITE), c.expected);
    (void)other.Close();
    // Read back after each case, so a refusal that had already emptied the file would be noticed.
    EXPECT_EQ(ReadText(m_path), held);
  }
  (void)holder.Close();
  COsFile cutter;
  // The first row's open again, now with nobody holding the file: it succeeds and cuts, which
  // shows that the sharing was what stopped it before.
  EXPECT_EQ(cutter.Open(m_path.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_NONE, OS_FILESHARE_READWRITE), 0);
  EXPECT_EQ(ReadText(m_path), "");
}

// The system keeps locks by byte range, so releasing one region plainly would also free bytes that
// an overlapping region still lists. Unlock has to leave those locked.
TEST_F(FileObjectTest, UnlockKeepsTheBytesAnotherHeldRegionCovers) {
  struct Region {
    uint32_t offset, size;
  };
  const struct {
    std::vector<Region> held;
    Region released;
    std::vector<uint32_t> stillHeld, freed;
  } cases[] = {
      {{{0, 10}, {5, 10}}, {0, 10}, {5, 9, 14}, {0, 4, 15}},
      {{{0, 20}, {5, 5}}, {5, 5}, {0, 5, 9, 19}, {20}},
      {{{0, 5}, {10, 5}, {3, 10}}, {3, 10}, {0, 4, 10, 14}, {5, 9, 15}},
      {{{2, 4}, {2, 8}}, {2, 8}, {2, 5}, {6, 9}},
      {{{0, 4}, {8, 4}}, {0, 4}, {8, 11}, {0, 3}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    COsFile mine, other;
    ASSERT_EQ(mine.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    ASSERT_EQ(other.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    for (const Region& r : c.held) ASSERT_EQ(mine.Lock(r.offset, r.size, 0, nullptr, false), 0);
    EXPECT_EQ(mine.Unlock(c.released.offset, c.released.size), 0);
    // Asked through the second object, since testing through the holder would release its own
    // regions.
    for (uint32_t at : c.stillHeld) EXPECT_EQ(other.LockTest(at, 1), OS_STS_BUSY) << at;
    for (uint32_t at : c.freed) EXPECT_EQ(other.LockTest(at, 1), 0) << at;
  }
  // Another process sees the same: the bytes the second region still lists stay locked.
  COsFile mine;
  ASSERT_EQ(mine.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
  ASSERT_EQ(mine.Lock(0, 10, 0, nullptr, false), 0);
  ASSERT_EQ(mine.Lock(5, 10, 0, nullptr, false), 0);
  ASSERT_EQ(mine.Unlock(0, 10), 0);
  const pid_t child = fork();
  if (child == 0) {
    COsFile probe;
    // Byte 7 lies in both regions and must stay locked through the second; byte 2 lay in the first
    // alone and must be free.
    const bool held =
        probe.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) == 0 &&
        probe.LockTest(7, 1) == OS_STS_BUSY && probe.LockTest(2, 1) == 0;
    // _exit ends the child without running the exit handlers and static destructors copied from
    // the parent; the exit code carries the verdict back.
    _exit(held ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FileObjectTest, FileOnlyReadableGivesNoSharedLockForAnExclusiveOne) {
  // The other user has to be able to enter the folder and read the file, but not write it.
  ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(m_path.c_str(), 0644), 0);
  const std::string path = m_path;
  // Two opens by a user who may only read: neither may pass a shared lock off as byte 0's.
  const std::string locks = RunAsNobody([&path] {
    LogCapture log;
    COsFile first, second;
    std::string out =
        Fmt("%d,", first.Open(path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
    out += Fmt("%d,", first.Lock(0, 1, 0, nullptr, false));
    out += Fmt("%d,", second.Open(path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
    out += Fmt("%d,", second.Lock(0, 1, 0, nullptr, false));
    out += Fmt("%u", static_cast<unsigned>(log.Count("exclusive lock needs a file open for writing...<" + path + ">")));
    return out;
  });
  // Both opens succeed, both lock attempts are refused, and the log line about needing a file open
  // for writing appears twice.
  EXPECT_EQ(locks, "0,1,0,1,2");
  // The whole-file reader still reads such a file, and a writer holding byte 0 keeps it out.
  const auto read = [&path](int32_t timeoutMs) {
    return RunAsNobody([&path, timeoutMs] {
      char* text = nullptr;
      const EOSSTS status = OsFileReadFile(path.c_str(), &text, true, 0, nullptr, timeoutMs);
      const std::string out = Fmt("%d:%s", status, text ? text : "");
      // The text belongs to the caller, who gives it back through OsMemFree.
      if (text) OsMemFree(text, __FILE__, __LINE__, 0x100, true);
      return out;
    });
  };
  EXPECT_EQ(read(1000), "0:0123456789");
  FileLockHolder writer(m_path);
  ASSERT_TRUE(writer.Locked());
  // The writer outlasts the 200 ms, so the result is a status without text. With -1 the content
  // comes back although the writer still holds its lock.
  EXPECT_EQ(read(200), "5:");
  EXPECT_EQ(read(-1), "0:0123456789");
}

TEST_F(FileObjectTest, OpensThatWouldWriteAReadOnlyFileAreDeniedAtTheOpen) {
  ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(m_path.c_str(), 0644), 0);
  const std::string path = m_path;
  const std::string opens = RunAsNobody([&path] {
    // The CREATEALWAYS rows with read or no access are denied as well, because emptying the file
    // changes it whatever access is requested. Only the last row, a plain read of the existing
    // file, passes.
    const struct {
      EOSFILEOPEN mode;
      EOSFILEACCESS access;
    } cases[] = {
        {OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE}, {OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE},
        {OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE},     {OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE},
        {OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_READ},      {OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_NONE},
        {OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ},
    };
    std::string out;
    for (const auto& c : cases) {
      COsFile file;
      out += Fmt("%d ", file.Open(path.c_str(), c.mode, c.access, OS_FILESHARE_READWRITE));
    }
    return out;
  });
  EXPECT_EQ(opens, "258 258 258 258 258 258 0 ");
  EXPECT_EQ(ReadText(m_path), "0123456789");
}

TEST_F(FileObjectTest, CutAndFlushReportTheSystemsFailure) {
  COsFile file;
  ASSERT_EQ(file.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), 0);
  EXPECT_EQ(file.SetEndOfFile(), OS_STS_ACCESSDENIED);  // the object may not write
  // Opening again without a close replaces the read-only open, and the object can be used for
  // writing from here on.
  ASSERT_EQ(file.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
  ASSERT_EQ(file.SetFilePointer64(OS_FILEPOINTER_BEGIN, 4), 0);
  // The position is 4, so a cut that went through would leave "0123". The injected errors must
  // keep all ten bytes, and once they are used up the same calls succeed and the cut takes place.
  OsPortFileInjectErrno("truncate", EIO, 1);
  EXPECT_EQ(file.SetEndOfFile(), OS_STS_FAIL);
  OsPortFileInjectErrno("flush", ENOSPC, 1);
  EXPECT_EQ(file.Flush(), OS_STS_FAIL);
  EXPECT_EQ(OsGetLastError(), 0u);
  EXPECT_EQ(ReadText(m_path), "0123456789");
  EXPECT_EQ(file.SetEndOfFile(), 0);
  EXPECT_EQ(file.Flush(), 0);
  EXPECT_EQ(ReadText(m_path), "0123");
}

TEST_F(FileObjectTest, SeekBeforeTheStartIsRefusedAndLeavesThePosition) {
  COsFile file;
  ASSERT_EQ(file.Open(m_path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
  ASSERT_EQ(file.SetFilePointer64(OS_FILEPOINTER_BEGIN, 4), 0);
  EXPECT_EQ(file.SetFilePointer(OS_FILEPOINTER_BEGIN, -1), OS_STS_FAIL);
  // From position 4, five back would be offset -1. The refused seek must not stop at 0 either, so
  // the position is read again below.
  EXPECT_EQ(file.SetFilePointer64(OS_FILEPOINTER_CURRENT, -5), OS_STS_FAIL);
  EXPECT_EQ(OsGetLastError(), 0u);
  uint64_t at = 0;
  EXPECT_EQ(file.GetFilePointer64(&at), 0);
  EXPECT_EQ(at, 4u);
}

}  // namespace
