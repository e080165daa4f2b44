// The settings store read through the cache the hub asks at every lock request: after
// any change of the file its next read gives what a fresh Configurator's read gives.
#include "platform/libsettingsstore/SettingsCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/libsettingsstore/Configurator.h"
#include "platform/settings/scanner_settings.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kKey = "USER_MODE";

// The key as the cache reads it, and as a fresh Configurator reads it; "-" for absent.
std::string Cached(SettingsCache& cache) {
  std::string value = "-";
  EXPECT_EQ(cache.read(), 0);
  (void)cache.get(kKey, value);  // absent leaves "-"
  return value;
}

std::string Fresh() {
  Configurator store;
  std::string value = "-";
  EXPECT_EQ(store.read(), 0);
  (void)store.get(kKey, value);  // absent leaves "-"
  return value;
}

void Apply(const char* value) {
  Configurator store;
  ASSERT_EQ(store.set(kKey, value), 0);
  ASSERT_EQ(store.apply(false), 0);
}

void RewriteInPlace(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(close(fd), 0);
}

class SettingsCacheTest : public ::testing::Test {
 protected:
  // Makes the store's name path (its folder need not exist).
  void UseStore(const std::string& path) {
    ScannerSettings changed = settings.Settings();
    changed.settingsFile = path;
    ScannerSettingsReplace(changed);
  }
  std::string Store() const { return ScannerSettingsFile(); }

  ScannerTestSettings settings;
};

TEST_F(SettingsCacheTest, EveryChangeAfterAReadGivesTheNewValueAtTheNextRead) {
  struct Case {
    const char* name;
    const char* first;  // nullptr: no file at the first read
    std::function<void(const std::string&)> change;
    const char* then;
  };
  const Case cases[] = {
      {"applied (replaced by rename)", "MULTI", [](const std::string&) { Apply("SINGLE"); }, "SINGLE"},
      {"rewritten in place, same size, same second", "SINGLE",
       [](const std::string& path) { RewriteInPlace(path, "USER_MODE=MULTI_\n"); }, "MULTI_"},
      {"deleted", "SINGLE", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }, "-"},
      {"created after being absent", nullptr, [](const std::string&) { Apply("SINGLE"); }, "SINGLE"},
      {"another file of the folder changed", "SINGLE",
       [](const std::string& path) {
         const std::string other = FolderWatchFolderOf(path) + "/other";
         WriteText(other, "USER_MODE=MULTI\n");
         ASSERT_EQ(rename(other.c_str(), (other + "2").c_str()), 0);
       },
       "SINGLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    UseStore(folder / "settings");
    if (c.first != nullptr) Apply(c.first);
    SettingsCache cache;
    EXPECT_EQ(Cached(cache), c.first != nullptr ? c.first : "-");
    EXPECT_EQ(Cached(cache), c.first != nullptr ? c.first : "-") << "kept";
    c.change(Store());
    EXPECT_EQ(Fresh(), c.then);
    EXPECT_EQ(Cached(cache), c.then);
    EXPECT_EQ(Cached(cache), c.then);
  }
}

// Nothing can be watched: every read reads the file.
TEST_F(SettingsCacheTest, AFolderMissingAtFirstIsReadAfreshAtEveryUse) {
  TempDir root;
  const std::string folder = root / "later";
  UseStore(folder + "/settings");
  SettingsCache cache;
  std::string value;
  ASSERT_EQ(cache.read(), 0) << "a missing store is empty";
  EXPECT_EQ(cache.get(kKey, value), ENOENT);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  Apply("SINGLE");
  EXPECT_EQ(Cached(cache), "SINGLE");
  Apply("MULTI");
  EXPECT_EQ(Cached(cache), "MULTI");
}

// A store that is a link is read afresh at every use: its target lives in a folder that
// is not watched, and the link may be pointed elsewhere.
TEST_F(SettingsCacheTest, AStoreThatIsALinkFollowsItsTarget) {
  TempDir links;
  TempDir targets;
  WriteText(targets / "one", "USER_MODE=SINGLE\n");
  WriteText(targets / "two", "USER_MODE=OTHER\n");
  ASSERT_EQ(symlink((targets / "one").c_str(), (links / "settings").c_str()), 0);
  UseStore(links / "settings");
  SettingsCache cache;
  EXPECT_EQ(Cached(cache), "SINGLE");
  RewriteInPlace(targets / "one", "USER_MODE=MULTI_\n");
  EXPECT_EQ(Cached(cache), "MULTI_") << "the target rewritten in place";
  Apply("SINGLE");  // replaces the target, the link stays
  EXPECT_EQ(Cached(cache), "SINGLE");
  // Pointed elsewhere by a link renamed over it.
  ASSERT_EQ(symlink((targets / "two").c_str(), (links / "next").c_str()), 0);
  ASSERT_EQ(rename((links / "next").c_str(), (links / "settings").c_str()), 0);
  EXPECT_EQ(Cached(cache), "OTHER");
  // A plain file again: kept, and changes of it seen.
  ASSERT_EQ(unlink((links / "settings").c_str()), 0);
  Apply("PLAIN");
  EXPECT_EQ(Cached(cache), "PLAIN");
  EXPECT_EQ(Cached(cache), "PLAIN");
  RewriteInPlace(links / "settings", "USER_MODE=PLAIM\n");
  EXPECT_EQ(Cached(cache), "PLAIM");
}

// A store that cannot be read gives what a fresh read gives: an error and no keys; the
// failure is not kept.
TEST_F(SettingsCacheTest, AStoreThatCannotBeReadIsNotKept) {
  TempDir folder;
  UseStore(folder / "settings");
  Apply("SINGLE");
  SettingsCache cache;
  EXPECT_EQ(Cached(cache), "SINGLE");
  ASSERT_EQ(unlink(Store().c_str()), 0);
  ASSERT_EQ(mkdir(Store().c_str(), 0700), 0);  // not a file
  std::string value = "untouched";
  EXPECT_NE(cache.read(), 0);
  EXPECT_EQ(cache.get(kKey, value), ENOENT);
  EXPECT_EQ(value, "untouched");
  Configurator fresh;
  EXPECT_EQ(cache.read(), fresh.read());
  ASSERT_EQ(rmdir(Store().c_str()), 0);
  Apply("MULTI");
  EXPECT_EQ(Cached(cache), "MULTI");
}

// The store's name changed (tests give each their own): the new file is read.
TEST_F(SettingsCacheTest, AnotherStoreNameIsReadAtOnce) {
  TempDir folder;
  UseStore(folder / "settings");
  Apply("SINGLE");
  SettingsCache cache;
  EXPECT_EQ(Cached(cache), "SINGLE");
  UseStore(folder / "other");
  Apply("MULTI");
  EXPECT_EQ(Cached(cache), "MULTI");
  UseStore(folder / "settings");
  EXPECT_EQ(Cached(cache), "SINGLE");
}

}  // namespace
