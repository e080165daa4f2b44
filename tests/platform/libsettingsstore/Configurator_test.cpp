// The settings store: one file shared by processes, merged under a lock on apply.
#include "platform/libsettingsstore/Configurator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/settings/scanner_settings.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/damaged_input.h"
#include "tests/support/forked_child.h"

namespace {

// Tests the settings store with several Configurator objects and forked processes working on the
// one file that ScannerSettingsFile names. An object collects changes with set, writes them with
// apply, and sees what others wrote only after its own read. ParseSettingsText is also checked
// alone on odd and damaged text. The function here returns the file's raw text, so that its lines
// can be counted without the parser.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class ConfiguratorTest : public ::testing::Test {
 protected:
  ScannerTestSettings settings;
};

TEST_F(ConfiguratorTest, AbsentKeyAndMissingFile) {
  Configurator store;
  ASSERT_EQ(store.read(), 0) << "a missing file is an empty store";
  std::string value = "untouched";
  EXPECT_NE(store.get(Configurator::ms_usbPidKey, value), 0);
  EXPECT_EQ(value, "untouched");
  EXPECT_STREQ(Configurator::ms_languageKey, "SCANNER_LANG");
}

TEST_F(ConfiguratorTest, RefusesKeysAndValuesThatWouldBreakTheFile) {
  Configurator store;
  EXPECT_NE(store.set("", "x"), 0);
  // A line is split at its first '=', so this key would come back as key A with the value "B=x".
  EXPECT_NE(store.set("A=B", "x"), 0);
  EXPECT_NE(store.set("A\nB", "x"), 0);
  // Written out, this value would add a second line and so set B as well.
  EXPECT_NE(store.set("A", "x\nB=y"), 0);
  EXPECT_EQ(store.set("A", "x=y"), 0) << "a value may hold '='";
  ASSERT_EQ(store.apply(false), 0);
  Configurator other;
  ASSERT_EQ(other.read(), 0);
  std::string value;
  ASSERT_EQ(other.get("A", value), 0);
  EXPECT_EQ(value, "x=y");
}

TEST_F(ConfiguratorTest, AppliedValueIsReadByAnotherProcessAfterRead) {
  Configurator reader;
  // Read before the writer runs, so this view lacks the key until the next read.
  ASSERT_EQ(reader.read(), 0);
  ForkedChild writer([](ForkedChild&) {
    Configurator store;
    if (store.set(Configurator::ms_usbPidKey, "0x101A") != 0) return 1;
    return store.apply(false) == 0 ? 0 : 2;
  });
  ASSERT_EQ(writer.Wait(), 0);
  std::string value;
  EXPECT_NE(reader.get(Configurator::ms_usbPidKey, value), 0) << "the view changes only on read";
  ASSERT_EQ(reader.read(), 0);
  ASSERT_EQ(reader.get(Configurator::ms_usbPidKey, value), 0);
  EXPECT_EQ(value, "0x101A");
  struct stat info;
  ASSERT_EQ(stat(ScannerSettingsFile().c_str(), &info), 0);
  // Compares all nine permission bits: read and write for owner and group, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0660U);
}

TEST_F(ConfiguratorTest, ProcessesApplyingAtOnceKeepEachOthersKeys) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  std::vector<std::unique_ptr<ForkedChild>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<ForkedChild>([w](ForkedChild& self) {
      // Each child waits here for the parent's byte, so that the applies overlap.
      if (!self.Receive()) return 3;
      for (int round = 0; round < kRounds; ++round) {
        // A new object each round that never calls read: its apply must merge with the file, or
        // the keys of the other writers and of earlier rounds would be lost.
        Configurator store;
        // Writer and round make each key unique, so an overwritten update shows up as a missing
        // key.
        const std::string key = "KEY_" + std::to_string(w) + "_" + std::to_string(round);
        if (store.set(key.c_str(), std::to_string(round).c_str()) != 0) return 1;
        if (store.apply(true) != 0) return 2;
      }
      return 0;
    }));
  }
  // All are started before any is waited for; one loop doing both would run the writers one after
  // another.
  for (auto& writer : writers) writer->Send('g');
  for (auto& writer : writers) EXPECT_EQ(writer->Wait(), 0);
  Configurator store;
  ASSERT_EQ(store.read(), 0);
  for (int w = 0; w < kWriters; ++w) {
    for (int round = 0; round < kRounds; ++round) {
      std::string value;
      const std::string key = "KEY_" + std::to_string(w) + "_" + std::to_string(round);
      EXPECT_EQ(store.get(key.c_str(), value), 0) << key;
      EXPECT_EQ(value, std::to_string(round));
    }
  }
  const std::string text = ReadAll(ScannerSettingsFile());
  // 4 writers with 25 rounds give 100 lines. Counting the raw text also finds a key written twice,
  // which the parsed map would hide.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kWriters * kRounds) << "a whole file, one line per key";
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(ConfiguratorTest, ApplyChangesOnlyTheKeysThisObjectSet) {
  Configurator first;
  Configurator second;
  ASSERT_EQ(first.read(), 0);
  // Both views are taken while the store is still empty, so second knows nothing of first's A and
  // B when it applies.
  ASSERT_EQ(second.read(), 0);
  ASSERT_EQ(first.set("A", "1"), 0);
  ASSERT_EQ(first.set("B", "1"), 0);
  ASSERT_EQ(first.apply(false), 0);
  ASSERT_EQ(second.set("B", "2"), 0);
  ASSERT_EQ(second.apply(false), 0) << "second never read A; applying must not drop it";
  Configurator check;
  ASSERT_EQ(check.read(), 0);
  std::string value;
  ASSERT_EQ(check.get("A", value), 0);
  EXPECT_EQ(value, "1");
  ASSERT_EQ(check.get("B", value), 0);
  // Both objects set B, and the later apply wins.
  EXPECT_EQ(value, "2");
}

TEST(SettingsText, ReadsLinesAndSkipsWhatIsNoSetting) {
  // The '\r' before a line end is dropped, an empty key or a line without '=' is skipped, and the
  // later A replaces the first. "C=" counts although no newline ends it, and its value is empty.
  const auto keys = ParseSettingsText("A=1\r\n=skip\nnoequals\nB=x=y\nA=2\nC=");
  const std::map<std::string, std::string> expected{{"A", "2"}, {"B", "x=y"}, {"C", ""}};
  EXPECT_EQ(keys, expected);
  FeedDamagedInput("USB_PID=0x101A\nSCANNER_LANG=3\r\nUSER_MODE=SINGLE\n", DamagedInputEnd::kExact,
                   [](char* data, size_t size) {
                     const auto parsed = ParseSettingsText(std::string(data, size));
                     // Damage may change which keys are found, but a line whose key is empty must
                     // still be skipped.
                     for (const auto& entry : parsed) EXPECT_FALSE(entry.first.empty());
                   });
}

}  // namespace
