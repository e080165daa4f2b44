// The hub's queue: how it is made, who may post, the host addresses and channels.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Shared/signalplan/SharedSignals.h"
#include "platform/settings/scanner_settings.h"
#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/wren/namespace/wren_test_support.h"
#include "wren/TubeMaster.h"

namespace {

TEST(TubeMasterQueue, IsMadeWith32MessagesOf20BytesAndTheGroupsMode) {
  ScannerTestSettings settings;
  QueueFixture queue;
  ASSERT_TRUE(queue.ok);
  const mqd_t descriptor = TubeMaster::getInstance().queueDescriptor();
  mq_attr attributes{};
  ASSERT_EQ(mq_getattr(descriptor, &attributes), 0);
  EXPECT_EQ(attributes.mq_maxmsg, 32);
  EXPECT_EQ(attributes.mq_msgsize, 20);
  struct stat info;
  // On Linux a message queue descriptor is a file descriptor, so fstat can read its mode and
  // group; the 0777 mask drops the file type bits.
  ASSERT_EQ(fstat(descriptor, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660U);
  gid_t group = getegid();
  (void)ScannerGroupId(&group);  // without the group on this system the creator's stays
  EXPECT_EQ(info.st_gid, group);
}

TEST(TubeMasterQueue, AQueueOfOtherSizesIsRefusedNotUsedSmaller) {
  mq_attr attributes{};
  attributes.mq_maxmsg = 10;
  attributes.mq_msgsize = 20;
  // mq_open ignores the attributes when the name already exists, so openQueue gets this 10-message
  // queue whatever sizes it asks for and has to compare them itself.
  const mqd_t small = mq_open(kTubeMasterQueueName, O_CREAT | O_RDWR | O_CLOEXEC, 0600, &attributes);
  ASSERT_NE(small, -1);
  SockLogCapture log;
  EXPECT_NE(TubeMaster::getInstance().openQueue(), 0);
  EXPECT_EQ(TubeMaster::getInstance().queueDescriptor(), -1);
  EXPECT_EQ(log.Count("TubeMasterQ holds 10 messages of 20 bytes instead of 32 of 20"), 1U) << log.All();
  mq_close(small);
  // A queue name outlives its descriptors: without the unlink, the next test to open it would find
  // the small queue.
  mq_unlink(kTubeMasterQueueName);
}

TEST(TubeMasterQueue, PostBeforeTheReaderRunsIsLoggedAndLost) {
  SockLogCapture log;
  TubeMaster::getInstance().postMessage(TUBEMASTER_MSG_BOUNCE_USB);  // no queue at all
  EXPECT_EQ(log.Count("TubeMaster not running: skip enqueuing msg 0x130"), 1U) << log.All();
  QueueFixture queue;
  ASSERT_TRUE(queue.ok);
  // Here the queue exists and only the running flag is off, so the message is dropped because of
  // the flag; the empty queue checked below shows that nothing was stored.
  TubeMaster::getInstance().setRunning(false);
  TubeMaster::getInstance().postMessage(TUBEMASTER_MSG_RESET_LOCK);
  EXPECT_EQ(log.Count("TubeMaster not running: skip enqueuing msg 0x131"), 1U);
  EXPECT_EQ(queue.Pending(), 0);
  TubeMaster::getInstance().setRunning(true);
  // The words after the id are address, timeout, an unused 0 here and the lock port; the checks
  // below read them back by their index.
  TubeMaster::getInstance().postMessage(TUBEMASTER_MSG_LOCK_REQUEST, 0x0100007F, 30, 0, TubeMaster::kLockPortNetwork0);
  const auto messages = queue.Drain();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].msgId, 0x120U);
  EXPECT_EQ(messages[0].data[TubeMasterWord::kAddress], 0x0100007FU);
  EXPECT_EQ(messages[0].data[TubeMasterWord::kLockTimeout], 30U);
  EXPECT_EQ(messages[0].data[TubeMasterWord::kLockPort], 1U);
}

TEST(TubeMasterQueue, ChannelsAndLockPortNames) {
  struct Case {
    uint32_t address;
    uint32_t channel;
  };
  const Case cases[] = {{0xF0, 0}, {0x0100007F, 2}, {0x0200007F, 1}, {0x0300007F, 1}, {0x0A00000A, 1}};
  for (const Case& c : cases) EXPECT_EQ(TubeMaster::channelOf(c.address), c.channel) << std::hex << c.address;
  EXPECT_STREQ(TubeMaster::lockPortName(0), "Usb");
  EXPECT_STREQ(TubeMaster::lockPortName(3), "Network_2");
  // Index 0 is USB and Network_n sits at n + 1, so 4 is the first index past the end; 0xFFFFFFFF
  // would slip under a signed upper-bound check as -1.
  EXPECT_EQ(TubeMaster::lockPortName(4), nullptr);
  EXPECT_EQ(TubeMaster::lockPortName(0xFFFFFFFF), nullptr);
}

// The address a server sees for a client, as lock messages carry it.
uint32_t SeenAddress(const char* bindTo, const char* connectTo) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel pick a free one at bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, connectTo, &address.sin_addr);
  socklen_t size = sizeof address;
  EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(listen(server, 1), 0);
  // Reads the chosen port back into address; without it the connect below would aim at port 0.
  EXPECT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bindTo != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, bindTo, &local.sin_addr);
    EXPECT_EQ(bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
  // The kernel completes the handshake from the listen backlog, so this blocking connect returns
  // before accept4 runs and one thread can play both ends.
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
  sockaddr_in peer{};
  socklen_t peerSize = sizeof peer;
  const int accepted = accept4(server, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  close(accepted);
  close(client);
  close(server);
  return TubeMaster::hostAddress(peer);
}

TEST(TubeMasterQueue, TestHostsArriveFromTheirOwnAddresses) {
  // The bytes 7F 00 00 02 stay in network order and read as 0x0200007F on a little-endian machine.
  EXPECT_EQ(SeenAddress("127.0.0.2", "127.0.0.1"), 0x0200007FU);
  EXPECT_EQ(SeenAddress(nullptr, "127.0.0.3"), 0x0300007FU);
  EXPECT_EQ(SeenAddress(nullptr, "127.0.0.1"), 0x0100007FU);
  EXPECT_EQ(TubeMaster::channelOf(SeenAddress("127.0.0.2", "127.0.0.1")), 1U);
}

}  // namespace
