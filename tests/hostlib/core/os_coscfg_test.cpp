// The store's lookup, creator's tables, defaults, settings file, brand and version.
#include "hostlib/runtime/os_coscfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/file.h"
#include "hostlib/system/os_coslocale.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// Drives the configuration store through its public calls and compares the text it hands back, by
// section and tag number, by name, and as version, brand or settings file. Make creates the store
// that m_cfg and the process-wide g_poscfg point to, so it precedes the calls on it. A brand
// resource, the company variable or a log filename reader has to be in place before Make, because
// defaults are worked out during construction. LoadSettings and direct writes through Impl then
// change a finished store. Values are text throughout, so numeric checks go through Number.
long Number(const char* text) { return strtol(text, OsCfgEndPtr(), 0); }

}  // namespace

TEST_F(CfgTest, OutOfRangeNumbersReadEmptyAndRefuseSet) {
  Make();
  EXPECT_EQ(g_poscfg, m_cfg);
  // Sections 0 and 6 lie just outside sections 1 to 5, and tags 0 and 370 are refused within
  // section 1. Sections 999 and 1000 match nothing either, since Make received no creator's
  // tables.
  const struct {
    uint32_t section, tag;
  } rows[] = {{0, 1}, {6, 1}, {1, 370}, {1, 0}, {1000, 1001}, {999, 1001}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.section) + "," + std::to_string(row.tag));
    // Get answers a bad number with an empty string, never null, so a caller can pass the result
    // straight to strtol and read 0.
    ASSERT_NE(m_cfg->Get(row.section, row.tag), nullptr);
    EXPECT_STREQ(m_cfg->Get(row.section, row.tag), "");
    EXPECT_EQ(m_cfg->Set(row.section, row.tag, "x"), OS_STS_INVALID);
  }
  EXPECT_EQ(Number(m_cfg->Get(1, 0)), 0);
}

TEST_F(CfgTest, SetKeepsThePointerAndNumbersReadWithBaseZero) {
  Make();
  const struct {
    // Base 0 lets the prefix choose the base: "0x10" is hexadecimal 16, "010" is octal 8, "12" is
    // decimal, and an empty string gives 0.
    const char* text;
    long value;
  } rows[] = {{"0x10", 16}, {"010", 8}, {"12", 12}, {"", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_EQ(m_cfg->Set(1, OS_CFGTAG_FORCEMAXMSG, row.text), OS_STS_SUCCESS);
    // EXPECT_EQ on two char pointers compares addresses, so Set must keep the caller's pointer
    // instead of copying. Text passed to Set therefore has to outlive every later read; the
    // literals here do.
    EXPECT_EQ(m_cfg->Get(1, OS_CFGTAG_FORCEMAXMSG), row.text);
    EXPECT_EQ(Number(m_cfg->Get(1, OS_CFGTAG_FORCEMAXMSG)), row.value);
  }
}

TEST_F(CfgTest, CreatorTablesAreServedFrom1000) {
  static const OsCfgTableRow sections[] = {{"One", 1001}, {"Two", 1002}, {nullptr, 1000}};
  static const OsCfgTableRow tags[] = {{"a", 1001}, {"b", 1002}, {"c", 1003}, {nullptr, 1000}};
  // The slots form a grid with four columns, one for each row of tags including the closing one. A
  // value sits at (section - 1000) * 4 + (tag - 1000), so section 1002 with tag 1003 is 2 * 4 + 3
  // = 11.
  const char* data[12] = {};
  data[11] = "eleven";
  OsCfgLocalTables local{sections, tags, data};
  Make(OS_CFGENTITY_APPLICATION, nullptr, "", &local);
  EXPECT_STREQ(m_cfg->Get(1002, 1003), "eleven");
  // Section 1003 would land on index 13, past the twelve slots, so it has to be refused before the
  // array is touched.
  EXPECT_STREQ(m_cfg->Get(1003, 1001), "");
  EXPECT_STREQ(m_cfg->GetByName("two", "C"), "eleven");
  EXPECT_EQ(m_cfg->Set(1001, 1002, "six"), OS_STS_SUCCESS);
  // Set writes into the creator's own array, so the change is visible without going through the
  // store.
  EXPECT_STREQ(data[1 * 4 + 2], "six");
  EXPECT_EQ(m_cfg->Set(1003, 1001, "x"), OS_STS_INVALID);
}

TEST_F(CfgTest, GetByNameIgnoresCaseAndTakesTheFirstRow) {
  Make();
  // This compares pointers, so the lookup by name has to reach the very same slot as the lookup by
  // number.
  EXPECT_EQ(m_cfg->GetByName("DSIDENTITY", "debug"), m_cfg->Get(1, 35));
  (void)m_cfg->Set(1, 7, "seven");
  (void)m_cfg->Set(1, 6, "six");
  // Tags 6 and 7 share this name. Tag 7 was set as well, yet the value of tag 6 comes back because
  // the search stops at the first matching row.
  EXPECT_STREQ(m_cfg->GetByName("dsIdentity", "DesktopDirectory"), "six");
  EXPECT_STREQ(m_cfg->GetByName("nosuch", "Debug"), "");
  EXPECT_STREQ(m_cfg->GetByName("dsIdentity", "nosuch"), "");
}

TEST_F(CfgTest, NewStoreReadsItsDefaults) {
  Make();
  // The two timeout rows ask about a debugger at run time, because the store picks a long timeout
  // when one is attached. Without one they read "0" and "10".
  const struct {
    uint32_t section, tag;
    const char* value;
  } rows[] = {
      {1, OS_CFGTAG_DEBUG, "0"},
      {1, OS_CFGTAG_DEBUGDISPLAYLENGTH, "512"},
      {1, OS_CFGTAG_FORCENETTIMEOUTMGRINREAD, "120000"},
      {1, OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY, "50"},
      {1, OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT, "100"},
      {1, OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, "3"},
      {1, OS_CFGTAG_UITIMEOUT, OsIsDebuggerPresent() ? "99999" : "0"},
      {1, OS_CFGTAG_FORCESOCKETMONITORTIMEOUT, OsIsDebuggerPresent() ? "99999" : "10"},
      {1, OS_CFGTAG_LINSCANVERSION, "00000000"},
      {2, OS_CFGTAG_PRODUCTFAMILY, "Sheetcraft"},
      {2, OS_CFGTAG_COMPANYNAME, ""},
      {3, OS_CFGTAG_SIMULATION, "false"},
      {5, OS_CFGTAG_JPEGQUANTIZATION_Y_45, ""},
      {1, OS_CFGTAG_OSNAME, "Win7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tag);
    EXPECT_STREQ(m_cfg->Get(row.section, row.tag), row.value);
  }
  std::string ones;
  // Sixty-four entries of two characters each give the 128-character text expected for this tag.
  for (int i = 0; i < 64; ++i) ones += "01";
  EXPECT_EQ(std::string(m_cfg->Get(5, OS_CFGTAG_JPEGQUANTIZATION_CBCR_100)), ones);
  // One start message and one end message show that construction sets the defaults once and
  // reaches the end of that step.
  EXPECT_EQ(m_capture.Count("Setting configuration defaults..."), 1u);
  EXPECT_EQ(m_capture.Count("Done setting configuration defaults..."), 1u);
}

TEST_F(CfgTest, SettingsFileReplacesDefaultsButNotComputedFolders) {
  Make();
  // Emptying the computed folder first makes the later check meaningful: if it is filled again,
  // LoadSettings worked it out anew.
  Impl()->m_szLogDirectory[0] = '\0';
  // The text mixes cases the reader must accept: a comment line, CRLF endings, a section name in
  // another case, blanks before a value, an unknown key and an unknown section.
  LoadSettings("; comment\r\n[DSIDENTITY]\r\nForceMaxMsg=  77\r\nLogDirectory=/elsewhere\r\n"
               "DesktopDirectory=/desk\r\nunknown=1\r\n[Simulation]\r\nsimulation=true\r\n[nosuch]\r\nDebug=5\r\n");
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_FORCEMAXMSG), "77");
  // The file asked for /elsewhere, but the tag still yields the computed folder.
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_LOGDIRECTORY), Impl()->m_szLogDirectory);
  EXPECT_NE(Impl()->m_szLogDirectory[0], '\0');
  EXPECT_STREQ(m_cfg->Get(1, 6), "/desk");
  // A name in the file fills every row that carries it, so tags 6 and 7 both change, whereas
  // GetByName reads only the first of them.
  EXPECT_STREQ(m_cfg->Get(1, 7), "/desk");
  EXPECT_STREQ(m_cfg->Get(3, OS_CFGTAG_SIMULATION), "true");
  // Debug=5 stood under an unknown section, so it must not spill into section 1.
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_DEBUG), "0");
}

TEST_F(CfgTest, VersionComesFromTheResourceUnlessTheFileChangedIt) {
  OsCfgVersion version = {{"02", "02", "00", "00", "01", "02", "2024"}};
  Make(OS_CFGENTITY_APPLICATION, &version);
  // The parts lose their leading zeros and the zero patch number is left out, so "02", "02", "00"
  // reads "2.2".
  EXPECT_STREQ(m_cfg->GetVersion(), "2.2");
  static const char kVersion[] = "9.8.7.6";
  const OsResourceEntry table[] = {{"VERSION", kVersion, sizeof kVersion - 1}};
  OsResourceSetProgramTable(table, 1);
  EXPECT_STREQ(m_cfg->GetVersion(), "9.8.7.6");
  LoadSettings("[dsIdentity]\nVersion.MinorNum=3\nVersion.PatchNum=1\n");
  // Once the file has changed a version part, the resource no longer counts. The major number 2
  // still comes from the structure, while 3 and 1 come from the file.
  EXPECT_STREQ(m_cfg->GetVersion(), "2.3.1");
}

TEST_F(CfgTest, BrandResourceSetsSectionTwoAndTheServiceName) {
  static const char kBrand[] = "<brand><companyname>Acme, Inc.</companyname><urlsupportmodel>http://m</urlsupportmodel></brand>";
  const OsResourceEntry table[] = {{"BRAND", kBrand, sizeof kBrand - 1}};
  OsResourceSetProgramTable(table, 1);
  Make();
  // The service name is the company name in lower case without its comma, blank and full stop,
  // followed by "scanner".
  EXPECT_STREQ(m_cfg->Get(2, OS_CFGTAG_SERVICENAME), "acmeincscanner");
  // The brand text gives no product family, yet this differs from the value a store without a
  // brand reports, so the presence of a brand selects other fallbacks.
  EXPECT_STREQ(m_cfg->Get(2, OS_CFGTAG_PRODUCTFAMILY), "Page Systems");
  EXPECT_STREQ(m_cfg->Get(2, OS_CFGTAG_COMPANYNAME), "Acme, Inc.");
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_MANUFACTURER), "Acme, Inc.");
  EXPECT_STREQ(m_cfg->Get(2, OS_CFGTAG_URLSUPPORTMODEL), "http://m");
  EXPECT_STREQ(m_cfg->Get(2, OS_CFGTAG_URLSUPPORT), "");
  // Indent 0 returns the resource text unchanged, without the line feed that an indented copy gets
  // at its end.
  EXPECT_STREQ(m_cfg->GetBrandText(0), kBrand);
}

TEST_F(CfgTest, CompanyVariableOverridesTheBrand) {
  setenv("NVQ_COMPANYNAMESHORT", "Zed", 1);
  Make();
  EXPECT_STREQ(m_cfg->Get(2, OS_CFGTAG_COMPANYNAME), "Zed");
  // One variable fills both the full and the short company name, but the product family keeps its
  // default.
  EXPECT_STREQ(m_cfg->Get(2, OS_CFGTAG_COMPANYNAMESHORT), "Zed");
  EXPECT_STREQ(m_cfg->Get(2, OS_CFGTAG_PRODUCTFAMILY), "Sheetcraft");
}

TEST_F(CfgTest, BrandTextIsReindentedPerLine) {
  static const char kBrand[] = "first\r\nsecond";
  const OsResourceEntry table[] = {{"BRAND", kBrand, sizeof kBrand - 1}};
  OsResourceSetProgramTable(table, 1);
  Make();
  // Each CRLF becomes a single line feed, each line gets the tabs, and the last line gains a line
  // feed it did not have.
  EXPECT_STREQ(m_cfg->GetBrandText(2), "\t\tfirst\n\t\tsecond\n");
  // An indent of 9 yields four tabs, so larger requests are cut to four.
  EXPECT_STREQ(m_cfg->GetBrandText(9), "\t\t\t\tfirst\n\t\t\t\tsecond\n");
}

TEST_F(CfgTest, SpecialFilesFollowTheEntity) {
  OsCfgSetLogFilenameReader([](char* out, size_t size) {
    snprintf(out, size, "/var/log/nvq/model/dedu/log/x.log");
    return true;
  });
  Make(OS_CFGENTITY_UTILITY);
  // The reader is process-wide, so it is taken out as soon as the store has been built and cannot
  // affect later tests.
  OsCfgSetLogFilenameReader(nullptr);
  EXPECT_EQ(std::string(m_cfg->Get(1, OS_CFGTAG_SETUP001_INI)), m_layout.AppData() + "/nvq_norvane/nvq/cfgtest/setup001.ini");
  // Changing the entity directly and calling SetDefaults again recomputes the paths in the same
  // store: a utility uses a folder below the application data, a driver the user directory.
  Impl()->m_eoscfgentity = OS_CFGENTITY_DRIVER;
  m_cfg->SetDefaults();
  EXPECT_EQ(std::string(m_cfg->Get(1, OS_CFGTAG_SETUP001_INI)), std::string(Impl()->m_szUserDirectory) + "/setup001.ini");
  // No entity has the number 9, so the folder step fails. SetDefaults reports that once in each of
  // two messages and still returns.
  Impl()->m_eoscfgentity = 9;
  m_cfg->SetDefaults();
  EXPECT_EQ(m_capture.Count("Unsupported m_eoscfgentity...9"), 1u);
  EXPECT_EQ(m_capture.Count("SetDirectories failed..."), 1u);
}

TEST_F(CfgTest, ApplicationIsRecognisedByProgramName) {
  Make(OS_CFGENTITY_APPLICATION, nullptr, "/opt/tools/NvqImaging");
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_APPLICATION), "/opt/tools/NvqImaging");
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_APPLICATIONIMAGING), "1");
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_FORCEUNITSBEHAVIOR), "1");
  // Forcing a program name repeats the recognition, which must also switch the earlier program's
  // flag back to "0".
  LoadSettings("[dsIdentity]\nForceProgramName=kelp\n");
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_APPLICATION), "kelp");
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_APPLICATIONKELP), "1");
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_APPLICATIONIMAGING), "0");
  EXPECT_EQ(m_capture.Count("Program is...<kelp>"), 1u);
}

TEST_F(CfgTest, ProgramFactsFillTheHomeFolderAndName) {
  Make();
  char program[512];
  OsCfgModuleFileName(nullptr, program, sizeof program, true);
  ASSERT_NE(program[0], '\0');
  const std::string path = program;
  EXPECT_EQ(std::string(m_cfg->Get(1, OS_CFGTAG_DRIVERPATH)), path);
  // The path is split at its last slash: the part before it is the home folder, the part after it
  // the home name.
  EXPECT_EQ(std::string(m_cfg->Get(1, OS_CFGTAG_HOMEDIRECTORY)), path.substr(0, path.rfind('/')));
  EXPECT_EQ(std::string(m_cfg->Get(1, OS_CFGTAG_HOMENAME)), path.substr(path.rfind('/') + 1));
  EXPECT_EQ(std::string(m_cfg->Get(1, OS_CFGTAG_APPLICATION)), path);
  // Make supplied no module handle, yet asking for one still gives a usable non-null value.
  EXPECT_FALSE(OsCfgModuleHandleIsSupplied());
  EXPECT_NE(OsCfgModuleHandle(), nullptr);
}

TEST_F(CfgTest, WaitingServicesReadTheStore) {
  Make();
  const struct {
    const char* value;
    int measurement;
  } rows[] = {{"1", 1}, {"2", 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    (void)m_cfg->Set(1, OS_CFGTAG_FORCEMEASUREMENT, row.value);
    // The locale call is handed no store, so it finds the current one by itself. The second row
    // shows that it reads the setting again on each call instead of remembering the first answer.
    EXPECT_EQ(OsLocaleGetMeasurement(), row.measurement);
  }
}

TEST(CfgHandleTest, DeletingTheStoreClearsTheProcessPointer) {
  // The test deletes the store itself, so it works without the fixture. The layout and the capture
  // are declared first so that they surround both construction and deletion.
  LayoutEnvironment layout;
  LogCapture capture;
  COsCfg* cfg = new COsCfg("x", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, nullptr);
  EXPECT_EQ(g_poscfg, cfg);
  delete cfg;
  EXPECT_EQ(g_poscfg, nullptr);
  EXPECT_EQ(capture.CountContaining("new COsCfgImpl"), 1u);
  EXPECT_EQ(capture.CountContaining("delete-object"), 1u);
}

// The per-user settings file starts as a copy of the shared one at the first change.
TEST_F(CfgTest, ConstIniSetStartsThePerUserFileFromTheSharedOne) {
  Make();
  OsCfgProfileFreeAll();
  COsCfgImpl* impl = Impl();
  // The per-user path lies in a folder that does not exist yet, which is what makes the first
  // ConstIniSet fail.
  const std::string own = m_dir.Path() + "/user/const.ini", shared = m_dir.Write("shared.ini", "[s]\na=1\nb=2\n");
  SStrCpy(impl->m_szConfigFilename, sizeof impl->m_szConfigFilename, own.c_str());
  SStrCpy(impl->m_szSharedConfigFilename, sizeof impl->m_szSharedConfigFilename, shared.c_str());
  // A copy that fails sets nothing: the per-user file would hide the shared values.
  EXPECT_EQ(m_cfg->ConstIniSet("s", "a", "changed"), OS_STS_FAIL);
  EXPECT_EQ(m_capture.CountContaining("could not copy the shared settings to <" + own + ">"), 1u);
  ASSERT_EQ(mkdir((m_dir.Path() + "/user").c_str(), 0700), 0);
  char out[64] = "";
  ASSERT_EQ(m_cfg->ConstIniGet("s", "a", out, sizeof out), OS_STS_SUCCESS);
  // The failed change left no per-user file behind, so reads still come from the shared one.
  EXPECT_STREQ(out, "1");
  ASSERT_EQ(m_cfg->ConstIniSet("s", "a", "changed"), OS_STS_SUCCESS);
  ASSERT_EQ(m_cfg->ConstIniGet("s", "a", out, sizeof out), OS_STS_SUCCESS);
  EXPECT_STREQ(out, "changed");
  ASSERT_EQ(m_cfg->ConstIniGet("s", "b", out, sizeof out), OS_STS_SUCCESS);
  // The key b was never set, so it can only have arrived with the copy.
  EXPECT_STREQ(out, "2");
  ASSERT_EQ(m_cfg->ConstIniFlush(), OS_STS_SUCCESS);
  std::ifstream in(own, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The shared file had plain line feeds, but the flushed per-user file is written with CRLF.
  EXPECT_EQ(written, "[s]\r\na=changed\r\nb=2\r\n");
  // The shared file itself is left alone.
  std::ifstream sharedIn(shared, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(sharedIn)), std::istreambuf_iterator<char>()),
            "[s]\na=1\nb=2\n");
  OsCfgProfileFreeAll();
}

TEST_F(CfgTest, DumpReportsAFailedWriteOrCut) {
  Make();
  unsetenv("NVQ_OSCFGDIR");
  TempDir written;
  // A dump that succeeds without injected errors shows that the failures below come from the
  // injection.
  EXPECT_EQ(m_cfg->Dump(written.Path().c_str()), OS_STS_SUCCESS);
  for (const char* operation : {"write", "truncate"}) {
    SCOPED_TRACE(operation);
    TempDir dir;
    OsPortFileInjectErrno(operation, ENOSPC, 100000);
    const EOSSTS status = m_cfg->Dump(dir.Path().c_str());
    // The injection is cleared before the status is checked and before the temporary folder is
    // removed, so it touches only the dump.
    OsPortFileInjectErrno(operation, 0, 0);
    EXPECT_EQ(status, OS_STS_FAIL);
  }
}
