// The menu widget, the operator log and the information screen as the operator sees them
// in every shipped language, against their reference pictures (tests/Dash/screens/reference),
// and their titles and menu texts fitting their labels.
#include <gtest/gtest.h>

#include <QLabel>
#include <fstream>
#include <string>
#include <vector>

#include "Dash/screens/DashStrings.h"
#include "Dash/screens/NMenu.h"
#include "Dash/screens/SorrelLowInformation.h"
#include "Dash/screens/SorrelLowOperatorLog.h"
#include "Shared/xfc/src/xfc_date_time.h"
#include "tests/Dash/screens/screen_checks.h"
#include "tests/Dash/support/language_reference.h"
#include "tests/Dash/support/panel_screen.h"

namespace {

QString Text(int id) {
  QString text;
  EXPECT_TRUE(DashStrings::GetString(id, text)) << id;
  return text;
}

// Screens are to be built after Use, so that they find the settings file and the texts of the
// language under test.
class MenuLogInformationReferenceTest : public LanguageReferenceTest {
 protected:
  // The language's texts and its number in the settings, as the panel runs it.
  void Use(const std::string& language, const std::string& extraSettings = "") {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before Load runs. Opening it truncates it, which leaves nothing from the previous language;
    // extraSettings has to bring its own line ends.
    std::ofstream(m_settings.Settings().settingsFile) << "SCANNER_LANG=" << LanguageCode(language) << "\n"
                                                      << extraSettings;
    Load(language);
  }
  // Screen "NMenu" leads to a file named NMenu, an underscore, the language and .png, so each
  // screen needs one picture per shipped language.
  std::string Reference(const std::string& screen, const std::string& language) const {
    return kReferences + "/" + screen + "_" + language + ".png";
  }
};

// The settings menu's and the reset menu's texts: submenu, check, choice, reset, heading.
const int kMenuTexts[] = {168, 112, 180, 211, 310};

TEST_F(MenuLogInformationReferenceTest, TheMenuInEveryLanguage) {
  for (const std::string& language : ShippedLanguages()) {
    SCOPED_TRACE(language);
    Use(language);
    NMenu menu;
    menu.AddItem(Text(kMenuTexts[0]), 1, ItemSubmenu, 0);
    menu.AddItem(Text(kMenuTexts[1]), 2, ItemCheck, 1);
    menu.AddItem(Text(kMenuTexts[2]), 3, ItemChoice, 1);
    menu.AddItem(Text(kMenuTexts[3]), 4, ItemReset, 0);
    menu.AddItem(Text(kMenuTexts[4]), 5, ItemHeading, 0);
    // One step from the first row lands on the check item with id 2, so the picture shows a
    // selected row that is also marked.
    menu.MoveSelection(1);
    ASSERT_EQ(menu.CurrentItemId(), 2);
    menu.show();
    QLabel* const row = menu.findChild<QLabel*>("lblMenu1");
    ASSERT_NE(row, nullptr);
    // One row's label serves as the measure for all five texts. An empty result is the passing
    // one.
    for (int id : kMenuTexts) EXPECT_EQ(TextFitsLine(*row, Text(id)), "") << id;
    EXPECT_EQ(CompareWithReferenceFile(Shown(menu), Reference("NMenu", language), "."), "");
  }
}

TEST_F(MenuLogInformationReferenceTest, TheOperatorLogInEveryLanguage) {
  for (const std::string& language : ShippedLanguages()) {
    SCOPED_TRACE(language);
    Use(language);
    // The entries are stamped with the panel's clock: made again when a second passed.
    bool stamped = false;
    for (int attempt = 0; attempt < 20 && !stamped; ++attempt) {
      // Created anew for each attempt, so a retry does not carry over the entries of the one
      // before.
      SorrelLowOperatorLog log;
      time_t const before = CDateTime::Now();
      ASSERT_EQ(0, CDateTime::Set(3, 14, 2025, 9, 5, 3));
      log.AddEntry(1056U, "Paper jam");
      log.AddEntry(2301U, "Cover open");
      log.AddEntry(1210U, "Document too long");
      // Equal readings around the three entries mean that no second boundary fell between them, so
      // their stamps match the picture. Otherwise this log is thrown away and the next attempt
      // starts.
      if (CDateTime::Now() != before) continue;
      stamped = true;
      log.show();
      log.ShowPage(0);
      QLabel* const title = log.findChild<QLabel*>("lblTitle");
      ASSERT_NE(title, nullptr);
      EXPECT_EQ(title->text(), Text(211));
      EXPECT_EQ(TextFitsLine(*title, Text(211)), "");
      EXPECT_EQ(CompareWithReferenceFile(Shown(log), Reference("SorrelLowOperatorLog", language), "."), "");
    }
    // Without this, a language whose twenty attempts all crossed a second would pass with no
    // picture compared.
    EXPECT_TRUE(stamped);
  }
}

TEST_F(MenuLogInformationReferenceTest, TheInformationScreenInEveryLanguage) {
  // The braces zero every field, so whatever is not set below is a fixed 0 in the picture.
  CMeterValues meters{};
  meters.totalPages = 1234U;
  meters.firstScanDate[0] = 3U;
  meters.firstScanDate[1] = 14U;
  meters.firstScanDate[2] = 2025U;
  meters.firstScanHour = 9U;
  meters.firstScanMinute = 5U;
  // The durations are spread on purpose over different sizes: 125 minutes is 2 h 5 min, 119 is one
  // minute short of 2 h, 0 is the empty case and 6000 is exactly 100 h.
  meters.powerOnMinutes = 125U;
  meters.transportMinutes = 119U;
  meters.frontLampMinutes = 0U;
  meters.rearLampMinutes = 6000U;
  for (const std::string& language : ShippedLanguages()) {
    SCOPED_TRACE(language);
    Use(language, "PLATFORM_VERSION=4.1.7\nSERIAL_NUMBER=QX-0042\n");
    SorrelLowInformation info;
    info.show();
    // The values arrive after show, so the picture also proves that a visible screen takes them
    // over.
    info.SetMeters(&meters);
    QLabel* const title = info.findChild<QLabel*>("lblTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), Text(168));
    EXPECT_EQ(TextFitsLine(*title, Text(168)), "");
    EXPECT_EQ(CompareWithReferenceFile(Shown(info), Reference("SorrelLowInformation", language), "."), "");
  }
}

}  // namespace
