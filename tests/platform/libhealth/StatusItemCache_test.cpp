// Status items read through the cache the hub asks at every lock request: after any
// change of an item's file its next query gives what SystemStatus::query gives.
#include "platform/libhealth/StatusItemCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/libhealth/SystemStatus.h"
#include "platform/settings/scanner_settings.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kItem = SystemStatus::PCID_OVERRIDE;

// The item as the cache answers it and as a fresh query does; "-" for never set.
std::string Cached(StatusItemCache& cache) {
  std::string value = "-";
  const int result = cache.query(kItem, value);
  EXPECT_TRUE(result == 0 || result == ENOENT) << result;
  return value;
}

std::string Fresh() {
  SystemStatus status;
  std::string value = "-";
  const int result = status.query(kItem, value);
  EXPECT_TRUE(result == 0 || result == ENOENT) << result;
  return value;
}

void Set(int item, const char* value) {
  SystemStatus status;
  ASSERT_EQ(status.set(item, std::string(value), true), 0);
}

std::string ItemPath(int item) { return ScannerStatusDir() + "/" + std::to_string(item); }

class StatusItemCacheTest : public ::testing::Test {
 protected:
  ScannerTestSettings settings;
};

TEST_F(StatusItemCacheTest, EveryChangeAfterAQueryGivesTheNewValueAtTheNextQuery) {
  struct Case {
    const char* name;
    const char* first;  // nullptr: never set at the first query
    std::function<void()> change;
    const char* then;
  };
  const Case cases[] = {
      {"set (replaced by rename)", "PC-1", [] { Set(kItem, "PC-2"); }, "PC-2"},
      {"set to empty", "PC-1", [] { Set(kItem, ""); }, ""},
      {"rewritten in place, same size, same second", "PC-1",
       [] {
         const int fd = open(ItemPath(kItem).c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(pwrite(fd, "PC-3", 4, 0), 4);
         EXPECT_EQ(close(fd), 0);
       },
       "PC-3"},
      {"deleted", "PC-1", [] { ASSERT_EQ(unlink(ItemPath(kItem).c_str()), 0); }, "-"},
      {"set after being absent", nullptr, [] { Set(kItem, "PC-2"); }, "PC-2"},
      {"another item set", "PC-1", [] { Set(SystemStatus::HUB_ALIVE, "1"); }, "PC-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerTestSettings own;
    if (c.first != nullptr) Set(kItem, c.first);
    StatusItemCache cache;
    EXPECT_EQ(Cached(cache), c.first != nullptr ? c.first : "-");
    EXPECT_EQ(Cached(cache), c.first != nullptr ? c.first : "-") << "kept";
    c.change();
    EXPECT_EQ(Fresh(), c.then);
    EXPECT_EQ(Cached(cache), c.then);
    EXPECT_EQ(Cached(cache), c.then);
  }
}

// A status folder that cannot be made yet cannot be watched: every query reads.
TEST_F(StatusItemCacheTest, AFolderMissingAtFirstIsReadAfreshAtEveryUse) {
  const std::string parent = settings.Root() + "/later";
  ScannerSettings changed = settings.Settings();
  changed.statusDir = parent + "/status";
  ScannerSettingsReplace(changed);
  StatusItemCache cache;
  std::string value = "untouched";
  EXPECT_NE(cache.query(kItem, value), 0);
  EXPECT_EQ(value, "untouched");
  ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
  Set(kItem, "PC-1");
  EXPECT_EQ(Cached(cache), "PC-1");
  Set(kItem, "PC-2");
  EXPECT_EQ(Cached(cache), "PC-2");
}

TEST_F(StatusItemCacheTest, ItemsAreKeptApartAndAnUnknownItemIsRefused) {
  StatusItemCache cache;
  Set(kItem, "PC-1");
  Set(SystemStatus::HUB_ALIVE, "1");
  std::string value;
  ASSERT_EQ(cache.query(SystemStatus::HUB_ALIVE, value), 0);
  EXPECT_EQ(value, "1");
  EXPECT_EQ(Cached(cache), "PC-1");
  Set(SystemStatus::HUB_ALIVE, "0");
  EXPECT_EQ(Cached(cache), "PC-1");
  ASSERT_EQ(cache.query(SystemStatus::HUB_ALIVE, value), 0);
  EXPECT_EQ(value, "0");
  EXPECT_EQ(cache.query(SystemStatus::kMaxItem + 1, value), EINVAL);
  EXPECT_EQ(cache.query(-1, value), EINVAL);
}

// The status folder's name changed (tests give each their own): its items are read.
TEST_F(StatusItemCacheTest, AnotherFolderIsReadAtOnce) {
  StatusItemCache cache;
  Set(kItem, "PC-1");
  EXPECT_EQ(Cached(cache), "PC-1");
  {
    ScannerTestSettings other;
    Set(kItem, "PC-2");
    EXPECT_EQ(Cached(cache), "PC-2");
  }
  EXPECT_EQ(Cached(cache), "PC-1");
}

}  // namespace
