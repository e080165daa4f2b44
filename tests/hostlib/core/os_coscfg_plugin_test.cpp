// The store's plug-in bridge with a plug-in library of our own, placed where the
// store looks for it in a folder of the test's own.
#include <filesystem>
#include <string>

#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/port/module.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each test gives the store a driver path and a system folder inside its own temporary folder, so
// both places the store searches for osjit.so are under the test's control. A test copies a
// library in with Place, asks through OsjitInterfaceOpen, and then reads the record file to see
// which tasks the plug-in received. DeleteStore triggers the closing task and the unload, so the
// record has to be read again after it.
class PluginTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    // The plug-in runs inside this process, so environment variables carry the record path and the
    // wanted reply to it.
    setenv("OSJIT_TEST_RECORD", Record().c_str(), 1);
    unsetenv("OSJIT_TEST_REPLY");
    Make();
    // No driver.so is created here; its path only tells the store which folder to search.
    m_driverPath = m_temp / "drivers/driver.so";
    m_systemPath = m_temp / "system";
    fs::create_directories(m_temp / "drivers");
    (void)m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH, m_driverPath.c_str());
    (void)m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, m_systemPath.c_str());
    m_cfg->SetModelDirectory("model");
  }
  void TearDown() override {
    unsetenv("OSJIT_TEST_RECORD");
    unsetenv("OSJIT_TEST_REPLY");
    CfgTest::TearDown();
  }
  std::string Record() const { return m_temp / "record.txt"; }
  void Place(const std::string& library, const std::string& folder) {
    fs::create_directories(folder);
    // Whatever library is copied takes the name osjit.so, which lets a test put a library without
    // the entry in the plug-in's place.
    fs::copy_file(library, folder + "/osjit.so", fs::copy_options::overwrite_existing);
  }
  // The store goes, as stop deletes it.
  void DeleteStore() {
    delete m_cfg;
    m_cfg = nullptr;
  }

  TempDir m_temp;
  std::string m_driverPath;
  std::string m_systemPath;
};

const char kReply[] = "<task><reportstatus><status>0</status></reportstatus><plugin>osjit</plugin></task>";

TEST_F(PluginTest, ThePluginBesideTheDriverAnswersOnceAndIsClosedWithTheStore) {
  Place(NVQ_TEST_OSJIT, m_temp / "drivers");
  const char* reply = m_cfg->OsjitInterfaceOpen();
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, kReply);
  // This compares addresses, not texts: the second call must return the very same buffer.
  EXPECT_EQ(m_cfg->OsjitInterfaceOpen(), reply);  // once per store
  EXPECT_TRUE(OsPortModuleLoaded("osjit.so"));
  const std::string asked = ReadText(Record());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(asked.rfind("<task bytes='", 0), 0u);
  EXPECT_NE(asked.find("\t<interfaceopen>\n\t</interfaceopen>\n</task>\n"), std::string::npos);
  // A "--" line follows a task in the record, so a second "--" would mean a second task.
  EXPECT_EQ(asked.find("--", asked.find("--") + 2), std::string::npos);  // one task only
  DeleteStore();
  EXPECT_EQ(ReadText(Record()), asked + "<task><interfaceclose></interfaceclose></task>\n--\n");
  EXPECT_FALSE(OsPortModuleLoaded("osjit.so"));
}

TEST_F(PluginTest, ThePluginInTheModelsLibraryFolderIsTheSecondChoice) {
  Place(NVQ_TEST_OSJIT, m_systemPath + "/model/lib");
  EXPECT_STREQ(m_cfg->OsjitInterfaceOpen(), kReply);
  DeleteStore();
  EXPECT_NE(ReadText(Record()).find("<interfaceclose>"), std::string::npos);
}

TEST_F(PluginTest, NoPluginOrAnEmptyAnswerGivesTheSuccessReply) {
  // The pass without a plug-in must come first: the library and the record file both outlive a
  // pass, and would otherwise spoil the check for no closing task.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    if (present) {
      Place(NVQ_TEST_OSJIT, m_temp / "drivers");
      setenv("OSJIT_TEST_REPLY", "", 1);
    }
    // Each pass deletes its store, so the next needs a new one with the driver path set again.
    Make();
    (void)m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH, m_driverPath.c_str());
    EXPECT_STREQ(m_cfg->OsjitInterfaceOpen(), OsXmlTaskReplySuccess());
    DeleteStore();
    EXPECT_EQ(ReadText(Record()).find("<interfaceclose>") != std::string::npos, present);
  }
}

// A model name is one plain folder-name component: one from a hand-over that climbs out
// of the system folder is refused, and the plug-in there is never loaded.
TEST_F(PluginTest, AModelNameThatIsNoPlainFolderNameIsRefused) {
  // Joined to the system folder as text, "../elsewhere" names this very folder:
  // system/../elsewhere/lib is elsewhere/lib.
  Place(NVQ_TEST_OSJIT, m_temp / "elsewhere/lib");
  for (const char* model : {"../elsewhere", "a/b", ".."}) {
    SCOPED_TRACE(model);
    m_capture.Clear();
    m_cfg->SetModelDirectory(model);
    // A refused name leaves the earlier one in force, here the "model" from SetUp.
    EXPECT_STREQ(m_cfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY), "model");
    EXPECT_EQ(m_capture.Count(std::string("bad folder name...<") + model + ">"), 1u);
  }
  const std::string handedOver = "<arguments><logmodel>../elsewhere</logmodel></arguments>";
  (void)OsServicesArgumentsFormat(nullptr, "", nullptr, handedOver.c_str(), nullptr, false, false);  // always 0
  EXPECT_STREQ(m_cfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY), "model");
  EXPECT_STREQ(m_cfg->OsjitInterfaceOpen(), OsXmlTaskReplySuccess());
  EXPECT_FALSE(OsPortModuleLoaded("osjit.so"));
}

TEST_F(PluginTest, ALibraryWithoutTheEntryIsRefusedAndLeftBehindNothing) {
  // This is a real library under the plug-in's name, so the failure comes at the entry lookup. The
  // result is then null, unlike the success reply given when no plug-in is found.
  Place(NVQ_TEST_DRIVER, m_temp / "drivers");
  EXPECT_EQ(m_cfg->OsjitInterfaceOpen(), nullptr);
  EXPECT_EQ(m_capture.Count("SharedLibraryGetProc failed..."), 1u);
  EXPECT_FALSE(OsPortModuleLoaded("osjit.so"));
  // Nothing half-made stays: a later call tries again rather than answering an empty text.
  EXPECT_EQ(m_cfg->OsjitInterfaceOpen(), nullptr);
  EXPECT_EQ(m_capture.Count("SharedLibraryGetProc failed..."), 2u);
}

}  // namespace
