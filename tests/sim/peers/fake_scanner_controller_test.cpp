// The whole-scanner fake controller (sim/peers/fake_scanner_controller.py) as the
// scanner programs meet it: the motion program connects to its "IpcMov", the panel is
// the server it attaches to on "IpcDash", the hub writes to its "IpcRx"; every role's
// lines come out with the role's name.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/libsockbridge/SockBridge.h"
#include "platform/libsockbridge/UnixCommDevice.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

// Written from the byte table: 16-bit signal, two bytes of the sender's framework,
// three 32-bit words, little-endian.
std::vector<uint8_t> ControllerEvent(uint16_t sig, uint32_t w0) {
  std::vector<uint8_t> e(16U, 0U);
  e[0] = static_cast<uint8_t>(sig);
  e[1] = static_cast<uint8_t>(sig >> 8);
  for (size_t k = 0U; k < 4U; ++k) e[4U + k] = static_cast<uint8_t>(w0 >> (8U * k));
  return e;
}
uint32_t ControllerWordAt(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

class FakeScannerControllerTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(NVQ_SOURCE_DIR) + "/sim/peers/fake_scanner_controller.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    m_peer = std::make_unique<Child>(argv, m_settings.Settings());
    ASSERT_TRUE(Until("ready")) << "not ready";
  }
  // Reads until a line equal to wanted; the lines before it into m_seen.
  bool Until(const std::string& wanted) {
    std::string line;
    while (m_peer->ReadLine(line, 30000)) {
      if (line == wanted) return true;
      m_seen.push_back(line);
    }
    return false;
  }
  bool Send(const std::string& command) { return m_peer->WriteInput(command + "\n"); }
  void Quit() {
    ASSERT_TRUE(Send("quit"));
    EXPECT_TRUE(Until("ok"));
    EXPECT_EQ(m_peer->Wait(30000), 0);
  }

  ScannerTestSettings m_settings;
  std::unique_ptr<Child> m_peer;
  std::vector<std::string> m_seen;
};

TEST_F(FakeScannerControllerTest, EachRoleMeetsItsProgramAndSpeaksWithItsName) {
  Start({"--ipcrx-state", "3"});
  // The motion program's link: what it sends is shown, what the controller sends arrives.
  UnixCommHost mov;
  ASSERT_TRUE(mov.connect("IpcMov"));
  ASSERT_TRUE(mov.open());
  ASSERT_EQ(mov.setReadTimeout(15000), sockbridge::kOk);
  const std::vector<uint8_t> alive = ControllerEvent(0x160U, 1001U);
  uint32_t written = 0U;
  ASSERT_EQ(mov.write(alive.data(), static_cast<uint32_t>(alive.size()), written), sockbridge::kOk);
  EXPECT_TRUE(Until("mov event 0x160 1001 0 0 16"));
  ASSERT_TRUE(Send("mov send 0x302 7 0 0"));
  EXPECT_TRUE(Until("mov ok"));
  uint8_t got[64] = {};
  uint32_t length = 0U;
  ASSERT_EQ(mov.read(got, sizeof got, length), sockbridge::kOk);
  ASSERT_EQ(length, 16U);
  EXPECT_EQ(got[0] | got[1] << 8, 0x302);
  EXPECT_EQ(ControllerWordAt(got + 4), 7U);

  // The hub's mailbox: one message per connection; the state request gets its answer.
  UnixCommHost rx;
  ASSERT_TRUE(rx.connect("IpcRx"));
  ASSERT_TRUE(rx.open());
  ASSERT_EQ(rx.setReadTimeout(15000), sockbridge::kOk);
  const std::vector<uint8_t> ask = ControllerEvent(314U, 0U);
  ASSERT_EQ(rx.write(ask.data(), static_cast<uint32_t>(ask.size()), written), sockbridge::kOk);
  EXPECT_TRUE(Until("ipcrx message 314 0 0 0"));
  ASSERT_EQ(rx.read(got, sizeof got, length), sockbridge::kOk);
  ASSERT_EQ(length, 16U);
  EXPECT_EQ(got[0] | got[1] << 8, 298);
  EXPECT_EQ(ControllerWordAt(got + 4), 3U);

  // The panel: attached once it listens; "idle" and "state" reach it as standard events.
  EXPECT_TRUE(Send("idle"));
  EXPECT_TRUE(Until("error dash not attached"));
  UnixCommDevice dash;
  ASSERT_TRUE(dash.connect("IpcDash"));
  ASSERT_TRUE(Send("attach dash"));
  const int link = dash.open(30);
  ASSERT_GE(link, 0);
  EXPECT_TRUE(Until("dash ready"));
  EXPECT_TRUE(Until("ok"));
  ASSERT_EQ(dash.setReadTimeout(link, 15000), sockbridge::kOk);
  const struct {
    const char* command;
    uint16_t sig;
    uint32_t w0;
  } rows[] = {{"idle", 913U, 0U}, {"state 915", 915U, 0U}, {"state 917 1", 917U, 1U}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    ASSERT_TRUE(Send(row.command));
    EXPECT_TRUE(Until("dash ok"));
    ASSERT_EQ(dash.read(link, got, sizeof got, length), sockbridge::kOk);
    ASSERT_EQ(length, 16U);
    EXPECT_EQ(got[0] | got[1] << 8, row.sig);
    EXPECT_EQ(ControllerWordAt(got + 4), row.w0);
  }
  EXPECT_TRUE(Send("attach dash"));
  EXPECT_TRUE(Until("error dash already started"));
  EXPECT_TRUE(Send("scan"));
  EXPECT_TRUE(Until("error unknown scan"));
  Quit();
}

// A role left out is not started; the others end with quit even when no program ever
// connected to them.
TEST_F(FakeScannerControllerTest, ARoleLeftOutIsNotStartedAndQuitEndsServersWithoutPeers) {
  Start({"--without", "engine,ipcrx"});
  EXPECT_TRUE(Send("ipcrx quit"));
  EXPECT_TRUE(Until("error ipcrx not started"));
  EXPECT_TRUE(Send("attach engine"));
  EXPECT_TRUE(Until("error engine left out"));
  Quit();
}

}  // namespace
