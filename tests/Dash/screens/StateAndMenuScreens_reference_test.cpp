// The menu screens and the paused, scanning, error and download screens as the operator
// sees them in every shipped language, against their reference pictures
// (tests/Dash/screens/reference), and their menu rows and state texts fitting their labels.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Dash/external/src/ParameterStore.h"
#include "Dash/screens/CPerfMeters.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/NMenu.h"
#include "Dash/screens/SorrelLowCalibrations.h"
#include "Dash/screens/SorrelLowDocumentHandling.h"
#include "Dash/screens/SorrelLowDownloadProgress.h"
#include "Dash/screens/SorrelLowErrorScreen.h"
#include "Dash/screens/SorrelLowInteractiveMultifeed.h"
#include "Dash/screens/SorrelLowMaintenance.h"
#include "Dash/screens/SorrelLowMaintenanceMeters.h"
#include "Dash/screens/SorrelLowPaused.h"
#include "Dash/screens/SorrelLowResetMeter.h"
#include "Dash/screens/SorrelLowScanning.h"
#include "Dash/screens/SorrelLowSettings.h"
#include "tests/Dash/screens/screen_checks.h"
#include "tests/Dash/support/language_reference.h"
#include "tests/Dash/support/panel_screen.h"

namespace {

// Every menu row text of these screens.
const int kMenuRowTexts[] = {168, 112, 180, 211, 310, 204, 188, 160, 206, 167, 110, 94, 237, 182, 116, 149};

class StateAndMenuScreensReferenceTest : public LanguageReferenceTest {
 protected:
  void Use(const std::string& language) {
    std::ofstream(m_settings.Settings().settingsFile) << "SCANNER_LANG=" << LanguageCode(language) << "\n";
    Load(language);
  }
  // Shows the screen, checks it against <name>_<language>.png.
  void Check(QWidget& screen, const std::string& name, const std::string& language) {
    screen.show();
    EXPECT_EQ(CompareWithReferenceFile(Shown(screen), kReferences + "/" + name + "_" + language + ".png", "."), "")
        << name;
  }
  // The label shows text as set, and the text fits it.
  static void Fits(QLabel* label, int textId) {
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(TextFitsLabel(*label, label->text()), "") << label->objectName().toStdString() << " " << textId;
  }
  // The download text's label is 40 high, less than the two line boxes (2 x 24) of its
  // 17-pixel font: a text fits when it takes at most two lines of the label's width and
  // the glyphs of those lines, centred, stay inside the label (the rendered height and
  // the widest word: the boxes overflow, the ink must not).
  static void FitsTwoLines(QLabel* label, int textId) {
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(TextInkFitsLabel(*label, label->text()), "") << textId;
    QLabel probe;
    probe.setFont(label->font());
    probe.setWordWrap(label->wordWrap());
    probe.setAlignment(label->alignment());
    QFontMetrics const metrics(label->font());
    int const line =
        metrics.boundingRect(QRect(0, 0, label->width(), 1000), Qt::AlignCenter | Qt::TextWordWrap, "Xg").height();
    probe.resize(label->width(), 2 * line);
    EXPECT_EQ(TextFitsLabel(probe, label->text()), "") << textId;
  }
  // Runs check once per shipped language.
  void EveryLanguage(const std::function<void(const std::string&)>& check) {
    for (const std::string& language : ShippedLanguages()) {
      SCOPED_TRACE(language);
      Use(language);
      check(language);
    }
  }
};

TEST_F(StateAndMenuScreensReferenceTest, TheMenuRowsFitInEveryLanguage) {
  EveryLanguage([](const std::string&) {
    NMenu menu;
    menu.show();
    QLabel* const row = menu.findChild<QLabel*>("lblMenu1");
    ASSERT_NE(row, nullptr);
    for (int id : kMenuRowTexts) EXPECT_EQ(TextFitsLine(*row, DashText(id)), "") << id;
  });
}

TEST_F(StateAndMenuScreensReferenceTest, TheMenusInEveryLanguage) {
  CPerfMeters perf;
  perf.SetData(10001U, 250U);
  ParameterStoreInstance().SetParam("ADF_HANDLING", 1);
  EveryLanguage([this](const std::string& language) {
    SorrelLowSettings settings;
    Check(settings, "SorrelLowSettings", language);
    SorrelLowResetMeter reset;
    reset.SetMeter(DashText(116), 65U);
    Fits(reset.Graphic(), 240);
    Check(reset, "SorrelLowResetMeter_clean", language);
    SorrelLowResetMeter feedKit;  // the longer name fits too
    feedKit.SetMeter(DashText(149), 66U);
    Fits(feedKit.Graphic(), 240);
    SorrelLowCalibrations calibrations;
    Check(calibrations, "SorrelLowCalibrations", language);
    SorrelLowDocumentHandling handling;
    Check(handling, "SorrelLowDocumentHandling", language);
    SorrelLowInteractiveMultifeed multifeed;
    multifeed.SetDocumentCount(7);
    Check(multifeed, "SorrelLowInteractiveMultifeed_7", language);
    SorrelLowMaintenance maintenance;
    Check(maintenance, "SorrelLowMaintenance", language);
    SorrelLowMaintenanceMeters meters;
    Check(meters, "SorrelLowMaintenanceMeters", language);
  });
}

TEST_F(StateAndMenuScreensReferenceTest, ThePausedAndScanningScreensInEveryLanguage) {
  ParameterStoreInstance().SetParam("MULTIFEED_UDDS_SENSITIVITY", 1);
  EveryLanguage([this](const std::string& language) {
    SorrelLowPaused paused;
    paused.SetDocumentCount(3);
    Fits(Label(paused, "lblState"), 217);
    Check(paused, "SorrelLowPaused_0", language);
    for (int32_t const response : {2, 0}) {
      ParameterStoreInstance().SetParam("ADF_TIMEOUT_RESPONSE", response);
      SorrelLowPaused addPaper;
      addPaper.SetEvent(134U, 4U, "Out of paper");
      Fits(Label(addPaper, "lblState"), response == 2 ? 96 : 95);
      if (response == 0) Check(addPaper, "SorrelLowPaused_134", language);
    }
    SorrelLowPaused cover;
    cover.SetEvent(1083U, 4U, "Cover open");
    Fits(Label(cover, "lblState"), 118);
    Check(cover, "SorrelLowPaused_1083", language);

    SorrelLowScanning scanning;
    scanning.SetCount(42);
    Fits(Label(scanning, "lblState"), 246);
    Check(scanning, "SorrelLowScanning", language);
    scanning.ShowComplete();
    Fits(Label(scanning, "lblState"), 121);
    Check(scanning, "SorrelLowScanning_complete", language);
    ParameterStoreInstance().SetParam("CAL_TYPE", 3);
    SorrelLowScanning calibrating;
    Fits(Label(calibrating, "lblState"), 111);
    ParameterStoreInstance().SetParam("CAL_TYPE", 255);
  });
}

TEST_F(StateAndMenuScreensReferenceTest, TheErrorAndDownloadScreensInEveryLanguage) {
  EveryLanguage([this](const std::string& language) {
    SorrelLowErrorScreen error;
    error.ShowEvent(124U, 1U, "USB cable disconnected");
    Check(error, "SorrelLowErrorScreen_124", language);
    error.ShowEvent(1087U, 0U, "Paper jam at the exit");
    Check(error, "SorrelLowErrorScreen_1087", language);
    error.ShowEvent(1083U, 4U, "");
    Fits(Label(error, "lblMsg"), 118);

    SorrelLowDownloadProgress progress;
    progress.UpdateProgress(50U, 0U, 0U);
    FitsTwoLines(progress.Text(), 283);
    Check(progress, "SorrelLowDownloadProgress_50", language);
    progress.UpdateProgress(100U, 1U, 1U);
    FitsTwoLines(progress.Text(), 154);
    Check(progress, "SorrelLowDownloadProgress_failed", language);
    progress.UpdateProgress(100U, 1U, 0U);
    FitsTwoLines(progress.Text(), 152);
    Check(progress, "SorrelLowDownloadProgress_complete", language);
  });
}

}  // namespace
