// The profiles screen as the operator sees it in every shipped language (a named
// profile with its picture, and one with the default picture and its number) against
// its reference pictures, and the texts shown fitting their labels.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QFontMetrics>
#include <QPainter>
#include <QTranslator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashResources.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/SorrelLowIdleWithProfiles.h"
#include "Shared/common/src/CRegisteredUsers.h"
#include "tests/Dash/screens/screen_checks.h"
#include "tests/Dash/support/language_reference.h"
#include "tests/Dash/support/panel_screen.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

class ProfilesReferenceTest : public LanguageReferenceTest {
 protected:
  void SetUp() override {
    LanguageReferenceTest::SetUp();
    const std::string folder = CRegisteredUsers::Folder();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "u1.data").c_str(), 0700), 0);
    std::ofstream(folder + "u1") << "NumEventButtons=2\n";
    std::ofstream(folder + "u1.data/ButtonInfo.01") << "ButtonNumber=1\nText=Scan%20to%20PDF\n";
    std::ofstream(folder + "u1.data/ButtonInfo.02") << "ButtonNumber=2\nText=Receipts\n";
    // A picture of the host's: a teal page with a dark fold, 64 x 64.
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(QColor(44, 140, 133));
    {
      QPainter painter(&picture);
      painter.fillRect(QRect(12, 8, 40, 48), QColor(250, 250, 250));
      painter.fillRect(QRect(40, 8, 12, 12), QColor(30, 30, 30));
    }
    ASSERT_TRUE(picture.save(QString::fromStdString(folder + "u1.data/Image.01.png"), "PNG"));
  }
};

TEST_F(ProfilesReferenceTest, EveryLanguageMatchesItsReferencesAndItsTextsFit) {
  const std::vector<std::string> languages = ShippedLanguages();
  ASSERT_EQ(languages.size(), 13U);
  for (const std::string& language : languages) {
    SCOPED_TRACE(language);
    Load(language);
    SorrelLowIdleWithProfiles screen;
    screen.show();
    ASSERT_NE(screen.LoadUserProfiles("u1"), 0);
    QLabel* const name = screen.findChild<QLabel*>("lblJobName");
    QLabel* const number = screen.findChild<QLabel*>("lblProfileNumber");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(number, nullptr);
    screen.ShowProfile(1);
    EXPECT_EQ(name->text(), "1. Scan to PDF");
    EXPECT_EQ(TextFitsLabel(*name, name->text()), "");
    EXPECT_EQ(CompareWithReferenceFile(Shown(screen),
                                       kReferences + "/SorrelLowIdleWithProfiles_named_" + language + ".png", "."),
              "");
    screen.ShowProfile(2);
    EXPECT_EQ(name->text(), "2. Receipts");
    EXPECT_EQ(number->text(), "2");
    EXPECT_EQ(TextFitsLabel(*name, name->text()), "");
    // The number is one line of digits over the picture: its ink must fit. (The line box
    // of the Arabic family at 24 points is 72 pixels high, mostly room for marks that
    // digits do not have, so the line-box check would refuse a digit that shows whole.)
    const QRect ink = QFontMetrics(number->font()).tightBoundingRect(number->text());
    EXPECT_LE(ink.width(), number->width());
    EXPECT_LE(ink.height(), number->height());
    EXPECT_EQ(CompareWithReferenceFile(Shown(screen),
                                       kReferences + "/SorrelLowIdleWithProfiles_default_" + language + ".png", "."),
              "");
  }
}

TEST_F(ProfilesReferenceTest, TheLabelFontsHaveThePanelsPixelSizes) {
  Load("en_us");
  SorrelLowIdleWithProfiles screen;
  EXPECT_EQ(screen.findChild<QLabel*>("lblJobName")->font().pixelSize(), 17);         // 12 points
  EXPECT_EQ(screen.findChild<QLabel*>("lblProfileNumber")->font().pixelSize(), 33);   // 24 points
  EXPECT_EQ(screen.findChild<QLabel*>("lblJobName")->font().weight(), 75);
}

}  // namespace
