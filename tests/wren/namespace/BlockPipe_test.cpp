// Blocks held in pipes on their way from one socket to the next: every byte arrives in
// order over TCP and local sockets, for blocks from one byte to more than the pipes
// hold; a peer that ends inside a block; a copy into a buffer; a dropped block.
#include "wren/BlockPipe.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_pair.h"
#include "tests/support/test_text.h"
#include "tests/wren/namespace/wren_test_support.h"

namespace {

// A connected pair of blocking stream sockets: TCP on the loopback, or local.
struct SocketPair {
  int a = -1;
  int b = -1;
  explicit SocketPair(bool tcp) {
    if (!tcp) {
      int ends[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
        a = ends[0];
        b = ends[1];
      }
      return;
    }
    (void)LoopbackTcpPair(&a, &b);  // a case finds both ends -1 when it failed
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

bool SendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t put = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (put <= 0) return false;
    at += static_cast<size_t>(put);
  }
  return true;
}

std::string ReceiveExactly(int fd, size_t size) {
  std::string bytes(size, '\0');
  size_t at = 0;
  while (at < size) {
    const ssize_t got = recv(fd, &bytes[at], size - at, 0);
    if (got <= 0) break;
    at += static_cast<size_t>(got);
  }
  bytes.resize(at);
  return bytes;
}

// The bytes waiting on fd once count have arrived, or after two seconds (TCP may still
// carry what was sent).
size_t Arrived(int fd, size_t count) {
  int waiting = 0;
  (void)WaitFor([&] { return ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<size_t>(waiting) >= count; }, 2000);
  return static_cast<size_t>(waiting);
}

TEST(BlockPipe, BlocksCrossWholeAndInOrderOverTcpAndLocalSockets) {
  // Up to the hub's largest block, and beyond what the pipes (and the lent buffer) hold.
  const size_t sizes[] = {1, 4096, 65536, 0x200400 - 16, 6U << 20};
  std::vector<char> lent(0x200400);
  for (const bool copied : {false, true}) {
    for (const bool tcp : {true, false}) {
      SCOPED_TRACE(tcp ? "TCP" : "local");
      SCOPED_TRACE(copied ? "copied into the lent buffer (or its own)" : "spliced");
      SocketPair in(tcp);
      SocketPair out(tcp);
      ASSERT_GE(in.b, 0);
      ASSERT_GE(out.b, 0);
      BlockPipe block;
      block.lendBuffer(lent.data(), static_cast<uint32_t>(lent.size()));
      unsigned seed = 1;
      for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string sent = RandomBlock(size, seed++);
        std::thread writer([&] { EXPECT_TRUE(SendAll(in.a, sent)); });
        std::string received;
        std::thread reader([&] { received = ReceiveExactly(out.b, size); });
        uint32_t moved = 0;
        const uint32_t count = static_cast<uint32_t>(size);
        EXPECT_EQ(copied ? block.fillCopied(in.b, count, &moved) : block.fill(in.b, count, &moved), 0);
        EXPECT_EQ(moved, size);
        EXPECT_EQ(block.size(), size);
        writer.join();
        EXPECT_EQ(block.empty(out.a), 0);
        reader.join();
        EXPECT_EQ(block.size(), 0U);
        EXPECT_TRUE(received == sent) << "the same bytes in the same order";
      }
      // Copied out into the very buffer it was lent (a block for several out-tubes).
      const std::string sent = RandomBlock(65536, seed);
      ASSERT_TRUE(SendAll(in.a, sent));
      uint32_t moved = 0;
      EXPECT_EQ(copied ? block.fillCopied(in.b, 65536, &moved) : block.fill(in.b, 65536, &moved), 0);
      EXPECT_EQ(block.copyOut(lent.data()), 0);
      EXPECT_TRUE(std::string(lent.data(), sent.size()) == sent);
      EXPECT_EQ(block.size(), 0U);
    }
  }
}

// A fill says whether its sender streams, when asked to look: bytes waited behind its
// block (spliced, copied into the lent buffer and into its own, a block larger than it,
// over both kinds of socket), or the caller's busy count was positive then, also for
// the last block; never when not asked.
TEST(BlockPipe, AFillNotesWhetherBytesWaitBehindItsBlock) {
  std::vector<char> lent(8192);
  struct Asking {
    const char* name;
    bool note;
    int busy;  // -1: no busy count given
  };
  const Asking askings[] = {
      {"noted", true, -1}, {"not asked", false, -1}, {"noted, nothing busy", true, 0}, {"noted, busy", true, 2}};
  for (const int way : {0, 1, 2}) {
    for (const bool tcp : {true, false}) {
      SCOPED_TRACE(tcp ? "TCP" : "local");
      SCOPED_TRACE(way == 0 ? "spliced" : way == 1 ? "copied into the lent buffer" : "copied into its own");
      const size_t size = way == 2 ? 3 * lent.size() : 4096;
      for (const Asking& asking : askings) {
        SCOPED_TRACE(asking.name);
        const bool busyThen = asking.busy > 0;
        SocketPair in(tcp);
        ASSERT_GE(in.b, 0);
        BlockPipe block;
        block.lendBuffer(lent.data(), static_cast<uint32_t>(lent.size()));
        std::atomic<int> busy{asking.busy};
        block.noteFollowing(asking.note, asking.busy < 0 ? nullptr : &busy);
        const std::string first = RandomBlock(size, 7);
        const std::string second = RandomBlock(size, 8);
        ASSERT_TRUE(SendAll(in.a, first + second));
        // Both blocks have arrived before the first is taken (TCP may still carry them).
        ASSERT_EQ(Arrived(in.b, 2 * size), 2 * size);
        for (const bool last : {false, true}) {
          uint32_t moved = 0;
          const uint32_t count = static_cast<uint32_t>(size);
          EXPECT_EQ(way == 0 ? block.fill(in.b, count, &moved) : block.fillCopied(in.b, count, &moved), 0);
          EXPECT_EQ(moved, size);
          const bool streams = asking.note && (busyThen || !last);
          EXPECT_EQ(block.followed(), streams) << (last ? "the last block" : "a block with one behind");
          busy = 0;  // the earlier blocks written since: the answer stays the fill's
          EXPECT_EQ(block.followed(), streams);
          busy = asking.busy;
          std::vector<char> out(size);
          EXPECT_EQ(block.copyOut(out.data()), 0);
          EXPECT_TRUE(std::string(out.data(), size) == (last ? second : first));
          EXPECT_FALSE(block.followed()) << "a block dropped or taken says nothing of the next";
        }
      }
    }
  }
}

// A copied fill given room for what follows its block takes, in the same call, the
// bytes already waiting behind the block up to that room (the next message's length
// prefix) and counts them as a following block; nothing when nothing waits, when there
// is no room, when the block is still on its way, or when it does not fit the lent
// buffer. What it leaves stays on the socket.
TEST(BlockPipe, ACopiedFillReadsWhatWaitsBehindItsBlockAheadUpToItsRoom) {
  std::vector<char> lent(8192);
  struct Row {
    const char* name;
    size_t block;
    size_t behind;  // bytes sent after the block
    uint32_t room;
    bool late;  // the second half of the block and what follows come after the fill began
    uint32_t ahead;
  };
  const Row rows[] = {
      {"a prefix and more behind", 4096, 10, 4, false, 4},
      {"two bytes behind", 4096, 2, 4, false, 2},
      {"nothing behind", 4096, 0, 4, false, 0},
      {"no room", 4096, 10, 0, false, 0},
      {"the block still arriving", 4096, 10, 4, true, 0},
      {"larger than the lent buffer", 3 * 8192, 10, 4, false, 0},
  };
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "TCP" : "local");
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SocketPair in(tcp);
      ASSERT_GE(in.b, 0);
      BlockPipe block;
      block.lendBuffer(lent.data(), static_cast<uint32_t>(lent.size()));
      block.noteFollowing(true);
      const std::string sent = RandomBlock(row.block, 3);
      const std::string after = RandomBlock(row.behind, 4);
      const size_t early = row.late ? row.block / 2 : sent.size() + after.size();
      const std::string all = sent + after;
      ASSERT_TRUE(SendAll(in.a, all.substr(0, early)));
      // Everything sent so far has arrived before the fill (TCP may still carry it).
      ASSERT_EQ(Arrived(in.b, early), early);
      std::thread rest([&] {
        if (!row.late) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(SendAll(in.a, all.substr(early)));
      });
      unsigned char bytes[4] = {};
      sockbridge::Ahead ahead;
      ahead.bytes = bytes;
      ahead.room = row.room;
      uint32_t moved = 0;
      EXPECT_EQ(block.fillCopied(in.b, static_cast<uint32_t>(row.block), &moved, &ahead), 0);
      rest.join();
      EXPECT_EQ(moved, row.block);
      EXPECT_EQ(ahead.got, row.ahead);
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(bytes), ahead.got) == after.substr(0, ahead.got));
      EXPECT_EQ(block.followed(), row.behind > 0) << "bytes waited behind the block, read ahead or not";
      std::vector<char> out(row.block);
      EXPECT_EQ(block.copyOut(out.data()), 0);
      EXPECT_TRUE(std::string(out.data(), out.size()) == sent);
      EXPECT_TRUE(ReceiveExactly(in.b, after.size() - ahead.got) == after.substr(ahead.got)) << "the rest is left";
    }
  }
}

TEST(BlockPipe, APeerThatEndsInsideABlockCopiesAndDrops) {
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "TCP" : "local");
    SocketPair in(tcp);
    ASSERT_GE(in.b, 0);
    BlockPipe block;
    // What came before the end stays held and can be copied out.
    const std::string part = RandomBlock(100000, 7);
    ASSERT_TRUE(SendAll(in.a, part));
    ASSERT_EQ(shutdown(in.a, SHUT_WR), 0);
    uint32_t moved = 0;
    EXPECT_EQ(block.fill(in.b, 200000, &moved), EHOSTDOWN);
    EXPECT_EQ(moved, part.size());
    std::string copy(block.size(), '\0');
    EXPECT_EQ(block.copyOut(&copy[0]), 0);
    EXPECT_TRUE(copy == part);
    EXPECT_EQ(block.size(), 0U);
    // A dropped block leaves nothing behind for the next one.
    SocketPair again(tcp);
    ASSERT_TRUE(SendAll(again.a, RandomBlock(3000, 8)));
    EXPECT_EQ(block.fill(again.b, 3000, &moved), 0);
    block.clear();
    EXPECT_EQ(block.size(), 0U);
    const std::string next = RandomBlock(10, 9);
    ASSERT_TRUE(SendAll(again.a, next));
    EXPECT_EQ(block.fill(again.b, 10, &moved), 0);
    std::string copied(10, '\0');
    EXPECT_EQ(block.copyOut(&copied[0]), 0);
    EXPECT_TRUE(copied == next);
  }
}

TEST(BlockPipe, AnEmptyToAPeerThatWentFailsWithoutASignal) {
  SocketPair in(false);
  SocketPair out(true);
  ASSERT_GE(out.b, 0);
  BlockPipe block;
  ASSERT_TRUE(SendAll(in.a, RandomBlock(65536, 5)));
  uint32_t moved = 0;
  ASSERT_EQ(block.fill(in.b, 65536, &moved), 0);
  close(out.b);
  out.b = -1;
  // The first send may still be taken before the reset arrives: at most a few more.
  int error = 0;
  for (int i = 0; i < 8 && error == 0; ++i) {
    if (i > 0) {
      ASSERT_TRUE(SendAll(in.a, RandomBlock(65536, 5)));
      ASSERT_EQ(block.fill(in.b, 65536, &moved), 0);
    }
    error = block.empty(out.a);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
  EXPECT_EQ(block.size(), 0U);
}

}  // namespace
