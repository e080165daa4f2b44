/*
 * Drives a COsLocale object over the global row table s_oslanguagelookup: choosing the current
 * language by lexicon, row number, TWAIN code or environment, registering rows, and asking for
 * alternates, neutral languages and text direction. Row numbers connect the methods: lookups
 * return them, and registration sets the state column that decides what a later SetLanguage can
 * select. Tests that need the system language call SetUiLocale before the locale looks it up.
 * Refusals are told apart by status and by counting captured log lines.
 */
#include "hostlib/system/os_coslocale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// The UI language comes from the environment: each test states it.
void SetUiLocale(const char* name) {
  // LC_ALL outranks the other locale variables; clearing them leaves one source for the answer.
  // The process environment is changed, so the setting lasts into later tests, and the 1 makes
  // setenv replace an earlier value.
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
  unsetenv("LC_MEASUREMENT");
  setenv("LC_ALL", name, 1);
}

// Exact, case-sensitive search for the first matching row, or -1. The registration test subscripts
// the table with the result, so a lexicon missing from the table would read before its start.
int Index(const char* lexicon) {
  for (int i = 0; i < OS_LANGUAGE_COUNT; ++i) {
    if (strcmp(s_oslanguagelookup[i].lexicon, lexicon) == 0) return i;
  }
  return -1;
}

class LocaleTest : public ::testing::Test {
 protected:
  LogCapture log;
  COsLocale locale;
};

TEST_F(LocaleTest, TableRowsAndStartState) {
  EXPECT_EQ(g_poslocale, &locale);
  EXPECT_STREQ(locale.GetLanguageLexicon(0), "en_usa");
  EXPECT_STREQ(locale.GetCurrentLexicon(), "en_usa");
  for (int i = 0; i < OS_LANGUAGE_COUNT; ++i) EXPECT_EQ(s_oslanguagelookup[i].state, 0u) << i;
  const OsLanguageLookup& blz = s_oslanguagelookup[41];
  EXPECT_STREQ(blz.lexicon, "en_blz");
  EXPECT_EQ(blz.lLanguageId, 0x2809u);
  EXPECT_EQ(blz.twain, 0x4002);
  EXPECT_STREQ(s_oslanguagelookup[113].docName, "Spanish_Mexican");
  EXPECT_EQ(s_oslanguagelookup[129].link, 128u);
  EXPECT_EQ(s_oslanguagelookup[16].twain, 28);
  EXPECT_EQ(s_oslanguagelookup[1].twain, 0xFFFF);
  EXPECT_EQ(s_oslanguagelookup[131].link, 131u);
}

TEST_F(LocaleTest, SystemLanguageFromLangIdAndLocaleName) {
  EXPECT_EQ(OsLocaleRowFromLangId(0x0409), OS_LANGUAGE_ENUSA);  // pass 2: primary only
  EXPECT_EQ(OsLocaleRowFromLangId(0x0C07), Index("de_aut"));
  EXPECT_EQ(OsLocaleRowFromLangId(0x7777), OS_LANGUAGE_ENUSA);
  EXPECT_EQ(log.Count("Pass #2...primary only, look for: 0x9"), 1u);
  // The codeset after the dot and the modifier after the at sign are ignored. An unknown territory
  // falls back to the primary id, so fr_XX gives 0x000C, and a name without a known language gives
  // 0.
  const struct {
    const char* name;
    uint32_t id;
  } rows[] = {{"de_CH.UTF-8", 0x0807}, {"en_US", 0x0009}, {"zh_TW.Big5", 0x0404}, {"fr_XX@euro", 0x000C},
              {"C", 0},                {"POSIX", 0},      {"xx_YY", 0},          {"ja", 0x0011}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OsLocaleLangIdFromName(row.name), row.id);
  }
}

TEST_F(LocaleTest, AutoTakesTheSystemLanguageAndUnknownLexiconsAreRefused) {
  SetUiLocale("de_AT.UTF-8");
  EXPECT_EQ(locale.SetLanguage("auto"), OS_STS_SUCCESS);
  EXPECT_STREQ(locale.GetCurrentLexicon(), "de_aut");
  EXPECT_EQ(locale.GetCurrentLanguage(), Index("de_aut"));
  EXPECT_EQ(log.Count("GetCurrentLanguage: already set to 66"), 1u);
  EXPECT_EQ(locale.SetLanguage("xx_yyy"), OS_STS_FAIL);
  EXPECT_EQ(log.Count("SetLanguage could not find language xx_yyy"), 1u);
  EXPECT_STREQ(locale.GetCurrentLexicon(), "de_aut");
  EXPECT_EQ(locale.SetLanguage(131), OS_STS_INVALID);
  EXPECT_EQ(log.Count("SetLanguage bad arg..."), 1u);
  EXPECT_EQ(locale.SetLanguage(Index("de_aut")), OS_STS_SUCCESS);
  EXPECT_EQ(log.Count("SetLanguage already 66"), 1u);
}

TEST_F(LocaleTest, RegistrationWithResetAndSublanguages) {
  ASSERT_EQ(locale.RegisterLanguage("FR_FRA", OS_LANGUAGE_REGISTER_SUBLANGS, true), OS_STS_SUCCESS);
  // After the reset German can no longer be selected, yet asking for it returns success, so a
  // caller has to read the current lexicon to learn that English was taken.
  EXPECT_EQ(locale.SetLanguage("de_deu"), OS_STS_SUCCESS);
  EXPECT_STREQ(locale.GetCurrentLexicon(), "en_usa");
  EXPECT_EQ(log.Count("SetLanguage: not supported, so use English"), 1u);
  EXPECT_EQ(locale.SetLanguage("fr_che"), OS_STS_SUCCESS);
  EXPECT_STREQ(locale.GetCurrentLexicon(), "fr_che");
  EXPECT_STREQ(locale.GetLanguageLexicon(0), "fr_fra");  // an included sublanguage reads as its primary
  std::vector<int> registered;
  // Zero both starts the walk and ends it: each call returns the next registered row after the one
  // given.
  for (int i = locale.GetRegisteredLanguage(0); i; i = locale.GetRegisteredLanguage(i)) registered.push_back(i);
  EXPECT_EQ(registered, (std::vector<int>{1, 59, 60, 61, 62, 63, 64}));
  EXPECT_STREQ(locale.GetLanguageLexicon(Index("de_deu")), "en_usa");
  EXPECT_EQ(log.Count("GetLanguageLexicon: language not supported 64"), 1u);
  EXPECT_EQ(locale.GetRegisteredLanguage(131), 0);
  EXPECT_EQ(log.Count("GetRegisteredLanguage bad arg (131)..."), 1u);
}

TEST_F(LocaleTest, RegistrationFlagsRefuseRowsWithoutCodePageOrDocumentationName) {
  const uint32_t docName = OS_LANGUAGE_REGISTER_DOCNAME;
  EXPECT_EQ(locale.RegisterLanguage("hi_ind", OS_LANGUAGE_REGISTER_NEEDCODEPAGE, true), OS_STS_SUCCESS);
  // The call above succeeded although the row was turned down; only the state column and the log
  // show it.
  EXPECT_EQ(s_oslanguagelookup[Index("hi_ind")].state, OS_LANGUAGE_STATE_UNSUPPORTED);
  EXPECT_EQ(log.Count("RegisterLanguage: not a valid code page"), 1u);
  // With the documentation-name flag the text is matched against docName, so english finds row 39
  // and en_usa below finds nothing. Sublanguage 54 has a blank docName and is left unsupported,
  // while 53 is included.
  EXPECT_EQ(locale.RegisterLanguage("english", docName | OS_LANGUAGE_REGISTER_SUBLANGS, false), OS_STS_SUCCESS);
  EXPECT_EQ(s_oslanguagelookup[39].state, OS_LANGUAGE_STATE_REGISTERED);
  EXPECT_EQ(s_oslanguagelookup[53].state, OS_LANGUAGE_STATE_INCLUDED);
  EXPECT_EQ(s_oslanguagelookup[54].state, OS_LANGUAGE_STATE_UNSUPPORTED);
  EXPECT_EQ(log.Count("RegisterLanguage: sublang 54's documentation name is blank"), 1u);
  EXPECT_EQ(log.Count("RegisterLanguage: include sublang at 53 (en_gbr)"), 1u);
  EXPECT_EQ(locale.RegisterLanguage("en_gbr", 0, false), OS_STS_SUCCESS);
  EXPECT_EQ(locale.RegisterLanguage("en_usa", docName, false), OS_STS_INVALID);  // not a documentation name
  EXPECT_EQ(log.Count("RegisterLanguage not found (en_usa)..."), 1u);
  EXPECT_EQ(locale.RegisterLanguage(132, 0, false), OS_STS_INVALID);
  EXPECT_EQ(log.Count("RegisterLanguage bad arg (132)..."), 1u);
  EXPECT_EQ(locale.RegisterLanguage(Index("en_aus"), OS_LANGUAGE_REGISTER_SUBLANGS, false), OS_STS_SUCCESS);
  EXPECT_EQ(log.Count("RegisterLanguage: at sublangs, so we are done"), 1u);
}

TEST_F(LocaleTest, TwainCodesAndLanguageIds) {
  SetUiLocale("ko_KR.UTF-8");
  EXPECT_EQ(locale.SetLanguageFromTwain(68), OS_STS_SUCCESS);
  EXPECT_STREQ(locale.GetCurrentLexicon(), "jp_jpn");
  // 0xFFFF asks for the system language, here Korean from the environment.
  EXPECT_EQ(locale.SetLanguageFromTwain(0xFFFF), OS_STS_SUCCESS);
  EXPECT_STREQ(locale.GetCurrentLexicon(), "ko_kor");
  EXPECT_EQ(locale.SetLanguageFromTwain(9999), OS_STS_FAIL);
  EXPECT_EQ(log.Count("SetLanguageFromTwain could not find TWAIN language 9999"), 1u);
  uint32_t id = 0;
  EXPECT_EQ(locale.GetLanguageLangId(nullptr, &id), OS_STS_SUCCESS);
  EXPECT_EQ(id, 0x0412u);
  EXPECT_EQ(locale.GetLanguageLangId("ur_ind", &id), OS_STS_SUCCESS);
  EXPECT_EQ(id, 0x0820u);
  EXPECT_EQ(locale.GetLanguageLangId("twain_en_usa", &id), OS_STS_FAIL);
  EXPECT_EQ(locale.GetLanguageLangId("nope", &id), OS_STS_FAIL);
  EXPECT_EQ(locale.GetLanguageId("EN_GBR"), 53);
  EXPECT_EQ(locale.GetLanguageId(nullptr), Index("ko_kor"));
  EXPECT_EQ(locale.GetLanguageId("nope"), 0);
  EXPECT_EQ(log.Count("GetLanguageId: not found (nope)..."), 1u);
}

TEST_F(LocaleTest, AlternatesFollowThePrimaryThenSiblingsThenEnglish) {
  // The second argument sets how far the list reaches: 0 is the current row and its primary, 1
  // adds the siblings, 2 adds English. Siblings start at index 2 with row 103, so index 12 would
  // be 113; that is the current row, so it gives 114. Nineteen siblings fill indexes 2 to 20,
  // which puts English, row 39, at 21.
  ASSERT_EQ(locale.SetLanguage("es_mex"), OS_STS_SUCCESS);
  EXPECT_EQ(locale.GetAlternateLanguage(0, 0), 113);
  EXPECT_EQ(locale.GetAlternateLanguage(1, 0), 102);
  EXPECT_EQ(locale.GetAlternateLanguage(2, 0), 0);
  EXPECT_EQ(locale.GetAlternateLanguage(2, 1), 103);
  EXPECT_EQ(locale.GetAlternateLanguage(12, 1), 114);  // 113, the current one, is skipped
  EXPECT_EQ(locale.GetAlternateLanguage(21, 1), 0);
  EXPECT_EQ(locale.GetAlternateLanguage(21, 2), 39);
  EXPECT_STREQ(locale.GetAlternateLexicon(1, 2), "es_esp");
  EXPECT_STREQ(locale.GetAlternateDocName(21, 2), "English");
  EXPECT_EQ(locale.GetAlternateLexicon(22, 2), nullptr);
  (void)locale.RegisterLanguage("es_esp", 0, true);
  EXPECT_EQ(locale.GetAlternateLanguage(2, 2), 39);  // siblings no longer resolve
}

TEST_F(LocaleTest, CheckLanguageAndNeutral) {
  (void)locale.RegisterLanguage("de_deu", 0, true);
  const char* lexicon = nullptr;
  // de_che is not registered, so with the neutral flag the answer is its primary, row 65, and the
  // lexicon pointer gets that row's name. Without the flag the answer is 0. fr_fra is already the
  // neutral row, so nothing further can be tried.
  EXPECT_EQ(locale.CheckLanguageAndNeutral("de_che", true, &lexicon), 65);
  EXPECT_STREQ(lexicon, "de_deu");
  EXPECT_EQ(locale.CheckLanguageAndNeutral("de_che", false, nullptr), 0);
  EXPECT_EQ(locale.CheckLanguageAndNeutral("fr_fra", true, nullptr), 0);
  EXPECT_EQ(log.Count("CheckLanguageAndNeutral: at neutral and it is not supported"), 1u);
  EXPECT_EQ(locale.CheckLanguageAndNeutral("xx", true, nullptr), 0);
  EXPECT_EQ(log.Count("CheckLanguageAndNeutral not found (xx)..."), 1u);
  EXPECT_EQ(locale.CheckLanguageAndNeutral(131, true, nullptr), 0);
  EXPECT_EQ(log.Count("CheckLanguageAndNeutral bad arg (131)..."), 1u);
}

TEST_F(LocaleTest, RightToLeftAndLanguageInfo) {
  EXPECT_EQ(locale.GetLanguageRtl("he_isr"), 1);
  EXPECT_EQ(locale.GetLanguageRtl("de_deu"), 0);
  // An unknown lexicon gives 0, the same as left-to-right, so only the log line tells them apart.
  // A null lexicon means the current language.
  EXPECT_EQ(locale.GetLanguageRtl("nope"), 0);
  EXPECT_EQ(log.Count("GetLanguageRtl: language not found nope"), 1u);
  EXPECT_EQ(locale.SetLanguage("ar_egy"), OS_STS_SUCCESS);
  EXPECT_EQ(locale.GetLanguageRtl(nullptr), 1);
  EXPECT_STREQ(locale.GetLanguageInfoXml(),
               "\t\t<languageinfo>\n\t\t\t<language>ar_egy</language>\n\t\t\t<languagefolder><![CDATA["
               "Arabic_Egypt]]></languagefolder>\n\t\t\t<languageiso>ar-EG</languageiso>\n\t\t\t<languagertl>"
               "true</languagertl>\n\t\t</languageinfo>\n");
  (void)locale.SetLanguage("en_gbr");
  EXPECT_NE(strstr(locale.GetLanguageInfoXml(), "<languagertl>false</languagertl>"), nullptr);
}

TEST(LocaleFreeTest, MeasurementAndMatchList) {
  EXPECT_EQ(OsLocaleMeasurementFrom("2"), 2);
  EXPECT_EQ(OsLocaleMeasurementFrom("0x1"), 1);
  SetUiLocale("en_US.UTF-8");
  // 3 is out of range, so the answer comes from the locale: 2 for en_US, 1 for de_DE.
  EXPECT_EQ(OsLocaleMeasurementFrom("3"), 2);
  EXPECT_EQ(OsLocaleGetMeasurement(), 2);
  SetUiLocale("de_DE.UTF-8");
  EXPECT_EQ(OsLocaleGetMeasurement(), 1);
  // An entry matches when it is a prefix of the text, without regard to case: DEF matches defghi,
  // but de is longer than d and does not. Empty entries are skipped, otherwise a lone semicolon
  // would match an empty text.
  EXPECT_TRUE(OsLocaleMatchList("abc;;DEF", "defghi"));
  EXPECT_FALSE(OsLocaleMatchList("abc;de", "d"));
  EXPECT_FALSE(OsLocaleMatchList(";", ""));
  EXPECT_TRUE(OsLocaleMatchList("x;Ab", "aB"));
  EXPECT_FALSE(OsLocaleMatchList(nullptr, "a"));
}

}  // namespace
