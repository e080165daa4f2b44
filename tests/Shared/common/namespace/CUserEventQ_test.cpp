/*
 * Checks CUserEventQ against the kernel's own POSIX message queues. A case names the queue with
 * SetName, makes it with Create, then moves UserEvent values through Write and Read, or opens the
 * same queue by its full name with the mq_ calls to look at it from outside. The fixture routes
 * the debug log into g_lines, so a case can check the logged call and its negated errno as well as
 * the returned value. TearDown unlinks the names, because a POSIX queue outlives its descriptors
 * until it is unlinked.
 */
#include "Shared/common/src/CUserEventQ.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/settings/scanner_settings.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

// Every line the loggers write in this process while a case runs.
std::mutex g_linesLock;
std::vector<std::string> g_lines;
void Take(const char* /*file*/, int /*line*/, const char* text) {
  std::lock_guard<std::mutex> hold(g_linesLock);
  g_lines.emplace_back(text);
}

// Runs in the namespace launcher: an IPC namespace of its own, so the queues made
// here meet nobody's.
class UserEventQTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing needs no lock, because Take is not installed yet.
    g_lines.clear();
    DebugLog::setLogLocation(DebugLog::LOCATION_CUSTOM);
    DebugLog::setCustomLogger(&Take);
  }
  void TearDown() override {
    // A queue left behind would carry its messages and attributes into the next case; a missing
    // one is fine, so the result is ignored.
    for (const char* name : {"/CUserEventQ.u1", "/CUserEventQ.never"}) (void)mq_unlink(name);
    DebugLog::setCustomLogger(nullptr);
    DebugLog::setLogLocation(DebugLog::LOCATION_CONSOLE);
  }
  static bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_linesLock);
    for (const std::string& line : g_lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ScannerTestSettings m_settings;
};

TEST_F(UserEventQTest, NamesOfOneToSixtyFourPrintableCharactersAreAccepted) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false},
      {"a/b", false},               {"a&b", false},                {"a\tb", false},
      {"a<b", false},               {"a>b", false},                {"a|b", false},
      {"\xC3\xA9t\xC3\xA9", true},  {"a b\"c'd;$e", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUserEventQ queue;
    // A valid name goes in first, so a refused one must leave /CUserEventQ.kept standing.
    ASSERT_TRUE(queue.SetName("kept"));
    EXPECT_EQ(queue.SetName(c.name), c.valid);
    EXPECT_EQ(std::string(queue.QueueName()), "/CUserEventQ." + (c.valid ? c.name : std::string("kept")));
  }
}

TEST_F(UserEventQTest, EventsGoThroughInOrderAndAFullQueueFailsAtOnce) {
  CUserEventQ queue;
  ASSERT_TRUE(queue.SetName("u1"));
  ASSERT_TRUE(queue.Create());
  ASSERT_TRUE(queue.Create());  // an existing queue is fine
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.Write(UserEvent{i, static_cast<uint32_t>(100 + i)})) << i;
  const auto before = std::chrono::steady_clock::now();
  // The ten events above fill the queue, so the eleventh gets EAGAIN, 11, logged as -11, instead
  // of waiting for a reader.
  EXPECT_FALSE(queue.Write(UserEvent{10, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_TRUE(Logged("mq_send(/CUserEventQ.u1)=-11"));
  for (int i = 0; i < 10; ++i) {
    UserEvent got{};
    ASSERT_EQ(queue.Read(got, 1), 0);
    EXPECT_EQ(got.event, i);
    EXPECT_EQ(got.data, static_cast<uint32_t>(100 + i));
  }
}

TEST_F(UserEventQTest, ReadWithZeroSecondsOnAnEmptyQueueTimesOutAtOnce) {
  CUserEventQ queue;
  ASSERT_TRUE(queue.SetName("u1"));
  ASSERT_TRUE(queue.Create());
  UserEvent got{};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.Read(got, 0), ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

TEST_F(UserEventQTest, AMessageOfAnotherSizeReadsAsEio) {
  mq_attr attr{};
  attr.mq_maxmsg = 2;
  attr.mq_msgsize = 16;
  const mqd_t other = mq_open("/CUserEventQ.u1", O_RDWR | O_CREAT | O_CLOEXEC, 0600, &attr);
  ASSERT_NE(other, static_cast<mqd_t>(-1)) << errno;
  // The kernel keeps this message after mq_close, so Read meets 16 bytes where a UserEvent has 8.
  ASSERT_EQ(mq_send(other, "0123456789abcdef", 16, 0), 0);
  ASSERT_EQ(mq_close(other), 0);
  CUserEventQ queue;
  ASSERT_TRUE(queue.SetName("u1"));
  UserEvent got{};
  EXPECT_EQ(queue.Read(got, 0), EIO);
  EXPECT_TRUE(Logged("mq_timedreceive(/CUserEventQ.u1)=-5"));
}

TEST_F(UserEventQTest, DeleteLeavesItsNoticeToAReaderThatHoldsTheQueue) {
  CUserEventQ queue;
  ASSERT_TRUE(queue.SetName("u1"));
  ASSERT_TRUE(queue.Create());
  // Opened before Delete, since an unlinked queue has no name to open but lives on for descriptors
  // already held.
  const mqd_t reader = mq_open("/CUserEventQ.u1", O_RDONLY | O_CLOEXEC);
  ASSERT_NE(reader, static_cast<mqd_t>(-1));
  EXPECT_TRUE(queue.Delete());
  EXPECT_EQ(mq_open("/CUserEventQ.u1", O_RDONLY | O_CLOEXEC), static_cast<mqd_t>(-1));
  EXPECT_EQ(errno, ENOENT);
  UserEvent got{};
  // This receive blocks, so a missing notice would hang the case here; the buffer must hold at
  // least mq_msgsize, 8 bytes.
  EXPECT_EQ(mq_receive(reader, reinterpret_cast<char*>(&got), sizeof got, nullptr), 8);
  EXPECT_EQ(got.event, 3);
  (void)mq_close(reader);
}

TEST_F(UserEventQTest, DeleteOfAQueueNeverCreatedLogsBothFailures) {
  CUserEventQ queue;
  ASSERT_TRUE(queue.SetName("never"));
  // The failed open does not keep Delete from trying the unlink; both give ENOENT, 2.
  EXPECT_FALSE(queue.Delete());
  EXPECT_TRUE(Logged("mq_open(/CUserEventQ.never)=-2"));
  EXPECT_TRUE(Logged("mq_unlink(/CUserEventQ.never)=-2"));
  UserEvent got{};
  EXPECT_EQ(queue.Read(got, 0), ENOENT);
}

TEST_F(UserEventQTest, QueuesAreSharedWithTheGroupOnlyWhateverTheUmask) {
  // With no bits masked, the mode read back below is the one Create asked for. The umask belongs
  // to the whole process, so it is put back before Create's result is asserted.
  const mode_t previous = umask(0);
  CUserEventQ queue;
  ASSERT_TRUE(queue.SetName("u1"));
  const bool created = queue.Create();
  umask(previous);
  ASSERT_TRUE(created);
  const mqd_t open = mq_open("/CUserEventQ.u1", O_RDONLY | O_CLOEXEC);
  ASSERT_NE(open, static_cast<mqd_t>(-1));
  struct stat info {};
  // On Linux a queue descriptor is a file descriptor, so fstat gives its mode and group.
  ASSERT_EQ(fstat(open, &info), 0);
  (void)mq_close(open);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  gid_t gid;
  if (ScannerGroupId(&gid)) {
    EXPECT_EQ(info.st_gid, gid);
  }
  mq_attr attr{};
  const mqd_t again = mq_open("/CUserEventQ.u1", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(mq_getattr(again, &attr), 0);
  (void)mq_close(again);
  EXPECT_EQ(attr.mq_maxmsg, 10);
  EXPECT_EQ(attr.mq_msgsize, 8);
}

}  // namespace
