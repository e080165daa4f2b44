// The network devices in the launcher's namespace: pairing with the identifier echo
// from the test hosts 127.0.0.2 and 127.0.0.3 and the full-duplex path of 127.0.0.1,
// the block header both ways, and writes that go out whole.
#include "wren/WrenNetworkDevice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/damaged_input.h"
#include "tests/wren/namespace/hub_peers.h"
#include "tests/wren/namespace/wren_test_support.h"

namespace {

using std::chrono::milliseconds;

// The members are public because PairData, a free function, calls Connected through a pointer to
// the fixture. Settings are constructed first and destroyed last, so they outlive the log and the
// queue.
class NetworkDeviceTest : public ::testing::Test {
 public:
  // Starts a separate peer that takes the given loopback address as its own. Tests drive it with
  // Send and must read its "ready" line before the first command.
  HubPeer Host(const char* address) { return HubPeer(settings.Settings().socketDir, {"host", address}); }
  // The next connected message of the device, with its words.
  bool Connected(uint32_t id, uint32_t* address, uint32_t* slot) {
    // Gives up after eight seconds and then leaves both outputs as they were. Callers preset slot
    // to 9, so a slot that was never filled in stands out.
    const auto until = std::chrono::steady_clock::now() + milliseconds(8000);
    while (std::chrono::steady_clock::now() < until) {
      for (const TubeMasterMsg& message : queue.Drain(milliseconds(50))) {
        // Messages with another id are dropped, and so are those behind the match in the same
        // drained batch. A test that needs a later message mustn't expect it to be waiting in the
        // queue after this call.
        if (message.msgId != id) continue;
        *address = message.data[0];
        *slot = message.data[1];
        return true;
      }
    }
    return false;
  }

  ScannerTestSettings settings;
  SockLogCapture log;
  QueueFixture queue;
};

// Dumps the header as it lies in memory, high nibble first, for the host's "raw" command. The
// fields are in the machine's byte order, so on a little-endian machine a total of 20 starts the
// text with 14000000.
std::string HexHeader(uint32_t total, uint16_t version, uint16_t length, uint32_t sequence, uint32_t lockId) {
  BlockHeader header{total, version, length, sequence, lockId};
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&header);
  std::ostringstream text;
  for (size_t i = 0; i < sizeof header; ++i) {
    text << "0123456789abcdef"[bytes[i] >> 4] << "0123456789abcdef"[bytes[i] & 15];
  }
  return text.str();
}

TEST_F(NetworkDeviceTest, ALockHostPairsWithItsTokenAndIsSeenAtItsAddress) {
  ASSERT_TRUE(queue.ok);
  WrenNetworkDevice device(WrenNetworkDevice::Lock);
  ASSERT_TRUE(device.init());
  ASSERT_TRUE(device.connect());
  // A second connect on a running device is refused and must leave the first one working, since
  // the pairing below relies on it.
  EXPECT_FALSE(device.connect()) << "already started";
  HubPeer host = Host("127.0.0.2");
  ASSERT_EQ(host.Line(), "ready");
  // The host opens two connections, to 5000 and 5001, and sends the same token on both. The token
  // is what lets the device join them into one connection.
  host.Send("pair 5000 5001 host-one");
  EXPECT_EQ(host.Line(), "paired");
  uint32_t address = 0;
  uint32_t slot = 9;
  ASSERT_TRUE(Connected(0x10B, &address, &slot));
  EXPECT_EQ(address, 0x0200007FU);
  EXPECT_EQ(slot, 0U);
  EXPECT_EQ(log.Count("Lock device(0) connected from 127.0.0.2"), 1U) << log.All();
  // The lock port writes with the Lock connection's lock id; the host reads it framed.
  ASSERT_TRUE(device.open(0xFFFFFFFF, 0));
  uint32_t written = 0;
  ASSERT_EQ(device.write(CommunicationAgent::LockPort, "reply", 5, &written, 0), 0);
  host.Send("recv");
  // The numbers are total length 21 (16 of header and 5 of payload), version 1, header length 16,
  // sequence 1, the lock id 0xFFFFFFFF in decimal, and payload length 5. Only the first 28
  // characters are compared because the line goes on after them.
  EXPECT_EQ(host.Line().substr(0, 28), "block 21 1 16 1 4294967295 5");
  device.disconnect();
}

TEST_F(NetworkDeviceTest, WrongTokensOtherAddressesAndAFourthHostAreNotPaired) {
  ASSERT_TRUE(queue.ok);
  WrenNetworkDevice device(WrenNetworkDevice::Lock);
  ASSERT_TRUE(device.connect());
  HubPeer first = Host("127.0.0.2");
  HubPeer wrongToken = Host("127.0.0.2");
  HubPeer otherAddress = Host("127.0.0.3");
  ASSERT_EQ(first.Line(), "ready");
  ASSERT_EQ(wrongToken.Line(), "ready");
  ASSERT_EQ(otherAddress.Line(), "ready");
  // Leaves the first connection waiting with token-a. The following connections to 5001 are tried
  // against this one, so it has to be echoed before they start.
  first.Send("rxonly 5000 token-a");
  ASSERT_EQ(first.Line(), "echoed");
  wrongToken.Send("txonly 5001 token-b");
  EXPECT_EQ(wrongToken.Line(), "refused") << "another token is closed";
  otherAddress.Send("txonly 5001 token-a");
  // The order decides the outcome. If the right connection overtook this one, the pairing would be
  // done before the address mismatch arose, and neither the slot number nor the mismatch line
  // below would hold.
  std::this_thread::sleep_for(milliseconds(300));  // the hub takes it before the right one
  first.Send("txonly 5001 token-a");
  EXPECT_EQ(first.Line(), "echoed") << "the pairing still waits for the right one";
  EXPECT_EQ(otherAddress.Line(), "refused") << "the right token from another address is not paired";
  uint32_t address = 0;
  uint32_t slot = 9;
  ASSERT_TRUE(Connected(0x10B, &address, &slot));
  EXPECT_EQ(address, 0x0200007FU);
  EXPECT_EQ(slot, 1U) << "slot 0 is held half-open by the other address";
  // The wrong token and the wrong address are logged differently, one line each. Counting both
  // shows that each connection was refused for its own reason.
  EXPECT_EQ(log.Count("Lock device txId"), 1U) << log.All();
  EXPECT_EQ(log.Count("Lock device TX/RX IP mismatch 127.0.0.3"), 1U);
  // Two more fill the three Lock slots... one more than the free ones is refused
  // after its RX echo.
  HubPeer second = Host("127.0.0.2");
  HubPeer third = Host("127.0.0.2");
  ASSERT_EQ(second.Line(), "ready");
  ASSERT_EQ(third.Line(), "ready");
  // Slot 0 still counts as taken here: first and second hold two of the three Lock slots, and
  // third already finds none free.
  second.Send("pair 5000 5001 token-c");
  EXPECT_EQ(second.Line(), "paired");
  // The first half of a pairing is echoed even when no slot is free. The shortage shows only when
  // the second connection arrives, so a host can't take the first echo as acceptance.
  third.Send("rxonly 5000 token-d");
  EXPECT_EQ(third.Line(), "echoed");
  third.Send("txonly 5001 token-d");
  EXPECT_EQ(third.Line(), "refused");
  EXPECT_GE(log.Count("Lock device cannot accept any more connections"), 1U);
  device.disconnect();
}

TEST_F(NetworkDeviceTest, AHostOnLocalhostGetsOneFullDuplexSocket) {
  ASSERT_TRUE(queue.ok);
  WrenNetworkDevice device(WrenNetworkDevice::Lock);
  ASSERT_TRUE(device.connect());
  HubPeer host = Host("127.0.0.1");
  ASSERT_EQ(host.Line(), "ready");
  host.Send("fullduplex 5000");
  ASSERT_EQ(host.Line(), "connected");
  uint32_t address = 0;
  uint32_t slot = 9;
  ASSERT_TRUE(Connected(0x10B, &address, &slot));
  EXPECT_EQ(address, 0x0100007FU);
  ASSERT_TRUE(device.open(0xFFFFFFFF, static_cast<uint16_t>(slot)));
  // Three payload bytes with lock id 0, although the slot was opened with 0xFFFFFFFF. The read
  // below still succeeds, whereas the Data port answers a differing id with EACCES in the header
  // test.
  host.Send("send 3 0");
  ASSERT_EQ(host.Line(), "sent");
  char buffer[16];
  uint32_t length = 0;
  ASSERT_EQ(device.read(CommunicationAgent::LockPort, buffer, sizeof buffer, &length, static_cast<uint16_t>(slot)), 0);
  EXPECT_EQ(length, 3U);
  uint32_t written = 0;
  ASSERT_EQ(device.write(CommunicationAgent::LockPort, "ok", 2, &written, static_cast<uint16_t>(slot)), 0);
  host.Send("recv");
  // Total length 18 is the 16-byte header and the 2 bytes of "ok", received on the same socket the
  // host sent on.
  EXPECT_EQ(host.Line().substr(0, 8), "block 18");
  EXPECT_EQ(log.Count("rxId"), 0U) << "no identifier on localhost";
  device.disconnect();
}

// Pairs a Data host at 127.0.0.2 and opens its slot with lockId.
uint16_t PairData(NetworkDeviceTest* test, HubPeer& host, WrenNetworkDevice& device, uint32_t lockId) {
  // EXPECT is used because the ASSERT macros can't return from a function that has a result. If
  // pairing fails the caller gets slot 9 and runs on, so the first failure reported is the one to
  // look at.
  host.Send("pair 2000 2001 data-host");
  EXPECT_EQ(host.Line(), "paired");
  uint32_t address = 0;
  uint32_t slot = 9;
  EXPECT_TRUE(test->Connected(0x105, &address, &slot));
  EXPECT_TRUE(device.open(lockId, static_cast<uint16_t>(slot)));
  return static_cast<uint16_t>(slot);
}

// Adds nothing to the fixture; it gives the tests of the Data framing a suite name of their own.
class DataHeaderTest : public NetworkDeviceTest {};

TEST_F(DataHeaderTest, HeadersAreCheckedAndEveryRefusalIsADisconnect) {
  ASSERT_TRUE(queue.ok);
  constexpr uint32_t kLock = 0x1234ABCD;
  WrenNetworkDevice device(WrenNetworkDevice::Data);
  ASSERT_TRUE(device.connect());
  struct Case {
    const char* what;
    std::string command;
    int result;
    uint32_t length;
  };
  // The total length counts the header, so 16 means an empty block and is refused, 17 is the least
  // accepted and 0x200400 (2098176) the most, which leaves 2098160 bytes of payload. The "too
  // large" case sends nothing but a header, so the refusal can't depend on payload arriving. Bad
  // framing gives EILSEQ and a wrong lock id EACCES.
  const Case cases[] = {
      {"header only", "raw " + HexHeader(16, 1, 16, 0, kLock), EILSEQ, 0},
      {"one byte", "send 1 " + std::to_string(kLock), 0, 1},
      {"largest", "send " + std::to_string(0x200400 - 16) + " " + std::to_string(kLock), 0, 0x200400 - 16},
      {"too large", "raw " + HexHeader(0x200401, 1, 16, 0, kLock), EILSEQ, 0},
      {"version 2", "raw " + HexHeader(20, 2, 16, 0, kLock) + "00000000", EILSEQ, 0},
      {"header length 15", "raw " + HexHeader(20, 1, 15, 0, kLock) + "00000000", EILSEQ, 0},
      {"another lock id", "send 10 " + std::to_string(kLock + 1), EACCES, 0},
  };
  std::vector<char> buffer(0x200400);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh host, because a refused header ends the connection. The close at the
    // end of the loop gives the slot back for the next one.
    HubPeer host = Host("127.0.0.2");
    ASSERT_EQ(host.Line(), "ready");
    const uint16_t slot = PairData(this, host, device, kLock);
    host.Send(c.command);
    ASSERT_EQ(host.Line(), "sent");
    // No case expects 7, so a read that left length untouched would be noticed. On a refusal it
    // must be set to 0.
    uint32_t length = 7;
    EXPECT_EQ(
        device.read(CommunicationAgent::DataPort, buffer.data(), static_cast<uint32_t>(buffer.size()), &length, slot),
        c.result);
    EXPECT_EQ(length, c.length);
    // Waiting a moment also catches a message that should not come: a good block must leave the
    // queue empty. A refused one posts a single 0x106 carrying the same error that read returned,
    // and the slot.
    const auto messages = queue.Drain(milliseconds(100));
    if (c.result != 0) {
      ASSERT_EQ(messages.size(), 1U);
      EXPECT_EQ(messages[0].msgId, 0x106U);
      EXPECT_EQ(messages[0].data[0], static_cast<uint32_t>(c.result));
      EXPECT_EQ(messages[0].data[1], slot);
    } else {
      EXPECT_TRUE(messages.empty());
    }
    EXPECT_TRUE(device.close(slot));
  }
  // The id that was received comes first and the expected one second: 0x1234ABCE is kLock plus
  // one.
  EXPECT_EQ(log.Count("Invalid lock ID 0x1234ABCE != 0x1234ABCD"), 1U) << log.All();
  device.disconnect();
}

TEST_F(DataHeaderTest, LongBlocksArriveInPartsAndSequencesCountOnAcrossHosts) {
  ASSERT_TRUE(queue.ok);
  constexpr uint32_t kLock = 77;
  WrenNetworkDevice device(WrenNetworkDevice::Data);
  ASSERT_TRUE(device.connect());
  HubPeer host = Host("127.0.0.2");
  ASSERT_EQ(host.Line(), "ready");
  uint16_t slot = PairData(this, host, device, kLock);
  host.Send("send 100 77");
  ASSERT_EQ(host.Line(), "sent");
  // Both blocks are sent before the first read, so the second read could find more than the 40
  // bytes left of block one. It must stop at the block's end and not fill its 60-byte buffer with
  // the next header.
  host.Send("send 5 77");
  ASSERT_EQ(host.Line(), "sent");
  char buffer[60];
  uint32_t length = 0;
  ASSERT_EQ(device.read(CommunicationAgent::DataPort, buffer, 60, &length, slot), 0);
  EXPECT_EQ(length, 60U);
  ASSERT_EQ(device.read(CommunicationAgent::DataPort, buffer, 60, &length, slot), 0);
  EXPECT_EQ(length, 40U) << "the rest of the block, without a header";
  ASSERT_EQ(device.read(CommunicationAgent::DataPort, buffer, 60, &length, slot), 0);
  EXPECT_EQ(length, 5U) << "the next block, framed again";
  EXPECT_EQ(log.Count("Message size 100 > buffer size 60"), 0U) << "level 4, under the device's level";
  uint32_t written = 0;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(device.write(CommunicationAgent::DataPort, "abc", 3, &written, slot), 0);
  host.Send("recv");
  // Total 19 is 16 plus the 3 bytes of "abc", with sequence 1. The 17 characters end inside the
  // lock id 77, so only its first digit is compared.
  EXPECT_EQ(host.Line().substr(0, 17), "block 19 1 16 1 7");
  host.Send("recv");
  EXPECT_EQ(host.Line().substr(0, 17), "block 19 1 16 2 7");
  // Another host takes the slot: the counter goes on.
  ASSERT_TRUE(device.close(slot));
  host.Send("close");
  ASSERT_EQ(host.Line(), "closed");
  HubPeer next = Host("127.0.0.3");
  ASSERT_EQ(next.Line(), "ready");
  next.Send("pair 2000 2001 next-host");
  ASSERT_EQ(next.Line(), "paired");
  uint32_t address = 0;
  uint32_t nextSlot = 9;
  ASSERT_TRUE(Connected(0x105, &address, &nextSlot));
  EXPECT_EQ(address, 0x0300007FU);
  ASSERT_TRUE(device.open(kLock, static_cast<uint16_t>(nextSlot)));
  // Two blocks went to the earlier host, so the first block for this one carries sequence 3 and
  // not 1.
  ASSERT_EQ(device.write(CommunicationAgent::DataPort, "abc", 3, &written, static_cast<uint16_t>(nextSlot)), 0);
  next.Send("recv");
  EXPECT_EQ(next.Line().substr(0, 17), "block 19 1 16 3 7");
  device.disconnect();
}

// Blocks moved through a block pipe are the blocks a buffer read and write move: the
// same payload bytes, parts of a long block, the header's sequence and lock id.
TEST_F(DataHeaderTest, BlocksThroughAPipeAreTheBlocksOfBufferReadsAndWrites) {
  ASSERT_TRUE(queue.ok);
  constexpr uint32_t kLock = 0x5EED;
  WrenNetworkDevice device(WrenNetworkDevice::Data);
  ASSERT_TRUE(device.connect());
  HubPeer host = Host("127.0.0.2");
  ASSERT_EQ(host.Line(), "ready");
  const uint16_t slot = PairData(this, host, device, kLock);
  BlockPipe block;
  uint32_t length = 0;
  uint32_t written = 0;
  // Two blocks of the largest size the hub reads whole, relayed back through the pipe.
  const uint32_t largest = 0x200400 - 16;
  host.Send("sendsum 2 " + std::to_string(largest) + " " + std::to_string(kLock));
  // Two pipes hold both blocks at the same time, so the second is read while the first hasn't been
  // written back. Each pipe must have room for 2098160 bytes.
  BlockPipe blocks[2];
  for (BlockPipe& held : blocks) {
    ASSERT_EQ(device.readToPipe(CommunicationAgent::DataPort, held, largest, &length, slot), 0);
    EXPECT_EQ(length, largest);
    EXPECT_EQ(held.size(), largest);
  }
  // Taken only after both reads: blocks of this size needn't fit into the socket buffers, so the
  // host may not finish sending until the device has read. The last word of the line is the digest
  // used below.
  const std::string sent = host.Line(std::chrono::milliseconds(30000));
  ASSERT_EQ(sent.substr(0, 5), "sent ") << sent;
  // The host is told to receive before the device writes, so that somebody is emptying the
  // connection while the large blocks go out.
  host.Send("recvsum " + std::to_string(2 * largest));
  for (BlockPipe& held : blocks) {
    ASSERT_EQ(device.writeFromPipe(CommunicationAgent::DataPort, held, &written, slot), 0);
    EXPECT_EQ(written, largest);
    // The write drains the pipe completely. Anything left behind would be sent ahead of the next
    // block's payload.
    EXPECT_EQ(held.size(), 0U);
  }
  // Total, blocks, first and last sequence, lock id and digest: what was sent came back.
  const std::string received = host.Line(std::chrono::milliseconds(30000));
  // The total is 2 * 2098160 = 4196320 bytes in 2 blocks, with sequences 1 to 2. The digest is cut
  // from the host's own "sent" line after its last space, so the comparison spans the whole way
  // there and back.
  EXPECT_EQ(received, "received " + std::to_string(2 * largest) + " 2 1 2 " + std::to_string(kLock) + " " +
                          sent.substr(sent.rfind(' ') + 1));
  // A block longer than the read arrives in parts, the header only before the first.
  host.Send("send 100 " + std::to_string(kLock));
  ASSERT_EQ(host.Line(), "sent");
  ASSERT_EQ(device.readToPipe(CommunicationAgent::DataPort, block, 60, &length, slot), 0);
  EXPECT_EQ(length, 60U);
  // Empties the pipe by hand, since nothing writes these bytes on. The later size checks count on
  // starting from an empty pipe.
  block.clear();
  ASSERT_EQ(device.readToPipe(CommunicationAgent::DataPort, block, 60, &length, slot), 0);
  EXPECT_EQ(length, 40U);
  block.clear();
  // Not on the lock port, nor while a receive time-out is set: the buffer read serves.
  EXPECT_EQ(device.readToPipe(CommunicationAgent::LockPort, block, 60, &length, slot), ENOTSUP);
  ASSERT_EQ(device.setReadTimeout(CommunicationAgent::DataPort, 500, slot), 0);
  EXPECT_EQ(device.readToPipe(CommunicationAgent::DataPort, block, 60, &length, slot), ENOTSUP);
  // A host that goes inside a block: the part that came is delivered, then the end.
  ASSERT_EQ(device.setReadTimeout(CommunicationAgent::DataPort, 0, slot), 0);
  // The header promises 116 - 16 = 100 payload bytes, but the 20 hex digits supply only 10. The
  // first read succeeds with those 10, and the loss of the host is reported by the read after it,
  // so a caller can't assume that a successful read delivered the rest of its block.
  host.Send("raw " + HexHeader(116, 1, 16, 0, kLock) + std::string(20, '5'));
  ASSERT_EQ(host.Line(), "sent");
  host.Send("close");
  ASSERT_EQ(host.Line(), "closed");
  ASSERT_EQ(device.readToPipe(CommunicationAgent::DataPort, block, 1000, &length, slot), 0);
  EXPECT_EQ(length, 10U) << "the bytes before the end";
  EXPECT_EQ(block.size(), 10U);
  block.clear();
  EXPECT_EQ(device.readToPipe(CommunicationAgent::DataPort, block, 1000, &length, slot), EHOSTDOWN);
  EXPECT_EQ(block.size(), 0U);
  device.disconnect();
}

TEST_F(NetworkDeviceTest, PortTypesAddressesAndBadConnections) {
  // Neither device is connected in this test, so the calls are answered from the state of an idle
  // device, without a host or the queue.
  WrenNetworkDevice data(WrenNetworkDevice::Data);
  // Constructing a device with an unknown type is allowed; init is the step that reports it.
  WrenNetworkDevice invalid(5);
  EXPECT_FALSE(invalid.init());
  CommunicationAgent::PortAddresses addresses{};
  ASSERT_TRUE(data.getAddressList(&addresses));
  const CommunicationAgent::PortAddresses expected = {{3000, 2000, 0, 0, 5000, 0}, {3001, 2001, 0, 4001, 5001, 0}};
  // Compares the raw bytes of the whole structure, so a new field would be covered too. 2000 and
  // 5000 in the first row and 2001 and 5001 in the second are the ports the hosts above dial for
  // their two connections.
  EXPECT_EQ(std::memcmp(&addresses, &expected, sizeof addresses), 0);
  char buffer[4];
  uint32_t length = 0;
  uint32_t written = 0;
  // ENODEV marks a port that this class doesn't read from, EBADFD one it knows but has no open
  // connection for. setReadTimeout makes no such difference and answers EBADFD for the event port
  // too.
  EXPECT_EQ(data.read(CommunicationAgent::IpcPort, buffer, 4, &length, 0), ENODEV);
  EXPECT_EQ(data.read(CommunicationAgent::EventPort, buffer, 4, &length, 0), ENODEV);
  EXPECT_EQ(data.read(CommunicationAgent::LockPort, buffer, 4, &length, 0), EBADFD) << "served, not by this device";
  EXPECT_EQ(data.read(CommunicationAgent::DataPort, buffer, 4, &length, 0), EBADFD) << "not open";
  EXPECT_EQ(data.write(CommunicationAgent::EventRequestPort, buffer, 4, &written, 0), ENODEV);
  EXPECT_EQ(data.write(CommunicationAgent::DataPort, buffer, 4, &written, 7), EBADFD);
  EXPECT_EQ(data.setReadTimeout(CommunicationAgent::EventPort, 10, 0), EBADFD);
  EXPECT_EQ(data.setReadTimeout(CommunicationAgent::DataPort, 10, 0), EBADFD);
  // open fails for a slot without a connected host, and open and close both refuse slot 4 as out
  // of range instead of indexing with it.
  EXPECT_FALSE(data.open(1, 0));
  EXPECT_FALSE(data.open(1, 4));
  EXPECT_FALSE(data.close(4));
}

// A peer with a tiny receive buffer that reads slowly, while the writing thread is
// interrupted by signals: every send may come back short, and the block must still
// arrive whole and in order.
void Interrupted(int) {}

// Plays the host with plain sockets, because the test needs control over the buffer sizes. Returns
// the first connection, or -1 if it failed, and stores the second in *tx, where the device's
// blocks arrive. The caller has to check both and close both.
int PairRaw(const char* address, uint16_t rxPort, uint16_t txPort, int* tx) {
  auto connectFrom = [address](uint16_t port, bool tiny) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tiny) {
      // Has to be set before connect, since the size of the receive buffer bears on the window
      // agreed when the connection is made. Only the connection that receives the block gets it.
      const int size = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return -1;
    char echo[16];
    // Both connections send the same 8-byte token and wait for its echo, so the first is
    // registered with the device before the second is opened.
    if (send(fd, "raw-host", 8, 0) != 8 || recv(fd, echo, sizeof echo, 0) != 8) return -1;
    return fd;
  };
  const int rx = connectFrom(rxPort, false);
  *tx = connectFrom(txPort, true);
  return rx;
}

TEST_F(DataHeaderTest, AWriteGoesOutWholeThoughSendsComeBackShort) {
  ASSERT_TRUE(queue.ok);
  // Small send buffers in this namespace only, so the hub's send waits for the reader
  // and a signal can cut it short.
  {
    // The three numbers are the least, default and largest send buffer. With 16384 at most, a
    // block of 2 MB can't be handed to the kernel in one go. It is written before the device makes
    // its sockets, and it needs write access to this namespace's settings.
    std::ofstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    wmem << "4096 8192 16384\n";
    ASSERT_TRUE(wmem.good());
  }
  struct sigaction action {};
  action.sa_handler = &Interrupted;  // no SA_RESTART: a send in progress returns what it sent
  sigaction(SIGUSR1, &action, nullptr);
  WrenNetworkDevice device(WrenNetworkDevice::Data);
  ASSERT_TRUE(device.connect());
  int tx = -1;
  const int rx = PairRaw("127.0.0.2", 2000, 2001, &tx);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  timeval patience{5, 0};  // bytes that never come fail the test instead of hanging it
  ASSERT_EQ(setsockopt(tx, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  uint32_t address = 0;
  uint32_t slot = 9;
  ASSERT_TRUE(Connected(0x105, &address, &slot));
  ASSERT_TRUE(device.open(5, static_cast<uint16_t>(slot)));
  // 2U << 20 is 2097152 bytes. With the 16-byte header that makes 2097168, still under the 2098176
  // that the Data port takes as its largest block.
  const auto block = Pattern(2U << 20, 9);
  std::atomic<bool> done{false};
  int result = -1;
  uint32_t written = 0;
  std::thread writer([&] {
    // result and written are plain variables: the writer thread sets them and the test reads them
    // only after join. done is atomic because the interrupter polls it while the writer runs.
    result = device.write(CommunicationAgent::DataPort, block.data(), static_cast<uint32_t>(block.size()), &written,
                          static_cast<uint16_t>(slot));
    done.store(true);
  });
  const pthread_t writerThread = writer.native_handle();
  std::thread interrupter([&] {
    while (!done.load()) {
      // The signal is aimed at the writer thread. Sent to the process, it could be delivered to
      // the reading thread and leave the send undisturbed.
      pthread_kill(writerThread, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<unsigned char> received;
  std::vector<unsigned char> chunk(4096);
  const size_t expected = block.size() + sizeof(BlockHeader);
  // The loop leaves with break and not with an ASSERT, because returning while the two threads are
  // still joinable would end the program. A time-out or a closed connection shows up in the size
  // check after the joins.
  while (received.size() < expected) {
    const ssize_t got = recv(tx, chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + got);
    // Together with 4096-byte reads this pause keeps the reader behind the writer, so the send
    // buffer stays full and sends have to wait.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  interrupter.join();
  signal(SIGUSR1, SIG_DFL);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(written, block.size());
  ASSERT_EQ(received.size(), expected);
  BlockHeader header{};
  std::memcpy(&header, received.data(), sizeof header);
  // The header states the length of the whole block once, however many sends it took: a second
  // header amid the payload would break the byte comparison below.
  EXPECT_EQ(header.totalLength, expected);
  EXPECT_EQ(header.lockId, 5U);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), received.begin() + sizeof header)) << "every byte, in order";
  close(rx);
  close(tx);
  device.disconnect();
}

}  // namespace

namespace {

// Every prefix of a framed block, and the block with each byte flipped, from a host
// that then goes: the device answers each with a result and stays usable.
TEST_F(DataHeaderTest, DamagedBlocksFromAHostThatGoes) {
  ASSERT_TRUE(queue.ok);
  WrenNetworkDevice device(WrenNetworkDevice::Lock);
  ASSERT_TRUE(device.connect());
  // A valid block to start from: 16 bytes of header and the 4 bytes of "task" make the total of
  // 20.
  BlockHeader header{20, 1, 16, 1, 0xFFFFFFFF};
  std::string block(reinterpret_cast<const char*>(&header), sizeof header);
  block += "task";
  size_t pieces = 0;
  // An ASSERT inside the lambda returns from the lambda alone and the next piece follows. It also
  // skips the ++pieces at the end, so the count after the loop reveals a piece that was cut short.
  FeedDamagedInput(block, DamagedInputEnd::kExact, [&](char* data, size_t size) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(5000);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    uint32_t address = 0;
    uint32_t slot = 9;
    ASSERT_TRUE(Connected(0x10B, &address, &slot));
    ASSERT_TRUE(device.open(0xFFFFFFFF, static_cast<uint16_t>(slot)));
    ASSERT_EQ(send(fd, data, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    // Ends the host's sending side. Without it a read of a shortened block would wait for the
    // missing bytes; with it the read meets the end and returns.
    shutdown(fd, SHUT_WR);
    char buffer[64];
    uint32_t length = 0;
    const int result =
        device.read(CommunicationAgent::LockPort, buffer, sizeof buffer, &length, static_cast<uint16_t>(slot));
    // Whatever the damage, no more than the 4 payload bytes may be reported, and a failed read
    // must report none.
    EXPECT_LE(length, 4U);
    if (result != 0) {
      EXPECT_EQ(length, 0U);
    }
    // The slot has to be given back each time: there are far more pieces than Lock slots, and the
    // next host could not connect otherwise.
    EXPECT_TRUE(device.close(static_cast<uint16_t>(slot)));
    close(fd);
    ++pieces;
  });
  // For the 20-byte block that is 41 pieces: 20 prefixes of 0 to 19 bytes, the whole block, and 20
  // copies with one byte flipped.
  EXPECT_EQ(pieces, 2 * block.size() + 1) << "every prefix, the whole, every flipped byte";
  (void)queue.Drain(milliseconds(50));  // the disconnects are not this test's matter
  device.disconnect();
}

}  // namespace
