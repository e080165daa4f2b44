// The split stream: sizes and pieces, the automatic method, cancel from both sides,
// the stored fall-back for pieces the coder cannot shrink, and damaged streams.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cosfileimpl.h"
#include "tests/support/damaged_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// A folder that cannot be opened gives an empty set, just like an empty folder. The set is sorted,
// so comparisons do not depend on the order in which readdir lists the names.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  closedir(dir);
  return names;
}

// Reads four bytes in the machine's own byte order. memcpy is used because words in the stream
// need not be aligned. The caller must keep at + 4 within the text.
uint32_t Word(const std::string& b, size_t at) {
  uint32_t v = 0;
  memcpy(&v, b.data() + at, 4);
  return v;
}

// Pack and Unpack pass data through the file "stream" in m_dir. Each Pack replaces that file, so
// an Unpack restores the result of the latest one.
class SplitTest : public ::testing::Test {
 protected:
  // The split stream of the file at source, written to a new file "stream".
  EOSSTS Pack(const std::string& source, EOSCOMPRESS method, std::string* stream,
              OsFileProgressCallback callback = nullptr) {
    COsFile out;
    EXPECT_EQ(out.Open((m_dir / "stream").c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE),
              OS_STS_SUCCESS);
    // A starting value that no stream here has: the writer must set the count itself, also when it
    // fails and the stream stays empty.
    uint64_t appended = 99;
    OsFileProgress progress{};
    const EOSSTS status = COsFileImpl::CompressFile(&out, &appended, source.c_str(), method, callback, &progress);
    // The file is closed before it is read back, so that all written bytes are in it.
    EXPECT_EQ(out.Close(), OS_STS_SUCCESS);
    *stream = ReadText(m_dir / "stream");
    EXPECT_EQ(appended, stream->size());
    return status;
  }
  // Restores the stream file into target.
  EOSSTS Unpack(const std::string& streamPath, const std::string& target, OsFileProgressCallback callback = nullptr) {
    COsFile in;
    EXPECT_EQ(in.Open(streamPath.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ),
              OS_STS_SUCCESS);
    uint64_t restored = 0;
    OsFileProgress progress{};
    return COsFileImpl::DecompressFile(target.c_str(), &restored, &in, callback, &progress);
  }

  TempDir m_dir;
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
};

// The header takes 28 bytes, with its own size at offset 8 and the piece size at 24. Files of zero
// or one byte have piece size 0 and take 28 + 4 bytes plus their content, 32 and 33 in all. From
// two bytes on the piece size is 32 MiB and the content is coded.
TEST_F(SplitTest, SmallFilesAndPieces) {
  struct Case {
    const char* name;
    std::string content;
    EOSCOMPRESS method;
    size_t streamSize;
  };
  const Case cases[] = {
      {"empty", "", OS_COMPRESS_RLE, 32},
      {"one", "x", OS_COMPRESS_RLE, 33},
      {"ab", "ab", OS_COMPRESS_RLE, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = m_dir / c.name;
    WriteText(source, c.content);
    std::string stream;
    ASSERT_EQ(Pack(source, c.method, &stream), OS_STS_SUCCESS);
    EXPECT_EQ(stream.size(), c.streamSize);
    EXPECT_EQ(stream.substr(0, 8), "NVQSPL01");
    EXPECT_EQ(Word(stream, 8), 28u);
    EXPECT_EQ(Word(stream, 24), c.content.size() < 2 ? 0u : 33554432u);
    const std::string target = m_dir / (std::string(c.name) + ".out");
    ASSERT_EQ(Unpack(m_dir / "stream", target), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(target), c.content);
  }
  std::string ab;
  ASSERT_EQ(Pack(m_dir / "ab", OS_COMPRESS_RLE, &ab), OS_STS_SUCCESS);
  // The piece holds 24 bytes, a chunk head of 16 and 3 coded bytes, which makes 43. With the
  // header and the length word that gives 28 + 4 + 43 = 75, and the coded bytes start at 28 + 4 +
  // 24 + 16 = 72.
  EXPECT_EQ(Word(ab, 28), 43u);
  // The literal is split because \x02ab would be read as one long hex escape.
  EXPECT_EQ(ab.substr(72), std::string("\x02"
                                       "ab"));
}

TEST_F(SplitTest, PieceBoundary) {
  for (uint64_t size : {uint64_t{33554432}, uint64_t{33554433}}) {
    const std::string source = m_dir / "big";
    WriteText(source, std::string(size, 'z'));
    std::string stream;
    ASSERT_EQ(Pack(source, OS_COMPRESS_RLE, &stream), OS_STS_SUCCESS);
    size_t pieces = 0;
    // Each piece is a length word followed by that many bytes, so 4 plus the length leads to the
    // next one. Exactly 32 MiB stays one piece and a single byte more starts a second.
    for (size_t at = 28; at < stream.size(); at += 4 + Word(stream, at)) ++pieces;
    EXPECT_EQ(pieces, size == 33554432 ? 1u : 2u);
    ASSERT_EQ(Unpack(m_dir / "stream", m_dir / "big.out"), OS_STS_SUCCESS);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 32 MiB of text. In the second
    // round big.out already exists, so a restore must replace an older target.
    EXPECT_TRUE(ReadText(m_dir / "big.out") == std::string(size, 'z'));
  }
}

TEST_F(SplitTest, AutomaticMethod) {
  std::string binaryTrace(40, 'a');
  binaryTrace[5] = '\0';
  struct Case {
    const char* name;
    std::string content;
    EOSCOMPRESS method;
  };
  const Case cases[] = {
      {"noextension", std::string(200, 't'), OS_COMPRESS_RLE}, {"image.bin", std::string(200, 't'), OS_COMPRESS_RLE},
      {"readme.txt", std::string(200, 't'), OS_COMPRESS_BWT},  {"Notes.XML", std::string(200, 't'), OS_COMPRESS_BWT},
      {"trace_x.log", std::string(20, 't'), OS_COMPRESS_BWT},  {"trace_y.log", binaryTrace, OS_COMPRESS_RLE},
      {"trace_z.log", std::string(40, 't'), OS_COMPRESS_BWT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = m_dir / c.name;
    WriteText(source, c.content);
    std::string stream;
    ASSERT_EQ(Pack(source, OS_COMPRESS_AUTO, &stream), OS_STS_SUCCESS);
    // Offset 56 is the first word of the first chunk, which names its method: 28 of header, 4 of
    // piece length and 24 before the chunks.
    EXPECT_EQ(Word(stream, 28 + 4 + 24), static_cast<uint32_t>(c.method));
    // The inspected trace log is read from its start again.
    ASSERT_EQ(Unpack(m_dir / "stream", m_dir / "out"), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(m_dir / "out"), c.content);
  }
}

// The nonzero result asks the coder to stop; LookElsewhere returns 0 to let it go on.
int CancelAtOnce(OsFileProgress*) { return 8; }

TEST_F(SplitTest, CallbackStopsBothSidesAndTheReaderLeavesNoFile) {
  LogCapture log;
  const std::string source = m_dir / "data.txt";
  WriteText(source, std::string(5000, 'd'));
  std::string stream;
  EXPECT_EQ(Pack(source, OS_COMPRESS_BWT, &stream, CancelAtOnce), OS_STS_CANCELLED);
  EXPECT_TRUE(stream.empty());
  ASSERT_EQ(Pack(source, OS_COMPRESS_BWT, &stream), OS_STS_SUCCESS);
  WriteText(m_dir / "kept", "older file");
  // Taken after "kept" is written, so a cancelled restore must leave this same set of names: no
  // partial file added and the older target still there with its content.
  const auto before = Names(m_dir.Path());
  EXPECT_EQ(Unpack(m_dir / "stream", m_dir / "kept", CancelAtOnce), OS_STS_CANCELLED);
  EXPECT_EQ(Names(m_dir.Path()), before);
  EXPECT_EQ(ReadText(m_dir / "kept"), "older file");
  EXPECT_EQ(log.Count("Cancel requested...<" + source + ">"), 1u);
}

// The folder a restore must leave alone, and what it held at the reader's reports.
std::string g_elsewhere;
// Kept outside the test because the progress callback is a plain function and gets nothing but the
// progress record.
std::set<std::string> g_seenElsewhere;
// Looks while the restore is still running. A working file that is removed before the end would
// not show in a check made afterwards.
int LookElsewhere(OsFileProgress*) {
  for (const std::string& name : Names(g_elsewhere)) g_seenElsewhere.insert(name);
  return 0;
}

// The three added parts give 201 + 201 + 151 = 553 characters on top of the temporary folder's
// path, while each single name stays below the usual limit of 255. If the restore cut or lost the
// long path, its working file could land in the current folder, so that folder is an empty one and
// is watched.
TEST_F(SplitTest, ALongTargetIsRestoredInItsOwnFolderOnly) {
  const std::string source = m_dir / "data.txt";
  WriteText(source, std::string(5000, 'd'));
  std::string stream;
  ASSERT_EQ(Pack(source, OS_COMPRESS_RLE, &stream), OS_STS_SUCCESS);
  // A target beyond 512 bytes in a folder whose own path is shorter.
  std::string folder = m_dir / std::string(200, 'f');
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  folder += "/" + std::string(200, 'g');
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string target = folder + "/" + std::string(150, 't');
  TempDir elsewhere;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(elsewhere.Path().c_str()), 0);
  g_elsewhere = elsewhere.Path();
  g_seenElsewhere.clear();
  const EOSSTS status = Unpack(m_dir / "stream", target, LookElsewhere);
  // Goes back before any check on the restore can end the test; otherwise later tests would run in
  // a folder that is about to be removed.
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(status, OS_STS_SUCCESS);
  // The streamed part is evaluated only on failure, when the set holds at least one name, so
  // begin() may be dereferenced.
  EXPECT_TRUE(g_seenElsewhere.empty()) << *g_seenElsewhere.begin();
  EXPECT_TRUE(Names(elsewhere.Path()).empty());
  EXPECT_EQ(Names(folder), std::set<std::string>{std::string(150, 't')});
  EXPECT_TRUE(ReadText(target) == std::string(5000, 'd'));
}

TEST_F(SplitTest, IncompressiblePieceIsStoredAndRestores) {
  // Runs of three equal bytes: the coded form is a third larger than the piece.
  std::string data(40u << 20, '\0');
  // Bytes 0 to 2 are 0x80, bytes 3 to 5 are 0x40, and so on. The 40 MiB make two pieces, one of 32
  // MiB and one of 8.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i / 3 % 2 ? 0x40 : 0x80);
  const std::string source = m_dir / "grey.raw";
  WriteText(source, data);
  std::string stream;
  ASSERT_EQ(Pack(source, OS_COMPRESS_RLE, &stream), OS_STS_SUCCESS);
  const uint32_t first = Word(stream, 28);
  // Walks the chunks of the first piece. They start after its 24 leading bytes, and each has a
  // head of 16 bytes with the method at 0 and the data size at 12. Every one must be marked as
  // stored.
  for (size_t chunk = 32 + 24; chunk < 32 + first; chunk += 16 + Word(stream, chunk + 12))
    ASSERT_EQ(Word(stream, chunk), static_cast<uint32_t>(OS_COMPRESS_STORED));
  ASSERT_EQ(Unpack(m_dir / "stream", m_dir / "grey.out"), OS_STS_SUCCESS);
  EXPECT_TRUE(ReadText(m_dir / "grey.out") == data);
}

// The failure is logged twice, once where no handler matches the method and once by the writer
// with the source's name. Nothing may reach the stream, not even the header.
TEST_F(SplitTest, AMethodWithoutACoderFailsTheWriter) {
  LogCapture log(0);
  const std::string source = m_dir / "data.bin";
  WriteText(source, std::string(100, 'd'));
  for (const uint32_t method : {0u, 4u, 7u}) {
    SCOPED_TRACE(method);
    log.Clear();
    std::string stream;
    EXPECT_EQ(Pack(source, static_cast<EOSCOMPRESS>(method), &stream), OS_STS_FAIL);
    EXPECT_EQ(log.Count("Looks like we need to add a new compression handler..."), 1u);
    EXPECT_EQ(log.Count("Compress failed...<" + source + ">"), 1u);
    EXPECT_TRUE(stream.empty());
  }
}

TEST_F(SplitTest, DamagedStreamsFailAndLeaveNothing) {
  LogCapture log(0);
  const std::string source = m_dir / "text.txt";
  WriteText(source, "hello hello hello packaged world");
  std::string valid;
  ASSERT_EQ(Pack(source, OS_COMPRESS_BWT, &valid), OS_STS_SUCCESS);
  // A folder of its own, so that the full list of names can be checked: the source and the valid
  // stream lie in m_dir.
  TempDir work;
  const std::string streamPath = work / "in";
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [&](char* data, size_t size) {
    WriteText(streamPath, std::string(data, size));
    const std::string target = work / "out";
    const EOSSTS status = Unpack(streamPath, target);
    const auto names = Names(work.Path());
    // Some damage may go unnoticed, so a success is accepted. What must hold is that the target
    // exists exactly when the status says so, with no working file beside it.
    if (status == OS_STS_SUCCESS) {
      EXPECT_EQ(names, (std::set<std::string>{"in", "out"}));
      (void)remove(target.c_str());
    } else {
      EXPECT_EQ(names, std::set<std::string>{"in"});
    }
  });
  // A header whose piece size overflows the buffers' 32-bit arithmetic.
  std::string huge = valid;
  // Offset 24 holds the piece size, as SmallFilesAndPieces shows. With the largest 32-bit value,
  // adding anything to it wraps round to a small number, so the reader must refuse it before it
  // sizes a buffer.
  const uint32_t pieceSize = 0xFFFFFFFF;
  memcpy(&huge[24], &pieceSize, 4);
  WriteText(streamPath, huge);
  EXPECT_EQ(Unpack(streamPath, work / "out"), OS_STS_FAIL);
  EXPECT_EQ(Names(work.Path()), std::set<std::string>{"in"});
}

}  // namespace
