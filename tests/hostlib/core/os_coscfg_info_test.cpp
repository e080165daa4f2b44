// System facts: the version table over fixed facts, processor reads and the real machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostlib/core/os_coscfg.h"
#include "tests/hostlib/core/cfg_fixture.h"

namespace {

class InfoTest : public CfgTest {
 protected:
  void Facts(bool nt, uint32_t major, uint32_t minor, uint32_t productType) {
    OsPortSystemFacts& facts = OsPortFakeSystemFacts();
    facts.blPlatformNt = nt;
    facts.u32Major = major;
    facts.u32Minor = minor;
    facts.u32ProductType = productType;
    OsCfgInfoReset();
  }
};

}  // namespace

TEST_F(InfoTest, VersionCodeAndNameFollowTheTable) {
  const struct {
    bool nt;
    uint32_t major, minor, type;
    int32_t code;
    const char* name;
  } rows[] = {
      {true, 4, 0, 1, 6, "WinNT"},     {true, 5, 0, 1, 7, "Win2K"},        {true, 5, 2, 3, 8, "WinXP"},
      {true, 6, 0, 1, 10, "WinVista"}, {true, 6, 0, 3, 11, "Win2008"},     {true, 6, 1, 1, 12, "Win7"},
      {true, 6, 1, 2, 13, "Win2008R2"}, {true, 6, 2, 1, 14, "Win8"},       {true, 6, 3, 3, 17, "Win2012R2"},
      {true, 6, 4, 1, 18, "Win10"},    {true, 10, 0, 1, 18, "Win10"},      {true, 0, 0, 0, 18, "Win10"},
      {false, 4, 10, 1, 1, "WinXX0410"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Facts(row.nt, row.major, row.minor, row.type);
    EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false), row.code);
    EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, false), row.name);
    EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false), 1);
  }
}

TEST_F(InfoTest, VersionTextsAndNumbers) {
  Facts(true, 6, 1, 1);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_VERSIONSTRING, 0, true), "0601");
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, true), "0601");
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, true), 601);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_BUILDSTRING, 0, true), "7601");
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_OS_SERVICEPACK, 0, true), 100);
  Facts(true, 10, 0, 1);
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, true), 1000);
  OsPortFakeSystemFacts().szOsName[0] = 'L';
  OsPortFakeSystemFacts().szOsName[1] = '\0';
  OsCfgInfoReset();
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, true), "L");
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, true), 18);
}

TEST_F(InfoTest, ProcessorFactsAndUnsupportedReads) {
  OsCfgInfoReset();
  EXPECT_EQ(COsCfg::InfoGetCpuTotal(), 4);
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 4, true), 0);
  EXPECT_EQ(m_capture.Count("COsCfg::InfoGetLong: Unsupported...4 >= 4"), 1u);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 7, true), "(nodata)");
  EXPECT_EQ(m_capture.Count("COsCfg::InfoGetString: Unsupported...36 7 >= 4"), 1u);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 1, true), "GenuineTest1");
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_MHZ, 2, true), 2000);
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_MHZ, 3, true), -1);
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_FAMILY, 0, true), 6);
  EXPECT_TRUE(COsCfg::InfoGetBool(OS_CFGINFO_CPU_IS_SSE2, 0, true));
  EXPECT_TRUE(COsCfg::InfoGetBool(OS_CFGINFO_CPU_IS_SSE4A, 0, true));
  EXPECT_FALSE(COsCfg::InfoGetBool(OS_CFGINFO_CPU_IS_3DNOW, 0, true));
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_IS_HYPERTHREADING, 0, true), 1);
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_CPU_IS_SSSE3, 0, true), 0);
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_IS_SSSE3, 0, true), 0);
  EXPECT_EQ(m_capture.Count("COsCfg::InfoGetLong: Unsupported...24"), 1u);
  EXPECT_FALSE(COsCfg::InfoGetBool(OS_CFGINFO_CPU_TOTAL, 0, true));
  EXPECT_EQ(m_capture.Count("COsCfg::InfoGetBool: Unsupported...35"), 1u);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_MEM_LOAD, 0, false), "(nodata)");
  EXPECT_EQ(m_capture.CountContaining("InfoGetString"), 1u);  // no line without the log flag
}

TEST_F(InfoTest, MemoryUserVolumeAndHost) {
  OsCfgInfoReset();
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_TOTALPHYSICAL, 0, true), 8ll << 30);
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPAGEFILE, 0, true), 6ll << 30);
  OsPortFakeSystemFacts().memory.u32Load = 75;
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_MEM_LOAD, 0, true), 50);  // the Long read does not refresh
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_LOAD, 0, true), 75);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, true), "tester");
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_VOLUME_SERIALNUMBER, 0, true), "0123abcd-0000-0000-0000-000000000000");
  EXPECT_EQ(m_capture.Count("OS_CFGINFO_VOLUME_SERIALNUMBER.........<0123abcd-0000-0000-0000-000000000000>"), 1u);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, true), "testhost");
}

TEST(InfoMachineTest, ProcessorCountIsTheOnesThisProcessMayUse) {
  OsCfgInfoSetProviders(nullptr, nullptr);
  FILE* pipe = popen("nproc", "r");
  ASSERT_NE(pipe, nullptr);
  int nproc = 0;
  ASSERT_EQ(fscanf(pipe, "%d", &nproc), 1);
  pclose(pipe);
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, true), nproc);
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, true), 18);
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, true), static_cast<int>(8 * sizeof(void*)));
  EXPECT_GT(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_TOTALPHYSICAL, 0, true), 0);
  const std::string host = COsCfg::InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, true);
  EXPECT_EQ(host.find('.'), std::string::npos);
  EXPECT_FALSE(OsIsDebuggerPresent());
  EXPECT_GE(OsCfgCpuCoresPerPackage(), 1);
  OsCfgInfoReset();
}
