/*
 * Checks CMessageQueue against real POSIX message queues: order, size limits, timeouts, ownership,
 * and the text printed for misuse and system errors. The fixture gives each test its own queue
 * name and unlinks it afterwards, because such a queue outlives the objects that use it. The mode
 * test runs a separate probe program in its own IPC namespace, since it changes the umask and uses
 * a fixed queue name.
 */
#include "Shared/xfc/src/xfc_msg_queue.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/Shared/xfc/xfc_test_util.h"
#include "tests/platform/qp/support/framework_fixture.h"

using xfc_test::MaskNumbers;
using xfc_test::Timed;
using xfc_test::UniqueQueueName;

namespace {

bool QueueNameExists(const std::string& name) {
  // Opened without O_CREAT, so asking does not create the queue.
  mqd_t const q = mq_open(name.c_str(), O_RDONLY);
  if (q == static_cast<mqd_t>(-1)) return false;
  mq_close(q);
  return true;
}

class MessageQueueTest : public ::testing::Test {
 protected:
  void TearDown() override { mq_unlink(m_name.c_str()); }  // whatever a failed test left
  std::string m_name = UniqueQueueName("q");
};

TEST_F(MessageQueueTest, SendsAndReceivesWithUrgentFirst) {
  CMessageQueue queue;
  ASSERT_EQ(queue.Create(m_name.c_str(), 10, 4), 0);
  EXPECT_EQ(queue.Name(), m_name);
  uint32_t const normal = 1U, urgent = 2U;
  EXPECT_EQ(queue.Send(&normal, 4, false), 0);
  EXPECT_EQ(queue.Send(&urgent, 4, true), 0);
  EXPECT_EQ(queue.GetMessageCount(), 2);
  uint32_t got = 0U;
  EXPECT_EQ(queue.Receive(&got, 4), 0);
  // The urgent message was sent second but comes out first.
  EXPECT_EQ(got, urgent);
  EXPECT_EQ(queue.Receive(&got, 4, 1000), 0);
  EXPECT_EQ(got, normal);
  EXPECT_EQ(queue.Delete(), 0);
  EXPECT_FALSE(QueueNameExists(m_name));
}

TEST_F(MessageQueueTest, TooManyMessagesAreCutToTen) {
  StdoutCapture capture;
  CMessageQueue queue;
  ASSERT_EQ(queue.Create(m_name.c_str(), 20, 4), 0);
  EXPECT_EQ(queue.PrintAttributes(0), 0);
  EXPECT_EQ(capture.Text(),
            "maxMsgCount (20) too large, using 10\n"
            "attr.mq_flags   = 0\nattr.mq_maxmsg  = 10\nattr.mq_msgsize = 4\nattr.mq_curmsgs = 0\n");
  uint32_t const item = 5U;
  // Ten messages fill the queue at its reduced limit, so these sends also prove that the limit is
  // really ten.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(queue.Send(&item, 4, false), 0);
  EXPECT_EQ(queue.GetMessageCount(), 10);
}

TEST_F(MessageQueueTest, ReceiveSucceedsOnlyForExactlyTheGivenSize) {
  CMessageQueue queue;
  ASSERT_EQ(queue.Create(m_name.c_str(), 10, 8), 0);
  uint32_t const item = 9U;
  ASSERT_EQ(queue.Send(&item, 4, false), 0);
  uint8_t buffer[8];
  // The queue's message size is 8, so the system delivers the 4-byte message, but Receive reports
  // failure because the length differs from the one asked for.
  EXPECT_EQ(queue.Receive(buffer, 8, 1000), -1);
  EXPECT_EQ(queue.GetMessageCount(), 0);  // the message was taken all the same
}

TEST_F(MessageQueueTest, TimedReceiveRoundsUpToWholeSeconds) {
  CMessageQueue queue;
  ASSERT_EQ(queue.Create(m_name.c_str(), 10, 4), 0);
  uint32_t got;
  int result = 0;
  // The queue is empty and the timeout value is 1, yet the call must last about a second. The
  // lower bound of 0.95 leaves room for clock granularity.
  double const took = Timed([&] { result = queue.Receive(&got, 4, 1); });
  EXPECT_EQ(result, -1);
  EXPECT_GT(took, 0.95);
  EXPECT_LT(took, 1.5);
}

TEST_F(MessageQueueTest, AssignedCopyUsesTheQueueWithoutOwningIt) {
  CMessageQueue owner;
  ASSERT_EQ(owner.Create(m_name.c_str(), 10, 4), 0);
  {
    CMessageQueue copy;
    copy = owner;
    ASSERT_TRUE(copy.IsCreated());
    uint32_t const item = 3U;
    EXPECT_EQ(copy.Send(&item, 4, false), 0);
    // Delete succeeds on a copy but leaves the name in place, since the queue belongs to the
    // owner. The owner can still receive what the copy sent.
    EXPECT_EQ(copy.Delete(), 0);
  }
  EXPECT_TRUE(QueueNameExists(m_name));
  uint32_t got = 0U;
  EXPECT_EQ(owner.Receive(&got, 4, 1000), 0);
  EXPECT_EQ(got, 3U);
}

TEST_F(MessageQueueTest, NameWithoutSlashGetsOne) {
  // Drops the leading slash that Create is expected to put back.
  const std::string bare = m_name.substr(1);
  CMessageQueue queue;
  ASSERT_EQ(queue.Create(bare.c_str(), 10, 4), 0);
  EXPECT_EQ(queue.Name(), m_name);
  EXPECT_TRUE(QueueNameExists(m_name));
}

// The calls run in the same order as the expected lines below. Sending, receiving, deleting and
// copying from a queue that was not created print one line each.
TEST_F(MessageQueueTest, BrokenPreconditionsAreReported) {
  StdoutCapture capture;
  CMessageQueue queue;
  CMessageQueue other;
  uint32_t item = 0U;
  EXPECT_EQ(queue.Send(&item, 4, false), -1);
  EXPECT_EQ(queue.Receive(&item, 4, 0), -1);
  EXPECT_EQ(queue.Delete(), -1);
  other = queue;
  ASSERT_EQ(queue.Create(m_name.c_str(), 10, 4), 0);
  // Creating twice on one object prints two lines but returns 0, and the existing queue stays in
  // use.
  EXPECT_EQ(queue.Create(m_name.c_str(), 10, 4), 0);  // kept as it was
  // A second object may create the same name without a message, because the check concerns the
  // object and not the name.
  ASSERT_EQ(other.Create(m_name.c_str(), 10, 4), 0);
  // Assigning to an object that already has a queue is reported as well.
  other = queue;
  const std::string at = ", ../Shared/xfc/src/xfc_msg_queue(#)\n";
  EXPECT_EQ(MaskNumbers(capture.Text()),
            "Assert failed: IsCreated()" + at + "Assert failed: IsCreated()" + at + "Assert failed: IsCreated()" + at +
                "Assert failed: rRhs.IsCreated()" + at + "Assert failed: !IsCreated()" + at +
                "CMessageQueue::Create(), queue already exists!\n" + "Assert failed: !this->IsCreated()" + at);
}

TEST_F(MessageQueueTest, SystemFailuresAreReportedWithTheirErrorNumber) {
  StdoutCapture capture;
  CMessageQueue bad;
  // Linux allows a slash at the start of a queue name but not a second one, so the system refuses
  // to create this queue.
  EXPECT_EQ(bad.Create("/two/parts", 10, 4), -1);
  EXPECT_FALSE(bad.IsCreated());
  CMessageQueue queue;
  ASSERT_EQ(queue.Create(m_name.c_str(), 10, 4), 0);
  // Takes the name away behind the object's back, so that the unlink inside Delete fails.
  mq_unlink(m_name.c_str());
  EXPECT_EQ(queue.Delete(), -1);
  EXPECT_FALSE(queue.IsCreated());  // the record goes all the same
  EXPECT_EQ(MaskNumbers(capture.Text()),
            "CMessageQueue::Create(), queue creation failed\nerrno:(#)\n"
            "CMessageQueue::Delete(), unlink failed\nerrno:(#)\n");
  // The masked comparison hides the number, so it is checked here: 2 is ENOENT, no such name.
  EXPECT_NE(capture.Text().find("unlink failed\nerrno:(2)\n"), std::string::npos);
}

// A group the system knows other than ours, so that a queue given it shows the change.
bool OtherGroup(std::string* name, gid_t* gid) {
  // The group's strings live in this buffer, so the name is copied out before the function
  // returns.
  std::vector<char> buffer(16384);
  for (gid_t candidate : {1U, 4U, 2U, 3U}) {
    group entry{};
    group* found = nullptr;
    // getgrgid_r also returns 0 when the group does not exist and then leaves found null, so both
    // are tested.
    if (getgrgid_r(candidate, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->gr_gid != getegid()) {
      *name = found->gr_name;
      *gid = found->gr_gid;
      return true;
    }
  }
  return false;
}

// Runs the queue probe under "unshare --ipc" with SCANNER_GROUP set; its output and
// exit status (standard error included).
std::string RunQueueProbeInItsOwnIpcNamespace(const std::string& group, int* status) {
  const char* build = std::getenv("NVQ_TEST_BUILD_DIR");
  std::string const probe = std::string(build != nullptr ? build : ".") + "/tests/Shared/xfc/probe/xfc_queue_probe";
  int fds[2];
  // The close-on-exec flag does not carry over to dup2's copies, so the probe keeps its two output
  // streams but not the pipe's original ends.
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  pid_t const pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    setenv("SCANNER_GROUP", group.c_str(), 1);
    execlp("unshare", "unshare", "--ipc", probe.c_str(), "/xfc-mode-test", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's write end has to go, or the read loop below would not see the end of the output.
  close(fds[1]);
  std::string output;
  char chunk[256];
  // Reads to the end before waiting; a child blocked on a full pipe would otherwise not exit.
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, status, 0);
  return output;
}

TEST(MessageQueueModeTest, ANewQueueIs0660WithTheScannerGroupWhateverTheUmask) {
  std::string group;
  gid_t gid = 0;
  // If the wanted group were the process's own, a queue whose group was not changed would pass
  // too.
  ASSERT_TRUE(OtherGroup(&group, &gid)) << "no second group on this system";
  int status = 0;
  std::string const output = RunQueueProbeInItsOwnIpcNamespace(group, &status);
  // unshare starts its error messages with its own name, so a system that refuses the namespace
  // skips the test instead of failing it.
  if (output.compare(0, 8, "unshare:") == 0) GTEST_SKIP() << "no IPC namespace here: " << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The probe sets a umask of 077, which by itself would cut 660 down to 600, so this mode shows
  // that the rights are set apart from the umask.
  EXPECT_EQ(output, "mode=660 gid=" + std::to_string(gid) + "\n");
}

}  // namespace
