#include "Shared/common/src/TubeMasterMsgQueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/Shared/gen/support/child_process.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"

namespace {

// The queue's name is fixed, so each case moves its process into an IPC namespace
// of its own first (as the namespace launcher does for the whole case): nothing
// here ever meets a hub's queue of the machine.
bool EnterOwnIpcNamespace(std::string* why) {
  if (unshare(CLONE_NEWIPC) != 0) {
    *why = std::string("no IPC namespace of its own: ") + strerror(errno);
    return false;
  }
  // A creator without CAP_SYS_RESOURCE is held to msg_max (10 by default); this is
  // the new namespace's own value, the machine's stays as it is.
  FILE* const limit = fopen("/proc/sys/fs/mqueue/msg_max", "w");
  bool const raised = limit != nullptr && fputs("32\n", limit) >= 0;
  if (limit != nullptr && fclose(limit) != 0) *why = "msg_max not written";
  if (!raised || !why->empty()) {
    *why = "the namespace's msg_max cannot be raised to 32";
    return false;
  }
  return true;
}

class TubeMasterMsgQueueTest : public MailboxTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterOwnIpcNamespace(&why)) GTEST_SKIP() << why;
    m_isolated = true;
    MailboxTest::SetUp();
  }
  void TearDown() override {
    if (!m_isolated) return;
    if (m_queue != -1) (void)mq_close(m_queue);
    (void)mq_unlink(kTubeMasterQueueName);  // missing when the case made none
    MailboxTest::TearDown();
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
  bool m_isolated = false;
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
  EXPECT_EQ(line, "04030201050000000600000007000000ffffffff 0");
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
