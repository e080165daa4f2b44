// buttonsim in a child process at the test's device folder, read through the simulation
// build's button back end (a socket path goes to the simulator, anything else to
// libevdev) and through the panel's key reader, as the button monitor reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "Dash/external/src/ButtonInput.h"
#include "Dash/external/src/CCapSenseButton.h"
#include "platform/settings/scanner_settings.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

class ButtonsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();  // the framework's callbacks of this program
    signal(SIGPIPE, SIG_IGN);  // a simulator that died fails the case, not the program
  }
  // The input folder, for files the tests put there themselves.
  static void MakeInputFolder() {
    const std::string path = ScannerDevicePath(ScannerDevice::InputEvent, 0U);
    (void)mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);  // may be there
  }
  void Start(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {NVQ_BUTTONSIM};
    argv.insert(argv.end(), options.begin(), options.end());
    m_sim = std::make_unique<Child>(argv, m_test.Settings());
    std::string line;
    ASSERT_TRUE(m_sim->ReadLine(line)) << "buttonsim said nothing";
    ASSERT_EQ(line, "ready");
  }
  std::string Do(const std::string& command) {
    std::string line;
    if (!m_sim->WriteInput(command + "\n") || !m_sim->ReadLine(line)) return "no answer";
    return line;
  }
  void TearDown() override {
    EXPECT_TRUE(assert_recorder::Reports().empty());
    if (m_sim == nullptr) return;
    EXPECT_EQ(Do("quit"), "ok");
    const int status = m_sim->Wait(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  ScannerTestSettings m_test;
  std::unique_ptr<Child> m_sim;
};

struct Read {
  int status;
  uint16_t type;
  uint16_t code;
  int32_t value;
};

TEST_F(ButtonsimTest, TheSocketPathIsTheSimulatorWithThePanelsIdentityAndItsKeyEvents) {
  Start();
  ButtonInput& input = ButtonInputProgram();
  const int fd = input.Open(ScannerDevicePath(ScannerDevice::InputEvent, 0U));
  ASSERT_GE(fd, 0);
  ButtonHandle* const handle = input.Attach(fd);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Do("wait"), "connected");
  const ButtonInput::Identity identity = input.Identify(handle);
  EXPECT_EQ(identity.name, "panel keys");
  EXPECT_EQ(identity.bus, 0x18);
  EXPECT_EQ(identity.vendor, 0x5D);
  EXPECT_EQ(identity.product, 0x67);

  struct Row {
    const char* command;
    int32_t value;
    uint16_t code;
  };
  const Row rows[] = {{"key 28 1", 1, 28}, {"key 28 2", 2, 28}, {"key 28 0", 0, 28}, {"key 103 1", 1, 103},
                      {"key 767 0", 0, 767}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    ASSERT_EQ(Do(row.command), "ok");
    const ButtonInput::Event key = input.Next(handle, false);
    EXPECT_EQ(key.status, 0);
    EXPECT_EQ(key.type, 1);  // a key
    EXPECT_EQ(key.code, row.code);
    EXPECT_EQ(key.value, row.value);
    const ButtonInput::Event sync = input.Next(handle, false);
    EXPECT_EQ(sync.status, 0);
    EXPECT_EQ(sync.type, 0);  // the sync report
    EXPECT_EQ(sync.code, 0);
  }
  // Never a dropped-events resync to read back.
  EXPECT_EQ(input.Next(handle, true).status, -EAGAIN);
  // The device going away reads as a failed read, never as a key.
  ASSERT_EQ(Do("drop"), "ok");
  EXPECT_EQ(input.Next(handle, false).status, -ENODEV);
  input.Release(handle, fd);
}

TEST_F(ButtonsimTest, CommandsOutsideTheTableAreRefusedWithTheirLine) {
  Start();
  for (const char* command : {"key 28 3", "key 28 -1", "key 1024 1", "key 28", "press 28", "sleep -1"}) {
    EXPECT_EQ(Do(command), std::string("error ") + command);
  }
  EXPECT_EQ(Do("key 28 1"), "error key 28 1");  // no client yet
}

TEST_F(ButtonsimTest, APathThatIsNoSocketGoesToLibevdev) {
  MakeInputFolder();
  ButtonInput& input = ButtonInputProgram();
  EXPECT_LT(input.Open(ScannerDevicePath(ScannerDevice::InputEvent, 2U)), 0);  // missing
  const std::string path = ScannerDevicePath(ScannerDevice::InputEvent, 1U);
  const int made = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  ASSERT_EQ(close(made), 0);
  const int fd = input.Open(path);
  ASSERT_GE(fd, 0);  // opened as a file
  EXPECT_EQ(input.Attach(fd), nullptr);  // no input device for libevdev
  input.Release(nullptr, fd);
}

// The panel's reader finds the simulator by its identity among the device folder's
// nodes and reads the presses and releases, skipping auto-repeat and sync reports.
TEST_F(ButtonsimTest, ThePanelsReaderFindsTheSimulatorAndReadsItsKeys) {
  Start({"--device", "1"});
  const std::string other = ScannerDevicePath(ScannerDevice::InputEvent, 0U);
  const int made = open(other.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);  // no input device
  ASSERT_GE(made, 0);
  ASSERT_EQ(close(made), 0);
  CCapSenseButton reader(ButtonInputProgram());
  ButtonHandle* handle = nullptr;
  ASSERT_EQ(reader.FindCapSenseDevice(&handle), 0);
  EXPECT_EQ(reader.Identity().vendor, 0x5D);
  ASSERT_EQ(Do("wait"), "connected");
  for (const char* command : {"key 28 1", "key 28 2", "key 28 2", "key 28 0", "key 108 1"}) ASSERT_EQ(Do(command), "ok");
  const std::vector<std::pair<int, int>> expected = {{28, 1}, {28, 0}, {108, 1}};
  for (const auto& key : expected) {
    int code = -1;
    int value = -1;
    ASSERT_EQ(reader.ReadButtonEvents(&code, &value), 0);
    EXPECT_EQ(code, key.first);
    EXPECT_EQ(value, key.second);
  }
}

TEST_F(ButtonsimTest, AnotherIdentityIsNotThePanelsKeyDevice) {
  Start({"--vendor", "0x5E"});
  CCapSenseButton reader(ButtonInputProgram());
  ButtonHandle* handle = nullptr;
  EXPECT_EQ(reader.FindCapSenseDevice(&handle), -1);
}

// The back end's reader of the simulator's datagrams, fed every prefix of a valid
// identity and of a valid event on a socket pair: a cut identity is no device, a cut
// event is a failed read, never a key.
TEST(ButtonsimDatagrams, EveryPrefixOfTheIdentityAndOfAnEventIsRefusedOrReadWhole) {
  const std::vector<uint8_t> identity = {'I', 0x18, 0, 0x5D, 0, 0x67, 0, 'k', 'e', 'y', 's'};
  const std::vector<uint8_t> event = {'E', 1, 0, 28, 0, 1, 0, 0, 0};
  ButtonInput& input = ButtonInputProgram();
  for (size_t size = 0U; size <= identity.size(); ++size) {
    SCOPED_TRACE(size);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(send(pair[1], identity.data(), size, 0), static_cast<ssize_t>(size));
    ButtonHandle* const handle = input.Attach(pair[0]);
    if (size < 7U) {
      EXPECT_EQ(handle, nullptr);
      input.Release(nullptr, pair[0]);
      (void)close(pair[1]);
      continue;
    }
    ASSERT_NE(handle, nullptr);
    const ButtonInput::Identity got = input.Identify(handle);
    EXPECT_EQ(got.vendor, 0x5D);
    EXPECT_EQ(got.product, 0x67);
    EXPECT_EQ(got.name, std::string(identity.begin() + 7, identity.begin() + static_cast<long>(size)));
    for (size_t cut = 1U; cut <= event.size(); ++cut) {
      ASSERT_EQ(send(pair[1], event.data(), cut, 0), static_cast<ssize_t>(cut));
      const ButtonInput::Event read = input.Next(handle, false);
      if (cut < event.size()) {
        EXPECT_EQ(read.status, -EINVAL) << cut;
      } else {
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.code, 28);
        EXPECT_EQ(read.value, 1);
      }
    }
    input.Release(handle, pair[0]);
    (void)close(pair[1]);
  }
}

}  // namespace
