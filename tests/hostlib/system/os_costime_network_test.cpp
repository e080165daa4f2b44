/*
 * Checks network time against an SNTP server that the test runs itself on loopback, with a chosen
 * clock offset, stratum and fault. A test builds a responder, passes its address to
 * OsTimeGetNetwork directly or through a registry file, and compares the record with the local
 * clock read before and after the call. Refused replies are recognised by status and log line. The
 * final test needs no network and feeds text straight to the stripchart parser.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "hostlib/system/os_costime.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_namespace.h"
#include "tests/support/temp_dir.h"

namespace {

// What a responder gets wrong in its replies.
enum class Fault { kNone, kZeroReceiveStamp, kUnsynchronised, kWrongOrigin };

// An SNTP server on a loopback port of its own whose clock runs offsetMs ahead of
// ours; it answers each request until it is destroyed.
class SntpResponder {
 public:
  explicit SntpResponder(int64_t offsetMs, int stratum = 2, Fault fault = Fault::kNone)
      : m_offsetMs(offsetMs), m_stratum(stratum), m_fault(fault) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is zero, so the system picks a free one; getsockname then reads back
    // which.
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, since Serve uses the socket and the fields set before it.
    m_thread = std::thread([this] { Serve(); });
  }
  ~SntpResponder() {
    // The order matters: Serve sees the flag within about one 20 ms poll, and the socket is closed
    // only once no thread can still be using it.
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  // Writes the value in network byte order, filling from the last byte: 0x0102 puts 2 in at[7], 1
  // in at[6] and zero in the rest.
  static void Stamp(uint8_t* at, uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) at[i] = static_cast<uint8_t>(value);
  }
  uint64_t Now() const {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        m_offsetMs * 1000000;
    // NTP counts seconds from 1900, the system clock from 1970; the constant is the distance
    // between them.
    const uint64_t seconds = static_cast<uint64_t>(ns / 1000000000) + 2208988800ull;
    // Seconds go in the upper half and the fraction, in units of 1/2^32 second, in the lower. Half
    // a second is 500000000, which becomes 0x80000000; the shift cannot overflow, as the remainder
    // is below 2^30.
    return (seconds << 32) | ((static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000u);
  }
  void Serve() {
    while (!m_stop) {
      pollfd entry{m_fd, POLLIN, 0};
      if (poll(&entry, 1, 20) <= 0) continue;
      uint8_t packet[48];
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (recvfrom(m_fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), &length) != 48) continue;
      uint8_t reply[48] = {};
      // Version 4 and mode 4, a server's answer, with leap indicator 0: the byte is 0x24. The
      // unsynchronised fault sets the top two bits and makes it 0xE4.
      reply[0] = (4 << 3) | 4;
      if (m_fault == Fault::kUnsynchronised) reply[0] |= 3 << 6;
      reply[1] = static_cast<uint8_t>(m_stratum);
      // The client's transmit stamp returns as the origin stamp, which ties the reply to its
      // request. The fault below flips the lowest bit of its last byte, so the two differ by the
      // least possible amount.
      memcpy(reply + 24, packet + 40, 8);
      if (m_fault == Fault::kWrongOrigin) reply[31] ^= 1;
      const uint64_t now = Now();
      Stamp(reply + 32, m_fault == Fault::kZeroReceiveStamp ? 0 : now);
      Stamp(reply + 40, now);
      sendto(m_fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
  }
  int64_t m_offsetMs;
  int m_stratum;
  Fault m_fault;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

int64_t Seconds(const OsTimeRecord& record) {
  int64_t t = 0;
  EXPECT_EQ(OsTimeToTimet(&record, &t), OS_STS_SUCCESS);
  return t;
}

// Every network test runs in a namespace of its own: the responder is reachable
// from this test alone.
class NetworkTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine that cannot provide the
    // namespace reports a skip and not a failure.
    if (!m_namespace.Error().empty()) GTEST_SKIP() << m_namespace.Error();
  }

 private:
  LoopbackNamespace m_namespace;
};

TEST_F(NetworkTimeTest, ServerAheadByThreeSecondsGivesNowPlusThree) {
  LogCapture log;
  // Half a second more, so that the dropped fraction cannot hide a second.
  SntpResponder responder(3500);
  OsTimeRecord record{};
  const int64_t before = OsTimeNow();
  ASSERT_EQ(OsTimeGetNetwork(&record, responder.Server().c_str()), OS_STS_SUCCESS);
  const int64_t after = OsTimeNow();
  EXPECT_GE(Seconds(record), before + 3);
  EXPECT_LE(Seconds(record), after + 3);
  EXPECT_EQ(record.u16Millisecond, 0);
  EXPECT_EQ(log.CountContaining("Network time: "), 1u);
}

TEST_F(NetworkTimeTest, ServerBehindGivesAnEarlierTime) {
  // The bounds below use 7, not 8: an offset of -7.5 seconds loses its fraction towards zero.
  SntpResponder responder(-7500);
  OsTimeRecord record{};
  const int64_t before = OsTimeNow();
  ASSERT_EQ(OsTimeGetNetwork(&record, responder.Server().c_str()), OS_STS_SUCCESS);
  EXPECT_GE(Seconds(record), before - 7);
  EXPECT_LE(Seconds(record), OsTimeNow() - 7);
}

TEST_F(NetworkTimeTest, ServerFromTheRegistryIsCutAtItsComma) {
  SntpResponder responder(0);
  TempDir dir;
  // The registry is read from a file named after its root key, in the directory the variable
  // names. The empty server name passed below sends the lookup there, and the flags after the
  // comma must not reach the address.
  WriteText(dir / "HKEY_LOCAL_MACHINE.ini",
            "[SYSTEM\\CurrentControlSet\\services\\W32Time\\Parameters]\nNtpServer=" + responder.Server() + ",0x9\n");
  setenv("NVQ_REGISTRYDIR", dir.Path().c_str(), 1);
  OsTimeRecord record{};
  EXPECT_EQ(OsTimeGetNetwork(&record, ""), OS_STS_SUCCESS);
  EXPECT_NEAR(static_cast<double>(Seconds(record)), static_cast<double>(OsTimeNow()), 1.0);
  unsetenv("NVQ_REGISTRYDIR");
}

TEST_F(NetworkTimeTest, Failures) {
  LogCapture log;
  TempDir dir;
  // The directory is still empty, so opening the key fails first. The file written later supplies
  // the key without NtpServer, which moves the failure on to the value query.
  setenv("NVQ_REGISTRYDIR", dir.Path().c_str(), 1);
  OsTimeRecord record{};
  EXPECT_EQ(OsTimeGetNetwork(nullptr, "x"), OS_STS_INVALID);
  EXPECT_EQ(log.Count("a_ptimerecord is NULL..."), 1u);
  EXPECT_EQ(OsTimeGetNetwork(&record, nullptr), OS_STS_FAIL);
  EXPECT_EQ(log.Count("RegOpenKeyExW failed..."), 1u);
  WriteText(dir / "HKEY_LOCAL_MACHINE.ini", "[SYSTEM\\CurrentControlSet\\services\\W32Time\\Parameters]\nOther=1\n");
  EXPECT_EQ(OsTimeGetNetwork(&record, nullptr), OS_STS_FAIL);
  EXPECT_EQ(log.Count("RegQueryValueExW failed..."), 1u);
  unsetenv("NVQ_REGISTRYDIR");
  {
    SntpResponder kissOfDeath(0, 0);
    EXPECT_EQ(OsTimeGetNetwork(&record, kissOfDeath.Server().c_str()), OS_STS_FAIL);
    EXPECT_EQ(log.Count("Couldn't read results for <" + kissOfDeath.Server() + ">"), 1u);
  }
  // The port is above 65535, the largest there is, and the log line differs from that of a refused
  // reply.
  EXPECT_EQ(OsTimeGetNetwork(&record, "127.0.0.1:99999"), OS_STS_FAIL);
  EXPECT_EQ(log.Count("Time failed...<127.0.0.1:99999>"), 1u);
}

TEST_F(NetworkTimeTest, RepliesThatDoNotGiveAValidTimeAreRefused) {
  LogCapture log;
  struct Case {
    const char* what;
    int stratum;
    Fault fault;
  };
  const Case cases[] = {
      {"receive stamp of zero", 2, Fault::kZeroReceiveStamp},
      {"leap indicator 3: the server is not synchronised", 2, Fault::kUnsynchronised},
      {"stratum 0", 0, Fault::kNone},
      {"origin stamp other than the one sent", 2, Fault::kWrongOrigin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so that the count of one below belongs to this responder alone.
    log.Clear();
    SntpResponder responder(0, c.stratum, c.fault);
    OsTimeRecord record{};
    EXPECT_EQ(OsTimeGetNetwork(&record, responder.Server().c_str()), OS_STS_FAIL);
    EXPECT_EQ(log.Count("Couldn't read results for <" + responder.Server() + ">"), 1u);
    EXPECT_EQ(log.CountContaining("Network time: "), 0u);
  }
}

TEST(StripchartTest, ReadsTheLastOffsetInWholeSeconds) {
  struct Case {
    const char* text;
    EOSSTS status;
    int64_t seconds;
  };
  // Fractions are cut towards zero, so +05.9 gives 5 and -12.5 gives -12. Empty text is invalid,
  // while blank text merely fails. The other failures lack the closing s, the decimal point, a
  // digit after the sign, or the comma and sign before the number.
  const Case cases[] = {
      {"16:44:50, +00.0123456s", OS_STS_SUCCESS, 0},
      {"Tracking x\r\n16:44:50, +05.9000000s\r\n", OS_STS_SUCCESS, 5},
      {"16:44:50, -12.5000000s \t\n", OS_STS_SUCCESS, -12},
      {"", OS_STS_INVALID, 0},
      {"   \n", OS_STS_FAIL, 0},
      {"16:44:50, +00.01234", OS_STS_FAIL, 0},
      {"16:44:50, +0012345s", OS_STS_FAIL, 0},
      {"16:44:50,+x0.5s", OS_STS_FAIL, 0},
      {"12.5s", OS_STS_FAIL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OsTimeRecord record{};
    // The clock may tick during the call, so the result is held between readings taken before and
    // after it.
    const int64_t before = OsTimeNow();
    ASSERT_EQ(OsTimeFromStripchart(c.text, &record), c.status);
    if (c.status != OS_STS_SUCCESS) continue;
    EXPECT_GE(Seconds(record), before + c.seconds);
    EXPECT_LE(Seconds(record), OsTimeNow() + c.seconds);
  }
}

}  // namespace
