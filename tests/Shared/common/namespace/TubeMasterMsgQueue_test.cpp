#include "Shared/common/src/TubeMasterMsgQueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <string>

#include "tests/Shared/gen/support/child_process.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"

namespace {

// The queue's name is fixed, so these cases run only in an IPC namespace of their
// own (the namespace launcher), never beside a hub of the machine.
bool InPrivateIpcNamespace() {
  struct stat own {};
  struct stat init {};
  return stat("/proc/self/ns/ipc", &own) == 0 && stat("/proc/1/ns/ipc", &init) == 0 && own.st_ino != init.st_ino;
}

class TubeMasterMsgQueueTest : public MailboxTest {
 protected:
  void SetUp() override {
    if (!InPrivateIpcNamespace()) GTEST_SKIP() << "needs an IPC namespace of its own (the namespace launcher)";
    MailboxTest::SetUp();
  }
  void TearDown() override {
    if (m_queue != -1) (void)mq_close(m_queue);
    (void)mq_unlink(kTubeMasterQueueName);  // the namespace goes with the test anyway
    if (InPrivateIpcNamespace()) MailboxTest::TearDown();
  }
  // Creates the queue as the hub does: 32 messages of 20 bytes.
  void CreateAsTheHub() {
    mq_attr attr{};
    attr.mq_maxmsg = 32;
    attr.mq_msgsize = sizeof(TubeMasterMsg);
    m_queue = mq_open(kTubeMasterQueueName, O_RDWR | O_CREAT | O_CLOEXEC, 0600, &attr);
    ASSERT_NE(m_queue, -1) << errno;
  }

  mqd_t m_queue = -1;
};

TEST_F(TubeMasterMsgQueueTest, AnIdAloneTravelsAsItsWordAndSixteenZeroBytes) {
  CreateAsTheHub();
  TubeMasterMsgQueue queue;
  ASSERT_TRUE(queue.IsOpen());
  ASSERT_TRUE(queue.Send(5U));
  Child reader({"/usr/bin/python3", PeerScript("tube_reader.py"), kTubeMasterQueueName}, m_settings.Settings());
  std::string line;
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, "0500000000000000000000000000000000000000 0");
  EXPECT_EQ(reader.Wait(), 0);

  TubeMasterMsg const message{0x01020304U, {5U, 6U, 7U, 0xFFFFFFFFU}};
  ASSERT_TRUE(queue.Send(message));
  Child second({"/usr/bin/python3", PeerScript("tube_reader.py"), kTubeMasterQueueName}, m_settings.Settings());
  ASSERT_TRUE(second.ReadLine(line));
  EXPECT_EQ(line, "0403020105000000060000000700000000ffffffff 0");
  EXPECT_TRUE(Records("TubeMasterQ").empty());
}

TEST_F(TubeMasterMsgQueueTest, WithoutTheHubTheOpenIsTracedOnceAndSendsFail) {
  TubeMasterMsgQueue queue;
  EXPECT_FALSE(queue.IsOpen());
  EXPECT_FALSE(queue.Send(5U));
  EXPECT_FALSE(queue.Send(TubeMasterMsg{6U, {}}));
  std::vector<std::string> const records = Records("TubeMasterQ");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_NE(records[0].find("ERROR: Opening TubeMasterQ (errorCode)"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("0x00000002          2"), std::string::npos) << records[0];  // ENOENT
}

}  // namespace
