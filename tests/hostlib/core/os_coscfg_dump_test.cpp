// The configuration dump as a whole file: the layout after the environment compared
// with a text built here from the published line formats and the second transcription
// of the tag table (never from the dump's own code), the file names, the folder, and
// the secrets of the environment written as "***".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hostlib/port/clock.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/hostlib/core/cfg_transcription.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

// "%-48s <%s>\r\n".
std::string ItemLine(const std::string& name, const std::string& value) {
  std::string line = name;
  if (line.size() < 48) line.append(48 - line.size(), ' ');
  return line + " <" + value + ">\r\n";
}

std::string Hex6(uint32_t number) {
  char text[16];
  snprintf(text, sizeof text, "0x%06x", number);
  return text;
}

class CfgDumpTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    m_layout.Set("NVQ_OSCFGDIR", nullptr);
  }
  void TearDown() override {
    OsPortRealtimeUnfix();
    CfgTest::TearDown();
  }

  // Everything from the "CFG Info" header on, as the published layout gives it for
  // the store now in m_cfg; local is the expected creator's part.
  std::string Expected(const std::string& local) {
    std::string text = "\r\n*** CFG Info *********************************************\r\n\r\n";
    const struct {
      const char* label;
      uint32_t index;
      char kind;  // s text, u 64-bit amount, l 32-bit, d number, b truth value
    } facts[] = {
        {"OS_CFGINFO_OS_BUILDSTRING.............", OS_CFGINFO_OS_BUILDSTRING, 's'},
        {"OS_CFGINFO_OS_NAMESTRING..............", OS_CFGINFO_OS_NAMESTRING, 's'},
        {"OS_CFGINFO_OS_VERSIONSTRING...........", OS_CFGINFO_OS_VERSIONSTRING, 's'},
        {"OS_CFGINFO_OS_KERNELVERSIONSTRING.....", OS_CFGINFO_OS_KERNELVERSIONSTRING, 's'},
        {"OS_CFGINFO_OS_USERNAME................", OS_CFGINFO_OS_USERNAME, 's'},
        {"OS_CFGINFO_MEM_TOTALPHYSICAL..........", OS_CFGINFO_MEM_TOTALPHYSICAL, 'u'},
        {"OS_CFGINFO_MEM_AVAILABLEPHYSICAL......", OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 'u'},
        {"OS_CFGINFO_MEM_TOTALVIRTUAL...........", OS_CFGINFO_MEM_TOTALVIRTUAL, 'u'},
        {"OS_CFGINFO_MEM_AVAILABLEVIRTUAL.......", OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 'u'},
        {"OS_CFGINFO_MEM_TOTALPAGEFILE..........", OS_CFGINFO_MEM_TOTALPAGEFILE, 'u'},
        {"OS_CFGINFO_MEM_AVAILABLEPAGEFILE......", OS_CFGINFO_MEM_AVAILABLEPAGEFILE, 'u'},
        {"OS_CFGINFO_MEM_LOAD...................", OS_CFGINFO_MEM_LOAD, 'l'},
        {"OS_CFGINFO_CPU_CACHESIZE..............", OS_CFGINFO_CPU_CACHESIZE, 'd'},
        {"OS_CFGINFO_CPU_FAMILY.................", OS_CFGINFO_CPU_FAMILY, 'd'},
        {"OS_CFGINFO_CPU_IS_3DNOW...............", OS_CFGINFO_CPU_IS_3DNOW, 'b'},
        {"OS_CFGINFO_CPU_IS_FPU.................", OS_CFGINFO_CPU_IS_FPU, 'b'},
        {"OS_CFGINFO_CPU_IS_HYPERTHREADING......", OS_CFGINFO_CPU_IS_HYPERTHREADING, 'b'},
        {"OS_CFGINFO_CPU_IS_MMX.................", OS_CFGINFO_CPU_IS_MMX, 'b'},
        {"OS_CFGINFO_CPU_IS_POPCNT..............", OS_CFGINFO_CPU_IS_POPCNT, 'b'},
        {"OS_CFGINFO_CPU_IS_SSE.................", OS_CFGINFO_CPU_IS_SSE, 'b'},
        {"OS_CFGINFO_CPU_IS_SSE2................", OS_CFGINFO_CPU_IS_SSE2, 'b'},
        {"OS_CFGINFO_CPU_IS_SSE3................", OS_CFGINFO_CPU_IS_SSE3, 'b'},
        {"OS_CFGINFO_CPU_IS_SSE41...............", OS_CFGINFO_CPU_IS_SSE41, 'b'},
        {"OS_CFGINFO_CPU_IS_SSE42...............", OS_CFGINFO_CPU_IS_SSE42, 'b'},
        {"OS_CFGINFO_CPU_IS_SSE4A...............", OS_CFGINFO_CPU_IS_SSE4A, 'b'},
        {"OS_CFGINFO_CPU_LEVEL..................", OS_CFGINFO_CPU_LEVEL, 'd'},
        {"OS_CFGINFO_CPU_MACHINEBITS............", OS_CFGINFO_CPU_MACHINEBITS, 'd'},
        {"OS_CFGINFO_CPU_MHZ....................", OS_CFGINFO_CPU_MHZ, 'd'},
        {"OS_CFGINFO_CPU_MODEL..................", OS_CFGINFO_CPU_MODEL, 'd'},
        {"OS_CFGINFO_CPU_MODELSTRING............", OS_CFGINFO_CPU_MODELSTRING, 's'},
        {"OS_CFGINFO_CPU_PROCESSBITS............", OS_CFGINFO_CPU_PROCESSBITS, 'd'},
        {"OS_CFGINFO_CPU_STEPPING...............", OS_CFGINFO_CPU_STEPPING, 'd'},
        {"OS_CFGINFO_CPU_TOTAL..................", OS_CFGINFO_CPU_TOTAL, 'd'},
        {"OS_CFGINFO_CPU_VENDORSTRING...........", OS_CFGINFO_CPU_VENDORSTRING, 's'},
        {"OS_CFGINFO_CPU_HYPERVENDORSTRING......", OS_CFGINFO_CPU_HYPERVENDORSTRING, 's'},
    };
    for (const auto& fact : facts) {
      std::string value;
      switch (fact.kind) {
        case 's': value = COsCfg::InfoGetString(fact.index, 0, false); break;
        case 'u': value = std::to_string(static_cast<uint64_t>(COsCfg::InfoGetLongLong(fact.index, 0, false))); break;
        case 'l': value = std::to_string(static_cast<uint32_t>(COsCfg::InfoGetLong(fact.index, 0, false))); break;
        case 'b': value = std::to_string(COsCfg::InfoGetBool(fact.index, 0, false) ? 1 : 0); break;
        default: value = std::to_string(COsCfg::InfoGetLong(fact.index, 0, false)); break;
      }
      text += fact.label + value + "\r\n";
    }
    std::map<uint32_t, std::string> names;
    for (const CfgTagRow& row : CfgTagTranscription()) names[row.number] = CfgTagIdentifier(row);
    text += "\r\n*** OS Library Items *************************************\r\n\r\nOS_CFGSECTION_MAIN\r\n";
    for (uint32_t tag = 1; tag <= 275; ++tag) {
      text += ItemLine(names.count(tag) ? names[tag] : Hex6(tag), m_cfg->Get(1, tag));
    }
    text += "\r\nOS_CFGSECTION_SUPPORTEDSIZES\r\n";
    for (uint32_t n = 0; n <= 50; ++n) {
      char name[8];
      snprintf(name, sizeof name, "N%02u", n);
      text += ItemLine(name, m_cfg->Get(4, 319 + n));
    }
    text += "\r\nOS_CFGSECTION_NVQ_ALL\r\n";
    for (uint32_t tag = 277; tag <= 318; ++tag) text += ItemLine(names.at(tag), m_cfg->Get(5, tag));
    text += local;
    text += "\r\n*** Directories *************************************\r\n\r\n---\r\n";
    COsCfgImpl* impl = Impl();
#define MEMBER(name) \
  { #name, impl->name }
    const std::vector<std::vector<std::pair<const char*, const char*>>> groups = {
        {MEMBER(m_szSystemDirectory), MEMBER(m_szHomeDirectory), MEMBER(m_szLibraryPath)},
        {MEMBER(m_szSharedRootWriteableDirectory), MEMBER(m_szSharedRootCommonDirectory),
         MEMBER(m_szSharedUserRootDirectory), MEMBER(m_szSharedCommonDirectory), MEMBER(m_szSharedDeviceDirectory),
         MEMBER(m_szSharedUserDirectory)},
        {MEMBER(m_szRootWriteableDirectory), MEMBER(m_szRootCommonDirectory), MEMBER(m_szUserRootDirectory),
         MEMBER(m_szCommonDirectory), MEMBER(m_szUserDirectory), MEMBER(m_szDriverDirectory), MEMBER(m_szLogDirectory),
         MEMBER(m_szFwDirectory), MEMBER(m_szTapirDirectory), MEMBER(m_szUiDirectory), MEMBER(m_szTmpDirectory)},
        {MEMBER(m_szSimulatorFilename)},
        {MEMBER(m_szConfigFilenameConstIni), MEMBER(m_szConfigFilename), MEMBER(m_szSharedConfigFilenameConstIni),
         MEMBER(m_szSharedConfigFilename), MEMBER(m_szLogFilename), MEMBER(m_szGuiFilename)},
        {MEMBER(m_szDesktopDirectory), MEMBER(m_szSharedDesktopDirectory), MEMBER(m_szMultimediaDirectory),
         MEMBER(m_szVirtualizedDirectory)},
        {MEMBER(m_szApplication)},
        {MEMBER(m_szFudge), MEMBER(m_szRootDirectory), MEMBER(m_szModelDirectory), MEMBER(m_szModelDirectoryReal),
         MEMBER(m_szProgramFileName), MEMBER(m_szLibraryName), MEMBER(m_szLogTimeStamp)},
        {MEMBER(m_szTmp), MEMBER(m_szFileData), MEMBER(m_szUnitsBehavior)},
        {MEMBER(m_szLogDebug), MEMBER(m_szLogFilter), MEMBER(m_szDebugDisplayLength),
         MEMBER(m_szForceSocketMonitorTimeout), MEMBER(m_szForceUsbMonitorTimeout), MEMBER(m_szUiTimeout)},
        {MEMBER(m_szCompanyName), MEMBER(m_szCompanyNameShort), MEMBER(m_szCopyright), MEMBER(m_szProductFamily),
         MEMBER(m_szProductName), MEMBER(m_szServiceName)},
    };
#undef MEMBER
    for (const auto& group : groups) {
      for (const auto& member : group) {
        std::string line = member.first;
        line.append(36 - line.size(), ' ');  // the equals sign in column 37
        text += line + "= <" + member.second + ">\r\n";
      }
      text += "---\r\n";
    }
    return text;
  }

  // The dump's text after the environment, and the environment's lines.
  static std::string AfterEnvironment(const std::string& file) {
    const size_t at = file.find("\r\n*** CFG Info ***");
    return at == std::string::npos ? "<no CFG Info header>" : file.substr(at);
  }
  static std::vector<std::string> EnvironmentLines(const std::string& file) {
    const std::string header = "\r\n*** Environmentals ***************************************\r\n\r\n";
    std::vector<std::string> lines;
    if (file.compare(0, header.size(), header) != 0) return lines;
    const size_t end = file.find("\r\n*** CFG Info ***");
    for (size_t at = header.size(); at < end;) {
      const size_t next = file.find("\r\n", at);
      lines.push_back(file.substr(at, next - at));
      at = next + 2;
    }
    return lines;
  }
  // Sets each row's variable, dumps, and checks one line per variable of the process
  // and each row's line once; returns the dump's text.
  template <typename Rows>
  std::string DumpWithVariables(const Rows& rows) {
    for (const auto& row : rows) m_layout.Set(row.name, row.value);
    Make();
    EXPECT_EQ(m_cfg->Dump(m_out.Path().c_str()), OS_STS_SUCCESS);
    const std::string file = ReadText(m_out / "nvqoscfg.txt");
    const std::vector<std::string> lines = EnvironmentLines(file);
    size_t variables = 0;
    for (char** entry = environ; entry && *entry; ++entry) ++variables;
    EXPECT_EQ(lines.size(), variables) << "one line per variable";
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), row.line), 1);
    }
    return file;
  }

  TempDir m_out;
};

const char kNoLocal[] = "\r\n*** There are no local items ************************\r\n";

TEST_F(CfgDumpTest, LayoutAfterTheEnvironmentIsThePublishedOne) {
  Make();
  ASSERT_EQ(m_cfg->Dump(m_out.Path().c_str()), OS_STS_SUCCESS);
  const std::string file = ReadText(m_out / "nvqoscfg.txt");
  EXPECT_EQ(AfterEnvironment(file), Expected(kNoLocal));
  // Tags without a row show their number; the reserved one its value.
  EXPECT_NE(file.find("\r\n" + ItemLine("0x00003e", "0")), std::string::npos);
  EXPECT_NE(file.find("\r\n0x000108 "), std::string::npos);
  EXPECT_NE(file.find("\r\n0x000109 "), std::string::npos);
  EXPECT_NE(file.find("\r\nm_szLogDirectory                    = <"), std::string::npos);
}

TEST_F(CfgDumpTest, CreatorsTablesGiveOneBracketedSectionEach) {
  static const OsCfgTableRow sections[] = {{"First", 1001}, {"Second", 1002}, {nullptr, 1000}};
  static const OsCfgTableRow tags[] = {{"alpha", 1001}, {"beta", 1002}, {"gamma", 1003}, {nullptr, 1000}};
  const char* data[12] = {};
  data[1 * 4 + 1] = "a1";
  data[2 * 4 + 3] = "c2";
  OsCfgLocalTables local{sections, tags, data};
  Make(OS_CFGENTITY_APPLICATION, nullptr, "", &local);
  ASSERT_EQ(m_cfg->Dump(m_out.Path().c_str()), OS_STS_SUCCESS);
  const std::string expectedLocal = "\r\n*** Local Items *************************************\r\n" +
                                    std::string("\r\n[First]\r\n") + ItemLine("alpha", "a1") + ItemLine("beta", "") +
                                    ItemLine("gamma", "") + "\r\n[Second]\r\n" + ItemLine("alpha", "") +
                                    ItemLine("beta", "") + ItemLine("gamma", "c2");
  const std::string file = ReadText(m_out / "nvqoscfg.txt");
  EXPECT_EQ(AfterEnvironment(file), Expected(expectedLocal));
  EXPECT_EQ(file.find("no local items"), std::string::npos);
}

TEST_F(CfgDumpTest, MissingLogFolderIsCreated) {
  Make();
  const std::string folder = m_out / "logs";
  ASSERT_EQ(m_cfg->Set(1, OS_CFGTAG_LOGDIRECTORY, folder.c_str()), OS_STS_SUCCESS);
  ASSERT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(m_cfg->Dump(nullptr), OS_STS_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/nvqoscfg.txt"));
}

TEST_F(CfgDumpTest, DumpFolderSettingNamesEachFileByTheMillisecond) {
  Make();
  m_layout.Set("NVQ_OSCFGDIR", m_out.Path().c_str());
  // 2026-01-02 03:04:05.006 UTC, then one millisecond later.
  const int64_t at = 1767323045006LL * 1000000;
  OsPortRealtimeFix(at);
  EXPECT_EQ(m_cfg->Dump(nullptr), OS_STS_SUCCESS);
  OsPortRealtimeFix(at + 1000000);
  EXPECT_EQ(m_cfg->Dump(nullptr), OS_STS_SUCCESS);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(m_out.Path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"nvqoscfg_20260102030405006.txt", "nvqoscfg_20260102030405007.txt"}));
}

TEST_F(CfgDumpTest, UtilityWithoutModelFolderWritesUnderscoreName) {
  Make(OS_CFGENTITY_UTILITY);
  ASSERT_EQ(m_cfg->Set(1, OS_CFGTAG_MODELDIRECTORYREAL, ""), OS_STS_SUCCESS);
  EXPECT_EQ(m_cfg->Dump(m_out.Path().c_str()), OS_STS_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_regular_file(m_out / "nvqoscfg_.txt"));
  EXPECT_FALSE(std::filesystem::exists(m_out / "nvqoscfg.txt"));
}

TEST_F(CfgDumpTest, SecretsOfTheEnvironmentAreMasked) {
  const struct {
    const char* name;
    const char* value;
    const char* line;
  } rows[] = {
      {"API_TOKEN", "abc123", "API_TOKEN=***"},
      {"db_password", "hunter2", "db_password=***"},
      {"NVQ_TEST_Passwd", "x", "NVQ_TEST_Passwd=***"},
      {"NVQ_TEST_CLIENT_SECRET", "", "NVQ_TEST_CLIENT_SECRET=***"},
      {"NVQ_TEST_CREDENTIALS", "c", "NVQ_TEST_CREDENTIALS=***"},
      {"NVQ_TEST_AUTH", "a", "NVQ_TEST_AUTH=***"},
      {"NVQ_TEST_SSH_KEY", "k", "NVQ_TEST_SSH_KEY=***"},
      {"http_proxy", "http://user:s3cret@proxy.example:8080/", "http_proxy=http://user:***@proxy.example:8080/"},
      {"NVQ_TEST_MIRRORS", "ftp://a:b@one,https://c:d@two/x?y=1",
       "NVQ_TEST_MIRRORS=ftp://a:***@one,https://c:***@two/x?y=1"},
      {"NVQ_TEST_AT_SIGN", "https://u:p@ss@host", "NVQ_TEST_AT_SIGN=https://u:***@host"},
      {"NVQ_TEST_USER_ONLY", "https://user@host/a:b@c", "NVQ_TEST_USER_ONLY=https://user@host/a:b@c"},
      {"NVQ_TEST_PLAIN", "a:b@c", "NVQ_TEST_PLAIN=a:b@c"},
      {"NVQ_TEST_EQUALS", "x=password", "NVQ_TEST_EQUALS=x=password"},
  };
  const std::string file = DumpWithVariables(rows);
  const std::vector<std::string> lines = EnvironmentLines(file);
  const char* path = getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("PATH=") + path), 1);
  for (const char* secret : {"abc123", "hunter2", "s3cret"}) EXPECT_EQ(file.find(secret), std::string::npos) << secret;
}

TEST_F(CfgDumpTest, UrlPasswordsAreMaskedWhateverTheyHoldAndEveryVariableKeepsOneLine) {
  const struct {
    const char* name;
    const char* value;
    const char* line;
  } rows[] = {
      {"NVQ_TEST_SLASH", "http://u:pw/sl1@host/x", "NVQ_TEST_SLASH=http://u:***@host/x"},
      {"NVQ_TEST_QUERY", "http://u:pw?qu2@host", "NVQ_TEST_QUERY=http://u:***@host"},
      {"NVQ_TEST_HASH", "https://u:pw#ha3@host:8080/", "NVQ_TEST_HASH=https://u:***@host:8080/"},
      {"NVQ_TEST_COMMA", "ftp://u:pw,co4@one,ftp://v:pw,co5@two",
       "NVQ_TEST_COMMA=ftp://u:***@one,ftp://v:***@two"},
      {"NVQ_TEST_SEMI", "http://u:pw;se6@host", "NVQ_TEST_SEMI=http://u:***@host"},
      {"NVQ_TEST_BLANK", "http://u:pw bl7@host", "NVQ_TEST_BLANK=http://u:***@host"},
      {"NVQ_TEST_TAB", "http://u:pw\tta8@host", "NVQ_TEST_TAB=http://u:***@host"},
      {"NVQ_TEST_ALL", "http://u:/?#,; \tal9@host", "NVQ_TEST_ALL=http://u:***@host"},
      {"NVQ_TEST_BREAK", "line\r\nFORGED=li10", "NVQ_TEST_BREAK=line\\r\\nFORGED=li10"},
      {"NVQ_TEST_CONTROL", "a\x01" "b\x7f", "NVQ_TEST_CONTROL=a\\x01b\\x7f"},
      {"NVQ_TEST_BROKEN_URL", "http://u:pw\nbr11@host", "NVQ_TEST_BROKEN_URL=http://u:***@host"},
  };
  const std::string file = DumpWithVariables(rows);
  for (const char* secret : {"sl1", "qu2", "ha3", "co4", "co5", "se6", "bl7", "ta8", "al9", "br11"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(file.find("\nFORGED"), std::string::npos);
  EXPECT_EQ(file.find("\x01"), std::string::npos);
}

// The user information ends at the last '@' before the host, as URL parsers take it: a
// user name holding '@' (or ':') still has its password masked.
TEST_F(CfgDumpTest, UrlPasswordsAreMaskedWhenTheUserNameHoldsAtOrColon) {
  const struct {
    const char* name;
    const char* value;
    const char* line;
  } rows[] = {
      {"NVQ_TEST_AT_USER", "http://john@corp.example:s3cret@proxy",
       "NVQ_TEST_AT_USER=http://john@corp.example:***@proxy"},
      {"NVQ_TEST_TWO_ATS", "https://a@b@c:pw1@host:8080/", "NVQ_TEST_TWO_ATS=https://a@b@c:***@host:8080/"},
      {"NVQ_TEST_AT_BOTH", "http://u@x:p@w2@host/p", "NVQ_TEST_AT_BOTH=http://u@x:***@host/p"},
      {"NVQ_TEST_COLON_USER", "http://jo:zz@corp:pw3@proxy", "NVQ_TEST_COLON_USER=http://jo:***@proxy"},
      {"NVQ_TEST_AT_LIST", "ftp://u@x:pw4@one,https://v@y:p:w5@two",
       "NVQ_TEST_AT_LIST=ftp://u@x:***@one,https://v@y:***@two"},
      {"NVQ_TEST_AT_PORT", "http://user@host:8080/", "NVQ_TEST_AT_PORT=http://user@host:8080/"},
  };
  const std::string file = DumpWithVariables(rows);
  for (const char* secret : {"s3cret", "pw1", "p@w2", "zz@corp", "pw3", "pw4", "p:w5"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
