// The registry store: keys that exist through their subkeys, the subkeys and values by
// index with their sizes, 32-bit values, and the reader over every prefix of a hive file.
#include "hostlib/port/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "hostlib/port/lasterror.h"
#include "tests/support/temp_dir.h"

namespace {

// The hive is built so that its sections overlap. The key ending in 0000 has two sections, whose
// values must join; CreateFileName is written twice in different case; 0001 has no section of its
// own and exists through Parameters, whose line is in lower case. The Enum section holds accepted
// and refused spellings of 32-bit numbers. Row tables below depend on this order of lines.
const char kHive[] =
    "; still-image devices\n"
    "[SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000]\n"
    "CreateFileName = \\\\.\\Usbscan0\n"
    "MatchingDeviceId=usb\\vid_1a2b&pid_0001\n"
    "createfilename=second line of the same name\n"
    "[system\\currentcontrolset\\control\\class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0001\\Parameters]\n"
    "Count=dword:00000002\n"
    "[SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000]\n"
    "DriverDesc=Sheet scanner\n"
    "[SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\Properties]\n"
    "[SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum]\n"
    "0=USB\\VID_1A2B&PID_0001\\SN1\n"
    "Count=1\n"
    "@=unnamed\n"
    "Big=0x100000000\n"
    "Hex=dword:1a2B\n"
    "Signed=-1\n"
    "Spaced= 7x\n"
    "LongDword=dword:000000001\n";

const char kClass[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
const char kEnum[] = "SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";

// Each test gets a fresh folder with one hive file in it, and the store is pointed there through
// the environment. Root 1 is answered from this file; root 2 has none, which the first test relies
// on.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(m_dir / "HKEY_LOCAL_MACHINE.ini", kHive);
    setenv("NVQ_REGISTRYDIR", m_dir.Path().c_str(), 1);
  }
  // The variable is removed before the folder itself goes, so a later test in the same process is
  // not pointed at a path that no longer exists.
  void TearDown() override { unsetenv("NVQ_REGISTRYDIR"); }
  TempDir m_dir;
};

// Walks the indexes from 0 until a call gives a status other than 0. A name that does not fit in
// 64 bytes would end the list early just as the real end does, so the hive's key names must stay
// shorter.
std::vector<std::string> Subkeys(OsPortRegistryKey* key) {
  std::vector<std::string> names;
  char name[64];
  for (uint32_t i = 0; OsPortRegistryEnumKey(key, i, name, sizeof name) == 0; ++i) names.push_back(name);
  return names;
}

// Each row opens a path and compares its whole subkey list. The paths differ from the file in case
// ("system"), stop at keys that no section names, or miss by one character: "000" must not match
// as the beginning of "0000".
TEST_F(RegistryTest, AKeyExistsThroughItsSubkeysWhichComeInFileOrderOnce) {
  const struct {
    const char* path;
    bool exists;
    std::vector<std::string> subkeys;
  } rows[] = {
      {kClass, true, {"0000", "0001", "Properties"}},
      {"SYSTEM\\CurrentControlSet", true, {"Control", "Services"}},
      {"system", true, {"CurrentControlSet"}},
      {"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001", true, {"Parameters"}},
      {kEnum, true, {}},
      {"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\000", false, {}},
      {"SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum\\More", false, {}},
      {"SOFTWARE", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Cleared first, so that a not-found status seen below was set by this open and not left by
    // the row before.
    OsSetLastError(0);
    OsPortRegistryKey* key = OsPortRegistryOpen(1, row.path);
    EXPECT_EQ(key != nullptr, row.exists);
    if (key == nullptr) {
      EXPECT_EQ(OsGetLastError(), OS_PORT_REGISTRY_NOT_FOUND);
      continue;
    }
    EXPECT_EQ(Subkeys(key), row.subkeys);
    char name[8] = "x";
    // The index equal to the number of subkeys is the first one past the end. The buffer starts as
    // "x" to show that this status also empties it.
    EXPECT_EQ(OsPortRegistryEnumKey(key, static_cast<uint32_t>(row.subkeys.size()), name, sizeof name),
              OS_PORT_REGISTRY_NO_MORE_ITEMS);
    EXPECT_STREQ(name, "");
    OsPortRegistryClose(key);
  }
  EXPECT_EQ(OsPortRegistryOpen(2, kEnum), nullptr) << "the other hive has no file";
}

TEST_F(RegistryTest, NamesAndTextsMustFitWithTheirEnd) {
  OsPortRegistryKey* key = OsPortRegistryOpen(1, kClass);
  ASSERT_NE(key, nullptr);
  char name[10];
  // Index 2 is "Properties": ten characters need eleven bytes with the terminator, so a ten-byte
  // buffer is one short.
  EXPECT_EQ(OsPortRegistryEnumKey(key, 2, name, sizeof name), OS_PORT_REGISTRY_MORE_DATA) << "ten characters";
  EXPECT_STREQ(name, "");
  // "0001" needs five bytes: exactly five succeed, and four give the more-data status below.
  EXPECT_EQ(OsPortRegistryEnumKey(key, 1, name, 5), 0u);
  EXPECT_STREQ(name, "0001");
  EXPECT_EQ(OsPortRegistryEnumKey(key, 1, name, 4), OS_PORT_REGISTRY_MORE_DATA);
  EXPECT_EQ(OsPortRegistryEnumKey(nullptr, 0, name, sizeof name), 6u);
  OsPortRegistryClose(key);

  key = OsPortRegistryOpen(1, (std::string(kClass) + "\\0000").c_str());
  ASSERT_NE(key, nullptr);
  // Values in file order, the second section of the same key adding to the first and
  // the name written twice keeping its first text.
  const struct {
    // The last three rows sit on the size limits. CreateFileName has 14 characters and its text
    // 12, so 15 and 13 bytes are the smallest buffers that work; one byte less in either gives the
    // more-data status.
    uint32_t index;
    size_t nameSize, dataSize;
    uint32_t status;
    const char* name;
    const char* data;
  } rows[] = {
      {0, 64, 256, 0, "CreateFileName", "\\\\.\\Usbscan0"},
      {1, 64, 256, 0, "MatchingDeviceId", "usb\\vid_1a2b&pid_0001"},
      {2, 64, 256, 0, "DriverDesc", "Sheet scanner"},
      {3, 64, 256, OS_PORT_REGISTRY_NO_MORE_ITEMS, "", ""},
      {0, 14, 256, OS_PORT_REGISTRY_MORE_DATA, "", ""},
      {0, 15, 12, OS_PORT_REGISTRY_MORE_DATA, "", ""},
      {0, 14 + 1, 12 + 1, 0, "CreateFileName", "\\\\.\\Usbscan0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.index);
    // Both buffers start with old text, because a failed call must empty both of them, even when
    // just one was too small.
    char n[64] = "stale", d[256] = "stale";
    EXPECT_EQ(OsPortRegistryEnumValue(key, row.index, n, row.nameSize, d, row.dataSize), row.status);
    EXPECT_STREQ(n, row.name);
    EXPECT_STREQ(d, row.data);
  }
  char text[64];
  // The lookup ignores case, and finds the text of the first line with this name, not the "second
  // line of the same name".
  ASSERT_TRUE(OsPortRegistryQuery(key, "createfilename", text, sizeof text));
  EXPECT_STREQ(text, "\\\\.\\Usbscan0");
  // Twelve characters fill a 12-byte buffer: no room for the end, so not read.
  EXPECT_FALSE(OsPortRegistryQuery(key, "CreateFileName", text, 12));
  EXPECT_EQ(OsGetLastError(), OS_PORT_REGISTRY_MORE_DATA);
  OsPortRegistryClose(key);
}

// A number is plain decimal digits or "dword:" with hexadecimal digits, as Count and Hex show. Big
// needs 33 bits, Signed has a sign, Spaced has other characters and LongDword has nine digits;
// these give 13, as ordinary text does, while an absent name gives 2.
TEST_F(RegistryTest, ThirtyTwoBitValuesAreNumbersOnly) {
  OsPortRegistryKey* key = OsPortRegistryOpen(1, kEnum);
  ASSERT_NE(key, nullptr);
  const struct {
    const char* name;
    bool read;
    uint32_t value;
    uint32_t error;
  } rows[] = {
      {"Count", true, 1, 0},          {"Hex", true, 0x1a2b, 0},
      {"0", false, 0, 13},            {"@", false, 0, 13},
      {"Big", false, 0, 13},          {"Signed", false, 0, 13},
      {"Spaced", false, 0, 13},       {"LongDword", false, 0, 13},
      {"Missing", false, 0, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The value 99 appears in no row, so finding it again after a refused read proves that the
    // output was left alone.
    uint32_t value = 99;
    EXPECT_EQ(OsPortRegistryQueryNumber(key, row.name, &value), row.read);
    if (row.read) {
      EXPECT_EQ(value, row.value);
    } else {
      EXPECT_EQ(OsGetLastError(), row.error);
      EXPECT_EQ(value, 99u);
    }
  }
  char data[64];
  ASSERT_TRUE(OsPortRegistryQuery(key, "", data, sizeof data));
  EXPECT_STREQ(data, "unnamed");
  OsPortRegistryClose(key);
  key = OsPortRegistryOpen(1, (std::string(kClass) + "\\0001\\Parameters").c_str());
  ASSERT_NE(key, nullptr);
  uint32_t count = 0;
  // The line reads Count=dword:00000002 under a section in lower case, so both the key path and
  // the value name are matched here across case.
  EXPECT_TRUE(OsPortRegistryQueryNumber(key, "count", &count));
  EXPECT_EQ(count, 2u);
  OsPortRegistryClose(key);
}

// Every prefix of the hive is read without harm, and what it holds is what the file
// holds so far: a key appears with its section's line and keeps every value read.
TEST(RegistryReaderTest, EveryPrefixOfAHiveReads) {
  const std::string hive = kHive;
  const std::string path = std::string(kClass) + "\\0000";
  // Carries the count from one prefix to the next, longer one. A value once complete enough to be
  // listed must not vanish when more bytes follow.
  size_t lastValues = 0;
  for (size_t length = 0; length <= hive.size(); ++length) {
    OsPortRegistryKey* key = OsPortRegistryOpenText(hive.data(), length, path.c_str());
    // The key is expected from the moment its closing bracket is inside the prefix; the line's end
    // is not needed.
    const bool header = hive.compare(0, length, hive, 0, length) == 0 &&
                        hive.substr(0, length).find("\\0000]") != std::string::npos;
    ASSERT_EQ(key != nullptr, header) << length;
    if (key == nullptr) continue;
    size_t values = 0;
    char name[64], data[256];
    // The values are counted by asking for rising indexes until a call gives another status than
    // 0, so the counter is also the next index.
    while (OsPortRegistryEnumValue(key, static_cast<uint32_t>(values), name, sizeof name, data, sizeof data) == 0)
      ++values;
    EXPECT_GE(values, lastValues) << length;
    lastValues = values;
    OsPortRegistryClose(key);
  }
  // The whole file gives three values: CreateFileName once, MatchingDeviceId, and DriverDesc from
  // the second section.
  EXPECT_EQ(lastValues, 3u);
  EXPECT_EQ(OsPortRegistryOpenText(nullptr, 5, kClass), nullptr);
  EXPECT_EQ(OsPortRegistryOpenText(hive.data(), hive.size(), nullptr), nullptr);
}

}  // namespace
