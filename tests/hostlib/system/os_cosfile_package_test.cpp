// Packages: records and their order, the filters, the fall-backs for unreadable files,
// appends and their failure, extraction with merge, access and times, the dump, damaged
// packages and names that would leave the destination.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/file.h"
#include "hostlib/system/os_cosfileimpl.h"
#include "tests/support/damaged_input.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// One record as Records found it, kept in package order so that tests can compare names or cut the
// package at a known record.
struct Entry {
  std::string name;
  uint32_t type;
  // Length of the data stored behind the record, which is the coded length for a file and need not
  // equal the file's own size. It is 0 for folders.
  uint64_t size;
  // Where the record itself starts, counted from the start of the package; its data begin at
  // offset + sizeof(OsFilePackageChunk).
  uint64_t offset;
};

// The records of a package as stored.
std::vector<Entry> Records(const std::string& bytes) {
  std::vector<Entry> entries;
  size_t at = 24;
  while (at + sizeof(OsFilePackageChunk) <= bytes.size()) {
    OsFilePackageChunk record;
    memcpy(&record, bytes.data() + at, sizeof record);
    // A name that fills all 256 bytes has no terminator, hence the bounded length.
    entries.push_back(
        {std::string(record.szFilename, strnlen(record.szFilename, 256)), record.u32OsFileType, record.u64Size, at});
    at += sizeof record + record.u64Size;
  }
  return entries;
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

// Everything below folder: relative path -> "dir", "link:<target>" or the content.
void Walk(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>* out) {
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened adds nothing, so an empty tree may also mean that the folder
  // does not exist.
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    // lstat describes the link itself; stat would turn a link to a folder into a folder and walk
    // out of the tree.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // readlink writes no terminator, so the buffer starts zeroed and its last byte is held back.
      char target[512] = {};
      (void)!readlink(path.c_str(), target, sizeof target - 1);
      (*out)[prefix + name] = std::string("link:") + target;
    } else if (S_ISDIR(st.st_mode)) {
      (*out)[prefix + name] = "dir";
      Walk(path, prefix + name + "/", out);
    } else {
      (*out)[prefix + name] = ReadText(path);
    }
  }
  closedir(dir);
}

std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> tree;
  Walk(folder, "", &tree);
  return tree;
}

// lutimes sets access and modification time alike, and on a link it changes the link, not its
// target.
void SetTime(const std::string& path, time_t seconds) {
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(lutimes(path.c_str(), times), 0);
}

// Lays out the 24-byte header: 8 bytes of tag, the header size at 8, the record size at 12 and the
// total of original bytes at 16. The arguments change the fields but not the length returned, so a
// caller that states 32 must add the 8 extra bytes itself.
std::string PackageHeader(uint32_t headerSize = 24, uint32_t recordSize = 304, uint64_t total = 0) {
  std::string bytes("NVQPKG01", 8);
  bytes.append(reinterpret_cast<const char*>(&headerSize), 4);
  bytes.append(reinterpret_cast<const char*>(&recordSize), 4);
  bytes.append(reinterpret_cast<const char*>(&total), 8);
  return bytes;
}

// One record without data; the name's 256 bytes as given (no terminator when full).
std::string RecordBytes(const std::string& name, uint32_t type, uint64_t size = 0) {
  // Zeroed first, so a name shorter than 256 bytes ends in a terminator and the fields not set
  // below are 0.
  OsFilePackageChunk record{};
  record.u64Size = size;
  memcpy(record.szFilename, name.data(), std::min<size_t>(name.size(), 256));
  record.u32OsFileType = type;
  record.u32OsFileAccess = OS_FILEACCESS_READWRITE;
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// What Answer returns to the running operation. It is shared by the whole process, so a test that
// sets it has to put it back to 0.
int g_answer = 0;
int Answer(OsFileProgress*) { return g_answer; }

// Gives each test a fresh temporary folder and a log directory inside it. Create and Extract use a
// new COsFile per call, so no object state passes from packaging to extraction; only the package
// on disk does.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(m_logs.c_str(), 0700), 0);
    m_cfg.SetLogDirectory(m_logs.c_str());
  }
  // Mode 1 starts a new package and replaces one already at that path; modes 2 to 5 append, each
  // with its own root for the names. Note that prefix comes before callback here but after it in
  // PackageCreate.
  EOSSTS Create(const std::string& package, const std::string& source, uint32_t mode = 1, uint8_t images = 0,
                const char* prefix = nullptr, OsFileProgressCallback callback = nullptr) {
    COsFile file;
    return file.PackageCreate(package.c_str(), source.c_str(), images, mode, 1, OS_COMPRESS_AUTO, callback, prefix);
  }
  // With merge 0 a folder already in the destination is emptied before it is restored; with 1 its
  // other contents stay. With dump 1 a text listing is also written to the log directory.
  EOSSTS Extract(const std::string& destination, const std::string& package, uint8_t merge = 0, uint8_t dump = 0) {
    COsFile file;
    return file.PackageExtract(destination.c_str(), package.c_str(), merge, nullptr, dump);
  }
  void MakeFolder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

  TempDir m_dir;
  // Initialised from m_dir, so it must stay declared after it. The name differs from "logs", which
  // several tests use as a source folder.
  std::string m_logs = m_dir / "logfolder";
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  LayoutEnvironment m_layout;
  COsCfg m_cfg{"pkgtest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, ""};
};

TEST_F(PackageTest, RecordsAndTheirOrder) {
  MakeFolder(m_dir / "logs");
  const std::string package = m_dir / "p.pkg";
  ASSERT_EQ(Create(package, m_dir / "logs"), 0);
  std::string bytes = ReadText(package);
  // An empty folder still gives an opening and a closing record: 24 + 2 * 304 = 632.
  EXPECT_EQ(bytes.size(), 632u);
  EXPECT_EQ(bytes.substr(0, 24), PackageHeader());
  EXPECT_EQ(Names(Records(bytes)), (std::vector<std::string>{"logs", "logs"}));

  WriteText(m_dir / "a.txt", "alpha");
  ASSERT_EQ(Create(package, m_dir / "a.txt"), 0);
  std::vector<Entry> entries = Records(ReadText(package));
  ASSERT_EQ(entries.size(), 1u);
  // A single file has no folder record around it; its name is rooted at "." and takes the prefix,
  // if given, right after that.
  EXPECT_EQ(entries[0].name, ".\\a.txt");
  ASSERT_EQ(Create(package, m_dir / "a.txt", 1, 0, "pre"), 0);
  EXPECT_EQ(Names(Records(ReadText(package))), std::vector<std::string>{".\\pre\\a.txt"});

  MakeFolder(m_dir / "logs/sub");
  WriteText(m_dir / "logs/a.txt", "a");
  WriteText(m_dir / "logs/sub/b.txt", "");
  // Each folder's closing record follows everything inside it, so "logs\sub" appears before and
  // after b.txt and "logs" comes first and last.
  ASSERT_EQ(Create(package, m_dir / "logs"), 0);
  bytes = ReadText(package);
  EXPECT_EQ(Names(Records(bytes)),
            (std::vector<std::string>{"logs", "logs\\a.txt", "logs\\sub", "logs\\sub\\b.txt", "logs\\sub", "logs"}));
  uint64_t total = 0;
  memcpy(&total, bytes.data() + 16, 8);
  // The total counts original bytes: 1 for a.txt and 0 for the empty b.txt.
  EXPECT_EQ(total, 1u);

  // Wildcards: "." as root; a listing whose first match is a folder closes with ".".
  ASSERT_EQ(Create(package, m_dir / "logs/*.txt"), 0);
  EXPECT_EQ(Names(Records(ReadText(package))), std::vector<std::string>{".\\a.txt"});
  ASSERT_EQ(Create(package, m_dir / "logs/*"), 0);
  EXPECT_EQ(Names(Records(ReadText(package))),
            (std::vector<std::string>{".\\a.txt", ".\\sub", ".\\sub\\b.txt", ".\\sub", "."}));
}

TEST_F(PackageTest, Filters) {
  const std::string src = m_dir / "src";
  MakeFolder(src);
  MakeFolder(src + "/profiles");
  MakeFolder(src + "/tapir");
  MakeFolder(src + "/tapir/tmp");
  // One file below src and whether its record is expected in each of the two runs.
  struct Case {
    const char* name;
    bool plain;   // packaged without images
    bool images;  // packaged with them
  };
  const Case cases[] = {
      {"keep.log", true, true},   {"Thumbs.db", false, false},       {"x.nolog.txt", false, false},
      {"a.socket", false, false}, {"tapir/tmp/t.txt", false, false}, {"shot.JPG", false, true},
      {"scan.tif", false, true},  {"doc.pdf", false, true},          {"profiles/p.png", true, true},
  };
  for (const Case& c : cases) WriteText(src + "/" + c.name, "x");
  // The target is created on the next line, so during packaging the link is a working one and its
  // absence from the package is not due to a dangling target.
  ASSERT_EQ(symlink((m_dir / "outside.txt").c_str(), (src + "/link.txt").c_str()), 0);
  WriteText(m_dir / "outside.txt", "secret");
  for (const bool images : {false, true}) {
    SCOPED_TRACE(images);
    const std::string package = m_dir / "f.pkg";
    ASSERT_EQ(Create(package, src, 1, images ? 1 : 0), 0);
    const std::vector<std::string> names = Names(Records(ReadText(package)));
    for (const Case& c : cases) {
      // Stored names begin with the source folder's own name and use backslashes, so
      // "tapir/tmp/t.txt" is looked up as "src\tapir\tmp\t.txt".
      std::string stored = std::string("src\\") + c.name;
      for (char& ch : stored)
        if (ch == '/') ch = '\\';
      const bool found = std::find(names.begin(), names.end(), stored) != names.end();
      EXPECT_EQ(found, images ? c.images : c.plain) << c.name;
    }
    EXPECT_EQ(std::find(names.begin(), names.end(), "src\\link.txt"), names.end());
  }
}

TEST_F(PackageTest, UnreadableFilesAreRetriedCopiedOrReplaced) {
  const std::string src = m_dir / "src";
  MakeFolder(src);
  WriteText(src + "/held.txt", "held content");
  // Held open without sharing during both runs, so packaging cannot simply open the file and has
  // to use its fall-backs: first a copy, then a text in place of the content.
  COsFile holder;
  ASSERT_EQ(
      holder.Open((src + "/held.txt").c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE),
      0);
  const std::string package = m_dir / "p.pkg";
  {
    LogCapture log;
    ASSERT_EQ(Create(package, src), 0);
  }
  const std::string dest = m_dir / "out";
  ASSERT_EQ(Extract(dest, package), 0);
  EXPECT_EQ(ReadText(dest + "/src/held.txt"), "held content");
  EXPECT_EQ(Tree(m_logs).size(), 0u);  // the copy is gone

  // Makes the copy fail as well, which leaves only the replacement text.
  OsPortFileInjectErrno("copy", EIO, 100);
  // The status is kept and asserted after the injection is cleared, because a failing ASSERT
  // returns at once and would leave the injected error active for later tests.
  const EOSSTS made = Create(package, src);
  OsPortFileInjectErrno("copy", 0, 0);
  ASSERT_EQ(made, 0);
  const std::string text = "Unable to package file: eossts=0x104\r\n";
  const std::string bytes = ReadText(package);
  uint64_t total = 0;
  memcpy(&total, bytes.data() + 16, 8);
  // The total counts the 38 bytes of the replacement text, not the 12 bytes of "held content".
  EXPECT_EQ(total, text.size());
  ASSERT_EQ(Extract(m_dir / "out2", package), 0);
  EXPECT_EQ(ReadText(m_dir / "out2/src/held.txt"), text);
  EXPECT_EQ(Tree(m_logs).size(), 0u);  // nor the proxy
  EXPECT_EQ(holder.Close(), 0);
}

TEST_F(PackageTest, DepthOverflowEndsTheRunAndRemovesThePackage) {
  std::string path = m_dir / "deep";
  MakeFolder(path);
  // The loop extends path as it goes, so afterwards it names the deepest folder. With "deep"
  // itself that makes 32 nested folders, the depth the message reports.
  for (int i = 0; i < 31; ++i) MakeFolder(path += "/d");
  LogCapture log;
  const std::string package = m_dir / "p.pkg";
  EXPECT_EQ(Create(package, m_dir / "deep"), 1);
  EXPECT_EQ(log.Count("Directory depth overflow...<" + (m_dir / "deep") + "> 32"), 1u);
  EXPECT_EQ(access(package.c_str(), F_OK), -1);
  // Removing the deepest folder leaves 31 including the root, and the same call then succeeds,
  // which pins the limit from both sides.
  ASSERT_EQ(rmdir(path.c_str()), 0);  // 30 levels below fit
  EXPECT_EQ(Create(package, m_dir / "deep"), 0);
}

TEST_F(PackageTest, AppendModesNameTheirRoots) {
  MakeFolder(m_dir / "logs");
  MakeFolder(m_dir / "extra_src");
  WriteText(m_dir / "extra_src/e.txt", "e");
  const std::string package = m_dir / "p.pkg";
  ASSERT_EQ(Create(package, m_dir / "logs"), 0);
  // The modes differ in the root they put before the source's name: 3 gives "logs\extra", 4
  // "logs_locallow", 5 "logs_normal", and 2 the caller's prefix. Earlier records stay in front
  // unchanged.
  ASSERT_EQ(Create(package, m_dir / "extra_src", 3), 0);
  ASSERT_EQ(Create(package, m_dir / "extra_src", 4), 0);
  ASSERT_EQ(Create(package, m_dir / "extra_src", 5), 0);
  ASSERT_EQ(Create(package, m_dir / "extra_src", 2, 0, "pre"), 0);
  EXPECT_EQ(Names(Records(ReadText(package))),
            (std::vector<std::string>{
                "logs", "logs", "logs\\extra\\extra_src", "logs\\extra\\extra_src\\e.txt", "logs\\extra\\extra_src",
                "logs_locallow\\extra_src", "logs_locallow\\extra_src\\e.txt", "logs_locallow\\extra_src",
                "logs_normal\\extra_src", "logs_normal\\extra_src\\e.txt", "logs_normal\\extra_src", "pre\\extra_src",
                "pre\\extra_src\\e.txt", "pre\\extra_src"}));
  const std::string dest = m_dir / "out";
  ASSERT_EQ(Extract(dest, package), 0);
  // No record names "logs\extra" itself, so extraction has to create such in-between folders on
  // its own.
  EXPECT_EQ(ReadText(dest + "/logs/extra/extra_src/e.txt"), "e");
  EXPECT_EQ(ReadText(dest + "/logs_locallow/extra_src/e.txt"), "e");
  uint64_t total = 0;
  memcpy(&total, ReadText(package).data() + 16, 8);
  // Every append adds to the total in the header: four appends of the one-byte e.txt give 4.
  EXPECT_EQ(total, 4u);
}

TEST_F(PackageTest, AppendingKeepsTheSizesOfALaterVersionsPackageOrRefusesIt) {
  WriteText(m_dir / "a.txt", "alpha");
  const std::string folder = RecordBytes("logs", OS_FILETYPE_DIRECTORY);
  const struct {
    const char* label;
    std::string bytes;
    EOSSTS appended;
  } cases[] = {
      // A longer header: the new records follow the old ones, found from its size.
      {"header of 32 bytes", PackageHeader(32) + std::string(8, 'h') + folder + folder, OS_STS_SUCCESS},
      // Longer records: records of 304 bytes among them could not be told apart.
      {"records of 320 bytes", PackageHeader(24, 320) + folder + std::string(16, 'r') + folder + std::string(16, 'r'),
       OS_STS_FAIL},
  };
  // Records() is not used here, since it assumes a 24-byte header; the stored bytes are compared
  // directly and extraction shows that old and new records are both found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string package = m_dir / "later.pkg";
    WriteText(package, c.bytes);
    EXPECT_EQ(Create(package, m_dir / "a.txt", 2), c.appended);
    const std::string after = ReadText(package);
    if (c.appended != OS_STS_SUCCESS) {
      EXPECT_TRUE(after == c.bytes);
      continue;
    }
    // Tag and both size fields must survive. Bytes 16 to 23 are left out because the append adds
    // the 5 bytes of "alpha" to the total there.
    EXPECT_TRUE(after.compare(0, 8, c.bytes, 0, 8) == 0 && after.compare(8, 8, c.bytes, 8, 8) == 0);
    // From byte 24 on, the extra header bytes and the old records must be unchanged, with new data
    // only after them.
    EXPECT_TRUE(after.compare(24, c.bytes.size() - 24, c.bytes, 24) == 0);
    const std::string dest = m_dir / "out";
    EXPECT_EQ(Extract(dest, package), 0);
    EXPECT_EQ(Tree(dest), (std::map<std::string, std::string>{{"logs", "dir"}, {"a.txt", "alpha"}}));
  }
}

TEST_F(PackageTest, FailedAppendsLeaveThePackageAsItWas) {
  MakeFolder(m_dir / "src");
  WriteText(m_dir / "src/a.txt", "aaaa");
  const std::string package = m_dir / "p.pkg";
  ASSERT_EQ(Create(package, m_dir / "src"), 0);
  const std::string before = ReadText(package);
  g_answer = 8;
  // The callback's non-zero answer ends the append and comes back as the result. The package must
  // then match byte for byte, so both the added records and the total in the header have to be
  // undone.
  EXPECT_EQ(Create(package, m_dir / "src", 2, 0, nullptr, Answer), 8);
  g_answer = 0;
  EXPECT_EQ(ReadText(package), before);
  // A new package of a failed append does not stay either.
  EXPECT_EQ(Create(m_dir / "new.pkg", m_dir / "missing", 2), OS_STS_FILENOTFOUND);
  EXPECT_EQ(access((m_dir / "new.pkg").c_str(), F_OK), -1);

  LogCapture log;
  const std::string other = m_dir / "other.txt";
  // At 31 bytes the text is longer than a 24-byte header, so its length alone does not rule it out
  // as a package.
  WriteText(other, "not a package at all, just text");
  EXPECT_EQ(Create(other, m_dir / "src", 2), 1);
  EXPECT_EQ(log.Count("Not a package file...<" + (m_dir / "src") + ">"), 1u);
  EXPECT_EQ(ReadText(other), "not a package at all, just text");

  // The last entry a file whose data were cut short.
  ASSERT_EQ(Create(package, m_dir / "src/a.txt"), 0);
  const std::string single = ReadText(package);
  WriteText(package, single.substr(0, single.size() - 1));
  EXPECT_EQ(Create(package, m_dir / "src", 2), 1);
  // The first number is where the last record says its data end, the second the actual file size,
  // here one byte less. Both append messages name the source, not the package.
  const std::string line = "Corrupt package file..." + (m_dir / "src") + " (" + std::to_string(single.size()) +
                           " != " + std::to_string(single.size() - 1) + ")";
  EXPECT_EQ(log.Count(line), 1u);
  EXPECT_EQ(ReadText(package), single.substr(0, single.size() - 1));
}

TEST_F(PackageTest, ExtractionMergeAccessTimesAndDump) {
  const std::string src = m_dir / "src";
  MakeFolder(src);
  MakeFolder(src + "/sub");
  WriteText(src + "/ro.txt", "read only");
  WriteText(src + "/sub/b.txt", std::string(70000, 'b'));
  SetTime(src + "/ro.txt", 1000000000);
  SetTime(src + "/sub/b.txt", 1100000000);
  ASSERT_EQ(chmod((src + "/ro.txt").c_str(), 0444), 0);
  // Set last, because creating b.txt inside the folder changes the folder's modification time.
  SetTime(src + "/sub", 1200000000);
  const std::string package = m_dir / "p.pkg";
  ASSERT_EQ(Create(package, src), 0);

  LogCapture log;
  WriteText(m_dir / "afile", "x");
  EXPECT_EQ(Extract(m_dir / "afile", package), 1);
  EXPECT_EQ(log.Count("Destination not a directory...<" + (m_dir / "afile") + ">"), 1u);

  const std::string dest = m_dir / "out";
  MakeFolder(dest);
  MakeFolder(dest + "/src");
  WriteText(dest + "/src/old.txt", "old");
  ASSERT_EQ(Extract(dest, package, 1), 0);  // merge keeps what was there
  EXPECT_EQ(ReadText(dest + "/src/old.txt"), "old");
  ASSERT_EQ(Extract(dest, package, 0, 1), 0);  // replace empties the folder first
  std::map<std::string, std::string> tree = Tree(dest);
  // old.txt is missing here although the merge before had kept it, which shows that the folder was
  // emptied.
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"src", "dir"},
                                                      {"src/ro.txt", "read only"},
                                                      {"src/sub", "dir"},
                                                      {"src/sub/b.txt", std::string(70000, 'b')}}));
  struct stat st;
  ASSERT_EQ(stat((dest + "/src/ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  ASSERT_EQ(stat((dest + "/src/sub/b.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);
  EXPECT_EQ(st.st_mtime, 1100000000);
  // Writing b.txt during extraction also changes this folder's time, so the stored time lasts only
  // if it is applied after the contents.
  ASSERT_EQ(stat((dest + "/src/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1200000000);  // the closing record's times hold

  const std::string dump = ReadText(m_logs + "/ospackagedump.txt");
  EXPECT_NE(
      dump.find("Package: " + package + "\r\n\r\nPackage Common Header\r\n au8Tag...................NVQPKG01\r\n"),
      std::string::npos);
  // 9 bytes of "read only" plus 70000 bytes of b.txt.
  EXPECT_NE(dump.find(" u64TotalOriginalBytes....70009\r\n"), std::string::npos);
  // Chunks are counted from 1, and the first starts directly behind the 24-byte header.
  EXPECT_NE(dump.find("Package Chunk (count=1 offset=24)\r\n u64Size..................0\r\n"
                      " szFilename...............src\r\n u32OsFileType............1 (dir)\r\n"),
            std::string::npos);
  EXPECT_NE(dump.find(" u32OsFileAccess..........1 (readonly)\r\n"), std::string::npos);
  ASSERT_EQ(chmod((src + "/ro.txt").c_str(), 0644), 0);
  ASSERT_EQ(chmod((dest + "/src/ro.txt").c_str(), 0644), 0);
}

TEST_F(PackageTest, DumpFileIsNeverALinkFollowed) {
  MakeFolder(m_dir / "src");
  const std::string package = m_dir / "p.pkg";
  ASSERT_EQ(Create(package, m_dir / "src"), 0);
  WriteText(m_dir / "victim", "keep");
  // The link sits exactly where the dump would be written. Extraction has to fail rather than
  // write through it, so the target keeps its text.
  ASSERT_EQ(symlink((m_dir / "victim").c_str(), (m_logs + "/ospackagedump.txt").c_str()), 0);
  LogCapture log;
  EXPECT_NE(Extract(m_dir / "out", package, 0, 1), 0);
  EXPECT_EQ(ReadText(m_dir / "victim"), "keep");
}

TEST_F(PackageTest, NamesLeavingTheDestinationAreRefused) {
  const std::string parent = m_dir / "parent";
  const std::string outside = m_dir / "outside";
  MakeFolder(parent);
  MakeFolder(outside);
  WriteText(outside + "/keep.txt", "keep");
  // One level below parent, so that an entry climbing out with ".." lands in a folder whose tree
  // is compared.
  const std::string dest = parent + "/dest";
  MakeFolder(dest);
  // A link inside the destination that leads out of it, for names that contain no ".." yet would
  // still end up elsewhere.
  ASSERT_EQ(symlink(outside.c_str(), (dest + "/inner").c_str()), 0);
  struct Case {
    const char* label;
    std::string records;
    uint8_t merge;
  };
  const Case cases[] = {
      {"dotdot", RecordBytes("..\\evil", OS_FILETYPE_DIRECTORY), 1},
      {"backslash", RecordBytes("\\abs", OS_FILETYPE_FILE), 1},
      {"slash", RecordBytes("/abs", OS_FILETYPE_DIRECTORY), 1},
      {"drive", RecordBytes("C:\\x", OS_FILETYPE_FILE), 1},
      {"inner dotdot", RecordBytes("a\\..\\..\\x", OS_FILETYPE_DIRECTORY), 1},
      {"unterminated", RecordBytes(std::string(256, 'n'), OS_FILETYPE_DIRECTORY), 1},
      {"link merge", RecordBytes("inner\\x", OS_FILETYPE_FILE), 1},
      {"link replace", RecordBytes("inner", OS_FILETYPE_DIRECTORY) + RecordBytes("inner\\x", OS_FILETYPE_FILE), 0},
      {"link folder", RecordBytes("inner\\new", OS_FILETYPE_DIRECTORY), 1},
  };
  // Tree notes links without entering them, so parent's snapshot covers the link itself and the
  // folder behind it needs its own.
  const std::map<std::string, std::string> parentBefore = Tree(parent);
  const std::map<std::string, std::string> outsideBefore = Tree(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string package = m_dir / "bad.pkg";
    WriteText(package, PackageHeader() + c.records);
    LogCapture log;
    EXPECT_NE(Extract(dest, package, c.merge), 0);
    EXPECT_EQ(Tree(parent), parentBefore);
    EXPECT_EQ(Tree(outside), outsideBefore);
  }
  WriteText(m_dir / "bad.pkg", PackageHeader() + RecordBytes("..\\evil", OS_FILETYPE_DIRECTORY));
  LogCapture log;
  EXPECT_EQ(Extract(dest, m_dir / "bad.pkg"), 1);
  EXPECT_EQ(log.Count("Unsafe entry name...<" + (m_dir / "bad.pkg") + "> <..\\evil>"), 1u);
}

TEST_F(PackageTest, NestedTreeRoundTrip) {
  const std::string src = m_dir / "tree";
  MakeFolder(src);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " of the log\n";
  std::string random;
  uint32_t seed = 7;
  // A fixed seed and 32-bit wrap-around give the same bytes on each run; the top byte is taken
  // because the low bits of such a generator repeat quickly.
  for (int i = 0; i < 100000; ++i) random += static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  std::string path = src;
  for (int level = 0; level < 4; ++level) {
    WriteText(path + "/t" + std::to_string(level) + ".log", text);
    WriteText(path + "/r" + std::to_string(level) + ".bin", random);
    WriteText(path + "/e" + std::to_string(level) + ".txt", "");
    MakeFolder(path + "/empty" + std::to_string(level));
    // Moves path one level down, so the next round's files go into the new folder. The last one,
    // level3, stays empty.
    MakeFolder(path += "/level" + std::to_string(level));
  }
  const std::string package = m_dir / "p.pkg";
  ASSERT_EQ(Create(package, src), 0);
  const std::string dest = m_dir / "out";
  ASSERT_EQ(Extract(dest, package), 0);
  EXPECT_EQ(Tree(dest + "/tree"), Tree(src));
}

TEST_F(PackageTest, WorstCaseFileRestoresThroughStoredBlocks) {
  // Runs of three equal bytes: the coded form is a third larger than the piece.
  std::string data(40u << 20, '\0');
  // Bytes 0 to 2 are 0x80, 3 to 5 are 0x40, 6 to 8 are 0x80 again, and so on.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i / 3 % 2 ? 0x40 : 0x80);
  MakeFolder(m_dir / "src");
  WriteText(m_dir / "src/grey.raw", data);
  const std::string package = m_dir / "p.pkg";
  ASSERT_EQ(Create(package, m_dir / "src/grey.raw"), 0);
  const std::string bytes = ReadText(package);
  // Record at 24, split header at 328, the first piece's length at 356, its stream at 360.
  uint32_t first = 0, method = 9;
  memcpy(&first, bytes.data() + 356, 4);
  // Rules out a piece that got smaller, and ensures that the loop below has blocks to look at.
  ASSERT_GT(first, 32u << 20);
  // Skips the stream's own 24 bytes, then goes from block to block: the method is at 0 and the
  // data length at 12 of each 16-byte block header. The body adds the data length and the loop
  // step the header. Only the first piece is walked; the comparison after extraction covers the
  // rest.
  for (size_t chunk = 360 + 24; chunk < 360 + first; chunk += 16) {
    uint32_t dataSize = 0;
    memcpy(&method, bytes.data() + chunk, 4);
    memcpy(&dataSize, bytes.data() + chunk + 12, 4);
    ASSERT_EQ(method, static_cast<uint32_t>(OS_COMPRESS_STORED));
    chunk += dataSize;
  }
  ASSERT_EQ(Extract(m_dir / "out", package), 0);
  EXPECT_TRUE(ReadText(m_dir / "out/grey.raw") == data);
}

TEST_F(PackageTest, ACutPackageChangesNothingInTheDestination) {
  const std::string src = m_dir / "logs";
  MakeFolder(src);
  WriteText(src + "/a.txt", "alpha alpha alpha");
  WriteText(src + "/b.txt", "beta beta beta");
  const std::string package = m_dir / "p.pkg";
  ASSERT_EQ(Create(package, src), 0);
  const std::string valid = ReadText(package);
  const std::vector<Entry> entries = Records(valid);
  ASSERT_EQ(entries.size(), 4u);  // logs, two files, logs
  const struct {
    const char* label;
    size_t length;
  } cuts[] = {
      {"inside the first file's data", entries[1].offset + sizeof(OsFilePackageChunk) + 10},
      {"inside the second file's record", entries[2].offset + 100},
      {"inside the second file's data", entries[3].offset - 1},
      {"inside the closing record", valid.size() - 1},
  };
  const std::string dest = m_dir / "out";
  MakeFolder(dest);
  MakeFolder(dest + "/logs");
  // Replace mode would delete this file as soon as the intact "logs" record at the front was
  // carried out, so its survival shows that the whole package is checked before the destination is
  // touched.
  WriteText(dest + "/logs/mine.txt", "kept");
  const std::map<std::string, std::string> before = Tree(dest);
  LogCapture log(0);
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.label);
    // Clears the messages of the previous cut, so the count of 1 below belongs to this one.
    log.Clear();
    WriteText(m_dir / "cut.pkg", valid.substr(0, cut.length));
    EXPECT_EQ(Extract(dest, m_dir / "cut.pkg"), 1);
    EXPECT_EQ(log.Count("Error reading chunk...<" + (m_dir / "cut.pkg") + ">"), 1u);
    EXPECT_EQ(Tree(dest), before);
  }
  ASSERT_EQ(Extract(dest, package), 0);
  // The intact package does replace the folder, so mine.txt is gone now.
  EXPECT_EQ(Tree(dest + "/logs"), Tree(src));
}

TEST_F(PackageTest, DamagedPackagesFailInsideTheDestination) {
  const std::string src = m_dir / "src";
  MakeFolder(src);
  MakeFolder(src + "/d");
  WriteText(m_dir / "a.txt", "ab");
  const std::string work = m_dir / "work";
  MakeFolder(work);
  LogCapture log(0);
  int index = 0;
  // Declared outside the loop because the cases at the end reuse it; by then it holds the package
  // of a.txt.
  std::string valid;
  // A folder's records, and a file's record with its split stream.
  for (const std::string& source : {src, m_dir / "a.txt"}) {
    SCOPED_TRACE(source);
    const std::string package = m_dir / "p.pkg";
    ASSERT_EQ(Create(package, source), 0);
    valid = ReadText(package);
    FeedDamagedInput(valid, DamagedInputEnd::kExact, [&](char* data, size_t size) {
      const std::string damaged = work + "/in.pkg";
      WriteText(damaged, std::string(data, size));
      // A new number for each input, so nothing restored from one damaged package can influence
      // the next.
      const std::string dest = work + "/dest" + std::to_string(index++);
      const EOSSTS status = Extract(dest, damaged);
      (void)status;  // many damaged packages still restore something
      // The result may be success or failure; what counts is that nothing appears in work besides
      // the input and paths starting with "dest". It has to run before dest is removed.
      for (const auto& entry : Tree(work)) {
        const std::string& name = entry.first;
        EXPECT_TRUE(name == "in.pkg" || name.rfind("dest", 0) == 0) << name;
      }
      std::error_code ignored;
      std::filesystem::remove_all(dest, ignored);
    });
  }
  // Size fields below what the format writes are refused, not looped over.
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"header size 0", PackageHeader(0) + valid.substr(24)},
      {"record size 0", PackageHeader(24, 0) + valid.substr(24)},
      {"record size 303", PackageHeader(24, 303) + valid.substr(24)},
      {"data past the end", PackageHeader() + RecordBytes("x", OS_FILETYPE_FILE, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteText(work + "/in.pkg", c.bytes);
    EXPECT_EQ(Extract(work + "/dest", work + "/in.pkg"), 1);
  }
}

}  // namespace
