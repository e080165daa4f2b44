#include "platform/libpins/Gpio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/libpins/pin_table_sim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

class GpioTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pinsim::Init()); }

  // Runs pinsim with args in the test's device folder; its output and exit status.
  int Pinsim(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv = {NVQ_PINSIM};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, m_settings.Settings());
    child.CloseInput();
    std::string line;
    if (output != nullptr && child.ReadLine(line)) *output = line;
    const int status = child.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ScannerTestSettings m_settings;
};

TEST_F(GpioTest, ALevelSetByAnotherProcessWakesAWaiterAtOnceWithTheNewLevel) {
  // Line 134 as each kind of line: every one reports the rise.
  for (uint32_t type : {Gpio::kInput, Gpio::kRising, Gpio::kBoth}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(pinsim::Set(134U, false));
    Gpio gpio;
    ASSERT_TRUE(gpio.configure(134U, type));
    ASSERT_TRUE(gpio.open(134U, true));
    std::promise<Clock::time_point> woke;
    bool level = false;
    bool result = false;
    std::thread waiter([&] {
      result = gpio.waitForChange(level, 10000);
      woke.set_value(Clock::now());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter is asleep
    EXPECT_EQ(Pinsim({"set", "134", "1"}), 0);
    const Clock::time_point exited = Clock::now();
    std::future<Clock::time_point> done = woke.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Clock::time_point when = done.get();
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(level);
    // The change happened before pinsim ended; the waiter woke within 10 ms of it.
    EXPECT_LT(when, exited + std::chrono::milliseconds(10));
  }
}

TEST_F(GpioTest, APulseBeforeTheWaitIsReportedByEdgeLinesExactlyOncePerEdge) {
  struct Case {
    uint32_t type;
    std::vector<bool> reports;  // the levels reported, in order
  };
  const Case cases[] = {
      {Gpio::kRising, {true}},
      {Gpio::kFalling, {false}},
      {Gpio::kBoth, {true, false}},
      {Gpio::kInput, {}},  // a plain line only sees levels, and the level is back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Gpio gpio;
    ASSERT_TRUE(gpio.configure(133U, c.type));
    ASSERT_TRUE(gpio.open(133U, true));
    EXPECT_EQ(Pinsim({"pulse", "133"}), 0);  // over before the wait begins
    bool level = false;
    for (bool expected : c.reports) {
      ASSERT_TRUE(gpio.waitForChange(level, 1000));
      EXPECT_EQ(level, expected);
    }
    EXPECT_FALSE(gpio.waitForChange(level, 100));  // nothing more
  }
}

TEST_F(GpioTest, GetAndSetWorkOnLinesNobodyOpened) {
  Gpio gpio;
  ASSERT_TRUE(gpio.set(150U, true));
  std::string out;
  EXPECT_EQ(Pinsim({"get", "150"}, &out), 0);
  EXPECT_EQ(out, "1");
  EXPECT_EQ(Pinsim({"set", "151", "1"}), 0);
  bool level = false;
  ASSERT_TRUE(gpio.get(151U, level));
  EXPECT_TRUE(level);
  ASSERT_TRUE(gpio.get(152U, level));
  EXPECT_FALSE(level);
  EXPECT_FALSE(gpio.get(kPinLineCount, level));
  EXPECT_FALSE(gpio.set(kPinLineCount, true));
}

TEST_F(GpioTest, ATimedWaitReturnsFalseAfterItsTime) {
  Gpio gpio;
  ASSERT_TRUE(gpio.configure(140U, Gpio::kRising));
  ASSERT_TRUE(gpio.open(140U, true));
  bool level = false;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(gpio.waitForChange(level, 50));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(50));
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST_F(GpioTest, AProcessKilledHoldingTheTableDoesNotStallTheNextCaller) {
  std::vector<std::string> argv = {NVQ_PINSIM, "hold"};
  Child holder(argv, m_settings.Settings());
  std::string line;
  ASSERT_TRUE(holder.ReadLine(line));
  ASSERT_EQ(line, "held");
  (void)holder.Stop(SIGKILL);
  std::future<bool> set = std::async(std::launch::async, [] { return Gpio().set(160U, true); });
  ASSERT_EQ(set.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(set.get());
  bool level = false;
  EXPECT_TRUE(pinsim::Get(160U, level));
  EXPECT_TRUE(level);
}

TEST_F(GpioTest, TheFailSwitchEndsAWaitAndOutputsAreWrittenOnlyWhenOpenedAsOutputs) {
  Gpio waiting;
  ASSERT_TRUE(waiting.configure(170U, Gpio::kBoth));
  ASSERT_TRUE(waiting.open(170U, true));
  std::future<bool> wait = std::async(std::launch::async, [&] {
    bool level = false;
    return waiting.waitForChange(level, -1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Pinsim({"fail", "170", "1"}), 0);
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(wait.get());
  EXPECT_FALSE(waiting.write(true));  // an input
  Gpio out;
  ASSERT_TRUE(out.configure(171U, Gpio::kOutput));
  ASSERT_TRUE(out.open(171U, false));
  EXPECT_TRUE(out.write(true));
  bool level = false;
  EXPECT_TRUE(out.read(level));
  EXPECT_TRUE(level);
}

// The fail switch per operation: each row switches some on, and the object's read,
// write and wait then fail on that line only; the line-naming get and set never do.
TEST_F(GpioTest, TheFailSwitchFailsTheChosenObjectOperationsOfOneLine) {
  const struct {
    const char* ops;  // "" leaves the argument out
    bool read, write, wait;
  } rows[] = {{"", false, false, true},          {"read", true, false, false},  {"write", false, true, false},
              {"read,write", true, true, false}, {"wait,write", false, true, true}, {"all", true, true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ops);
    std::vector<std::string> args = {"fail", "172", "1"};
    if (*row.ops != '\0') args.push_back(row.ops);
    ASSERT_EQ(Pinsim(args), 0);
    Gpio out;
    ASSERT_TRUE(out.configure(172U, Gpio::kOutput));
    ASSERT_TRUE(out.open(172U, false));
    bool level = false;
    EXPECT_EQ(out.read(level), !row.read);
    EXPECT_EQ(out.write(true), !row.write);
    ASSERT_TRUE(pinsim::Set(172U, false));
    level = false;  // an output line's wait is for a level other than this one
    bool woke = false;
    std::thread setter([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)pinsim::Set(172U, true);  // checked below through get
    });
    woke = out.waitForChange(level, 5000);
    setter.join();
    EXPECT_EQ(woke, !row.wait);
    // The line itself stays reachable by number, and another line is not touched.
    EXPECT_TRUE(out.get(172U, level));
    EXPECT_TRUE(level);
    EXPECT_TRUE(out.set(172U, false));
    Gpio other;
    ASSERT_TRUE(other.configure(173U, Gpio::kOutput));
    ASSERT_TRUE(other.open(173U, false));
    EXPECT_TRUE(other.write(true));
    EXPECT_TRUE(other.read(level));
    std::vector<std::string> off = {"fail", "172", "0", "all"};
    ASSERT_EQ(Pinsim(off), 0);
    EXPECT_TRUE(out.read(level));
  }
  // Words that are no operations are refused with the usage.
  EXPECT_EQ(Pinsim({"fail", "172", "1", "read,jump"}), 2);
  EXPECT_EQ(Pinsim({"fail", "172", "1", ""}), 2);
}

TEST(GpioNoTableTest, WithoutTheSimulatorsTableNothingOpens) {
  ScannerTestSettings settings;
  Gpio gpio;
  bool level = false;
  EXPECT_FALSE(gpio.open(134U, true));
  EXPECT_FALSE(gpio.read(level));
  EXPECT_FALSE(gpio.get(134U, level));
  EXPECT_FALSE(gpio.waitForChange(level, 10));
}

}  // namespace
