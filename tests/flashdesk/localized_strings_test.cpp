/*
 * Follows the path from the locale variables to a language id, from that id to a string table and
 * a code page, and on to the bytes a caller receives. Tests that read the environment share a
 * fixture that starts them with the three variables unset. Many expected texts come from the
 * string table itself, so rewording a translation there does not break those cases.
 */
#include "flashdesk/localized_strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "flashdesk/resource.h"
#include "hostlib/base/os_format.h"
#include "hostlib/port/codepage.h"

namespace {

// Sets the three locale variables for one test and puts them back afterwards.
class LocaleEnv : public ::testing::Test {
 protected:
  // Keeps whether a variable existed apart from its text, because getenv gives null when unset but
  // "" when set to nothing. The text is copied before Set changes the environment, which may
  // invalidate getenv's pointer.
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      m_saved.push_back(value ? std::make_pair(true, std::string(value)) : std::make_pair(false, std::string()));
    }
    Set("", "", "");
  }
  void TearDown() override {
    for (size_t i = 0; i < 3; ++i) {
      if (m_saved[i].first)
        setenv(kNames[i], m_saved[i].second.c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
  // An empty argument removes the variable, so no case here tests one that exists but is empty.
  static void Set(const char* all, const char* messages, const char* lang) {
    const char* values[] = {all, messages, lang};
    for (size_t i = 0; i < 3; ++i) {
      if (*values[i])
        setenv(kNames[i], values[i], 1);
      else
        unsetenv(kNames[i]);
    }
  }
  static std::string Load(int id) {
    char buffer[kLocalizedStringSize];
    // The filler keeps a loader that writes nothing, or leaves out the terminator, from passing by
    // luck on a zeroed buffer.
    memset(buffer, 'x', sizeof buffer);
    return LoadLocalizedString(id, buffer);
  }
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<bool, std::string>> m_saved;
};

// Ids 128 to 143 form block 9, so id 130 is entry 130 % 16 = 2. The language must have a block and
// the entry must not be null, since both pointers are used directly.
std::u16string Table(uint16_t language, int id) { return FindStringBlock(9, language)->entries[id % 16]; }

std::u16string Decode(uint32_t codePage, const std::string& bytes) {
  std::u16string text;
  EXPECT_TRUE(OsPortCodePageDecode(codePage, bytes.data(), bytes.size(), &text));
  return text;
}

TEST_F(LocaleEnv, UiLanguageComesFromTheFirstSetLocaleVariable) {
  const struct {
    const char *all, *messages, *lang;
    uint16_t language;
  } kRows[] = {
      {"", "", "de_CH.UTF-8", 0x0807},      {"", "", "zh_HK", 0x0C04}, {"fr_FR", "", "de_DE", 0x040C},
      {"", "ja_JP.UTF-8", "de_DE", 0x0411}, {"", "", "", 0x0409},      {"", "", "C.UTF-8", 0x0409},
      {"", "", "en_GB.UTF-8", 0x0809},      {"", "", "pt_PT", 0x0816}, {"", "", "zh_CN.UTF-8", 0x0804},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.all) + "|" + row.messages + "|" + row.lang);
    Set(row.all, row.messages, row.lang);
    EXPECT_EQ(row.language, GetUiLanguage());
  }
}

// The low ten bits of an id are the primary language: 0x0807 and 0x0407 are both 0x07 and share a
// table. Chinese alone splits by sublanguage here. Code page 0 means that the language names none
// of its own.
TEST(LanguageTable, EachPrimaryLanguageChoosesItsSublanguageAndCodePage) {
  const struct {
    uint16_t ui, lookup;
    uint32_t codePage;
  } kRows[] = {
      {0x0807, 0x0407, 0},    {0x0809, 0x0409, 0},    {0x0816, 0x0416, 0},    {0x0404, 0x0404, 950},
      {0x0C04, 0x0404, 950},  {0x1404, 0x0404, 950},  {0x0804, 0x0804, 936},  {0x1004, 0x0804, 936},
      {0x0004, 0x0804, 936},  {0x0405, 0x0405, 1250}, {0x040E, 0x040E, 1250}, {0x0415, 0x0415, 1250},
      {0x0418, 0x0418, 1250}, {0x0C01, 0x0401, 1256}, {0x0408, 0x0408, 1253}, {0x0411, 0x0411, 932},
      {0x0412, 0x0412, 949},  {0x0419, 0x0419, 1251}, {0x041F, 0x041F, 1254}, {0x0413, 0x0413, 0},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.ui);
    const LanguageChoice choice = ChooseLanguage(row.ui);
    EXPECT_EQ(row.lookup, choice.lookupLanguage);
    EXPECT_EQ(row.codePage, choice.codePage);
  }
}

TEST_F(LocaleEnv, SwissGermanGetsGermanInTheDefaultCodePage) {
  Set("", "", "de_CH.UTF-8");
  EXPECT_EQ("Norvane Quillon Scanner-Firmware", Load(IDS_APP_TITLE));
  EXPECT_EQ(OsUtf16ToUtf8(Table(0x0407, IDS_DOWNLOADING).c_str()), Load(IDS_DOWNLOADING));
  Set("", "", "de_CH.ISO-8859-1");
  // The locale's charset decides here because German names no code page; the a-umlaut is then the
  // single byte E4, not UTF-8's two.
  EXPECT_EQ(1252u, GetLocalizedCodePage());
  const std::string text = Load(IDS_DOWNLOADING);
  EXPECT_NE(std::string::npos, text.find("l\xE4uft"));
  EXPECT_EQ(Table(0x0407, IDS_DOWNLOADING), Decode(1252, text));
}

// The code page follows the language even when the locale says UTF-8: zh_HK.UTF-8 still yields
// bytes in 950.
TEST_F(LocaleEnv, ChineseVariantsGetTheirTablesAndCodePages) {
  const struct {
    const char* lang;
    uint16_t table;
    uint32_t codePage;
  } kRows[] = {{"zh_HK.UTF-8", 0x0404, 950},
               {"zh_MO", 0x0404, 950},
               {"zh_TW.UTF-8", 0x0404, 950},
               {"zh_SG.UTF-8", 0x0804, 936},
               {"zh_CN.UTF-8", 0x0804, 936}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.lang);
    Set("", "", row.lang);
    EXPECT_EQ(row.codePage, GetLocalizedCodePage());
    for (int id = IDS_APP_TITLE; id <= IDS_CONFIRM_DOWNLOAD; ++id) {
      EXPECT_EQ(Table(row.table, id), Decode(row.codePage, Load(id))) << id;
    }
  }
}

TEST_F(LocaleEnv, LanguageWithoutTableFallsBackToEnglishInTheDefaultCodePage) {
  Set("", "", "pl_PL.UTF-8");
  // Polish would choose 1250, but falling back to the English table drops that choice too.
  EXPECT_EQ(kCodePageUtf8, GetLocalizedCodePage());
  EXPECT_EQ("Download failed\n\nRefer to the User's Guide for more information", Load(IDS_DOWNLOAD_FAILED));
  Set("", "", "el_GR.CP1253");
  EXPECT_EQ("Norvane Quillon Scanner Firmware", Load(IDS_APP_TITLE));
}

TEST_F(LocaleEnv, EmptyEntriesAndUnknownIdsGiveEmptyText) {
  Set("", "", "fr_FR.UTF-8");
  // The first four ids lie in block 9 but have no text; 5 and 1000 belong to other blocks. In C++
  // -1 % 16 is -1, which would index before the entries.
  for (int id : {128, 132, 140, 143, 5, 1000, -1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ("", Load(id));
  }
  EXPECT_EQ(nullptr, LoadLocalizedString(IDS_APP_TITLE, nullptr));
}

TEST_F(LocaleEnv, FallbackLoaderCutsAtACharacterBoundary) {
  Set("", "", "ru_RU.UTF-8");
  const std::string whole = OsUtf16ToUtf8(Table(0x0419, IDS_OPEN_DEVICE_FAILED).c_str());
  ASSERT_GT(whole.size(), kLocalizedStringSize - 1);
  char buffer[kLocalizedStringSize];
  const size_t n = LoadStringFallback(IDS_OPEN_DEVICE_FAILED, buffer, sizeof buffer);
  ASSERT_LE(n, kLocalizedStringSize - 1);
  // A two-byte Cyrillic letter that straddles the limit is dropped whole, so at most one usable
  // byte stays empty.
  EXPECT_GE(n, kLocalizedStringSize - 2);
  EXPECT_EQ(whole.substr(0, n), std::string(buffer));
  EXPECT_NE(0x80, static_cast<unsigned char>(whole[n]) & 0xC0);  // the cut is before a lead byte
  // The table's own path still converts Russian with its code page, where it fits.
  EXPECT_EQ(Table(0x0419, IDS_OPEN_DEVICE_FAILED), Decode(1251, Load(IDS_OPEN_DEVICE_FAILED)));
}

}  // namespace
