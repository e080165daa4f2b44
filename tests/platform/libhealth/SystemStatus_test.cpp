// The status items: one file per item, seen by other processes, and the wait for a
// change of a list of items.
#include "platform/libhealth/SystemStatus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings/scanner_settings.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/damaged_input.h"
#include "tests/support/forked_child.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Checks SystemStatus through values written by one object, by a forked child or straight into an
// item's file, and read back by another object. The wait tests first call enableEventHandling on a
// watcher, then change items, then call waitForChange, which gives the number of a changed item or
// -1 once the time-out has passed. The fixture's settings decide which status folder
// ScannerStatusDir names, so it must exist before any item is touched.
class SystemStatusTest : public ::testing::Test {
 protected:
  ScannerTestSettings settings;
};

TEST_F(SystemStatusTest, ItemSetByOneProcessIsQueriedByAnother) {
  // The child's result tells which step failed: 1 for the first set, 2 for the second.
  ForkedChild setter([](ForkedChild&) {
    SystemStatus status;
    if (status.set(SystemStatus::HUB_ALIVE, true, false) != 0) return 1;
    return status.set(SystemStatus::PCID_OVERRIDE, std::string("PC-7"), false) == 0 ? 0 : 2;
  });
  ASSERT_EQ(setter.Wait(), 0);
  SystemStatus status;
  bool alive = false;
  ASSERT_EQ(status.query(SystemStatus::HUB_ALIVE, alive), 0);
  EXPECT_TRUE(alive);
  std::string text;
  ASSERT_EQ(status.query(SystemStatus::PCID_OVERRIDE, text), 0);
  EXPECT_EQ(text, "PC-7");
  EXPECT_NE(status.query(SystemStatus::USB_HOST_CONNECTED, text), 0) << "never set";
  struct stat info;
  ASSERT_EQ(lstat(ScannerStatusDir().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask keeps only the permission bits of others: 0750 gives 0, while 0755 gives 5 and fails.
  EXPECT_EQ(info.st_mode & 0007, 0U) << "nothing for others";
}

TEST_F(SystemStatusTest, FolderWritableByOthersIsRefused) {
  ASSERT_EQ(mkdir(ScannerStatusDir().c_str(), 0700), 0);
  // A separate chmod, because the umask cuts the mode given to mkdir but not this one.
  ASSERT_EQ(chmod(ScannerStatusDir().c_str(), 0777), 0);
  SystemStatus status;
  EXPECT_NE(status.set(SystemStatus::HUB_ALIVE, true, false), 0);
}

TEST_F(SystemStatusTest, WaitReturnsTheChangedItemWithinItsTimeOutAndNothingAfter) {
  SystemStatus watcher;
  ASSERT_EQ(watcher.enableEventHandling("dashIcons"), 0);
  // Holds ETH0_IP_ADDRESS but not HUB_ALIVE, so the child's first set must not end the wait.
  const std::vector<int> watched{0, 1, 2, 12, 3, 9, 10, 11, 17};
  ForkedChild setter([](ForkedChild& self) {
    if (!self.Receive()) return 3;
    SystemStatus status;
    if (status.set(SystemStatus::HUB_ALIVE, true, false) != 0) return 1;  // not watched
    return status.set(SystemStatus::ETH0_IP_ADDRESS, std::string("10.0.0.2"), false) == 0 ? 0 : 2;
  });
  setter.Send('g');
  const auto begin = Clock::now();
  EXPECT_EQ(watcher.waitForChange(watched, 5000), SystemStatus::ETH0_IP_ADDRESS);
  // Ending before the time-out shows that the change woke the wait.
  EXPECT_LT(Clock::now() - begin, milliseconds(5000));
  ASSERT_EQ(setter.Wait(), 0);
  const auto quiet = Clock::now();
  EXPECT_EQ(watcher.waitForChange(watched, 200), -1);
  EXPECT_GE(Clock::now() - quiet, milliseconds(200));
  SystemStatus status;
  // With false as the last argument an equal value raises no event; with true the same value is
  // reported again.
  ASSERT_EQ(status.set(SystemStatus::ETH0_IP_ADDRESS, std::string("10.0.0.2"), false), 0);
  EXPECT_EQ(watcher.waitForChange(watched, 200), -1) << "an unchanged value is no change";
  ASSERT_EQ(status.set(SystemStatus::ETH0_IP_ADDRESS, std::string("10.0.0.2"), true), 0);
  EXPECT_EQ(watcher.waitForChange(watched, 2000), SystemStatus::ETH0_IP_ADDRESS) << "unless written always";
}

TEST_F(SystemStatusTest, ChangesOfSeveralItemsAreEachReportedOnce) {
  SystemStatus watcher;
  ASSERT_EQ(watcher.enableEventHandling("dashIcons"), 0);
  SystemStatus status;
  // Both changes come before the first wait, so they must be held for the watcher from
  // enableEventHandling on.
  ASSERT_EQ(status.set(SystemStatus::USB_HOST_CONNECTED, true, false), 0);
  ASSERT_EQ(status.set(SystemStatus::CONFIGURATION_ACTIVE, true, false), 0);
  const std::vector<int> watched{0, 17};
  std::vector<int> seen{watcher.waitForChange(watched, 2000), watcher.waitForChange(watched, 2000)};
  // Sorted because either item may be reported first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 17}));
  EXPECT_EQ(watcher.waitForChange(watched, 100), -1);
}

TEST_F(SystemStatusTest, DamagedItemFilesAreReadWithoutFault) {
  SystemStatus status;
  ASSERT_EQ(status.set(SystemStatus::WIFI_ESSID, std::string("scanner-net"), false), 0);
  const std::string path = ScannerStatusDir() + "/12";
  FeedDamagedInput("scanner-net\n", DamagedInputEnd::kExact, [&](char* data, size_t size) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the query.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data, static_cast<std::streamsize>(size));
    std::string text;
    ASSERT_EQ(status.query(SystemStatus::WIFI_ESSID, text), 0);
    // The bytes come back as they stand, a final newline included.
    EXPECT_EQ(text, std::string(data, size));
  });
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(SystemStatus::kMaxValueSize + 1, 'x');
  std::string text;
  EXPECT_NE(status.query(SystemStatus::WIFI_ESSID, text), 0) << "too long for an item";
}

}  // namespace
