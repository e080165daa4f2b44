// The channel object over real loopback sockets inside the case's own network
// namespace: whole writes, cancels from another thread, refused and malformed
// connects, the single-use listener, the graceful close, the end of a thread's child and
// the ICMP echo.
#include "hostlib/system/os_cossocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhread.h"
#include "tests/support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 49.9 ms counts as 49. The lower bounds in the tests therefore
// lie a little under the nominal wait.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A plain listening socket of the test's own on host, port chosen by the system.
int PlainListener(const char* host, int backlog, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, host, &address.sin_addr);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, backlog) != 0) return -1;
  // The port was left 0 for bind, so only getsockname can tell which one the system chose. It
  // comes in network byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return fd;
}

// Blocks until the connection is made or refused. On failure the descriptor is already closed and
// the caller gets -1.
int PlainConnect(const char* host, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host, &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Polls first, so the accept is reached only when a connection is waiting. Gives -1 when none came
// within ms.
int AcceptWithin(int listener, int ms) {
  pollfd entry{listener, POLLIN, 0};
  if (poll(&entry, 1, ms) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads until the peer's end of data (or 20 s) and returns what came.
std::string ReadToEnd(int fd, int pauseEveryMs = 0) {
  std::string got;
  char buffer[16384];
  const auto start = Clock::now();
  while (MsSince(start) < 20000) {
    pollfd entry{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the 20 s limit is checked again even when nothing arrives.
    if (poll(&entry, 1, 100) != 1) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // The end of data and a read error both end the loop, and the caller sees the difference only
    // in what is missing from the result.
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    // Sleeping after each read of at most 16384 bytes makes a slow reader, so the sender's buffers
    // fill up.
    if (pauseEveryMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseEveryMs));
  }
  return got;
}

// A linear congruential generator with a fixed seed, of which the top byte is used. Each call
// gives the same bytes for a size, and a lost, repeated or misplaced piece shows up in a
// comparison, which it would not with one repeated character. The unsigned arithmetic wraps by
// design.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t seed = 7;
  for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return bytes;
}

class SocketTest : public ::testing::Test {
 protected:
  // A COsSocket connected to a plain peer; the peer's descriptor in m_peer.
  void Connected(COsSocket& socket) {
    // No second thread is needed: the kernel completes the connection into the listener's queue,
    // and the accept picks it up afterwards. A failed ASSERT here leaves only this helper, not the
    // test that called it.
    uint16_t port = 0;
    m_listener = PlainListener("127.0.0.1", 4, &port);
    ASSERT_GE(m_listener, 0);
    ASSERT_EQ(socket.Connect("127.0.0.1", std::to_string(port).c_str(), "test", 0, 0, 2000, true), OS_STS_SUCCESS);
    m_peer = AcceptWithin(m_listener, 2000);
    ASSERT_GE(m_peer, 0);
  }
  // A descriptor of -1 means none. Tests that connect more than once close both themselves and set
  // them back to -1, so that nothing is closed twice here.
  void TearDown() override {
    if (m_peer >= 0) close(m_peer);
    if (m_listener >= 0) close(m_listener);
  }
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  LogCapture m_capture;
  int m_listener = -1;
  int m_peer = -1;
};

TEST_F(SocketTest, WriteSendsEveryByteToASlowReaderAndTimesOutShortOnAStalledOne) {
  for (size_t size : {size_t{1} << 20, size_t{2} << 20}) {
    SCOPED_TRACE(size);
    COsSocket socket;
    Connected(socket);
    // Buffers far smaller than the data, 16384 bytes against 1 MiB, so one send cannot take it all
    // and Write has to carry on after partial ones.
    ASSERT_EQ(socket.SetBufferSizes(16384, 16384), OS_STS_SUCCESS);
    const std::string data = Pattern(size);
    std::string got;
    // The reader has to run beside Write. With nobody reading, the buffers would fill and Write
    // could not finish.
    std::thread reader([&] { got = ReadToEnd(m_peer, 1); });
    int32_t count = 0;
    EXPECT_EQ(socket.Write(data.data(), static_cast<int32_t>(size), &count, 0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(count, static_cast<int32_t>(size));
    // Close comes before join, because the reader only returns at the end of data.
    socket.Close(false);
    reader.join();
    // Compared inside EXPECT_TRUE so that a failure prints the length and not megabytes of data.
    EXPECT_TRUE(got == data) << got.size();
    close(m_peer);
    close(m_listener);
    m_peer = m_listener = -1;
  }
  COsSocket socket;
  Connected(socket);
  const std::string data = Pattern(8 << 20);
  int32_t count = 0;
  const auto start = Clock::now();
  // Nobody reads from m_peer now, so the buffers fill and Write gives up after its 50 ms. The
  // count tells how much went out before that: more than nothing, less than the 8 MiB.
  EXPECT_EQ(socket.Write(data.data(), static_cast<int32_t>(data.size()), &count, 50, 0), OS_STS_TIMEOUT);
  EXPECT_GE(MsSince(start), 45);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_GT(count, 0);
  EXPECT_LT(count, static_cast<int32_t>(data.size()));
}

TEST_F(SocketTest, CancelFromAnotherThreadEndsABlockedReadAndABlockedConnect) {
  {
    COsSocket socket;
    Connected(socket);
    // The 200 ms give the main thread time to get into its blocking Read before the cancel comes.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      socket.Cancel();
    });
    char buffer[16];
    int32_t count = -1;
    const auto start = Clock::now();
    EXPECT_EQ(socket.Read(buffer, sizeof buffer, &count, 10000, 3, nullptr, nullptr, false), OS_STS_CANCELLED);
    // Far below the read's own limit of 10000 ms, so it was the cancel that ended it.
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(count, 0);
    canceller.join();
    EXPECT_EQ(m_capture.CountContaining("Cancel on "), 1u);
    // The channel stays usable after the cancel.
    ASSERT_EQ(write(m_peer, "abc", 3), 3);
    EXPECT_EQ(socket.Read(buffer, sizeof buffer, &count, 2000, 3, nullptr, nullptr, false), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(buffer, count), "abc");
  }
  // A listener whose queue is full drops new connection requests, so a connect waits.
  uint16_t port = 0;
  const int full = PlainListener("127.0.0.3", 0, &port);
  ASSERT_GE(full, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because a filler that finds the queue full would otherwise hold up the test
    // itself.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  // Lets the first filler's handshake finish, so that the queue is full when the connect under
  // test starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  COsSocket socket;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    socket.Cancel();
  });
  const auto start = Clock::now();
  EXPECT_EQ(socket.Connect("127.0.0.3", std::to_string(port).c_str(), "test", 0, 0, 10000, true), OS_STS_CANCELLED);
  // The cancel comes after 300 ms. An earlier return would mean that the connect was never
  // waiting.
  EXPECT_GE(MsSince(start), 250);
  EXPECT_LT(MsSince(start), 5000);
  canceller.join();
  EXPECT_EQ(m_capture.Count("sock>>> WSAConnect canceled..."), 1u);
  // The fillers stay open until here, since they are what keeps the queue full.
  for (int fd : fillers) close(fd);
  close(full);
}

TEST_F(SocketTest, ACallersCancelObjectEndsABlockedReadAndLeavesDataReadsAlone) {
  COsSocket socket;
  Connected(socket);
  COsSync cancel;
  ASSERT_EQ(cancel.EventCreate(nullptr, nullptr, 1), OS_STS_SUCCESS);
  char buffer[16];
  int32_t count = -1;
  // Not set: data that arrives is read as ever.
  ASSERT_EQ(write(m_peer, "abc", 3), 3);
  EXPECT_EQ(socket.Read(buffer, sizeof buffer, &count, 2000, 3, nullptr, &cancel, false), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "abc");
  // Set from another thread while the read waits: the read ends with 8.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(cancel.EventSet(), OS_STS_SUCCESS);
  });
  const auto start = Clock::now();
  EXPECT_EQ(socket.Read(buffer, sizeof buffer, &count, 10000, 3, nullptr, &cancel, false), OS_STS_CANCELLED);
  // The lower bound shows that the read really waited for the event, which is set after 200 ms.
  EXPECT_GE(MsSince(start), 150);
  EXPECT_LT(MsSince(start), 5000);
  setter.join();
  // Set before an accept begins: it ends at once, and the listener is still there.
  COsSocket listener;
  ASSERT_EQ(listener.SocketCreate("127.0.0.1", "0", OS_SOCKETTYPE_TCP, "test"), OS_STS_SUCCESS);
  ASSERT_EQ(listener.Listen(1), OS_STS_SUCCESS);
  // Set again here, so the accept starts with the event set whether or not the cancelled read used
  // up the first one.
  ASSERT_EQ(cancel.EventSet(), OS_STS_SUCCESS);
  const auto acceptStart = Clock::now();
  EXPECT_EQ(listener.Accept(10000, nullptr, &cancel), OS_STS_CANCELLED);
  EXPECT_LT(MsSince(acceptStart), 5000);
}

TEST_F(SocketTest, TheEndOfTheGivenThreadsChildEndsAReadAndAnAccept) {
  COsSocket socket;
  Connected(socket);
  COsThread thread;
  char buffer[16];
  int32_t count = -1;
  {
    // The child lives for 0.3 s, long enough for the read to be waiting when it ends.
    ASSERT_EQ(thread.Spawn(0, "/bin/sleep", "sleep", "0.3", nullptr), OS_STS_SUCCESS);
    const auto start = Clock::now();
    // The socket stays silent, so only the end of the child can end this read before its 10 s are
    // over.
    EXPECT_EQ(socket.Read(buffer, sizeof buffer, &count, 10000, 3, &thread, nullptr, false), OS_STS_PROCESSEXITED);
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(m_capture.Count("sock>>> select: thread wants to exit..."), 1u);
    // Once the end has been reported the thread holds no process any more. That is why the read
    // below can be given the same thread and still wait for data.
    EXPECT_EQ(thread.SpawnGetProcess(), 0u);
  }
  // A thread whose child has ended adds nothing: data is read as ever.
  ASSERT_EQ(write(m_peer, "abc", 3), 3);
  EXPECT_EQ(socket.Read(buffer, sizeof buffer, &count, 2000, 3, &thread, nullptr, false), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "abc");
  COsSocket listener;
  ASSERT_EQ(listener.SocketCreate("127.0.0.1", "0", OS_SOCKETTYPE_TCP, "test"), OS_STS_SUCCESS);
  ASSERT_EQ(listener.Listen(1), OS_STS_SUCCESS);
  // The same thread object can spawn again after its first child has ended.
  ASSERT_EQ(thread.Spawn(0, "/bin/sleep", "sleep", "0.3", nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(listener.Accept(10000, &thread, nullptr), OS_STS_PROCESSEXITED);
  // The captured lines add up over the whole test: one from the read, one from this accept.
  EXPECT_EQ(m_capture.Count("sock>>> select: thread wants to exit..."), 2u);
  thread.SpawnTerminate(5000);
}

TEST_F(SocketTest, ConnectFailsOnARefusedPortAndOnAHostThatIsNoAddress) {
  uint16_t port = 0;
  // Binding and closing at once yields a port number that was free a moment ago, so a connect to
  // it is refused.
  const int gone = PlainListener("127.0.0.1", 1, &port);
  ASSERT_GE(gone, 0);
  close(gone);  // nobody listens there now
  struct Case {
    const char* host;
    const char* line;
  };
  // 111 is ECONNREFUSED on Linux. The other three never get as far as a connect: inet_pton takes
  // dotted numbers only, so a name, a part above 255 and an empty text all fail there.
  const Case cases[] = {{"127.0.0.1", "sock>>> WSAConnect failed...111"},
                        {"localhost", "sock>>> connect: inet_pton failed...<localhost>"},
                        {"300.1.2.3", "sock>>> connect: inet_pton failed...<300.1.2.3>"},
                        {"", "sock>>> connect: inet_pton failed...<>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    COsSocket socket;
    // Cleared for each case, so the count of 1 belongs to this connect alone.
    m_capture.Clear();
    EXPECT_EQ(socket.Connect(c.host, std::to_string(port).c_str(), "test", 0, 0, 2000, true), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count(c.line), 1u);
    int32_t count = -1;
    EXPECT_EQ(socket.Write("x", 1, &count, 0, 0), OS_STS_INVALID);  // nothing left open
  }
  // A null host is 127.0.0.1.
  const int listener = PlainListener("127.0.0.1", 1, &port);
  COsSocket socket;
  ASSERT_EQ(socket.Connect(nullptr, std::to_string(port).c_str(), "test", 0, 0, 2000, true), OS_STS_SUCCESS);
  char host[64];
  char text[16];
  // After a connect this gives the address connected to. The local end has a port of its own,
  // which would not match the listener's.
  ASSERT_EQ(socket.GetAddress(host, sizeof host, text, sizeof text), OS_STS_SUCCESS);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_EQ(std::string(text), std::to_string(port));
  close(listener);
}

TEST_F(SocketTest, AListenerAcceptsOneConnectionAndThenNoLongerListens) {
  COsSocket server;
  ASSERT_EQ(server.SocketCreate("127.0.0.2", "0", OS_SOCKETTYPE_TCP, "test"), OS_STS_SUCCESS);
  char host[64];
  char port[16];
  ASSERT_EQ(server.GetAddress(host, sizeof host, port, sizeof port), OS_STS_SUCCESS);
  EXPECT_STREQ(host, "127.0.0.2");
  // Port 0 was asked for and a real number is already known before Listen, so SocketCreate is what
  // binds.
  ASSERT_NE(std::string(port), "0");
  ASSERT_EQ(server.Listen(4), OS_STS_SUCCESS);
  // A timeout does not use the listener up: the next accept on it succeeds.
  EXPECT_EQ(server.Accept(100, nullptr, nullptr), OS_STS_TIMEOUT);
  const int client = PlainConnect("127.0.0.2", static_cast<uint16_t>(atoi(port)));
  ASSERT_GE(client, 0);
  ASSERT_EQ(server.Accept(2000, nullptr, nullptr), OS_STS_SUCCESS);
  // The first accept ended the listening, so a second client is refused instead of being queued.
  EXPECT_EQ(PlainConnect("127.0.0.2", static_cast<uint16_t>(atoi(port))), -1);
  EXPECT_EQ(server.Accept(100, nullptr, nullptr), OS_STS_INVALID);
  ASSERT_EQ(write(client, "hello", 5), 5);
  char buffer[8];
  int32_t count = 0;
  // The object that listened now carries the accepted connection itself, so it is read from
  // directly.
  ASSERT_EQ(server.Read(buffer, sizeof buffer, &count, 2000, 0, nullptr, nullptr, false), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "hello");
  close(client);
}

TEST_F(SocketTest, GracefulCloseWaitsForThePeersEndOfDataAtMostThreeSeconds) {
  for (bool peerCloses : {true, false}) {
    SCOPED_TRACE(peerCloses);
    COsSocket socket;
    Connected(socket);
    std::atomic<bool> sawEnd{false};
    std::thread peer([&] {
      char buffer[16];
      pollfd entry{m_peer, POLLIN, 0};
      // A read of 0 is the end of data, which proves that Close(true) shut down its sending side
      // while it still waited for the peer.
      if (poll(&entry, 1, 5000) == 1 && read(m_peer, buffer, sizeof buffer) == 0) sawEnd = true;
      if (peerCloses) {
        // An ASSERT in this lambda ends only the peer's thread function, not the test.
        ASSERT_EQ(write(m_peer, "late", 4), 4);  // dropped by the closing side
        shutdown(m_peer, SHUT_WR);
      }
    });
    const auto start = Clock::now();
    socket.Close(true);
    const int64_t took = MsSince(start);
    peer.join();
    EXPECT_TRUE(sawEnd);
    if (peerCloses) {
      // Well under the limit of three seconds: the peer's end of data ends the wait early.
      EXPECT_LT(took, 1000);
    } else {
      // This peer never ends its side, so Close has to give up by itself after about 3000 ms.
      EXPECT_GE(took, 2900);
      EXPECT_LT(took, 4500);
    }
    close(m_peer);
    close(m_listener);
    m_peer = m_listener = -1;
  }
}

TEST_F(SocketTest, ReadsOfNothingAskForARetryAndTheEndIsADisconnect) {
  COsSocket socket;
  Connected(socket);
  char buffer[16];
  int32_t count = -1;
  EXPECT_EQ(socket.Read(buffer, sizeof buffer, &count, 0, 0, nullptr, nullptr, false), OS_STS_TIMEOUT);
  EXPECT_EQ(count, 0);
  // With nothing to read, ReadString asks for a retry where Read with the same zero timeout
  // reports a timeout.
  EXPECT_EQ(socket.ReadString(buffer, sizeof buffer, &count, 0, 0), OS_STS_RETRY);
  EXPECT_EQ(socket.Read(buffer, sizeof buffer, &count, 100, 0, nullptr, nullptr, false), OS_STS_TIMEOUT);
  ASSERT_EQ(write(m_peer, "0123456789abcdefXYZ", 19), 19);
  // The reads below have a timeout of 0 and do not wait, so the bytes must have arrived before
  // they start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Of the 19 bytes sent, 16 fill the whole buffer with no room for a terminating zero, which is
  // why the text is built from count. The other 3 stay for the next read.
  ASSERT_EQ(socket.ReadString(buffer, 16, &count, 0, 0), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "0123456789abcdef");
  ASSERT_EQ(socket.Read(buffer, sizeof buffer, &count, 0, 0, nullptr, nullptr, false), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "XYZ");
  shutdown(m_peer, SHUT_WR);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(socket.Read(buffer, sizeof buffer, &count, 0, 0, nullptr, nullptr, false), OS_STS_DISCONNECTED);
  // The end of data is reported again on each further read, with or without a timeout.
  EXPECT_EQ(socket.Read(buffer, sizeof buffer, &count, 1000, 0, nullptr, nullptr, false), OS_STS_DISCONNECTED);
  // The buffer sizes are what the system reports: twice what was asked on Linux.
  ASSERT_EQ(socket.SetBufferSizes(32768, 65536), OS_STS_SUCCESS);
  int32_t send = 0;
  int32_t receive = 0;
  ASSERT_EQ(socket.GetBufferSizes(&send, &receive), OS_STS_SUCCESS);
  // The send size is the first argument and the receive size the second: 32768 becomes 65536, and
  // 65536 becomes 131072.
  EXPECT_EQ(send, 65536);
  EXPECT_EQ(receive, 131072);
}

TEST_F(SocketTest, MessageQueueKindsAreRefusedAndTheDefaultKindFollowsNoSetting) {
  COsSocket socket;
  EXPECT_EQ(socket.Connect("@MESSAGEQUEUE", "a;b", "c", 0, 0, 100, true), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("Unsupported...8"), 1u);
  EXPECT_EQ(socket.Connect("@MESSAGEQUEUE", "/tmp/socket/rname", "c", 0, 0, 100, true), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("Unsupported...6"), 1u);
  EXPECT_EQ(socket.Connect("@SHAREDMEMORY", "/tmp/socket/xname", "c", 0, 0, 100, true), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("bad port...</tmp/socket/xname>"), 1u);
  EXPECT_EQ(socket.SocketCreate(nullptr, "0", OS_SOCKETTYPE_MESSAGEQUEUE, "c"), OS_STS_FAIL);
  // The type given outright is refused with the same line as "a;b" above, so the count goes from 1
  // to 2.
  EXPECT_EQ(m_capture.Count("Unsupported...8"), 2u);
  EXPECT_EQ(socket.SocketCreate(nullptr, nullptr, OS_SOCKETTYPE_TCP, "c"), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("a_szPort is null..."), 1u);
  int32_t count = 0;
  COsSocket fresh;
  // A socket that was never connected or created gives FAIL here, while one whose connect failed
  // gives INVALID.
  EXPECT_EQ(fresh.Write("x", 1, &count, 0, 0), OS_STS_FAIL);
  // The three p's are what is logged, and the text has to match exactly.
  EXPECT_EQ(m_capture.Count("Unsuppported...0"), 1u);
  EXPECT_EQ(fresh.GetSendRetryCount(), 8);
  EXPECT_EQ(fresh.GetSendRetryDelay(), 100);
  EXPECT_EQ(OsSocketDefaultType(), OS_SOCKETTYPE_SHAREDMEMORY);
}

TEST_F(SocketTest, PingCountsOnlyAnEchoReplyToItsOwnRequest) {
  EXPECT_EQ(OsSocketPing("127.0.0.2", 2, 1000), OS_STS_SUCCESS);
  // With a count of 0 even an address that has just answered ends in a timeout and the failure
  // line.
  EXPECT_EQ(OsSocketPing("127.0.0.2", 0, 1000), OS_STS_TIMEOUT);
  EXPECT_EQ(m_capture.Count("ping failed: <127.0.0.2>"), 1u);
  // Echo requests ignored inside this namespace: the raw socket still sees our own.
  const int fd = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY | O_CLOEXEC);
  // The setting belongs to the network namespace, so only this case's own loopback stops
  // answering.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "1", 1), 1);
  close(fd);
  const auto start = Clock::now();
  EXPECT_EQ(OsSocketPing("127.0.0.2", 2, 300), OS_STS_TIMEOUT);
  // Two tries of 300 ms make 600. Seeing its own request and taking it for a reply would end the
  // ping much sooner.
  EXPECT_GE(MsSince(start), 550);
  EXPECT_EQ(m_capture.Count("ping failed: <127.0.0.2>"), 2u);
}

}  // namespace
