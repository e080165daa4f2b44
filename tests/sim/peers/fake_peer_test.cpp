// The fake controller (sim/peers/fake_peer.py) as the motion program meets it: a client
// of "IpcMov" through the socket library. Its automatic new-document answer: every lead
// edge event gets a 24-byte duplex new-document event with the next document id.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/libsockbridge/SockBridge.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

// Written from the byte table: 16-bit signal, pool id and reference count bytes, then
// 32-bit words, little-endian.
std::vector<uint8_t> StandardEvent(uint16_t sig, uint32_t w0) {
  std::vector<uint8_t> e(40U, 0U);
  e[0] = static_cast<uint8_t>(sig);
  e[1] = static_cast<uint8_t>(sig >> 8);
  for (size_t k = 0U; k < 4U; ++k) e[4U + k] = static_cast<uint8_t>(w0 >> (8U * k));
  return e;
}
uint32_t WordAt(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

class FakePeerTest : public ::testing::Test {
 protected:
  // The peer's answer to a command; the event lines it prints meanwhile are skipped.
  std::string Command(Child& peer, const std::string& command) {
    if (!peer.WriteInput(command + "\n")) return "";
    std::string line;
    while (peer.ReadLine(line, 15000)) {
      if (line.rfind("event ", 0) != 0) return line;
    }
    return "";
  }
  ScannerTestSettings m_settings;
};

TEST_F(FakePeerTest, TheControllerAnswersEveryLeadEdgeWithTheNextDuplexDocument) {
  Child peer({"/usr/bin/python3", std::string(NVQ_SOURCE_DIR) + "/sim/peers/fake_peer.py", "controller"},
             m_settings.Settings());
  std::string line;
  ASSERT_TRUE(peer.ReadLine(line, 30000));
  ASSERT_EQ(line, "ready");
  UnixCommHost link;
  ASSERT_TRUE(link.connect("IpcMov"));
  ASSERT_TRUE(link.open());
  ASSERT_EQ(link.setReadTimeout(15000), sockbridge::kOk);
  const struct {
    const char* command;
    uint32_t first;
  } cases[] = {{"auto 0x181 document", 101U}, {"auto 0x181 document 7", 7U}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(Command(peer, c.command), "ok");
    for (uint32_t i = 0U; i < 3U; ++i) {
      const std::vector<uint8_t> edge = StandardEvent(0x181U, i);
      uint32_t written = 0U;
      ASSERT_EQ(link.write(edge.data(), static_cast<uint32_t>(edge.size()), written), sockbridge::kOk);
      uint8_t got[64] = {};
      uint32_t length = 0U;
      ASSERT_EQ(link.read(got, sizeof got, length), sockbridge::kOk);
      ASSERT_EQ(length, 24U);
      EXPECT_EQ(got[0] | got[1] << 8, 0x27B);
      const uint32_t id = c.first + i;
      EXPECT_EQ(WordAt(got + 4), id);
      EXPECT_EQ(WordAt(got + 8), 1U);  // front and rear captured: duplex
      EXPECT_EQ(WordAt(got + 12), 2U);
      EXPECT_EQ(WordAt(got + 16), 0x1000U + id);
      EXPECT_EQ(WordAt(got + 20), 0x2000U + id);
    }
  }
  // Other events get no answer, and a plain auto replaces the document form.
  ASSERT_EQ(Command(peer, "auto 0x181 0x105 1 2 3"), "ok");
  for (uint16_t sig : {static_cast<uint16_t>(0x182U), static_cast<uint16_t>(0x181U)}) {
    const std::vector<uint8_t> event = StandardEvent(sig, 0U);
    uint32_t written = 0U;
    ASSERT_EQ(link.write(event.data(), static_cast<uint32_t>(event.size()), written), sockbridge::kOk);
  }
  uint8_t got[64] = {};
  uint32_t length = 0U;
  ASSERT_EQ(link.read(got, sizeof got, length), sockbridge::kOk);
  ASSERT_EQ(length, 16U);
  EXPECT_EQ(got[0] | got[1] << 8, 0x105);
  EXPECT_EQ(Command(peer, "count 0x181"), "count 7");
  EXPECT_EQ(Command(peer, "count 0x182"), "count 1");
  ASSERT_TRUE(peer.WriteInput("quit\n"));
  EXPECT_EQ(peer.Wait(), 0);
}

}  // namespace
