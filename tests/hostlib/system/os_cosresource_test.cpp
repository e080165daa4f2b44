// Resources: the trailer format byte for byte, its limits and damage, loading and
// listing, the text getters and a program that still runs with a trailer.
#include "hostlib/system/os_cosresource.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/file.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/support/damaged_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Reads eight bytes as a little-endian number, starting with the highest. The cast keeps a byte of
// 0x80 or more from being sign-extended over the bits already gathered.
uint64_t U64(const std::string& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

class ResourceTest : public ::testing::Test {
 protected:
  ~ResourceTest() override { delete m_mem; }

  // Fills the file with the letters a to w over and over, so byte 23 is a again. Moved or lost
  // bytes show up in a comparison, and the @ of the trailer marker cannot occur in it by chance.
  std::string HostFile(const std::string& name, size_t size) {
    std::string host(size, '\0');
    for (size_t i = 0; i < size; ++i) host[i] = static_cast<char>('a' + i % 23);
    WriteText(m_dir / name, host);
    return m_dir / name;
  }
  // Update serves both writing and reading: without a size pointer at the end it writes. Empty
  // data is passed as size 0 and a null pointer, which removes the entry.
  EOSSTS Put(const std::string& path, const char* name, const std::string& data) {
    return m_res.Update(path.c_str(), name, 1, static_cast<uint32_t>(data.size()),
                        data.empty() ? nullptr : const_cast<char*>(data.data()), true, nullptr);
  }
  // The entry's bytes, or "<status>".
  std::string Read(const std::string& path, const char* name) {
    // A size pointer as the last argument makes Update a read. An entry above 4096 bytes would
    // come back as a status text, not as its bytes.
    char buffer[4096];
    uint32_t size = 0;
    const EOSSTS status = m_res.Update(path.c_str(), name, 1, sizeof buffer, buffer, true, &size);
    return status == OS_STS_SUCCESS ? std::string(buffer, size) : "<" + std::to_string(status) + ">";
  }
  // Name of slot k of the file's trailer.
  static std::string SlotName(const std::string& bytes, int k) {
    // Slots are 56 bytes long and start at the trailer's first byte. Building the string from a C
    // string stops at the first zero, so a free slot gives an empty name.
    return std::string(bytes.c_str() + bytes.size() - OS_RESOURCE_TRAILER + 56 * k);
  }

  // Runs replace with each failure of a whole-file replacement injected once: each fails
  // with "Write failed...<path>" and leaves what check looks at as it was; nothing but
  // the names in left stays in the folder.
  template <typename Replace, typename Check>
  void UnderEachReplaceFailure(const std::string& path, Replace replace, Check check, const std::string& left) {
    const struct {
      const char* step;
      int err;
    } rows[] = {{"write", ENOSPC}, {"move", EIO}, {"tempname", ENOSPC}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.step);
      m_log.Clear();
      OsPortFileInjectErrno(row.step, row.err, 1);
      EXPECT_EQ(replace(), OS_STS_FAIL);
      // The injection is withdrawn before check runs, so that one the replacement did not reach
      // cannot hit the file calls made there.
      OsPortFileInjectErrno(row.step, 0, 0);
      EXPECT_EQ(m_log.Count("Write failed...<" + path + ">"), 1u);
      check();
    }
    // tr turns the newline after each name into a space, so left must end with a space. ls -A
    // includes names beginning with a dot, which would reveal a leftover temporary file.
    EXPECT_EQ(system(("test \"$(ls -A '" + m_dir.Path() + "' | tr '\\n' ' ')\" = '" + left + "'").c_str()), 0);
  }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;
  TempDir m_dir;
  COsResource m_res;
};

TEST_F(ResourceTest, FirstResourceOfTheWorkedExample) {
  const std::string path = HostFile("host.bin", 10000);
  const std::string host = ReadText(path);
  ASSERT_EQ(Put(path, "VERSION", "1.2.3"), OS_STS_SUCCESS);
  const std::string bytes = ReadText(path);
  // 10000 host bytes, 5 of data and a trailer of 64 * 56 = 3584 bytes: 63 slots, then the marker
  // padded to another 56 bytes.
  ASSERT_EQ(bytes.size(), 13589u);
  EXPECT_EQ(bytes.substr(0, 10000), host);
  EXPECT_EQ(bytes.substr(10000, 5), "1.2.3");
  // The first entry takes the last slot, at 10005 + 62 * 56 = 13477. Its fields are a name padded
  // to 32 bytes, the offset 0x2710 = 10000, the size 5 and eight zero bytes, the numbers
  // little-endian.
  const std::string slot62 = bytes.substr(13477, 56);
  const std::string expected = std::string("VERSION") + std::string(25, '\0') +
                               std::string("\x10\x27\0\0\0\0\0\0", 8) + std::string("\x05\0\0\0\0\0\0\0", 8) +
                               std::string(8, '\0');
  EXPECT_EQ(slot62, expected);
  EXPECT_EQ(bytes.substr(10005, 62 * 56), std::string(62 * 56, '\0'));
  EXPECT_EQ(bytes.substr(13533, 9), "@!@nvq@!@");
  EXPECT_EQ(bytes.substr(13542), std::string(47, '\0'));
}

TEST_F(ResourceTest, EntriesFollowEachOtherAndMoveWhenReplacedOrRemoved) {
  const std::string path = HostFile("short.bin", 100);
  const std::string host = ReadText(path);
  ASSERT_EQ(Put(path, "one", "AAAA"), OS_STS_SUCCESS);
  ASSERT_EQ(Put(path, "two", "BBBBBB"), OS_STS_SUCCESS);
  ASSERT_EQ(Put(path, "three", "CC"), OS_STS_SUCCESS);
  std::string bytes = ReadText(path);
  const size_t table = bytes.size() - OS_RESOURCE_TRAILER;
  EXPECT_EQ(bytes.size(), 100u + 12 + OS_RESOURCE_TRAILER);
  // Slots fill from 62 downwards, so the second entry is in 61, and its offset field, 32 bytes
  // into the slot, holds 100 + 4 = 104.
  EXPECT_EQ(SlotName(bytes, 61), "two");
  EXPECT_EQ(U64(bytes, table + 61 * 56 + 32), 104u);
  // Replacing keeps the slot and the old spelling of the name, and the data behind it moves: ten
  // new bytes push BBBBBB from 104 to 110.
  ASSERT_EQ(Put(path, "ONE", "xxxxxxxxxx"), OS_STS_SUCCESS);
  bytes = ReadText(path);
  EXPECT_EQ(bytes.substr(100, 18), "xxxxxxxxxxBBBBBBCC");
  EXPECT_EQ(SlotName(bytes, 62), "one");
  // Removing closes the gap in both places: two takes slot 62 and three slot 61, and the data of
  // three now starts at 100 + 6 = 106.
  ASSERT_EQ(Put(path, "one", ""), OS_STS_SUCCESS);
  bytes = ReadText(path);
  EXPECT_EQ(SlotName(bytes, 62), "two");
  EXPECT_EQ(SlotName(bytes, 61), "three");
  EXPECT_EQ(SlotName(bytes, 60), "");
  EXPECT_EQ(U64(bytes, bytes.size() - OS_RESOURCE_TRAILER + 61 * 56 + 32), 106u);
  EXPECT_EQ(Read(path, "three"), "CC");
  // Removing what is absent rewrites the same bytes.
  ASSERT_EQ(Put(path, "absent", ""), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(path), bytes);
  ASSERT_EQ(Put(path, "two", ""), OS_STS_SUCCESS);
  ASSERT_EQ(Put(path, "three", ""), OS_STS_SUCCESS);
  // Once the last entry is gone the trailer goes too, leaving exactly the host bytes; removing
  // from a file without a trailer adds none.
  EXPECT_EQ(ReadText(path), host);
  ASSERT_EQ(Put(path, "absent", ""), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(path), host);
}

TEST_F(ResourceTest, SixtyTwoEntriesAtMost) {
  const std::string path = HostFile("full.bin", 50);
  for (int i = 0; i < 62; ++i) ASSERT_EQ(Put(path, ("r" + std::to_string(i)).c_str(), std::to_string(i)), OS_STS_SUCCESS);
  const std::string before = ReadText(path);
  EXPECT_EQ(Put(path, "r62", "x"), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("no free slots..."), 1u);
  EXPECT_EQ(ReadText(path), before);
  // A replacement needs no new slot, so it works in a full table.
  EXPECT_EQ(Put(path, "R30", "replaced"), OS_STS_SUCCESS);
  EXPECT_EQ(Read(path, "r30"), "replaced");
  EXPECT_EQ(Read(path, "r61"), "61");
  EXPECT_EQ(Read(path, "r0"), "0");
}

TEST_F(ResourceTest, ReadingMatchesWithoutCaseAndReportsSizes) {
  const std::string path = HostFile("case.bin", 4000);
  ASSERT_EQ(Put(path, "Version", "2.0.1"), OS_STS_SUCCESS);
  EXPECT_EQ(Read(path, "VERSION"), "2.0.1");
  EXPECT_EQ(SlotName(ReadText(path), 62), "Version");
  char small[3];
  uint32_t size = 0;
  // A buffer of 3 bytes is too small for 5: the status says so and size reports what is needed.
  EXPECT_EQ(m_res.Update(path.c_str(), "version", 1, sizeof small, small, true, &size), OS_STS_NORESOURCE);
  EXPECT_EQ(size, 5u);
  // Zero size and a null buffer together with a size pointer are still a read, not the removal
  // that Put asks for. The preset 99 proves that size is written even though the call fails.
  size = 99;
  EXPECT_EQ(m_res.Update(path.c_str(), "version", 1, 0, nullptr, true, &size), OS_STS_NOTFOUND);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Read(path, "Version"), "2.0.1");  // a read never changes the file
  EXPECT_EQ(Read(path, "other"), "<14>");
  EXPECT_EQ(m_log.Count("Resource <other> not found in <" + path + ">"), 1u);
  EXPECT_EQ(m_res.Update(path.c_str(), "x", 2, 1, small, true, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("Unrecognized resource type: 2"), 1u);
  EXPECT_EQ(m_res.Update((m_dir / "none").c_str(), "x", 1, 1, small, true, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("osfileBinary.Open...<" + (m_dir / "none") + ">"), 1u);
}

TEST_F(ResourceTest, MarkerIsComparedByteForByte) {
  std::string text(5000, 'z');
  // The right place, 5000 - 3584 + 63 * 56 = 4944, but in capitals. The bytes then count as
  // ordinary host data, and a new trailer goes after them.
  memcpy(&text[5000 - OS_RESOURCE_TRAILER + 63 * 56], "@!@NVQ@!@", 9);
  WriteText(m_dir / "upper.bin", text);
  EXPECT_EQ(Read(m_dir / "upper.bin", "a"), "<14>");
  ASSERT_EQ(Put(m_dir / "upper.bin", "a", "1"), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(m_dir / "upper.bin").substr(0, 5000), text);
}

TEST_F(ResourceTest, LongNamesAndDamagedTrailersAreRefused) {
  const std::string path = HostFile("damaged.bin", 200);
  // The name field has 32 bytes including its closing zero, so 31 characters are the longest name
  // that fits.
  const std::string name(32, 'n');
  EXPECT_EQ(Put(path, name.c_str(), "x"), OS_STS_INVALID);
  EXPECT_EQ(ReadText(path).size(), 200u);
  ASSERT_EQ(Put(path, std::string(31, 'n').c_str(), "x"), OS_STS_SUCCESS);
  // The valid entry has offset 200 and size 1. The huge size would pass a check that adds first:
  // 200 + (2^64 - 1) wraps to 199.
  const struct {
    const char* what;
    size_t field;
    uint64_t value;
  } rows[] = {{"offset beyond the file", 32, 1u << 30}, {"size beyond the data", 40, 10}, {"huge size", 40, ~0ull}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string bytes = ReadText(path);
    for (int i = 0; i < 8; ++i) bytes[bytes.size() - OS_RESOURCE_TRAILER + 62 * 56 + row.field + i] =
        static_cast<char>(row.value >> (8 * i));
    WriteText(m_dir / "copy.bin", bytes);
    EXPECT_EQ(Read(m_dir / "copy.bin", std::string(31, 'n').c_str()), "<1>");
    EXPECT_EQ(Put(m_dir / "copy.bin", "new", "y"), OS_STS_FAIL);
    EXPECT_EQ(ReadText(m_dir / "copy.bin"), bytes);
    EXPECT_EQ(m_res.Load((m_dir / "copy.bin").c_str(), "new", 1), OS_STS_FAIL);
  }
  // A marker over a free slot 62 would cut the host bytes away.
  std::string bytes(4000, 'h');
  memcpy(&bytes[4000 - OS_RESOURCE_TRAILER + 63 * 56], "@!@nvq@!@", 9);
  WriteText(m_dir / "empty.bin", bytes);
  EXPECT_EQ(Put(m_dir / "empty.bin", "a", "1"), OS_STS_FAIL);
  EXPECT_EQ(ReadText(m_dir / "empty.bin"), bytes);
}

TEST_F(ResourceTest, AFailedRewriteLeavesTheOldFileWhole) {
  const std::string path = HostFile("whole.bin", 5000);
  ASSERT_EQ(Put(path, "VERSION", "1.2.3"), OS_STS_SUCCESS);
  ASSERT_EQ(Put(path, "DEVICECONFIG", std::string(3000, 'd')), OS_STS_SUCCESS);
  const std::string before = ReadText(path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  UnderEachReplaceFailure(
      path, [&] { return Put(path, "VERSION", "10.20.30"); },
      [&] {
        const std::string after = ReadText(path);
        EXPECT_EQ(after.size(), before.size());
        EXPECT_TRUE(after == before);
        EXPECT_EQ(Read(path, "DEVICECONFIG"), std::string(3000, 'd'));
      },
      "whole.bin ");
  ASSERT_EQ(Put(path, "VERSION", "10.20.30"), OS_STS_SUCCESS);
  EXPECT_EQ(Read(path, "VERSION"), "10.20.30");
  EXPECT_EQ(Read(path, "DEVICECONFIG"), std::string(3000, 'd'));
}

TEST_F(ResourceTest, AnUpdateKeepsLinksOwnerAndMode) {
  const std::string real = m_dir / "real", links = m_dir / "links";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
  const std::string target = HostFile("real/driver.so", 4000), link = links + "/driver.so";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(chmod(target.c_str(), 0750), 0);
  // Only root may give a file to another owner; for other users the comparison below runs with the
  // ids the file already has.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  }
  struct stat before;
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  // The update goes through the link, while a replacement moves a new file over a path. Moved onto
  // the link's own name, it would leave a plain file there and the target unchanged.
  ASSERT_EQ(Put(link, "VERSION", "1.0"), OS_STS_SUCCESS);
  struct stat after, linkStat;
  ASSERT_EQ(lstat(link.c_str(), &linkStat), 0);
  EXPECT_TRUE(S_ISLNK(linkStat.st_mode));
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 4000 + 3 + OS_RESOURCE_TRAILER);
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(Read(target, "VERSION"), "1.0");
}

TEST_F(ResourceTest, LoadListAndClose) {
  const std::string path = HostFile("module.so", 300);
  ASSERT_EQ(Put(path, "DEVICECONFIG", "<xml/>"), OS_STS_SUCCESS);
  ASSERT_EQ(Put(path, "second", "2"), OS_STS_SUCCESS);
  COsResource resource;
  ASSERT_EQ(resource.Load(path.c_str(), "deviceconfig", 1), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(static_cast<const char*>(resource.GetData()), resource.GetSize()), "<xml/>");
  // One object holds one resource: a second Load is refused until Close, which also resets the
  // data pointer and the size.
  EXPECT_EQ(resource.Load(path.c_str(), "second", 1), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("this osresource is already in use..."), 1u);
  resource.Close();
  EXPECT_EQ(resource.GetData(), nullptr);
  EXPECT_EQ(resource.GetSize(), 0u);
  EXPECT_EQ(resource.Load(path.c_str(), "second", 1), OS_STS_SUCCESS);
  resource.Close();
  EXPECT_EQ(resource.Load(path.c_str(), nullptr, 1), OS_STS_INVALID);
  EXPECT_EQ(resource.Load(path.c_str(), "x", 3), OS_STS_FAIL);
  EXPECT_EQ(resource.Load(path.c_str(), "missing", 1), OS_STS_NOTFOUND);
  EXPECT_EQ(resource.Load((m_dir / "nofile").c_str(), "x", 1), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("LoadLibrary failed: " + (m_dir / "nofile")), 1u);
  char name[64];
  EXPECT_EQ(resource.FindNext(name, sizeof name), OS_STS_FAIL);
  // The listing follows the slots from 62 downwards, so entries come in the order they were added.
  // After the last one, and for a file without a trailer, the status is OS_STS_NOMORE.
  ASSERT_EQ(resource.FindFirst(path.c_str(), name, sizeof name), OS_STS_SUCCESS);
  EXPECT_STREQ(name, "DEVICECONFIG");
  ASSERT_EQ(resource.FindNext(name, sizeof name), OS_STS_SUCCESS);
  EXPECT_STREQ(name, "second");
  EXPECT_EQ(resource.FindNext(name, sizeof name), OS_STS_NOMORE);
  resource.FindClose();
  EXPECT_EQ(resource.FindFirst(HostFile("plain.so", 10).c_str(), name, sizeof name), OS_STS_NOMORE);
}

TEST_F(ResourceTest, TextGettersAndTheProgramTable) {
  static const char kVersion[] = "1.4.0.12";
  static const char kLong[] = "abcdefghij";
  // The sizes leave out the closing zero. The table is static, so its pointers stay valid for as
  // long as it is registered; the call with null at the end of the test withdraws it.
  static const OsResourceEntry table[] = {{"VERSION", kVersion, 8}, {"LONG", kLong, 10}};
  OsResourceSetProgramTable(table, 2);
  char text[8] = "junk";
  EXPECT_EQ(OsResourceGet("", text, sizeof text, "VERSION", true), OS_STS_FILENOTFOUND);
  EXPECT_EQ(OsResourceGet((m_dir / "none").c_str(), text, sizeof text, "VERSION", true), OS_STS_FILENOTFOUND);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(OsResourceGet(OS_RESOURCE_LOCAL, text, sizeof text, "LONG", true), OS_STS_SUCCESS);
  // The text is cut to 7 characters and a closing zero, and the call still succeeds, so the status
  // does not tell a caller about the cut.
  EXPECT_STREQ(text, "abcdefg");
  char version[32];
  EXPECT_EQ(OsResourceGet(OS_RESOURCE_LOCAL, version, sizeof version, "VERSION", true), OS_STS_SUCCESS);
  EXPECT_STREQ(version, "1.4.0.12");
  EXPECT_EQ(OsResourceGet(OS_RESOURCE_LOCAL, version, sizeof version, "MISSING", true), OS_STS_NOTFOUND);
  // Without the no-fallback flag a missing resource gives the file version.
  const std::string path = HostFile("lib.so", 20);
  ASSERT_EQ(Put(path, "VERSION", "03010000"), OS_STS_SUCCESS);
  EXPECT_EQ(OsResourceGet(path.c_str(), version, sizeof version, "BRAND", false), OS_STS_SUCCESS);
  // The eight digits are read in pairs, 03 01 00 00; leading zeros and the zero pairs at the end
  // fall away.
  EXPECT_STREQ(version, "3.1");
  EXPECT_EQ(OsResourceGetFileVersion(path.c_str(), version, sizeof version, true), OS_STS_NOTFOUND);
  EXPECT_EQ(OsResourceGetFileVersion(HostFile("bare.so", 20).c_str(), version, sizeof version, false), OS_STS_FAIL);
  OsResourceSetProgramTable(nullptr, 0);
}

TEST_F(ResourceTest, DumpWritesVersionResources) {
  const std::string path = HostFile("dump.so", 20);
  EXPECT_EQ(m_res.Dump(path.c_str(), "BRAND", (m_dir / "out").c_str(), true), OS_STS_INVALID);
  EXPECT_EQ(m_res.Dump(path.c_str(), "VERSIONSIMPLE", (m_dir / "out").c_str(), true), OS_STS_NOTFOUND);
  EXPECT_FALSE(OsFileExists((m_dir / "out").c_str()));
  ASSERT_EQ(Put(path, "VERSIONSIMPLE", "2.5"), OS_STS_SUCCESS);
  EXPECT_EQ(m_res.Dump(path.c_str(), "versionsimple", (m_dir / "out").c_str(), true), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(m_dir / "out"), "2.5");
  // A missing VERSION is written from the file version in the 8-digit form.
  ASSERT_EQ(Put(path, "VERSION", "2.5.1"), OS_STS_SUCCESS);
  ASSERT_EQ(Put(path, "VERSION", ""), OS_STS_SUCCESS);
  ASSERT_EQ(Put(path, "VERSIONFILE", "x"), OS_STS_SUCCESS);
  EXPECT_EQ(m_res.Dump(path.c_str(), "VERSION", (m_dir / "out2").c_str(), false), OS_STS_FAIL);
  // 70000 bytes exceed the first buffer of 65535, so the dump logs the shortage once and still
  // writes the whole resource.
  const std::string big(70000, 'b');
  ASSERT_EQ(Put(path, "VERSIONBIG", big), OS_STS_SUCCESS);
  EXPECT_EQ(m_res.Dump(path.c_str(), "VERSIONBIG", (m_dir / "out3").c_str(), true), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(m_dir / "out3"), big);
  EXPECT_EQ(m_log.Count("Buffer not big enough <65535> <70000>"), 1u);
}

TEST_F(ResourceTest, AFailedDumpLeavesTheOldOutputWhole) {
  const std::string path = HostFile("dump.so", 20);
  ASSERT_EQ(Put(path, "VERSIONSIMPLE", "2.6"), OS_STS_SUCCESS);
  const std::string out = m_dir / "out";
  // The old output differs from the new in length and text, so an output file truncated or partly
  // written before the failure would show.
  WriteText(out, "2.5 from the last run");
  UnderEachReplaceFailure(
      out, [&] { return m_res.Dump(path.c_str(), "VERSIONSIMPLE", out.c_str(), true); },
      [&] { EXPECT_EQ(ReadText(out), "2.5 from the last run"); }, "dump.so out ");
  EXPECT_EQ(m_res.Dump(path.c_str(), "VERSIONSIMPLE", out.c_str(), true), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(out), "2.6");
}

TEST_F(ResourceTest, AProgramWithATrailerStillRuns) {
  const std::string copy = m_dir / "true";
  ASSERT_EQ(OsFileCopy("/bin/true", copy.c_str()), OS_STS_SUCCESS);
  // The loader finds what it needs through the ELF headers at the front, so bytes appended at the
  // end do not matter to it.
  ASSERT_EQ(Put(copy, "VERSION", "1.0"), OS_STS_SUCCESS);
  ASSERT_EQ(Put(copy, "BRAND", "<companyname>x</companyname>"), OS_STS_SUCCESS);
  EXPECT_EQ(Read(copy, "brand"), "<companyname>x</companyname>");
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(copy.c_str()), nullptr};
  char* envp[] = {nullptr};
  // posix_spawn returns its error number instead of setting errno, and a child that cannot be
  // executed may show only later, as exit status 127, so both results are checked.
  ASSERT_EQ(posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv, envp), 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ResourceTest, EveryPrefixAndFlippedByteOfATrailerReadsInsideTheFile) {
  const std::string path = HostFile("valid.bin", 40);
  ASSERT_EQ(Put(path, "VERSION", "1.2.3"), OS_STS_SUCCESS);
  ASSERT_EQ(Put(path, "DEVICECONFIG", std::string(70, 'c')), OS_STS_SUCCESS);
  const std::string valid = ReadText(path);
  const std::string damaged = m_dir / "damaged.bin";
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [&](char* data, size_t size) {
    WriteText(damaged, std::string(data, size));
    (void)Read(damaged, "VERSION");  // any answer; the sanitizers watch the reads
    (void)Read(damaged, "DEVICECONFIG");
    char name[64];
    COsResource listing;
    // The listing ends at the first status other than success. A new COsResource is used for each
    // input, so none starts from the search state of the one before.
    for (EOSSTS found = listing.FindFirst(damaged.c_str(), name, sizeof name); found == OS_STS_SUCCESS;
         found = listing.FindNext(name, sizeof name)) {
    }
    listing.FindClose();
  });
}

}  // namespace
