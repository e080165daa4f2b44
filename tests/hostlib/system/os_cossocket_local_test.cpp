// Local channels between this process and a second one (tests/hostlib/fixtures
// channel_peer, started as a child of a thread object): duplex and one-way transfers
// with digests compared on both sides, the handshake in the ring files, ports that
// leave the socket folder, a peer that dies, cancels and a creator that is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_cossocketimpl.h"
#include "hostlib/system/os_costhread.h"
#include "tests/support/forked_child.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Size of one write and of the read buffer. The 4 MiB of the duplex test are 64 such chunks
// exactly.
constexpr int32_t kChunk = 65536;

int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The byte at index of the pattern a side writes (the peer's own uses seed 0x5A).
uint8_t PatternByte(uint64_t index, uint32_t seed) {
  // The product is computed in 64 bits and the cast keeps the low byte. Index 0 gives the seed
  // itself; index 1 gives 0xBB before the seed, so 0x1E with seed 0xA5.
  return static_cast<uint8_t>(((index * 2654435761u) >> 13) ^ seed);
}

// Each byte depends on its absolute index only, so chunks made at successive offsets join up to
// the same bytes as one call for the whole range.
std::string Pattern(uint64_t from, size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(PatternByte(from + i, seed));
  return bytes;
}

// 64 hex digits and the terminator fill the 65 bytes.
std::string Digest(const std::string& bytes) {
  char hex[65] = {};
  EXPECT_EQ(Sha256Hex(hex, sizeof hex, bytes.data(), bytes.size()), OS_STS_SUCCESS);
  return hex;
}

// name is folder, the role letter, a 17-digit stamp, channel, "_pid", pid and ".socket".
bool Generated(const std::string& name, const std::string& folder, char role, const std::string& channel,
               const std::string& pid) {
  const std::string head = folder + "/" + role;
  const std::string tail = channel + "_pid" + pid + ".socket";
  // The exact length is checked first, which keeps the offsets in the comparisons and in the digit
  // loop within the name.
  if (name.size() != head.size() + 17 + tail.size()) return false;
  if (name.compare(0, head.size(), head) != 0 || name.compare(head.size() + 17, tail.size(), tail) != 0) return false;
  for (size_t i = head.size(); i < head.size() + 17; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// Lowest byte first, whatever the machine's own order: 0x1234 becomes 34 12 and six zero bytes.
std::string LittleEndian(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// A peer process ended with the test, whatever happened.
struct Peer {
  // A failed assertion returns from the test early, so the child is ended here and not at the end
  // of each test.
  ~Peer() { thread.SpawnTerminate(5000); }
  // Its lines until it ends.
  std::vector<std::string> Lines() {
    // Stops at the first result other than success, be it the end of the output or a wait of 30
    // seconds without a line. The lines keep their newline, which the expected texts include.
    std::vector<std::string> lines;
    char line[256];
    uint32_t length = 0;
    while (thread.SpawnReadLine(line, sizeof line, &length, 30000) == OS_STS_SUCCESS) lines.emplace_back(line, length);
    return lines;
  }
  COsThread thread;
};

class LocalChannelTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    Make();
    // Puts the socket folder below a temporary directory. The peer gets the same directory and
    // root on its command line, so both sides agree on where the rings lie.
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, m_log.Path().c_str()), OS_STS_SUCCESS);
    m_root = m_cfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY);
  }
  // The numbers are turned into named strings first because Spawn takes plain C strings, and the
  // null ends its argument list. The child's output is piped, as the tests read its lines.
  void Start(Peer& peer, const char* mode, const std::string& port, int64_t bytes) {
    const std::string parent = std::to_string(getpid());
    const std::string count = std::to_string(bytes);
    ASSERT_EQ(peer.thread.Spawn(OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY, NVQ_TEST_CHANNEL_PEER, "channel_peer",
                                m_log.Path().c_str(), m_root.c_str(), mode, port.c_str(), parent.c_str(),
                                count.c_str(), nullptr),
              OS_STS_SUCCESS);
  }
  // host and port of a new creator.
  void Address(COsSocket& socket, std::string* host, std::string* port) {
    char hostText[64] = {};
    // Large enough for two full paths, since a duplex port is two ring names joined by a
    // semicolon.
    char portText[1100] = {};
    ASSERT_EQ(socket.GetAddress(hostText, sizeof hostText, portText, sizeof portText), OS_STS_SUCCESS);
    *host = hostText;
    *port = portText;
  }
  std::string Folder() const { return m_log.Path() + "/socket"; }

  TempDir m_log;
  std::string m_root;
};

// The creator's port names its reader ring first and its writer ring second. After the handshake
// it writes 4 MiB, then reads 4 MiB, and the peer's digests confirm both directions.
TEST_F(LocalChannelTest, ADuplexChannelCarriesFourMebibytesEachWay) {
  COsSocket creator;
  ASSERT_EQ(creator.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHAREDMEMORY, "chan"), OS_STS_SUCCESS);
  EXPECT_EQ(creator.Listen(1), OS_STS_SUCCESS);
  std::string host;
  std::string port;
  Address(creator, &host, &port);
  EXPECT_EQ(host, "@SHAREDMEMORY");
  const std::string pid = std::to_string(getpid());
  const size_t split = port.find(';');
  ASSERT_NE(split, std::string::npos) << port;
  EXPECT_TRUE(Generated(port.substr(0, split), Folder(), 'r', "chan", pid)) << port;
  EXPECT_TRUE(Generated(port.substr(split + 1), Folder(), 'w', "chan", pid)) << port;
  constexpr int64_t kBytes = 4 << 20;
  Peer peer;
  Start(peer, "duplex", port, kBytes);
  // Must succeed before the ring files are examined, because the peer's process id is only there
  // once it has connected.
  ASSERT_EQ(creator.Accept(10000, nullptr, nullptr), OS_STS_SUCCESS);
  // Both handshakes hold the creator's and the peer's process ids.
  const std::string both = LittleEndian(getpid()) + LittleEndian(PidOfProcessHandle(peer.thread.SpawnGetProcess()));
  for (const std::string& ring : {port.substr(0, port.find(';')), port.substr(port.find(';') + 1)}) {
    // The ids are looked for as two neighbouring 8-byte values, creator first, within the first
    // 128 bytes of each file.
    EXPECT_NE(ReadText(ring).substr(0, 128).find(both), std::string::npos) << ring;
  }
  std::string sent;
  for (int64_t at = 0; at < kBytes; at += kChunk) {
    const std::string chunk = Pattern(static_cast<uint64_t>(at), kChunk, 0xA5);
    int32_t count = 0;
    ASSERT_EQ(creator.Write(chunk.data(), kChunk, &count, 0, 0), OS_STS_SUCCESS);
    ASSERT_EQ(count, kChunk);
    sent += chunk;
  }
  std::string received;
  std::vector<char> buffer(kChunk);
  // A read may return less than a full buffer, so the loop goes by the total received and not by a
  // number of reads.
  while (static_cast<int64_t>(received.size()) < kBytes) {
    int32_t count = 0;
    ASSERT_EQ(creator.Read(buffer.data(), kChunk, &count, 20000, 0, nullptr, nullptr, false), OS_STS_SUCCESS);
    received.append(buffer.data(), static_cast<size_t>(count));
  }
  EXPECT_EQ(received, Pattern(0, kBytes, 0x5A));
  // The peer reports a digest of what it read (R) and of what it wrote (W), in that order, and
  // then ends.
  EXPECT_EQ(peer.Lines(), (std::vector<std::string>{"R" + Digest(sent) + "\n", "W" + Digest(received) + "\n"}));
}

// A one-way creator has a single ring, so its port is one name with the letter w and no semicolon.
TEST_F(LocalChannelTest, AOneWayChannelUnderAGeneratedNameAndPortsThatLeaveTheFolder) {
  COsSocket creator;
  ASSERT_EQ(creator.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHAREDMEMORY_WRITE, "one"), OS_STS_SUCCESS);
  std::string host;
  std::string port;
  Address(creator, &host, &port);
  EXPECT_EQ(host, "@SHAREDMEMORY");
  EXPECT_TRUE(Generated(port, Folder(), 'w', "one", std::to_string(getpid()))) << port;
  constexpr int64_t kBytes = 1 << 20;
  Peer peer;
  Start(peer, "read", port, kBytes);
  ASSERT_EQ(creator.Accept(10000, nullptr, nullptr), OS_STS_SUCCESS);
  // A write larger than the ring goes in several records.
  const std::string bytes = Pattern(0, kBytes, 0x33);
  int32_t count = 0;
  ASSERT_EQ(creator.Write(bytes.data(), 300000, &count, 0, 0), OS_STS_SUCCESS);
  EXPECT_EQ(count, 300000);
  // 748576 bytes remain after the large write: 11 full chunks and a last one of 27680. The step is
  // the count written, which the assertion ties to the requested size.
  for (int64_t at = 300000; at < kBytes; at += count) {
    const int32_t size = static_cast<int32_t>(kBytes - at < kChunk ? kBytes - at : kChunk);
    ASSERT_EQ(creator.Write(bytes.data() + at, size, &count, 0, 0), OS_STS_SUCCESS);
    ASSERT_EQ(count, size);
  }
  EXPECT_EQ(peer.Lines(), std::vector<std::string>{"R" + Digest(bytes) + "\n"});
  // Names come from the peer: one outside the socket folder, or climbing out of it, is
  // refused.
  const std::string outside[] = {"/tmp/elsewhere/rname.socket", Folder() + "/../rname.socket", "../rname.socket",
                                 Folder() + "/../w1;" + Folder() + "/w2"};
  for (const std::string& bad : outside) {
    SCOPED_TRACE(bad);
    COsSocket connector;
    m_capture.Clear();
    EXPECT_EQ(connector.Connect("@SHAREDMEMORY", bad.c_str(), "c", 0, 0, 100, true), OS_STS_FAIL);
    EXPECT_EQ(m_capture.CountContaining("bad port...<"), 1u);
  }
}

// The read is given 30 seconds but must fail within 5, which shows that it noticed the peer's
// death and did not just run into its timeout.
TEST_F(LocalChannelTest, APeerThatDiesEndsTheCreatorsReadAndAnUnboundedAcceptReadsTheHandshake) {
  COsSocket creator;
  ASSERT_EQ(creator.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHAREDMEMORY, "die"), OS_STS_SUCCESS);
  std::string host;
  std::string port;
  Address(creator, &host, &port);
  Peer peer;
  Start(peer, "hold", port, 0);
  ASSERT_EQ(creator.Accept(OS_INFINITE, nullptr, nullptr), OS_STS_SUCCESS);
  char line[64];
  uint32_t length = 0;
  // Waiting for this line makes sure the peer itself has finished connecting before it is killed.
  ASSERT_EQ(peer.thread.SpawnReadLine(line, sizeof line, &length, 10000), OS_STS_SUCCESS);
  ASSERT_EQ(std::string(line, length), "connected\n");
  const long pid = PidOfProcessHandle(peer.thread.SpawnGetProcess());
  // kill with 0 would signal the test's own process group, so a missing id has to stop the test
  // here.
  ASSERT_GT(pid, 0);
  std::thread killer([pid] {
    // Gives the read below time to start waiting, so that the death interrupts a wait in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(static_cast<pid_t>(pid), SIGKILL);
  });
  const auto start = Clock::now();
  char buffer[64];
  // Starts at a value no read returns, so the 0 expected afterwards must have been written by
  // Read.
  int32_t count = -1;
  EXPECT_EQ(creator.Read(buffer, sizeof buffer, &count, 30000, 0, nullptr, nullptr, false), OS_STS_FAIL);
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_EQ(count, 0);
  killer.join();
}

TEST_F(LocalChannelTest, ACancelOrAThreadsChildEndsTheCreatorsWaitsAndAConnectorFindsNoCreatorGone) {
  COsSocket creator;
  ASSERT_EQ(creator.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHAREDMEMORY, "cancel"), OS_STS_SUCCESS);
  // No peer ever connects: the first round cancels a waiting Accept, the second a waiting Read,
  // both on the same socket.
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      creator.Cancel();
    });
    const auto start = Clock::now();
    char buffer[16];
    int32_t count = 0;
    EXPECT_EQ(accept ? creator.Accept(20000, nullptr, nullptr)
                     : creator.Read(buffer, sizeof buffer, &count, 20000, 0, nullptr, nullptr, false),
              OS_STS_CANCELLED);
    EXPECT_LT(ElapsedMs(start), 5000);
    // A joinable thread must not be destroyed. The checks above do not return on failure, so this
    // line is reached in each round.
    canceller.join();
  }
  {
    // An accept given a thread also ends when that thread's child does.
    Peer child;
    ASSERT_EQ(child.thread.Spawn(OS_SPAWNFLAGS_NORETRY, "/bin/sleep", "sleep", "0.3", nullptr), OS_STS_SUCCESS);
    const auto start = Clock::now();
    // The result also shows that the two cancels before it have left nothing behind, or this would
    // be OS_STS_CANCELLED.
    EXPECT_EQ(creator.Accept(20000, &child.thread, nullptr), OS_STS_PROCESSEXITED);
    EXPECT_LT(ElapsedMs(start), 5000);
  }
  std::string host;
  std::string port;
  // The address has to be taken while the socket is open; the connector then tries a well-formed
  // port whose rings are gone.
  Address(creator, &host, &port);
  creator.Close(false);
  COsSocket connector;
  EXPECT_EQ(connector.Connect("@SHAREDMEMORY", port.c_str(), "c", 0, 0, 100, true), OS_STS_FAIL);
  EXPECT_EQ(m_capture.CountContaining("RingBuffer.Create failed...<"), 1u);
}

// Cuts the port at each length from 0 to its full size, for a duplex and a one-way kind. Cuts fall
// inside the folder, the stamp, the semicolon and the second name, and none may yield a name
// outside the folder.
TEST_F(LocalChannelTest, EveryPrefixOfAHandedOverPortGivesNamesInsideTheFolderOrNone) {
  const std::string folder = Folder();
  const std::string port = folder + "/r20261215085500123chan_pid42.socket;" + folder + "/w20261215085500123chan_pid42.socket";
  for (int32_t kind : {OS_SOCKETTYPE_SHAREDMEMORY, OS_SOCKETTYPE_SHAREDMEMORY_READ}) {
    for (size_t length = 0; length <= port.size(); ++length) {
      SCOPED_TRACE(length);
      const std::string prefix = port.substr(0, length);
      char reader[512];
      char writer[512];
      if (OsSocketLocalPeerNames(prefix.c_str(), kind, folder.c_str(), reader, writer) == OS_STS_SUCCESS) {
        for (const char* name : {reader, writer}) {
          // A name may stay empty after success, as a one-way port fills only one side.
          if (name[0]) {
            EXPECT_TRUE(OsSocketLocalInside(name, folder.c_str())) << name;
          }
        }
      } else {
        // The buffers are not initialised above, so a failing call has to empty both itself; a
        // caller never sees half a result.
        EXPECT_EQ(reader[0], '\0');
        EXPECT_EQ(writer[0], '\0');
      }
    }
  }
  char reader[512];
  char writer[512];
  // The uncut port must succeed; without this the sweep would also pass if each prefix were
  // refused.
  ASSERT_EQ(OsSocketLocalPeerNames(port.c_str(), OS_SOCKETTYPE_SHAREDMEMORY, folder.c_str(), reader, writer),
            OS_STS_SUCCESS);
  // The creator's reader ring is the connecting side's writer ring.
  EXPECT_EQ(std::string(writer), port.substr(0, port.find(';')));
  EXPECT_EQ(std::string(reader), port.substr(port.find(';') + 1));
}

}  // namespace
