// Environment reads and writes, the environment snapshot and the settings registry.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "tests/hostlib/core/cfg_fixture.h"

namespace {

// Runs the environment calls against a real process variable and checks the status, the text left
// in the buffer and the log line of a case. NVQ_TEST_ENV is unset before each test, because the
// environment belongs to the whole process and a value set by one test would reach the next.
// m_capture collects the log lines, so the loops clear it before each call whose lines they count.
// The snapshot comes from m_cfg, and the registry test reads an ini file from the folder that
// NVQ_REGISTRYDIR names.
class EnvTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    unsetenv("NVQ_TEST_ENV");
  }
};

// The size counts the terminator: "abc" needs four bytes, so size 3 is refused and size 4 fits.
TEST_F(EnvTest, MissingVariableTakesTheDefaultOnlyWhenItFits) {
  char out[8] = "junk";
  EXPECT_EQ(GetEnv("NVQ_TEST_ENV", "abc", 3, out, false), OS_STS_NORESOURCE);
  EXPECT_EQ(m_capture.Count("GetEnv error...<NVQ_TEST_ENV> <abc> 3"), 1u);
  EXPECT_STREQ(out, "");  // valid text after a failure too
  EXPECT_EQ(GetEnv("NVQ_TEST_ENV", "abc", 4, out, false), OS_STS_SUCCESS);
  EXPECT_STREQ(out, "abc");
  // With no default a missing variable still succeeds with empty text, so this call cannot tell
  // missing from empty; GetEnvMissing can.
  EXPECT_EQ(GetEnv("NVQ_TEST_ENV", nullptr, 4, out, false), OS_STS_SUCCESS);
  EXPECT_STREQ(out, "");
}

TEST_F(EnvTest, BadArgumentsAndShortBuffersAreRefused) {
  char out[8];
  setenv("NVQ_TEST_ENV", "toolongvalue", 1);
  // The value has 12 characters and needs 13 bytes with its terminator, hence 13 > 8 in the last
  // two rows, the same for a narrow and a wide read.
  const struct {
    const char* name;
    char* out;
    size_t size;
    bool wide;
    EOSSTS status;
    const char* line;
  } rows[] = {
      {nullptr, out, 8, false, OS_STS_INVALID, "a_szEnvName is null"},
      {"", out, 8, false, OS_STS_INVALID, "a_szEnvName is empty"},
      {"NVQ_TEST_ENV", nullptr, 8, false, OS_STS_INVALID, "a_szValue is null...<NVQ_TEST_ENV>"},
      {"NVQ_TEST_ENV", out, 1, false, OS_STS_INVALID, "a_sizetBytes <= 1...<NVQ_TEST_ENV> 1"},
      {"NVQ_TEST_ENV", out, 8, false, OS_STS_NORESOURCE, "GetEnv error, buffer too small...<NVQ_TEST_ENV> (13 > 8)"},
      {"NVQ_TEST_ENV", out, 8, true, OS_STS_NORESOURCE, "GetEnv error, buffer too small...<NVQ_TEST_ENV> (13 > 8)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    m_capture.Clear();
    // Seven letters and the terminator fill the eight bytes exactly. Without the refill, a buffer
    // emptied by the row before would pass the check below.
    memcpy(out, "garbage", sizeof out);
    EXPECT_EQ(GetEnv(row.name, nullptr, row.size, row.out, row.wide), row.status);
    EXPECT_EQ(m_capture.Count(row.line), 1u);
    // Whatever failed, the caller's buffer holds valid (empty) text.
    if (row.out) {
      EXPECT_EQ(out[0], '\0');
    }
  }
}

TEST_F(EnvTest, WideReadsCountUtf16Units) {
  setenv("NVQ_TEST_ENV", "\xC3\xA4\xC3\xB6", 1);  // two units, four bytes
  char out[8];
  EXPECT_EQ(GetEnv("NVQ_TEST_ENV", nullptr, sizeof out, out, true), OS_STS_SUCCESS);
  EXPECT_STREQ(out, "\xC3\xA4\xC3\xB6");
  EXPECT_EQ(SetEnvUnicode("NVQ_TEST_ENV", "\xE2\x82\xAC"), OS_STS_SUCCESS);
  EXPECT_STREQ(getenv("NVQ_TEST_ENV"), "\xE2\x82\xAC");
  EXPECT_EQ(SetEnvUnicode("NVQ_TEST_ENV", nullptr), OS_STS_SUCCESS);
  EXPECT_TRUE(GetEnvMissing("NVQ_TEST_ENV"));
}

TEST_F(EnvTest, NumbersAndTruthValues) {
  // Digits are read as decimal up to the first character that does not fit: "0x10" stops at the x
  // and gives 0. Five billion needs more than 32 bits, and a value beyond the range of long stops
  // at LONG_MAX. The default 5 answers only for the unset variable.
  const struct {
    const char* value;
    long number;
  } numbers[] = {{"0x10", 0},
                 {"  -42abc", -42},
                 {"17", 17},
                 {nullptr, 5},
                 {"5000000000", 5000000000L},
                 {"-5000000000", -5000000000L},
                 {"99999999999999999999", LONG_MAX}};
  for (const auto& row : numbers) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    row.value ? setenv("NVQ_TEST_ENV", row.value, 1) : unsetenv("NVQ_TEST_ENV");
    EXPECT_EQ(GetEnvLong("NVQ_TEST_ENV", 5), row.number);
  }
  const struct {
    const char* value;
    bool result;
    bool complains;
  } truths[] = {{"TRUE", true, false}, {"1", true, false}, {"False", false, false}, {"0", false, false},
                {"yes", true, true}};
  // The default is true, so the False and 0 rows prove that the text was read. "yes" falls back to
  // the default and is logged, with the default printed as 1.
  for (const auto& row : truths) {
    SCOPED_TRACE(row.value);
    setenv("NVQ_TEST_ENV", row.value, 1);
    m_capture.Clear();
    EXPECT_EQ(GetEnvBool("NVQ_TEST_ENV", true), row.result);
    EXPECT_EQ(m_capture.Count(std::string("unrecognized value...<") + row.value + ">, returning default...1"),
              row.complains ? 1u : 0u);
  }
  unsetenv("NVQ_TEST_ENV");
  EXPECT_EQ(GetEnvLong("NVQ_TEST_ENV", 5000000000L), 5000000000L);
  EXPECT_EQ(GetEnvLong("NVQ_TEST_ENV", LONG_MIN), LONG_MIN);
  // A null name gives 0 or false instead of the default, and counts as missing.
  EXPECT_EQ(GetEnvLong(nullptr, 5), 0);
  EXPECT_FALSE(GetEnvBool(nullptr, true));
  EXPECT_TRUE(GetEnvMissing(nullptr));
}

TEST_F(EnvTest, SetEnvAndMissing) {
  EXPECT_TRUE(GetEnvMissing("NVQ_TEST_ENV"));
  EXPECT_EQ(SetEnv("NVQ_TEST_ENV", ""), OS_STS_SUCCESS);
  EXPECT_FALSE(GetEnvMissing("NVQ_TEST_ENV"));
  char out[8] = "junk";
  // The lower-case name must find the upper-case variable: if it did not, "dflt" would come back,
  // since it fits the buffer.
  EXPECT_EQ(GetEnv("nvq_test_env", "dflt", sizeof out, out, false), OS_STS_SUCCESS);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(SetEnv("NVQ_TEST_ENV", nullptr), OS_STS_SUCCESS);
  EXPECT_TRUE(GetEnvMissing("NVQ_TEST_ENV"));
  EXPECT_EQ(SetEnv(nullptr, "x"), OS_STS_INVALID);
  EXPECT_EQ(SetEnv("A=B", "x"), OS_STS_NORESOURCE);
  EXPECT_EQ(m_capture.Count("SetEnv error...<A=B> <x>"), 1u);
}

TEST_F(EnvTest, SnapshotHoldsEveryVariableAndEndsWithANullName) {
  Make();
  // The second = belongs to the value, so an entry has to be split at its first one.
  setenv("NVQ_TEST_ENV", "a=b", 1);
  OsCfgEnvironment* pairs = m_cfg->GetEnvironment();
  ASSERT_NE(pairs, nullptr);
  size_t count = 0, found = 0;
  for (; pairs[count].szName; ++count) {
    if (std::string(pairs[count].szName) == "NVQ_TEST_ENV") found += std::string(pairs[count].szValue) == "a=b";
  }
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(pairs[count].szValue, nullptr);
  EXPECT_NE(m_cfg->GetEnvironment(), nullptr);  // the second snapshot frees the first
}

TEST_F(EnvTest, RegistryReadsTheHiveFile) {
  m_dir.Write("HKEY_LOCAL_MACHINE.ini", "[SOFTWARE\\Maker\\Product]\nPath = /opt/product\nLong=0123456789abcdef\n");
  setenv("NVQ_REGISTRYDIR", m_dir.Path().c_str(), 1);
  // The last part of the key names the value, the rest the section. Without keepSlashes forward
  // slashes count as separators; with it "SOFTWARE/Maker/Product/path" has no separator, and the
  // log shows an empty section. Long has 16 characters and needs 17 bytes, one more than the
  // buffer below.
  const struct {
    EOSCFGREGISTRY hive;
    const char* key;
    bool keepSlashes;
    EOSSTS status;
    const char* value;
    const char* line;
  } rows[] = {
      {OS_CFGREGISTRY_HKEY_LOCAL_MACHINE, "SOFTWARE/Maker/Product/path", false, OS_STS_SUCCESS, "/opt/product", nullptr},
      {OS_CFGREGISTRY_HKEY_LOCAL_MACHINE, "software\\maker\\product\\PATH", true, OS_STS_SUCCESS, "/opt/product", nullptr},
      {OS_CFGREGISTRY_HKEY_LOCAL_MACHINE, "SOFTWARE/Maker/Product/path", true, OS_STS_INVALID, "",
       "RegOpenKeyEx failed...2 <>"},
      {OS_CFGREGISTRY_HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker\\Product\\Long", false, OS_STS_INVALID, "",
       "RegQueryValueEx failed...234 <SOFTWARE\\Maker\\Product> <Long>"},
      {OS_CFGREGISTRY_HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker\\Product\\none", false, OS_STS_INVALID, "",
       "RegQueryValueEx failed...2 <SOFTWARE\\Maker\\Product> <none>"},
      {OS_CFGREGISTRY_HKEY_CURRENT_USER, "SOFTWARE\\Maker\\Product\\Path", false, OS_STS_INVALID, "",
       "RegOpenKeyEx failed...2 <SOFTWARE\\Maker\\Product>"},
      {static_cast<EOSCFGREGISTRY>(3), "x\\y", false, OS_STS_INVALID, "", "bad a_eoscfgregistry...3"},
      {OS_CFGREGISTRY_HKEY_LOCAL_MACHINE, nullptr, false, OS_STS_INVALID, "", "bad a_szKey..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key ? row.key : "(null)");
    char out[16] = "";
    m_capture.Clear();
    EXPECT_EQ(OsCfgRegistryGet(row.hive, row.key, out, sizeof out, row.keepSlashes), row.status);
    if (row.status == OS_STS_SUCCESS) {
      EXPECT_STREQ(out, row.value);
    }
    if (row.line) {
      EXPECT_EQ(m_capture.Count(row.line), 1u);
    }
  }
  // The key that was just readable now fails, so the folder is looked up at the call and not
  // remembered.
  unsetenv("NVQ_REGISTRYDIR");
  char out[16];
  EXPECT_EQ(OsCfgRegistryGet(OS_CFGREGISTRY_HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker\\Product\\Path", out, sizeof out, false),
            OS_STS_INVALID);
}

}  // namespace
