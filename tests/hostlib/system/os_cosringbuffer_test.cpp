// The shared-memory ring between real processes, its exact header bytes, the record
// counts past 256, and headers damaged by the other side.
#include "hostlib/system/os_cosringbuffer.h"

#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/hostlib/system/ring_probe.h"
#include "tests/support/damaged_input.h"

namespace {

// The 32-bit fields lie at 2, 6, 10 and 14, not at multiples of four, so they are copied out
// instead of read through a pointer.
int32_t At32(const std::string& bytes, size_t at) {
  int32_t value;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// The running hash is passed in and returned, so hashing pieces one after another gives the same
// result as hashing the whole; that lets reader and writer cut the data differently. Both must
// start from the same value. The multiplication wraps at 64 bits.
uint64_t Fnv(uint64_t hash, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  return hash;
}

class RingTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    Make();
    m_logs = m_dir.Path() + "/logs";
    ASSERT_EQ(mkdir(m_logs.c_str(), 0700), 0);
    m_cfg->SetLogDirectory(m_logs.c_str());
    m_name = m_dir.Path() + "/ring.socket";
  }
  // The ring is a shared mapping of this file, so reading the file shows what both roles see.
  // Where the file is shorter, the string keeps its zeros.
  std::string FileBytes(size_t size) const {
    std::ifstream in(m_name, std::ios::binary);
    std::string bytes(size, '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(size));
    return bytes;
  }
  // Changes the block from outside, behind the COsRingBuffer objects and without taking the lock.
  // A failed assertion leaves only this function, not the test that called it.
  void Patch(size_t at, const void* data, size_t size) const {
    const int fd = open(m_name.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, size, static_cast<off_t>(at)), static_cast<ssize_t>(size));
    close(fd);
  }
  void Patch32(size_t at, int32_t value) const { Patch(at, &value, sizeof value); }
  // Retries the two retry codes, bounded in time.
  template <typename Call>
  static EOSSTS Retry(Call call) {
    // Past the 20 seconds the retry code itself is returned, so the caller's check fails instead
    // of the test hanging.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const EOSSTS status = call();
      if ((status != OS_STS_BUSY && status != OS_STS_NOTFOUND) || std::chrono::steady_clock::now() > end) {
        return status;
      }
      sched_yield();
    }
  }
  std::string m_logs;
  std::string m_name;
};

TEST_F(RingTest, CreateLaysOutTheExactHeaderAndConnectTakesTheOtherRole) {
  COsRingBuffer writer;
  ASSERT_EQ(writer.Create(m_name.c_str(), true, 100), OS_STS_SUCCESS);
  EXPECT_EQ(m_capture.Count("created as a writer process"), 1u);
  std::string header = FileBytes(88);
  EXPECT_EQ(header[0], 1);
  EXPECT_EQ(header[1], 1);
  // 100 bytes and a 16-byte record header make 116, rounded up to a multiple of 8 gives 120 free
  // bytes, and the 88 of header before them make 208. The write offset starts at 88.
  EXPECT_EQ(At32(header, 2), 208);
  EXPECT_EQ(At32(header, 6), 120);
  EXPECT_EQ(At32(header, 10), 88);
  // The read offset stays 0 until a reader connects, which sets it to 88, the start of the data
  // area.
  EXPECT_EQ(At32(header, 14), 0);
  EXPECT_EQ(header.substr(18, 70), std::string(70, '\0'));
  EXPECT_EQ(writer.GetUserAreaSize(), 64);
  EXPECT_EQ(writer.GetOverheadSize(), 104);

  COsRingBuffer reader;
  ASSERT_EQ(reader.Connect(m_name.c_str(), false), OS_STS_SUCCESS);
  EXPECT_EQ(m_capture.Count("connected as a reader process"), 1u);
  EXPECT_EQ(At32(FileBytes(88), 14), 88);

  // The user area is cut to 64 bytes either way, and both roles see it.
  const std::string user(100, 'u');
  int32_t count = 0;
  ASSERT_EQ(reader.UserAreaWrite(user.data(), 100, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 64);
  char seen[100] = {};
  ASSERT_EQ(writer.UserAreaRead(seen, 100, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 64);
  EXPECT_EQ(std::string(seen, 64), std::string(64, 'u'));
  EXPECT_EQ(seen[64], '\0');

  // Both refusals of the arguments, and the object stays usable.
  EXPECT_EQ(writer.Create(m_name.c_str(), true, 100), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("memory already created or connected to"), 1u);
  COsRingBuffer other;
  // The overhead is 104, and 2147483544 + 104 is one above the largest int32_t. One less reaches
  // the limit exactly, but its data area is then rounded up to 2147483560, and 88 more is
  // 2147483648.
  EXPECT_EQ(other.Create(m_name.c_str(), true, 2147483544), OS_STS_FAIL);
  EXPECT_EQ(other.Create(m_name.c_str(), true, 2147483543), OS_STS_FAIL);  // its rounding passes the limit
  EXPECT_EQ(m_capture.Count("requested size too large"), 2u);
  const char byte = 'x';
  EXPECT_EQ(writer.Write(&byte, 0, -1, &count), OS_STS_FAIL);
  EXPECT_EQ(reader.Write(&byte, 0, 1, &count), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("memory not created/connected OR not setup as writer"), 2u);
  EXPECT_EQ(reader.PendingBytes(), 0);
  EXPECT_EQ(writer.PendingBytes(), 0);
  EXPECT_EQ(m_capture.Count("memory not created/connected OR not setup as reader"), 1u);
}

TEST_F(RingTest, WritesAndReadsSplitAtTheEndAndAtSmallBuffers) {
  COsRingBuffer writer;
  COsRingBuffer reader;
  ASSERT_EQ(writer.Create(m_name.c_str(), true, 64), OS_STS_SUCCESS);  // data area 80 bytes
  ASSERT_EQ(reader.Connect(m_name.c_str(), false), OS_STS_SUCCESS);
  char buffer[64];
  int32_t count = -1;
  int32_t remaining = -1;
  EXPECT_EQ(reader.Read(buffer, 0, sizeof buffer, &count, &remaining), OS_STS_NOTFOUND);
  EXPECT_EQ(m_capture.Count("no data to read"), 0u);  // the quick look, without the lock

  // A write larger than free - 16 goes in short.
  const std::string big(100, 'b');
  ASSERT_EQ(writer.Write(big.data(), 0, 100, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 64);
  // The 64 bytes and their header filled all 80, and even one byte of payload takes 8 after
  // rounding, plus 16 for its header.
  EXPECT_EQ(writer.Write(big.data(), 0, 1, &count), OS_STS_NOTFOUND);
  EXPECT_EQ(m_capture.Count("not enough free space, need to retry...0 < (16 + 8)"), 1u);
  EXPECT_EQ(reader.PendingBytes(), 64);
  // While the other side holds the lock every locked call asks for a retry at once.
  ASSERT_EQ(m_mem->SharedLock(COsRingBufferProbe::Block(writer), "test.cpp", 1), OS_STS_LOCKED);
  EXPECT_EQ(reader.Read(buffer, 0, 40, &count, &remaining), OS_STS_BUSY);
  EXPECT_EQ(reader.UserAreaRead(buffer, 4, &count), OS_STS_BUSY);
  COsRingBuffer late;
  EXPECT_EQ(late.Connect(m_name.c_str(), false), OS_STS_BUSY);
  EXPECT_EQ(m_capture.Count("memory is currently locked, need to retry"), 3u);
  ASSERT_EQ(m_mem->SharedUnlock(COsRingBufferProbe::Block(writer), "test.cpp", 2), OS_STS_UNLOCKED);
  // Read in pieces: the record is finished only with the last one.
  ASSERT_EQ(reader.Read(buffer, 0, 40, &count, &remaining), OS_STS_SUCCESS);
  EXPECT_EQ(count, 40);
  EXPECT_EQ(remaining, 24);
  EXPECT_EQ(reader.PendingBytes(), 24);
  ASSERT_EQ(reader.Read(buffer, 40, 40, &count, &remaining), OS_STS_SUCCESS);
  EXPECT_EQ(count, 24);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(std::string(buffer, 64), std::string(64, 'b'));

  // Now both offsets are back at 88; a 20-byte record moves them to 128, so the next
  // record header at 128 leaves 24 bytes before the end and its payload wraps.
  ASSERT_EQ(writer.Write("0123456789abcdefghij", 0, 20, &count), OS_STS_SUCCESS);
  ASSERT_EQ(reader.Read(buffer, 0, 64, &count, &remaining), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "0123456789abcdefghij");
  const std::string wrap = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The payload starts at 128 + 16 = 144 and the area ends at 168, so 24 letters fit and Y and Z
  // go to 88.
  ASSERT_EQ(writer.Write(wrap.data(), 0, 26, &count), OS_STS_SUCCESS);
  ASSERT_EQ(count, 26);
  std::string got;
  // The pieces add up to 5, 12, 15 and 25, so the fourth crosses the end after 24 bytes, and the
  // last takes the one byte left.
  for (int32_t piece : {5, 7, 3, 10, 64}) {  // pieces that stop on both sides of the end
    ASSERT_EQ(reader.Read(buffer, 0, piece, &count, &remaining), OS_STS_SUCCESS);
    got.append(buffer, count);
    if (remaining == 0) break;
  }
  EXPECT_EQ(got, wrap);
  EXPECT_EQ(reader.Read(buffer, 0, 64, &count, &remaining), OS_STS_NOTFOUND);
  EXPECT_EQ(reader.PendingBytes(), 0);
}

TEST_F(RingTest, TwoProcessesMoveTenMebibytesThroughFourKibibytes) {
  // Both pipes have to exist before fork, so that the two processes share them: one tells the
  // child that the ring exists, the other brings its hash back.
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  constexpr size_t kTotal = 10u << 20;
  m_capture.Log().SetLevel(0);  // millions of retry traces otherwise
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The reader: its own connection to the block the parent creates after the fork.
    char go;
    // Connecting before Create would fail, not ask for a retry, so the child waits for the byte.
    // It leaves through _exit, so exit handlers copied by fork do not run in it; the exit codes
    // tell which step failed.
    if (read(toChild[0], &go, 1) != 1) _exit(1);
    COsRingBuffer reader;
    if (reader.Connect(m_name.c_str(), false) != OS_STS_SUCCESS) _exit(2);
    uint64_t hash = 1469598103934665603ull;
    size_t total = 0;
    std::vector<uint8_t> buffer(3001);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total < kTotal && std::chrono::steady_clock::now() < end) {
      int32_t count = 0;
      int32_t remaining = 0;
      // Sizes run from 1 to 3001, the buffer's length, and shift with the total, so reads stop at
      // changing places in a record.
      const int32_t piece = static_cast<int32_t>(1 + total % buffer.size());
      const EOSSTS status = reader.Read(buffer.data(), 0, piece, &count, &remaining);
      if (status == OS_STS_BUSY || status == OS_STS_NOTFOUND) {
        sched_yield();
        continue;
      }
      if (status != OS_STS_SUCCESS || count <= 0) _exit(3);
      hash = Fnv(hash, buffer.data(), static_cast<size_t>(count));
      total += static_cast<size_t>(count);
    }
    if (write(toParent[1], &hash, sizeof hash) != sizeof hash) _exit(4);
    _exit(total == kTotal ? 0 : 5);
  }
  // With the parent's copy of the write end closed, the read for the hash ends when the child
  // dies, where it would otherwise wait forever.
  close(toChild[0]);
  close(toParent[1]);
  COsRingBuffer writer;
  ASSERT_EQ(writer.Create(m_name.c_str(), true, 4096), OS_STS_SUCCESS);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  std::vector<uint8_t> data(kTotal);
  uint32_t seed = 12345;
  // The highest byte of the generator is taken because its low bits repeat after short periods.
  for (uint8_t& b : data) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  size_t sent = 0;
  while (sent < kTotal) {
    // Up to 5000 bytes are offered to a ring of 4096, so a write can go in short; the loop moves
    // on by the count reported, not by what it asked.
    const size_t want = std::min<size_t>(1 + (seed = seed * 1103515245u + 12345u) % 5000, kTotal - sent);
    int32_t count = 0;
    const EOSSTS status = Retry(
        [&] { return writer.Write(data.data(), static_cast<int32_t>(sent), static_cast<int32_t>(want), &count); });
    ASSERT_EQ(status, OS_STS_SUCCESS) << sent;
    ASSERT_GT(count, 0);
    sent += static_cast<size_t>(count);
  }
  uint64_t hash = 0;
  EXPECT_EQ(read(toParent[0], &hash, sizeof hash), static_cast<ssize_t>(sizeof hash));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(hash, Fnv(1469598103934665603ull, data.data(), data.size()));
  close(toChild[1]);
  close(toParent[0]);
}

TEST_F(RingTest, MoreThan255StandingRecordsAreAllDelivered) {
  struct Case {
    int records;
    int32_t capacity;
  };
  // 24 bytes per one-byte record; 256 records fill the first ring exactly, so the
  // last write leaves free at 0 with both offsets equal.
  const Case cases[] = {{256, 256 * 24 - 16}, {300, 400 * 24}, {512, 512 * 24 - 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    m_name = m_dir.Path() + "/ring" + std::to_string(c.records);
    COsRingBuffer writer;
    COsRingBuffer reader;
    ASSERT_EQ(writer.Create(m_name.c_str(), true, c.capacity), OS_STS_SUCCESS);
    ASSERT_EQ(reader.Connect(m_name.c_str(), false), OS_STS_SUCCESS);
    for (int i = 0; i < c.records; ++i) {
      // The value wraps after 255, so record 256 carries 0 again; the comparison below casts the
      // same way.
      const char byte = static_cast<char>(i);
      int32_t count = 0;
      ASSERT_EQ(writer.Write(&byte, 0, 1, &count), OS_STS_SUCCESS) << i;
    }
    // True for the two cases that fill the ring exactly. Equal offsets also describe an empty
    // ring, so the offsets alone cannot tell full from empty.
    if (c.capacity == c.records * 24 - 16) {
      const std::string header = FileBytes(88);
      EXPECT_EQ(At32(header, 6), 0);
      EXPECT_EQ(At32(header, 10), At32(header, 14));
    }
    for (int i = 0; i < c.records; ++i) {
      char byte = 0;
      int32_t count = 0;
      int32_t remaining = -1;
      ASSERT_EQ(reader.Read(&byte, 0, 1, &count, &remaining), OS_STS_SUCCESS) << i;
      EXPECT_EQ(byte, static_cast<char>(i));
      EXPECT_EQ(remaining, 0);
    }
    char byte = 0;
    EXPECT_EQ(reader.Read(&byte, 0, 1, nullptr, nullptr), OS_STS_NOTFOUND);
  }
}

TEST_F(RingTest, IncompatibleVersionsAndTakenRolesAreRefused) {
  {
    COsRingBuffer writer;
    ASSERT_EQ(writer.Create(m_name.c_str(), true, 100), OS_STS_SUCCESS);
    // Both neighbours of version 1 are refused. The refused attempts do not take the reader role:
    // with the byte restored, a reader can connect.
    for (uint8_t version : {0, 2}) {
      Patch(0, &version, 1);
      COsRingBuffer reader;
      EXPECT_EQ(reader.Connect(m_name.c_str(), false), OS_STS_FAIL);
    }
    EXPECT_EQ(m_capture.Count("version number not compatible"), 2u);
    const uint8_t one = 1;
    Patch(0, &one, 1);
    COsRingBuffer reader;
    ASSERT_EQ(reader.Connect(m_name.c_str(), false), OS_STS_SUCCESS);
    // A role stays taken after its holder detached (the block lives while the other
    // side holds it).
    writer.Detach();
    COsRingBuffer second;
    EXPECT_EQ(second.Connect(m_name.c_str(), true), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count("writer process is already in use"), 1u);
    const std::string other = m_dir.Path() + "/other";
    COsRingBuffer creator;
    ASSERT_EQ(creator.Create(other.c_str(), true, 100), OS_STS_SUCCESS);
    ASSERT_EQ(second.Connect(other.c_str(), false), OS_STS_SUCCESS);
    second.Detach();
    EXPECT_EQ(reader.Connect(other.c_str(), false), OS_STS_FAIL);  // still holds its own block
    reader.Detach();
    // After Detach the object itself is free, so this time it is the reader role that is refused,
    // taken by second and kept after its Detach.
    EXPECT_EQ(reader.Connect(other.c_str(), false), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count("reader process is already in use"), 1u);
    EXPECT_EQ(m_capture.Count("memory already created or connected to"), 1u);
    COsRingBuffer third;
    EXPECT_EQ(third.Connect((m_dir.Path() + "/missing").c_str(), true), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count("unable to map view of file"), 1u);
    EXPECT_EQ(third.Connect(other.c_str(), true), OS_STS_FAIL);  // usable after the refusal
  }
}

// Damage the other process could leave in the header or a record header: each gives 1
// with its line and nothing outside the block (bounded to the ring's size and the rest
// poisoned) is touched.
TEST_F(RingTest, DamagedHeadersAreRefusedWithoutTouchingAnythingOutside) {
  // The position at counts bytes from the start of the block. Write does not report damage in a
  // record header, so the last three cases are seen by the reader alone; damage in the ring header
  // is seen by both.
  struct Case {
    const char* what;
    size_t at;
    int32_t value;
    bool writerSees;
    bool readerSees;
  };
  // The block has 304 bytes, so 4000 lies past its end, 100 is below 88 + 16, and 92 is not a
  // multiple of 8. In a record header the length comes first and the consumed count 4 bytes later;
  // the standing record has a length of 20, so 30 consumed is too many.
  const Case cases[] = {
      {"total larger than the mapping", 2, 4096, true, true},
      {"total below header and record", 2, 100, true, true},
      {"write offset past the end", 10, 4000, true, true},
      {"write offset inside the header", 10, 40, true, true},
      {"read offset unaligned", 14, 92, true, true},
      {"read offset negative", 14, -8, true, true},
      {"free larger than the data area", 6, 4096, true, true},
      {"free negative", 6, -16, true, true},
      {"record length larger than the data area", 88 + 0, 4000, false, true},
      {"record consumed past its length", 88 + 4, 30, false, true},
      {"record consumed negative", 88 + 4, -30, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_name = m_dir.Path() + "/damaged" + std::to_string(&c - cases);
    COsRingBuffer writer;
    COsRingBuffer reader;
    ASSERT_EQ(writer.Create(m_name.c_str(), true, 200), OS_STS_SUCCESS);
    ASSERT_EQ(reader.Connect(m_name.c_str(), false), OS_STS_SUCCESS);
    const std::string record(20, 'r');
    int32_t count = 0;
    ASSERT_EQ(writer.Write(record.data(), 0, 20, &count), OS_STS_SUCCESS);
    Patch32(c.at, c.value);
    const int32_t total = 88 + 200 + 16;
    for (COsRingBuffer* ring : {&writer, &reader}) {
      // The two objects map the block at different addresses, so both need the bound and the
      // poison. Instrumented access between byte 304 and 4096 then ends in a sanitizer report.
      COsRingBufferProbe::SetBound(*ring, total);
      ASAN_POISON_MEMORY_REGION(COsRingBufferProbe::Block(*ring) + total, 4096 - total);
    }
    m_capture.Clear();
    char buffer[64];
    int32_t remaining = 0;
    EXPECT_EQ(writer.Write(record.data(), 0, 20, &count), c.writerSees ? OS_STS_FAIL : OS_STS_SUCCESS);
    EXPECT_EQ(reader.Read(buffer, 0, sizeof buffer, &count, &remaining), c.readerSees ? OS_STS_FAIL : OS_STS_SUCCESS);
    // PendingBytes answers 0 here without a damage line of its own, so the count below comes from
    // Write and Read only.
    EXPECT_EQ(reader.PendingBytes(), 0);
    EXPECT_EQ(m_capture.CountContaining("is damaged..."), (c.writerSees ? 1u : 0u) + (c.readerSees ? 1u : 0u));
    for (COsRingBuffer* ring : {&writer, &reader}) {
      ASAN_UNPOISON_MEMORY_REGION(COsRingBufferProbe::Block(*ring) + total, 4096 - total);
    }
  }
}

// Every prefix and every flipped byte of a block with standing records, read and written
// through a ring bounded to exactly the bytes given.
TEST_F(RingTest, FeedDamagedInput) {
  COsRingBuffer writer;
  COsRingBuffer reader;
  ASSERT_EQ(writer.Create(m_name.c_str(), true, 150), OS_STS_SUCCESS);
  ASSERT_EQ(reader.Connect(m_name.c_str(), false), OS_STS_SUCCESS);
  int32_t count = 0;
  const std::string text = "a record that wraps around the end of the data area, twice over";
  // A record takes 63 bytes rounded to 64 plus 16, so 80 of the 168. The first two are read and
  // move the offset to 88 + 160 = 248, 8 bytes before the end; the third stays unread, so the
  // damaged copies contain a standing record.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(writer.Write(text.data(), 0, static_cast<int32_t>(text.size()), &count), OS_STS_SUCCESS);
    char buffer[100];
    if (i < 2) {
      ASSERT_EQ(reader.Read(buffer, 0, sizeof buffer, &count, nullptr), OS_STS_SUCCESS);
    }
  }
  const int32_t total = 88 + 152 + 16;
  const std::string valid = FileBytes(total);
  uint8_t* writerBlock = COsRingBufferProbe::Block(writer);
  uint8_t* readerBlock = COsRingBufferProbe::Block(reader);
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [&](char* data, size_t size) {
    if (size < 88) return;            // a mapping always holds the header
    memcpy(writerBlock, data, size);  // the same file under both mappings
    COsRingBufferProbe::SetBound(writer, size);
    COsRingBufferProbe::SetBound(reader, size);
    ASAN_POISON_MEMORY_REGION(writerBlock + size, 4096 - size);
    ASAN_POISON_MEMORY_REGION(readerBlock + size, 4096 - size);
    char buffer[300];
    int32_t n = 0;
    int32_t remaining = 0;
    (void)reader.PendingBytes();  // any count: the point is what it touches
    // Four rounds mix reads of 1, 38, 75 and 112 bytes with writes, so offsets taken from damaged
    // bytes are used again after they have moved.
    for (int i = 0; i < 4; ++i) {
      (void)reader.Read(buffer, 0, 1 + 37 * i, &n, &remaining);  // any status, as above
      (void)writer.Write(text.data(), 0, static_cast<int32_t>(text.size()), &n);
    }
    // The poison is lifted before the next input, whose memcpy may be longer than this one.
    ASAN_UNPOISON_MEMORY_REGION(writerBlock + size, 4096 - size);
    ASAN_UNPOISON_MEMORY_REGION(readerBlock + size, 4096 - size);
  });
}

}  // namespace
