// Permission profiles of shared objects and applying them to paths.
#include "hostlib/base/os_coscfgsecurity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "hostlib/port/sysfacts.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/support/layout_env.h"
#include "tests/support/temp_dir.h"

namespace {

// The tests run on fake system facts, so the version code does not depend on the machine, and they
// name the process's own effective group as the shared group, which an ordinary user may give to
// files they own. Each test builds the three security records, then inspects them or applies them
// to paths with SetPathAccess, which needs a built profile. The facts and providers are shared by
// the whole process, so TearDown frees the records and puts both back.
class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_saved = OsPortFakeSystemFacts();
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
    m_env.Set("NVQ_SHAREDGROUP", std::to_string(getegid()).c_str());
  }
  void TearDown() override {
    OsCfgSecurityAttributesFree();
    OsPortFakeSystemFacts() = m_saved;
    OsCfgInfoSetProviders(nullptr, nullptr);
  }
  // The mask keeps the set-group-ID bit beside the permission bits, so 02770 can be told from
  // 0770. A path that cannot be read gives 0, as the structure starts zeroed.
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  LayoutEnvironment m_env;
  LogCapture m_log;
  TempDir m_dir;
  OsPortSystemFacts m_saved;
};

TEST_F(SecurityTest, RecordsKeepTheTextsAndAProfileThatIsNeverOpenToOthers) {
  OsCfgSecurityAttributesBuild("unique");
  const OsSecurityAttributes* records[] = {OsCfgSecurityAttributes(), OsCfgSecurityAttributesEvent(),
                                           OsCfgSecurityAttributesMutex()};
  // The record order must match g_aszoscfgsecuritytext: index 1 is the event record and index 2
  // the mutex record.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(records[i]->lpSecurityDescriptor, nullptr);
    EXPECT_EQ(records[i]->bInheritHandle, 0);
    const OsSecurityProfile& profile = *records[i]->lpSecurityDescriptor;
    // The version code the fake facts report is at least 10: the label text is kept.
    EXPECT_EQ(std::string(profile.szText), std::string(g_aszoscfgsecuritytext[i]) + g_szoscfgsecuritylabel);
    // The leading 2 is the set-group-ID bit: on Linux, files created in the folder take the
    // folder's group.
    EXPECT_EQ(profile.access.folderMode, 02770u);
    EXPECT_EQ(profile.access.fileMode, 0660u);
    EXPECT_EQ(profile.access.group, static_cast<int64_t>(getegid()));
  }
  OsCfgSecurityAttributesFree();
  EXPECT_EQ(OsCfgSecurityAttributesMutex()->lpSecurityDescriptor, nullptr);
}

TEST_F(SecurityTest, AnUnknownGroupLeavesTheOwnerOnly) {
  m_env.Set("NVQ_SHAREDGROUP", "no-such-group-here");
  OsCfgSecurityAttributesBuild("unique");
  // Without a usable group, -1 is stored and the folder mode loses both the group bits and the
  // set-group-ID bit.
  EXPECT_EQ(OsCfgSecurityAttributes()->lpSecurityDescriptor->access.group, -1);
  EXPECT_EQ(OsCfgSecurityAttributes()->lpSecurityDescriptor->access.folderMode, 0700u);
  EXPECT_EQ(m_log.Count("unknown shared group...<no-such-group-here>"), 1u);
}

TEST_F(SecurityTest, SetPathAccessActsOnlyForReadAndWrite) {
  OsCfgSecurityAttributesBuild("unique");
  const std::string folder = m_dir / "shared", file = m_dir / "shared/f";
  mkdir(folder.c_str(), 0777);
  WriteText(file, "x");
  // The umask trims the modes given at creation, so chmod sets the exact starting modes that the
  // later checks rely on.
  chmod(folder.c_str(), 0777);
  chmod(file.c_str(), 0666);
  // Access value 1 reports success but leaves the mode at 0777; value 3 below is the one that
  // changes it.
  EXPECT_EQ(SetPathAccess(folder.c_str(), 1), OS_STS_SUCCESS);
  EXPECT_EQ(Mode(folder), 0777u);
  // Trailing slashes do not keep the folder from being recognised.
  EXPECT_EQ(SetPathAccess((folder + "//").c_str(), 3), OS_STS_SUCCESS);
  EXPECT_EQ(Mode(folder), 02770u);
  EXPECT_EQ(SetPathAccess(file.c_str(), 3), OS_STS_SUCCESS);
  EXPECT_EQ(Mode(file), 0660u);
  EXPECT_EQ(SetPathAccess((m_dir / "missing").c_str(), 3), OS_STS_FAIL);
  // The link points at the file that has just succeeded, so the failure is due to the link itself.
  symlink(file.c_str(), (m_dir / "link").c_str());
  EXPECT_EQ(SetPathAccess((m_dir / "link").c_str(), 3), OS_STS_FAIL);
  OsCfgSecurityAttributesFree();
  // Once the records are freed there is no profile to apply, so even a path that worked before
  // fails.
  EXPECT_EQ(SetPathAccess(file.c_str(), 3), OS_STS_FAIL);
}

TEST_F(SecurityTest, OldVersionsAreLeftAlone) {
  OsPortSystemFacts& facts = OsPortFakeSystemFacts();
  facts.blPlatformNt = true;
  facts.u32Major = 5;  // version code 7
  facts.u32Minor = 0;
  facts.u32ProductType = 1;
  // The facts were changed in place, so the reset must come before the build for the new version
  // code to count.
  OsCfgInfoReset();
  OsCfgSecurityAttributesBuild("unique");
  EXPECT_EQ(std::string(OsCfgSecurityAttributesEvent()->lpSecurityDescriptor->szText), g_aszoscfgsecuritytext[1]);
  // With access 3 a missing path failed in the earlier test; success here shows that the path is
  // not even looked at.
  EXPECT_EQ(SetPathAccess((m_dir / "missing").c_str(), 3), OS_STS_SUCCESS);
}

}  // namespace
