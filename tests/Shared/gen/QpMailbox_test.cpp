/*
 * Runs QpMailbox as the client of a link whose other end is a separate process: a Python peer that
 * prints the bytes it receives and answers them, or a C++ probe that sends events back with a
 * changed signal. The fixture's settings go to each child, so both sides use the same socket
 * folder. Results are checked on three sides: return values, the peer's printed bytes, and the log
 * lines that LoggerCapture gathers in static storage.
 */
#include "Shared/common/src/QpMailbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/libtracelog/DebugLog.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

// The lines the platform logger writes while the object lives.
class LoggerCapture {
 public:
  LoggerCapture() {
    // This clear takes no lock, so it comes before Take is installed and can be called from
    // another thread.
    Lines().clear();
    DebugLog::setCustomLogger(&Take);
    DebugLog::setLogLocation(DebugLog::LOCATION_CUSTOM);
  }
  ~LoggerCapture() {
    // The location goes back to the console first; the other order would leave the custom location
    // selected with a null logger.
    DebugLog::setLogLocation(DebugLog::LOCATION_CONSOLE);
    DebugLog::setCustomLogger(nullptr);
  }
  static std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Take(const char* file, int, const char* text) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(std::string(file) + "|" + text);
  }
};

class QpMailboxTest : public ::testing::Test {
 protected:
  ScannerTestSettings m_settings;
  // Declared last, so it is destroyed before m_settings; a mailbox local to a test body is gone
  // before either.
  LoggerCapture m_log;
};

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(QpMailboxTest, ARequestGetsItsReplyOnTheSameConnectionAndAShortReplyFails) {
  Child server({"/usr/bin/python3", PeerScript("ipcrx_server.py"), ScannerSocketPath("IpcRx"), "16", "12"},
               m_settings.Settings());
  std::string line;
  // The peer prints "ready" first, so the mailbox does not try to connect before its socket is
  // there.
  ASSERT_TRUE(server.ReadLine(line));
  ASSERT_EQ(line, "ready");
  QpMailbox mailbox(0);
  mailbox.setLogLevel(DebugLog::LEVEL_DEBUG);
  EXPECT_STREQ(mailbox.name(), "IpcRx");

  ASSERT_TRUE(mailbox.sendMessage(0x0161U, 1U, 2U, 3U, true));
  uint16_t signal = 0U;
  uint32_t words[3] = {};
  EXPECT_TRUE(mailbox.waitForReply(signal, words[0], words[1], words[2], 3000U));
  EXPECT_EQ(signal, 0x0162U);
  EXPECT_EQ(words[0], 7U);
  EXPECT_EQ(words[1], 8U);
  EXPECT_EQ(words[2], 9U);
  // The peer prints the 16 bytes as hex: 0x0161 is 61 01 in little-endian order, then come two
  // zero bytes and 1, 2 and 3 as four bytes each.
  ASSERT_TRUE(server.ReadLine(line));
  EXPECT_EQ(line, "61010000010000000200000003000000");  // bytes 2 and 3 zero

  ASSERT_TRUE(mailbox.sendMessage(0x0161U, 4U, 5U, 6U, true));
  uint8_t reply[16];
  EXPECT_FALSE(mailbox.waitForReply(reply, 3000U));  // 12 of 16 bytes
  ASSERT_TRUE(server.ReadLine(line));
  EXPECT_EQ(line, "61010000040000000500000006000000");
  EXPECT_FALSE(mailbox.waitForReply(reply, 100U));  // closed after the short reply

  std::vector<std::string> const lines = LoggerCapture::Get();
  EXPECT_TRUE(Contains(lines, "connect(IpcRx) = 1"));
  EXPECT_TRUE(Contains(lines, "sent 16 bytes to IpcRx"));
  EXPECT_TRUE(Contains(lines, "waitForReply(mbox=IpcRx size=16, timeout=3000)"));
  EXPECT_TRUE(Contains(lines, "waitForReply(IpcRx) is not connected"));
  EXPECT_TRUE(Contains(lines, "QpMailbox"));
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(QpMailboxTest, MailboxTwoHasNoNameConnectsNowhereAndEverySendFails) {
  QpMailbox mailbox(2);
  mailbox.setLogLevel(DebugLog::LEVEL_DEBUG);
  EXPECT_STREQ(mailbox.name(), "");
  uint8_t const bytes[16] = {};
  EXPECT_FALSE(mailbox.sendMessage(bytes, 16U, true));
  EXPECT_FALSE(mailbox.sendMessage(0x0161U, 1U, 2U, 3U, false));
  EXPECT_FALSE(mailbox.sendMessage(bytes, false));
  EXPECT_FALSE(mailbox.sendEvent(14U, 1U));
  std::vector<std::string> const lines = LoggerCapture::Get();
  size_t notConnected = 0U;
  // A log line adds at most 1, so the four failed sends must leave four separate lines.
  for (const std::string& line : lines) notConnected += line.find("| not connected") != std::string::npos ? 1U : 0U;
  EXPECT_EQ(notConnected, 4U);
  EXPECT_TRUE(Contains(lines, "connect() = 0"));
  EXPECT_TRUE(Contains(lines, "sendMessage(, "));
}

TEST_F(QpMailboxTest, ANotificationToDashRxIsPublishedInTheReceivingProgram) {
  // The probe runs a designator-9 mailbox and sends every published event back,
  // its signal plus 0x10, on the connection it came from.
  Child probe({NVQ_MAILBOX_PROBE, "9"}, m_settings.Settings());
  QpMailbox mailbox(1);
  bool sent = false;
  // The probe gives no ready line, so the first send is repeated until it connects: up to 200
  // tries with 25 ms between them, about 5 seconds.
  for (int attempt = 0; attempt < 200 && !sent; ++attempt) {
    sent = mailbox.sendMessage(0x0305U, 11U, 12U, 13U, true);
    if (!sent) usleep(25000);
  }
  ASSERT_TRUE(sent);
  uint16_t signal = 0U;
  uint32_t words[3] = {};
  ASSERT_TRUE(mailbox.waitForReply(signal, words[0], words[1], words[2], 3000U));
  // The signal comes back as 0x0305 + 0x10 = 0x0315, with the three words unchanged.
  EXPECT_EQ(signal, 0x0315U);
  EXPECT_EQ(words[0], 11U);
  EXPECT_EQ(words[1], 12U);
  EXPECT_EQ(words[2], 13U);
}

}  // namespace
