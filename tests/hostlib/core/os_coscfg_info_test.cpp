// System facts: the version table over fixed facts, processor reads and the real machine.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks the system information that COsCfg reports, first over made-up facts and then on the real
// machine. A test changes the structure behind OsPortFakeSystemFacts and calls OsCfgInfoReset,
// because results are kept between reads and a change could otherwise go unseen. The same item is
// then read as a long, a long long, a string or a bool, and an unsupported pairing gives a neutral
// result and, if the last argument asks for it, a log line. The user name is checked in a child
// process, since it depends on the program's own path and process number.
class InfoTest : public CfgTest {
 protected:
  // Sets only the version fields; the other made-up facts keep their values. The reset has to
  // follow the writes.
  void Facts(bool nt, uint32_t major, uint32_t minor, uint32_t productType) {
    OsPortSystemFacts& facts = OsPortFakeSystemFacts();
    facts.blPlatformNt = nt;
    facts.u32Major = major;
    facts.u32Minor = minor;
    facts.u32ProductType = productType;
    OsCfgInfoReset();
  }
};

TEST_F(InfoTest, VersionCodeAndNameFollowTheTable) {
  // The product type separates names that share a version: 6.0 is WinVista for type 1 and Win2008
  // for type 3. From 6.4 on, and for 0.0, the answer is code 18. Without the NT platform the name
  // is built from the numbers, two digits each: 4 and 10 give "WinXX0410".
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
  // The long is the version text read as a decimal number: "0601" gives 601, and 10.0 gives 1000.
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, true), 601);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_BUILDSTRING, 0, true), "7601");
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_OS_SERVICEPACK, 0, true), 100);
  Facts(true, 10, 0, 1);
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, true), 1000);
  // A name in the facts replaces the one from the table, while the version code still follows the
  // numbers.
  OsPortFakeSystemFacts().szOsName[0] = 'L';
  OsPortFakeSystemFacts().szOsName[1] = '\0';
  OsCfgInfoReset();
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, true), "L");
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, true), 18);
}

TEST_F(InfoTest, ProcessorFactsAndUnsupportedReads) {
  OsCfgInfoReset();
  EXPECT_EQ(COsCfg::InfoGetCpuTotal(), 4);
  // Four processors have the indexes 0 to 3, so index 4 is the first one refused.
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
  // The one line comes from the vendor read with index 7 above; the read just before this passed
  // false.
  EXPECT_EQ(m_capture.CountContaining("InfoGetString"), 1u);  // no line without the log flag
}

TEST_F(InfoTest, MemoryUserVolumeAndHost) {
  OsCfgInfoReset();
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_TOTALPHYSICAL, 0, true), 8ll << 30);
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPAGEFILE, 0, true), 6ll << 30);
  // No reset follows this change, so the long read still gives the earlier 50. The long long read
  // fetches the memory facts again and sees 75.
  OsPortFakeSystemFacts().memory.u32Load = 75;
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_MEM_LOAD, 0, true), 50);  // the Long read does not refresh
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_LOAD, 0, true), 75);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, true), "tester");
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_VOLUME_SERIALNUMBER, 0, true), "0123abcd-0000-0000-0000-000000000000");
  EXPECT_EQ(m_capture.Count("OS_CFGINFO_VOLUME_SERIALNUMBER.........<0123abcd-0000-0000-0000-000000000000>"), 1u);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, true), "testhost");
}

// Runs a copy of the user-name child from folder, with a stand-in for the service
// manager's command that names mainPid (the shell's $PPID: the child itself) as the
// service's process; its report.
std::string RunUserNameChild(const std::string& folder, const std::string& bin, const char* mainPid) {
  // A second run in the same folder finds it already there, so the result is ignored.
  mkdir(folder.c_str(), 0755);
  const std::string program = folder + "/scanhost";
  WriteText(program, ReadText(NVQ_TEST_USERNAME_CHILD));
  chmod(program.c_str(), 0755);
  // The process number stands outside the single quotes, so the shell expands $PPID when the
  // script runs; printf then puts it in place of %s.
  WriteText(bin + "/systemctl",
            std::string("#!/bin/sh\nprintf 'LoadState=loaded\\nActiveState=active\\nMainPID=%s\\n' ") + mainPid + "\n");
  chmod((bin + "/systemctl").c_str(), 0755);
  FILE* pipe = popen(("PATH='" + bin + "':\"$PATH\" '" + program + "'").c_str(), "r");
  if (!pipe) return "";
  std::string report;
  char chunk[256];
  while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) report.append(chunk, got);
  pclose(pipe);
  return report;
}

// The scanner service's own program (its path holds the service mark) that runs as its
// service's process calls itself by the service's name; anywhere else, or as another
// process, the account's name stands.
TEST_F(InfoTest, TheServiceProgramRunningAsItsServiceIsNamedByIt) {
  const std::string bin = m_dir.Path() + "/bin";
  mkdir(bin.c_str(), 0755);
  // The result lies in storage that later password lookups may overwrite, so the name is copied at
  // once.
  const struct passwd* account = getpwuid(geteuid());
  ASSERT_NE(account, nullptr);
  const std::string user = account->pw_name;
  const std::string marked = m_dir.Path() + "/VudaduziDevaziro";
  // Both conditions are needed: the marked folder with the child's own process number gives the
  // service's name, while process 1 or an unmarked folder gives the account's.
  const std::string self = RunUserNameChild(marked, bin, "$PPID");
  const std::string service = "testcoscanner";
  EXPECT_EQ(self, "SERVICE=<" + service + "> USERNAME=<" + service + ">");
  EXPECT_EQ(RunUserNameChild(marked, bin, "1"), "SERVICE=<" + service + "> USERNAME=<" + user + ">");
  EXPECT_EQ(RunUserNameChild(m_dir.Path() + "/plain", bin, "$PPID"),
            "SERVICE=<" + service + "> USERNAME=<" + user + ">");
}

// The processor count is the machine's, even for a process bound to one processor.
TEST(InfoMachineTest, ProcessorCountIsTheMachines) {
  // Without providers the facts come from the real machine, which the comparison with getconf
  // needs.
  OsCfgInfoSetProviders(nullptr, nullptr);
  OsCfgInfoReset();
  FILE* pipe = popen("getconf _NPROCESSORS_ONLN", "r");
  ASSERT_NE(pipe, nullptr);
  int online = 0;
  ASSERT_EQ(fscanf(pipe, "%d", &online), 1);
  pclose(pipe);
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&one);
  // Takes the first processor this process may use; a fixed number such as 0 could lie outside the
  // allowed set, and binding to it would fail.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const long total = COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, true);
  // The old binding is restored before the count is compared, so a mismatch cannot leave later
  // tests on one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(total, online);
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, true), 18);
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, true), static_cast<int>(8 * sizeof(void*)));
  EXPECT_GT(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_TOTALPHYSICAL, 0, true), 0);
  const std::string host = COsCfg::InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, true);
  // The host name is the short one, without a domain part.
  EXPECT_EQ(host.find('.'), std::string::npos);
  EXPECT_FALSE(OsIsDebuggerPresent());
  EXPECT_GE(OsCfgCpuCoresPerPackage(), 1);
  // Drops the real machine's facts so that a later test does not read them.
  OsCfgInfoReset();
}

}  // namespace
