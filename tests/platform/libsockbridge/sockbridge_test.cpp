#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/libsockbridge/UnixCommDevice.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "tests/platform/libsockbridge/framing_reads.h"
#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace sockbridge;

constexpr uint32_t kTwoMiB = 2u * 1024 * 1024;
constexpr char kName[] = "MovDash";

// Connects a client in the child; the exit code is 90 + the step that failed.
int WithClient(const std::function<int(UnixCommHost&)>& body) {
  UnixCommHost host;
  if (!host.connect(kName)) return 90;
  for (int attempt = 0; !host.open(); ++attempt) {
    if (attempt > 200) return 91;
    usleep(10000);
  }
  return body(host);
}

// A raw client socket, for bytes the library would never send.
int RawClient(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class SockBridgeTest : public ::testing::Test {
 protected:
  ScannerTestSettings settings;
  SockLogCapture log;
  UnixCommDevice device;

  void SetUp() override { ASSERT_TRUE(device.connect(kName)) << log.All(); }
  int Accept() { return device.open(5); }
};

TEST_F(SockBridgeTest, MessagesArriveWholeAndInOrderBothWays) {
  const std::vector<uint32_t> sizes = {8, 16, 70, 65544, kTwoMiB, 0, 1};
  ChildPeer peer([&] {
    return WithClient([&](UnixCommHost& host) {
      for (size_t i = 0; i < sizes.size(); ++i) {
        const std::vector<unsigned char> bytes = Pattern(sizes[i], static_cast<unsigned>(i));
        uint32_t written = 0;
        if (host.write(bytes.data(), sizes[i], written) != kOk || written != sizes[i]) return 1;
      }
      // Then the parent's messages come back.
      std::vector<unsigned char> buffer(kTwoMiB);
      for (size_t i = 0; i < sizes.size(); ++i) {
        uint32_t length = 0;
        if (host.read(buffer.data(), kTwoMiB, length) != kOk || length != sizes[i]) return 2;
        if (!std::equal(buffer.begin(), buffer.begin() + length, Pattern(sizes[i], 100 + unsigned(i)).begin()))
          return 3;
      }
      return 0;
    });
  });
  const int connection = Accept();
  ASSERT_GE(connection, 0);
  std::vector<unsigned char> buffer(kTwoMiB);
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint32_t length = 12345;
    ASSERT_EQ(device.read(connection, buffer.data(), kTwoMiB, length), kOk) << "message " << i;
    ASSERT_EQ(length, sizes[i]);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + length, Pattern(sizes[i], unsigned(i)).begin()))
        << "message " << i;
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::vector<unsigned char> bytes = Pattern(sizes[i], 100 + static_cast<unsigned>(i));
    uint32_t written = 0;
    ASSERT_EQ(device.write(connection, bytes.data(), sizes[i], written), kOk);
    EXPECT_EQ(written, sizes[i]);
  }
  EXPECT_EQ(peer.Wait(), 0);
  uint32_t length = 1;
  EXPECT_EQ(device.read(connection, buffer.data(), kTwoMiB, length), kClosed);
  EXPECT_EQ(length, 0u);
}

// A 65,544-byte message read with room for 65,536, then an 8-byte one.
TEST_F(SockBridgeTest, LongerMessageThanCapacity) {
  struct Case {
    bool partial;
    std::vector<std::pair<int, uint32_t>> reads;  // status and length of each read
  };
  const Case cases[] = {
      {false, {{kTooLong, 65544}, {kOk, 8}, {kClosed, 0}}},
      {true, {{kOk, 65536}, {kOk, 8}, {kOk, 8}, {kClosed, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partial ? "partial reads" : "whole-message reads");
    device.setPartialReads(c.partial);
    const std::vector<unsigned char> big = Pattern(65544, 1);
    const std::vector<unsigned char> next = Pattern(8, 2);
    ChildPeer peer([&] {
      return WithClient([&](UnixCommHost& host) {
        uint32_t written = 0;
        if (host.write(big.data(), 65544, written) != kOk) return 1;
        return host.write(next.data(), 8, written) == kOk ? 0 : 2;
      });
    });
    const int connection = Accept();
    ASSERT_GE(connection, 0);
    std::vector<unsigned char> received;
    std::vector<unsigned char> buffer(65536);
    for (const auto& expected : c.reads) {
      uint32_t length = 0;
      EXPECT_EQ(device.read(connection, buffer.data(), 65536, length), expected.first);
      EXPECT_EQ(length, expected.second);
      if (expected.first == kOk) received.insert(received.end(), buffer.begin(), buffer.begin() + length);
    }
    std::vector<unsigned char> sent = c.partial ? big : std::vector<unsigned char>();
    sent.insert(sent.end(), next.begin(), next.end());
    EXPECT_EQ(received, sent);
    EXPECT_EQ(peer.Wait(), 0);
    device.close(connection);
  }
}

// Every reader kind on every prefix of a stream of messages (one without payload, one
// longer than a whole read's capacity): the reads the framing gives up to the cut, then
// the end between two messages or a broken stream inside one, also where the cut falls
// in a length prefix read ahead with the payload before it.
TEST(SockBridgeFraming, EveryPrefixOfAStreamReadsAsTheFramingSays) {
  const auto message = [](uint32_t length, unsigned seed) {
    framing::Bytes bytes = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8), 0, 0};
    const std::vector<unsigned char> body = Pattern(length, seed);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  framing::Bytes stream;
  for (const auto& part : {message(5, 1), message(0, 2), message(3, 3), message(300, 4), message(1, 5)}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  struct Capacity {
    bool partial;
    uint32_t bytes;
  };
  for (const Capacity capacity : {Capacity{false, 512}, Capacity{false, 100}, Capacity{true, 100}}) {
    for (const framing::Reader reader :
         {framing::Reader::Whole, framing::Reader::Taken, framing::Reader::TakenAhead, framing::Reader::Alternating}) {
      SCOPED_TRACE(std::string(framing::NameOf(reader)) + (capacity.partial ? ", partial" : ", whole") + " of " +
                   std::to_string(capacity.bytes));
      for (size_t cut = 0; cut <= stream.size(); ++cut) {
        const framing::Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::vector<framing::Read> expected = framing::ExpectedReads(prefix, capacity.partial, capacity.bytes);
        const std::vector<framing::Read> actual =
            framing::ActualReads(prefix, capacity.partial, capacity.bytes, reader);
        ASSERT_EQ(actual.size(), expected.size()) << "cut after " << cut << " bytes";
        for (size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ(actual[i].status, expected[i].status) << "cut after " << cut << " bytes, read " << i;
          EXPECT_EQ(actual[i].length, expected[i].length) << "cut after " << cut << " bytes, read " << i;
          EXPECT_TRUE(actual[i].bytes == expected[i].bytes) << "cut after " << cut << " bytes, read " << i;
        }
      }
    }
  }
}

// A length prefix a payload taker read ahead is the start of the next read of either
// kind, counts as something to read for a wait (a message without payload may be all
// there is), and is dropped with the connection it came on. The server sends the
// messages of each step in one send, so that all of them are there for the first read.
TEST_F(SockBridgeTest, APrefixReadAheadStartsTheNextReadAndEndsWithItsConnection) {
  ChildPeer peer([&] {
    return WithClient([&](UnixCommHost& host) {
      framing::Bytes taken;
      const PayloadTaker greedy = framing::CopyingTaker(taken, true);
      char buffer[64];
      uint32_t length = 0;
      bool readable = false;
      bool woken = false;
      // Ten bytes and a message without payload: only the reader holds the second now.
      if (host.readWith(64, length, greedy) != kOk || length != 10) return 1;
      if (host.waitReadable(-1, 2000, readable, woken) != kOk || !readable) return 2;
      if (host.read(buffer, sizeof buffer, length) != kOk || length != 0) return 3;
      uint32_t written = 0;
      if (host.write("next", 4, written) != kOk) return 4;
      // Three bytes and two: the plain read takes the second from the prefix read ahead.
      if (host.readWith(64, length, greedy) != kOk || length != 3 || taken != framing::Bytes{'o', 'n', 'e'}) return 5;
      if (host.read(buffer, sizeof buffer, length) != kOk || length != 2 || std::memcmp(buffer, "tw", 2) != 0) return 6;
      if (host.write("again", 5, written) != kOk) return 7;
      // Four bytes and the first three of another prefix, whose rest never comes: the
      // next connection's first message is read from its own start.
      if (host.readWith(64, length, greedy) != kOk || length != 4) return 8;
      host.close();
      if (!host.open()) return 9;
      if (host.readWith(512, length, greedy) != kOk || length != 256 || taken != Pattern(256, 9)) return 10;
      return 0;
    });
  });
  const int connection = Accept();
  ASSERT_GE(connection, 0);
  const auto sendRaw = [connection](const std::string& bytes) {
    ASSERT_EQ(send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  using namespace std::string_literals;
  sendRaw(
      "\x0a\0\0\0"
      "0123456789"
      "\0\0\0\0"s);
  char buffer[16];
  uint32_t length = 0;
  ASSERT_EQ(device.read(connection, buffer, sizeof buffer, length), kOk);
  sendRaw(
      "\x03\0\0\0"
      "one"
      "\x02\0\0\0"
      "tw"s);
  ASSERT_EQ(device.read(connection, buffer, sizeof buffer, length), kOk);
  // Kept with the new connection's prefix (256: its low byte 0), they would read as a
  // message of 5 bytes.
  sendRaw(
      "\x04\0\0\0"
      "four"
      "\x05\0\0"s);
  const int second = Accept();
  ASSERT_GE(second, 0);
  const std::vector<unsigned char> fresh = Pattern(256, 9);
  uint32_t written = 0;
  ASSERT_EQ(device.write(second, fresh.data(), 256, written), kOk);
  EXPECT_EQ(peer.Wait(), 0);
  device.close(connection);
  device.close(second);
}

// A relay's reads and writes whose payload the caller moves on the descriptor: the same
// framing as read and write, parts of a long message, a time-out refused, and an end
// inside a message that breaks the connection.
TEST_F(SockBridgeTest, PayloadMovedByTheCallerKeepsTheFraming) {
  device.setPartialReads(true);
  const std::vector<unsigned char> big = Pattern(65544, 3);
  const std::vector<unsigned char> small = Pattern(5, 4);
  // The client reads with readWith, each payload taken by plain recv, and echoes every
  // part with writeWith; then sends a message and goes inside the next one.
  ChildPeer peer([&] {
    return WithClient([&](UnixCommHost& host) {
      host.setPartialReads(true);
      std::vector<unsigned char> part(65536);
      const PayloadTaker take = [&part](int fd, uint32_t count, uint32_t& moved, Ahead& /*ahead*/) {
        moved = 0;
        while (moved < count) {
          const ssize_t got = recv(fd, part.data() + moved, count - moved, 0);
          if (got <= 0) return got == 0 ? kClosed : errno;
          moved += static_cast<uint32_t>(got);
        }
        return kOk;
      };
      for (const uint32_t want : {65536U, 8U, 5U}) {
        uint32_t length = 0;
        if (host.readWith(65536, length, take) != kOk || length != want) return 10;
        const int put = host.writeWith(length, [&part, length](int fd) {
          return send(fd, part.data(), length, MSG_NOSIGNAL) == static_cast<ssize_t>(length) ? kOk : kPeerGone;
        });
        if (put != kOk) return 11;
      }
      if (host.setReadTimeout(50) != kOk) return 12;
      uint32_t length = 0;
      if (host.readWith(65536, length, take) != kNotSupported) return 13;
      if (host.setReadTimeout(kBlock) != kOk) return 14;
      // The next message ends after 2 of its 9 bytes: the stream is broken for good.
      if (host.readWith(65536, length, take) != kReset) return 15;
      return host.readWith(65536, length, take) == kReset ? 0 : 16;
    });
  });
  const int connection = Accept();
  ASSERT_GE(connection, 0);
  uint32_t written = 0;
  ASSERT_EQ(device.write(connection, big.data(), static_cast<uint32_t>(big.size()), written), kOk);
  ASSERT_EQ(device.write(connection, small.data(), static_cast<uint32_t>(small.size()), written), kOk);
  std::vector<unsigned char> echoed;
  std::vector<unsigned char> buffer(65536);
  for (const uint32_t want : {65536U, 8U, 5U}) {
    uint32_t length = 0;
    ASSERT_EQ(device.read(connection, buffer.data(), 65536, length), kOk);
    EXPECT_EQ(length, want) << "every part came back as one message of its own";
    echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + length);
  }
  std::vector<unsigned char> sent = big;
  sent.insert(sent.end(), small.begin(), small.end());
  EXPECT_EQ(echoed, sent);
  // A message of 9 bytes of which only 2 come.
  const unsigned char cut[] = {9, 0, 0, 0, 1, 2};
  ASSERT_EQ(send(connection, cut, sizeof cut, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof cut));
  device.close(connection);
  EXPECT_EQ(peer.Wait(), 0);
}

// How reads end: time-outs before and inside a message, closes before and inside one.
TEST_F(SockBridgeTest, ReadEndings) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;  // what the raw peer sends
    bool closes;                       // then closes (else stays silent)
    int status;
  };
  const Case cases[] = {
      {"silent peer", {}, false, kTimedOut},
      {"stall in the length", {8, 0}, false, kReset},
      {"stall in the body", {8, 0, 0, 0, 1, 2}, false, kReset},
      {"orderly close", {}, true, kClosed},
      {"close in the length", {8}, true, kReset},
      {"close in the body", {8, 0, 0, 0, 1, 2, 3}, true, kReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    ChildPeer peer([&] {
      close(hold[1]);
      const int fd = RawClient(device.path());
      if (fd < 0) return 1;
      if (!c.bytes.empty() && send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL) != ssize_t(c.bytes.size())) {
        return 2;
      }
      char byte;
      if (!c.closes) (void)!::read(hold[0], &byte, 1);  // until the parent is done
      close(fd);
      return 0;
    });
    close(hold[0]);
    const int connection = Accept();
    ASSERT_GE(connection, 0);
    ASSERT_EQ(device.setReadTimeout(connection, 150), kOk);
    std::vector<unsigned char> buffer(64);
    uint32_t length = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device.read(connection, buffer.data(), 64, length), c.status);
    EXPECT_EQ(length, 0u);
    if (!c.closes) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    }
    // A stream broken inside a message stays broken.
    if (c.status == kReset) {
      EXPECT_EQ(device.read(connection, buffer.data(), 64, length), kReset);
    }
    close(hold[1]);
    EXPECT_EQ(peer.Wait(), 0);
    device.close(connection);
  }
}

TEST_F(SockBridgeTest, ClientTimeOutAndWriteToGonePeer) {
  ChildPeer peer([&] {
    return WithClient([&](UnixCommHost& host) {
      // Nothing comes: 11 after the time-out, then the server goes and the read sees it.
      if (host.setReadTimeout(100) != kOk) return 1;
      char buffer[16];
      uint32_t length = 0;
      if (host.read(buffer, sizeof buffer, length) != kTimedOut) return 2;
      if (host.setReadTimeout(kBlock) != kOk) return 3;
      uint32_t written = 0;
      if (host.write("ready", 5, written) != kOk) return 4;
      if (host.read(buffer, sizeof buffer, length) != kClosed) return 5;
      // No SIGPIPE: the write returns 32 and this process lives on.
      if (host.write("late", 4, written) != kPeerGone || written != 0) return 6;
      host.close();
      return host.write("x", 1, written) == kNotConnected ? 0 : 7;
    });
  });
  const int connection = Accept();
  ASSERT_GE(connection, 0);
  char buffer[16];
  uint32_t length = 0;
  ASSERT_EQ(device.read(connection, buffer, sizeof buffer, length), kOk);
  device.close(connection);
  EXPECT_EQ(peer.Wait(), 0);
}

// Short time-outs still find bytes that are already there, and the client can
// wait for its link and a descriptor of its own at once.
TEST_F(SockBridgeTest, ShortTimeOutsAndWaitingBesideAnotherDescriptor) {
  ChildPeer peer([&] {
    return WithClient([&](UnixCommHost& host) {
      int wake[2];
      if (pipe(wake) != 0) return 1;
      bool readable = true;
      bool woken = true;
      if (host.waitReadable(wake[0], 20, readable, woken) != kTimedOut || readable || woken) return 2;
      if (write(wake[1], "w", 1) != 1) return 3;
      if (host.waitReadable(wake[0], kBlock, readable, woken) != kOk || readable || !woken) return 4;
      uint32_t written = 0;
      if (host.write("ready", 5, written) != kOk) return 5;
      // The server's message: waiting finds it, then a 1 ms read takes it.
      if (host.waitReadable(-1, 5000, readable, woken) != kOk || !readable || woken) return 6;
      if (host.setReadTimeout(1) != kOk) return 7;
      char buffer[16];
      uint32_t length = 0;
      for (int i = 0; i < 3; ++i) {
        if (host.read(buffer, sizeof buffer, length) != kOk || length != 4) return 10 + i;
      }
      return 0;
    });
  });
  const int connection = Accept();
  ASSERT_GE(connection, 0);
  char buffer[16];
  uint32_t length = 0;
  ASSERT_EQ(device.read(connection, buffer, sizeof buffer, length), kOk);
  uint32_t written = 0;
  for (const char* text : {"one.", "two.", "thr."}) ASSERT_EQ(device.write(connection, text, 4, written), kOk);
  device.close(connection);
  EXPECT_EQ(peer.Wait(), 0);
}

// A message from a file: the prefix, then the file's bytes from its offset; what a
// file no longer holds goes out as zeros; a gone peer gives 32 without a signal.
TEST_F(SockBridgeTest, MessagesFromAFileKeepTheirLength) {
  TempDir folder;
  const std::string path = folder / "data";
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  WriteText(path, data);
  ChildPeer peer([&] {
    return WithClient([&](UnixCommHost& host) {
      const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (file < 0) return 1;
      uint32_t fromFile = 0;
      if (host.writeFromFile("head", 4, file, 70000, fromFile) != kOk || fromFile != 70000) return 2;
      if (host.writeFromFile(nullptr, 0, file, 65536, fromFile) != kOk || fromFile != 65536) return 3;
      // 64,464 bytes are left: 1,000 more go out as zeros.
      if (host.writeFromFile("x", 1, file, 65464, fromFile) != kOk || fromFile != 64464) return 4;
      if (host.writeFromFile("e", 1, file, 0, fromFile) != kOk || fromFile != 0) return 5;
      char buffer[8];
      uint32_t length = 0;
      if (host.read(buffer, sizeof buffer, length) != kClosed) return 6;
      if (lseek(file, 0, SEEK_SET) != 0) return 7;
      if (host.writeFromFile("late", 4, file, 100000, fromFile) != kPeerGone) return 8;
      (void)close(file);  // read only
      return 0;
    });
  });
  const int connection = Accept();
  ASSERT_GE(connection, 0);
  std::vector<char> buffer(kTwoMiB);
  uint32_t length = 0;
  ASSERT_EQ(device.read(connection, buffer.data(), kTwoMiB, length), kOk);
  EXPECT_EQ(std::string(buffer.data(), length), "head" + data.substr(0, 70000));
  ASSERT_EQ(device.read(connection, buffer.data(), kTwoMiB, length), kOk);
  EXPECT_EQ(std::string(buffer.data(), length), data.substr(70000, 65536));
  ASSERT_EQ(device.read(connection, buffer.data(), kTwoMiB, length), kOk);
  EXPECT_EQ(std::string(buffer.data(), length), "x" + data.substr(135536) + std::string(1000, '\0'));
  ASSERT_EQ(device.read(connection, buffer.data(), kTwoMiB, length), kOk);
  EXPECT_EQ(std::string(buffer.data(), length), "e");
  device.close(connection);
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(SockBridgeTest, ServerWriteToGonePeerGives32WithoutSignal) {
  ChildPeer peer([&] { return WithClient([](UnixCommHost&) { return 0; }); });
  const int connection = Accept();
  ASSERT_GE(connection, 0);
  char buffer[16];
  uint32_t length = 0;
  ASSERT_EQ(device.read(connection, buffer, sizeof buffer, length), kClosed);
  uint32_t written = 1;
  EXPECT_EQ(device.write(connection, "late", 4, written), kPeerGone);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(peer.Wait(), 0);
  device.close(connection);
  EXPECT_EQ(device.write(connection, "x", 1, written), kNotConnected);
  EXPECT_EQ(device.read(connection, buffer, sizeof buffer, length), kNotConnected);
  EXPECT_EQ(device.setReadTimeout(connection, 5), kNotConnected);
}

// A connection opened after setSendBuffer takes a message that the system's default
// buffer (about 200 KiB) would hold back until the peer read part of it.
TEST_F(SockBridgeTest, ASendBufferSetBeforeOpenTakesALargeMessageUnread) {
  std::ifstream limitFile("/proc/sys/net/core/wmem_max");
  uint64_t limit = 0;
  limitFile >> limit;
  if (limit < kTwoMiB) GTEST_SKIP() << "the system holds send buffers to " << limit << " bytes";
  UnixCommHost host;
  host.setSendBuffer(kTwoMiB);
  ASSERT_TRUE(host.connect(kName));
  ASSERT_TRUE(host.open()) << log.All();
  const int connection = Accept();
  ASSERT_GE(connection, 0);
  const std::string message(kTwoMiB / 2, 'b');
  std::promise<int> done;
  std::future<int> result = done.get_future();
  std::thread writer([&] {
    uint32_t written = 0;
    done.set_value(host.write(message.data(), static_cast<uint32_t>(message.size()), written));
  });
  const bool wroteUnread = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::vector<char> buffer(kTwoMiB);
  uint32_t length = 0;
  EXPECT_EQ(device.read(connection, buffer.data(), static_cast<uint32_t>(buffer.size()), length),
            kOk);  // frees a waiting writer
  writer.join();
  EXPECT_TRUE(wroteUnread) << "the write waited for the reader";
  EXPECT_EQ(result.get(), kOk);
  EXPECT_EQ(std::string(buffer.data(), length), message);
  device.close(connection);
}

TEST_F(SockBridgeTest, StaleSocketFileIsReplaced) {
  const std::string path = device.path();
  // A server that died without removing its file.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  device.disconnect();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(stale);
  ASSERT_TRUE(device.connect(kName)) << log.All();
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  ChildPeer peer([&] {
    return WithClient([](UnixCommHost& host) {
      uint32_t written = 0;
      return host.write("hello", 5, written);
    });
  });
  const int connection = Accept();
  ASSERT_GE(connection, 0);
  char buffer[8];
  uint32_t length = 0;
  EXPECT_EQ(device.read(connection, buffer, sizeof buffer, length), kOk);
  EXPECT_EQ(std::string(buffer, length), "hello");
  EXPECT_EQ(peer.Wait(), 0);
  // disconnect removes the name; a file of another kind under it is refused.
  device.disconnect();
  EXPECT_NE(lstat(path.c_str(), &info), 0);
  const int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  close(file);
  EXPECT_FALSE(device.connect(kName));
  EXPECT_EQ(log.Count("not a socket"), 1u) << log.All();
}

TEST(SockBridgeNames, NameTooLongForASocketAddressFailsConnect) {
  ScannerTestSettings settings;
  SockLogCapture log;
  const std::string name(120, 'n');
  UnixCommHost host;
  UnixCommDevice device;
  EXPECT_FALSE(host.connect(name));
  EXPECT_FALSE(device.connect(name));
  EXPECT_EQ(log.Count("does not fit a socket address"), 2u) << log.All();
  EXPECT_EQ(log.Count(name), 2u);
  // A name that fits binds without I/O, even with nobody listening.
  EXPECT_TRUE(host.connect("Nobody"));
  EXPECT_FALSE(host.open());
  EXPECT_FALSE(host.isOpen());
  char buffer[4];
  uint32_t length = 7;
  EXPECT_EQ(host.read(buffer, sizeof buffer, length), kNotConnected);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(log.Count("Nobody"), 0u) << "a missing server is the callers' normal retry case";
}

TEST_F(SockBridgeTest, OpenTimesOutWithoutAClient) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device.open(1), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// A server of several clients waits for all of them and for the next one at once: it is
// told which connections have something for a read (a message or an end) and whether a
// client waits to be accepted; a number it did not hand out is never waited on.
TEST_F(SockBridgeTest, WaitAnyTellsWhichConnectionsAreReadyAndWhetherAClientWaits) {
  const int first = RawClient(device.path());
  const int second = RawClient(device.path());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const int a = Accept();
  const int b = Accept();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::vector<int> ready;
  bool incoming = true;
  EXPECT_EQ(device.waitAny({a, b}, 50, ready, incoming), kTimedOut);
  const unsigned char message[] = {1, 0, 0, 0, 0x42};
  ASSERT_EQ(write(second, message, sizeof message), static_cast<ssize_t>(sizeof message));
  EXPECT_EQ(device.waitAny({a, b, first}, 1000, ready, incoming), kOk);  // first: not ours
  EXPECT_EQ(ready, std::vector<int>{b});
  EXPECT_FALSE(incoming);
  const int third = RawClient(device.path());
  ASSERT_GE(third, 0);
  close(first);  // an end is ready for a read too
  uint32_t length = 0;
  unsigned char buffer[8];
  ASSERT_EQ(device.read(b, buffer, sizeof buffer, length), kOk);
  EXPECT_EQ(device.waitAny({a, b}, 1000, ready, incoming), kOk);
  EXPECT_EQ(ready, std::vector<int>{a});
  EXPECT_TRUE(incoming);
  const int c = device.open(0);
  EXPECT_GE(c, 0);
  for (int connection : {a, b, c}) device.close(connection);
  close(second);
  close(third);
}

// Closing a connection while another thread reads it: the read returns at once, the peer
// sees the end at once, and the next connection is accepted as usual.
TEST_F(SockBridgeTest, CloseDuringAReadEndsTheReadAndThePeerSeesTheEnd) {
  const int peer = RawClient(device.path());
  ASSERT_GE(peer, 0);
  const int connection = Accept();
  ASSERT_GE(connection, 0);
  int status = -1;
  std::thread reader([&] {
    std::vector<unsigned char> buffer(64);
    uint32_t length = 0;
    status = device.read(connection, buffer.data(), 64, length);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader waits in its read
  const auto closed = std::chrono::steady_clock::now();
  device.close(connection);
  // The peer sees the end without the reader having returned first.
  timeval limit{5, 0};
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  char byte = 0;
  EXPECT_EQ(recv(peer, &byte, 1, 0), 0);
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(1));
  EXPECT_NE(status, kOk);
  const int next = RawClient(device.path());
  ASSERT_GE(next, 0);
  const int accepted = Accept();
  EXPECT_GE(accepted, 0);
  device.close(accepted);
  close(next);
  close(peer);
}

}  // namespace
