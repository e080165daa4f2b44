// The key device search (two passes over event0 to event9, the early end when event9
// cannot be attached) and the key reader (key presses and releases only, resync after
// dropped events, failing reads paced), on the scripted input and on libevdev itself.
#include "Dash/external/src/CCapSenseButton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qpcpp.h"
#include "platform/qp/qs.h"
#include "platform/settings/scanner_settings.h"
#include "tests/Dash/support/dash_trace.h"
#include "tests/Dash/support/scripted_button_input.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

using Kind = ScriptedButtonInput::Kind;

// The search in these tests accepts vendor 0x5D with product 0x67, so any other pair gives a
// device that is present and identified but then passed over.
ScriptedButtonInput::Device Present(int vendor, int product, const std::string& name = "keys") {
  ScriptedButtonInput::Device device;
  device.kind = Kind::Present;
  device.identity.name = name;
  device.identity.bus = 0x18;
  device.identity.vendor = vendor;
  device.identity.product = product;
  return device;
}

class CCapSenseButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QP::QF::init();
    // The tests count trace records, so the log needs its buffer before a search runs. It is
    // handed a raw pointer into m_trace, which must therefore not be resized while a test runs.
    DebugLogInit(m_trace.data(), static_cast<uint32_t>(m_trace.size()), kDebugLogChannels);
  }
  void TearDown() override {
    DebugLogClear();
    QP::QS::filterOff(QP::QS_ALL_RECORDS);
  }

  ScannerTestSettings m_settings;
  std::vector<uint8_t> m_trace = std::vector<uint8_t>(kDebugLogTraceBufferSize);
};

// The expected opens follow from ten nodes a pass: a key device at event3 costs 4 opens on the
// first pass and 10 + 4 = 14 on the second, and a search that runs both passes in vain costs 20.
TEST_F(CCapSenseButtonTest, SearchFindsTheKeyDeviceInOneOrTwoPassesOrEndsEarly) {
  struct Row {
    const char* name;
    std::function<void(ScriptedButtonInput&)> script;
    int result;
    unsigned opens;
    size_t retrying;
    // Devices that do not match are recorded too: the first row has one at event1 before the match
    // at event3, giving 2, and the wrong product at event0 is met once in each of two passes, also
    // 2.
    size_t found;  // "Found Input device ID" records
  };
  const Row rows[] = {
      {"event3 on the first pass",
       [](ScriptedButtonInput& in) {
         in.SetDevice(1, Present(0x46d, 0xc52b));
         in.SetDevice(3, Present(0x5D, 0x67));
       },
       0, 4U, 0U, 2U},
      {"event3 appears during the wait",
       [](ScriptedButtonInput& in) {
         in.SetOpenHook([&in](unsigned opens) {
           // Open 11 is the first of the second pass, so the device turns up after the first pass
           // has missed it and before event3 is tried again.
           if (opens == 11U) in.SetDevice(3, Present(0x5D, 0x67));
         });
       },
       0, 14U, 1U, 1U},
      {"never present", [](ScriptedButtonInput&) {}, -1, 20U, 1U, 0U},
      {"vendor right, product wrong",
       [](ScriptedButtonInput& in) { in.SetDevice(0, Present(0x5D, 0x68)); }, -1, 20U, 1U, 2U},
      {"event9 cannot be attached",
       [](ScriptedButtonInput& in) {
         ScriptedButtonInput::Device broken;
         broken.kind = Kind::AttachFails;
         in.SetDevice(9, broken);
       },
       -1, 10U, 0U, 0U},
      {"event5 cannot be attached, later ones are tried",
       [](ScriptedButtonInput& in) {
         ScriptedButtonInput::Device broken;
         broken.kind = Kind::AttachFails;
         in.SetDevice(5, broken);
         // event0 to event7 are opened, 8 in all, since a failure to attach before event9 does not
         // end the pass.
         in.SetDevice(7, Present(0x5D, 0x67));
       },
       0, 8U, 0U, 1U},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The counts below are for one row, so records of the row before must go first.
    DebugLogClear();
    ScriptedButtonInput input;
    row.script(input);
    {
      // The button has its own scope so that its destructor runs before the last descriptor check,
      // which shows that the kept device is closed with it.
      CCapSenseButton button(input);
      ButtonHandle* handle = nullptr;
      EXPECT_EQ(button.FindCapSenseDevice(&handle), row.result);
      EXPECT_EQ(handle != nullptr, row.result == 0);
      EXPECT_EQ(input.Opens(), row.opens);
      EXPECT_EQ(input.OpenDescriptors(), row.result == 0 ? 1U : 0U);  // only the key device stays open
    }
    EXPECT_EQ(input.OpenDescriptors(), 0U);
    const std::string trace = DashTraceText();
    EXPECT_EQ(DashTraceCount(trace, "Unable to find capsense button device, retrying..."), row.retrying) << trace;
    // The final message may be followed by a line end or a space, so both forms are added up. The
    // retry message has a comma after "device" and matches neither.
    EXPECT_EQ(DashTraceCount(trace, "Unable to find capsense button device\n") +
                  DashTraceCount(trace, "Unable to find capsense button device "),
              row.result == 0 ? 0U : 1U)
        << trace;
    EXPECT_EQ(DashTraceCount(trace, "Found Input device ID: (vendor, product)"), row.found) << trace;
  }
}

TEST_F(CCapSenseButtonTest, SearchOpensTheInputEventPathsOfTheDeviceFolder) {
  if (!kScannerSimulationBuild) GTEST_SKIP() << "only the simulation build moves the device folder";
  ScriptedButtonInput input;
  input.SetDevice(2, Present(0x5D, 0x67));
  CCapSenseButton button(input);
  ButtonHandle* handle = nullptr;
  ASSERT_EQ(button.FindCapSenseDevice(&handle), 0);
  // Paths are compared in the order of opening; the list stops at event2 because the search ends
  // with the match there.
  const std::vector<std::string> want = {ScannerDevicePath(ScannerDevice::InputEvent, 0U),
                                         ScannerDevicePath(ScannerDevice::InputEvent, 1U),
                                         ScannerDevicePath(ScannerDevice::InputEvent, 2U)};
  EXPECT_EQ(input.Paths(), want);
  EXPECT_EQ(want[2], m_settings.Root() + "/dev/input/event2");
}

// libevdev refuses a regular file (no input device behind it): with event0 to event9
// all regular files, event9's refusal ends the search without a second pass.
TEST_F(CCapSenseButtonTest, LibevdevRefusesRegularFilesAndTheSearchEndsAtEvent9) {
  if (!kScannerSimulationBuild) GTEST_SKIP() << "only the simulation build moves the device folder";
  const std::string folder = m_settings.Root() + "/dev/input";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Each temporary stream is closed at the end of its statement, so the ten files exist in full
  // before the search starts.
  for (int i = 0; i < 10; ++i) std::ofstream(folder + "/event" + std::to_string(i)) << "not a device";
  CCapSenseButton button;
  ButtonHandle* handle = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(button.FindCapSenseDevice(&handle), -1);
  // Finishing in less than one retry wait shows that the pause before a second pass was not
  // entered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(CCapSenseButton::kRetryMs));
  const std::string trace = DashTraceText();
  EXPECT_EQ(DashTraceCount(trace, "retrying"), 0U) << trace;
  // This text is also the beginning of the retry message, so a count of 1 together with no
  // "retrying" leaves just the final message.
  EXPECT_EQ(DashTraceCount(trace, "Unable to find capsense button device"), 1U) << trace;
  int code = 0;
  int value = 0;
  // After a failed search there is no device to read, and the call must return -1 at once instead
  // of blocking.
  EXPECT_EQ(button.ReadButtonEvents(&code, &value), -1);
  EXPECT_EQ(DashTraceCount(DashTraceText(), "ReadButtonEvents called without initialization"), 1U);
}

class CCapSenseReaderTest : public CCapSenseButtonTest {
 protected:
  void SetUp() override {
    CCapSenseButtonTest::SetUp();
    m_input.SetDevice(0, Present(0x5D, 0x67));
    ButtonHandle* handle = nullptr;
    // A fatal failure here keeps the test body from running, so the reader tests start with an
    // attached device.
    ASSERT_EQ(m_button.FindCapSenseDevice(&handle), 0);
  }
  // Both values start at -1, so outputs the reader left untouched cannot pass for a key. The check
  // is an EXPECT because a fatal assertion cannot be used in a function that returns a value.
  std::pair<int, int> Read() {
    int code = -1;
    int value = -1;
    EXPECT_EQ(m_button.ReadButtonEvents(&code, &value), 0);
    return {code, value};
  }

  ScriptedButtonInput m_input;
  // The button is built on m_input, so m_input has to be declared first: it is then constructed
  // before the button and destroyed after it.
  CCapSenseButton m_button{m_input};
};

TEST_F(CCapSenseReaderTest, OnlyKeyPressesAndReleasesAreReturned) {
  using Event = ButtonInput::Event;
  // The fields are read status, event type, code and value. Status 0 is a normal event, 1 marks
  // synchronisation after a drop, and a negative errno is a failed read or, during a resync, its
  // end.
  const Event script[] = {
      {0, 0U, 0U, 0},          // sync report
      {0, 4U, 4U, 0x70028},    // scan code
      {0, 1U, 28U, 2},         // auto-repeat
      {-EINTR, 0U, 0U, 0},     // a failed read
      {0, 1U, 28U, 1},         // Scan pressed
      {0, 3U, 0U, 100},        // an axis
      {1, 0U, 3U, 0},          // dropped events: resync follows
      {1, 1U, 116U, 1},        //   resynchronised state, not a press
      {-EAGAIN, 0U, 0U, 0},    //   resync over
      {0, 1U, 28U, 0},         // Scan released
      {0, 1U, 999U, 1},        // a key with no button is still a key event
  };
  for (const Event& event : script) m_input.Push(event);
  // One call consumes several entries: this one passes over the first four and returns the press,
  // the next skips the axis and the whole resync block before the release.
  EXPECT_EQ(Read(), std::make_pair(28, 1));
  EXPECT_EQ(Read(), std::make_pair(28, 0));
  EXPECT_EQ(Read(), std::make_pair(999, 1));
}

TEST_F(CCapSenseReaderTest, FailingReadsArePacedAndAKeyAfterThemIsRead) {
  m_input.FailReads(ENODEV);
  std::atomic<bool> done{false};
  std::pair<int, int> got{-1, -1};
  std::thread reader([&] {
    got = Read();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The count is taken before the failures are lifted, so it covers the failing reads alone.
  const unsigned reads = m_input.Reads();
  m_input.FailReads(0);
  m_input.PushKey(1U, 1);
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_LE(reads, 22U);  // about 10 a second
  // The lower bound shows that the reader keeps trying while reads fail; it is far below the
  // expected 20 so that a slow machine does not fail the test.
  EXPECT_GE(reads, 5U);
  EXPECT_EQ(got, std::make_pair(1, 1));
}

TEST_F(CCapSenseReaderTest, StopEndsABlockedRead) {
  std::thread stopper([this] {
    // The pause gives the main thread time to enter the read, where no event is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_button.Stop();
    m_input.Shutdown();
  });
  int code = 0;
  int value = 0;
  EXPECT_EQ(m_button.ReadButtonEvents(&code, &value), -1);
  stopper.join();
}

}  // namespace
