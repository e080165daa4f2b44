// The idle screen as the operator sees it in every shipped language, against its
// reference pictures (tests/Dash/screens/reference), and its state texts fitting their
// label; and the picture comparison itself.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTranslator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashResources.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/SorrelLowIdle.h"
#include "tests/Dash/screens/screen_checks.h"
#include "tests/Dash/support/language_reference.h"
#include "tests/Dash/support/panel_screen.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

class SorrelLowIdleReferenceTest : public LanguageReferenceTest {};

TEST_F(SorrelLowIdleReferenceTest, EveryLanguageMatchesItsReferencesAndItsStateTextsFit) {
  const std::vector<std::string> languages = ShippedLanguages();
  ASSERT_EQ(languages.size(), 13U);
  for (const std::string& language : languages) {
    SCOPED_TRACE(language);
    Load(language);
    SorrelLowIdle idle;
    idle.show();
    QLabel* const state = idle.findChild<QLabel*>("lblState");
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->geometry(), QRect(0, 80, 128, 48));
    QString ready;
    QString shuttingDown;
    ASSERT_TRUE(DashStrings::GetString(233, ready));
    ASSERT_TRUE(DashStrings::GetString(262, shuttingDown));
    EXPECT_EQ(TextFitsLabel(*state, ready), "");
    EXPECT_EQ(TextFitsLabel(*state, shuttingDown), "");
    EXPECT_EQ(state->text(), ready);
    EXPECT_EQ(CompareWithReferenceFile(Shown(idle), kReferences + "/SorrelLowIdle_ready_" + language + ".png", "."),
              "");
    idle.ShowShuttingDown();
    EXPECT_EQ(state->text(), shuttingDown);
    EXPECT_EQ(CompareWithReferenceFile(Shown(idle), kReferences + "/SorrelLowIdle_shutdown_" + language + ".png", "."),
              "");
  }
}

// The label's font is sized at the panel's own resolution, whatever the display says.
TEST_F(SorrelLowIdleReferenceTest, TheStateFontHasThePanelsPixelSize) {
  Load("en_us");
  SorrelLowIdle idle;
  QLabel* const state = idle.findChild<QLabel*>("lblState");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->font().pixelSize(), 17);  // 12 points at 100 dots per inch
  EXPECT_EQ(state->font().weight(), 75);
}

TEST_F(SorrelLowIdleReferenceTest, ComparisonAllowsShadesButNotAChangedBlock) {
  if (qgetenv("NVQ_UPDATE_REFERENCE_IMAGES") == "1") GTEST_SKIP() << "the references are being rewritten";
  const std::string reference = kReferences + "/SorrelLowIdle_ready_en_us.png";
  QImage const original = QImage(QString::fromStdString(reference)).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(original.isNull());
  const std::string folder = m_settings.Root();
  EXPECT_EQ(CompareWithReferenceFile(original, reference, folder), "");
  // Every pixel a shade off: within the tolerance.
  QImage shaded = original;
  for (int y = 0; y < shaded.height(); ++y) {
    for (int x = 0; x < shaded.width(); ++x) {
      QRgb const p = shaded.pixel(x, y);
      shaded.setPixel(x, y, qRgb(qRed(p) > 127 ? qRed(p) - 20 : qRed(p) + 20, qGreen(p), qBlue(p)));
    }
  }
  EXPECT_EQ(CompareWithReferenceFile(shaded, reference, folder), "");
  // A block of 10 x 10 pixels (0.6 % of the screen) changed: fails, and says where the
  // new picture and the difference are.
  QImage changed = original;
  {
    QPainter painter(&changed);
    painter.fillRect(QRect(5, 5, 10, 10), QColor(255, 0, 255));
  }
  const std::string verdict = CompareWithReferenceFile(changed, reference, folder);
  EXPECT_NE(verdict.find("100 of 16384 pixels differ"), std::string::npos) << verdict;
  const std::string grab = folder + "/SorrelLowIdle_ready_en_us_new.png";
  const std::string diff = folder + "/SorrelLowIdle_ready_en_us_diff.png";
  EXPECT_NE(verdict.find(grab), std::string::npos) << verdict;
  EXPECT_NE(verdict.find(diff), std::string::npos) << verdict;
  EXPECT_EQ(QImage(QString::fromStdString(grab)).convertToFormat(QImage::Format_RGB32), changed);
  QImage const difference(QString::fromStdString(diff));
  ASSERT_FALSE(difference.isNull());
  EXPECT_EQ(difference.pixelColor(9, 9), QColor(255, 0, 0));
  EXPECT_EQ(difference.pixelColor(40, 9), QColor(0, 0, 0));
  // A block of 7 x 7 (0.3 %) is within the share allowed.
  QImage small = original;
  {
    QPainter painter(&small);
    painter.fillRect(QRect(5, 5, 7, 7), QColor(255, 0, 255));
  }
  EXPECT_EQ(CompareWithReferenceFile(small, reference, folder), "");
}

// The fit check: taller than the label, or wider without word wrap, does not fit.
TEST_F(SorrelLowIdleReferenceTest, FitCheckMeasuresWithTheLabelsFontWidthAndWrap) {
  QLabel label;
  QFont font("DejaVu Sans");
  font.setPixelSize(17);
  label.setFont(font);
  label.setGeometry(0, 0, 128, 48);
  label.setAlignment(Qt::AlignCenter);
  label.setWordWrap(true);
  EXPECT_EQ(TextFitsLabel(label, "Ready"), "");
  EXPECT_EQ(TextFitsLabel(label, "two short lines"), "");
  EXPECT_NE(TextFitsLabel(label, "one two three four five six seven eight nine ten"), "");
  label.setWordWrap(false);
  EXPECT_EQ(TextFitsLabel(label, "Ready"), "");
  EXPECT_NE(TextFitsLabel(label, "two short lines and more"), "");
}

// The ink: a word wider than a wrapping label is cut at both sides, and a wrapped text
// whose line boxes overflow the label fits only while its glyphs stay inside.
TEST_F(SorrelLowIdleReferenceTest, FitCheckMeasuresTheInkOfTheWidestWordAndOfEveryLine) {
  QLabel label;
  QFont font("Open Sans", -1, 75);
  font.setPixelSize(17);
  label.setFont(font);
  label.setGeometry(0, 0, 124, 40);
  label.setAlignment(Qt::AlignCenter);
  label.setWordWrap(true);
  const struct {
    const char* text;
    bool fits;
  } rows[] = {{"Ready", true},
              {"Download done", true},        // two lines: no descender on the second
              {"Download Complete", false},   // the "p" below the label
              {"Unterbrechungsfrei", false},  // one word wider than the label
              {"\xC3\x89tat", true}};         // an accent on one line stays inside
  for (const auto& row : rows) {
    EXPECT_EQ(TextInkFitsLabel(label, QString::fromUtf8(row.text)).empty(), row.fits) << row.text;
  }
  EXPECT_NE(TextFitsLabel(label, "Unterbrechungsfrei"), "");  // the label's own check measures it too
  label.setGeometry(0, 0, 116, 16);                           // a menu row: the glyphs of one line in 16 pixels
  label.setWordWrap(false);
  label.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label.setIndent(4);
  font.setPixelSize(15);
  label.setFont(font);
  EXPECT_NE(TextFitsLine(label, "Bilgi"), "");  // the "g" below the row
  font.setPixelSize(13);
  label.setFont(font);
  EXPECT_EQ(TextFitsLine(label, "Bilgi"), "");
}

}  // namespace
