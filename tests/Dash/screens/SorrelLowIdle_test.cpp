/*
 * Checks the idle screen's state text and colours, how its background picture is chosen and
 * scaled, and the frame buffer check. Each test starts from a fixture that loads the resources and
 * strings, and any assert recorded along the way fails the test at teardown. Background files are
 * written into the test's folder and then measured two ways: through the free function in every
 * build, and through the label of a real screen only where the simulation build redirects the
 * panel's folder.
 */
#include "Dash/screens/SorrelLowIdle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QTranslator>
#include <fstream>

#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashResources.h"
#include "Dash/screens/DashStrings.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

// The idle screen on the offscreen platform, US English loaded, the panel's fixed
// files in the test's folder (SCANNER_FILES_DIR).
class SorrelLowIdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    DashInitResources();
    DashDisplayConfigureSize(PanelScreenSize());
    // The resources must be registered before this ":/" path can be opened, and the translator is
    // installed before the string table is built from it.
    ASSERT_TRUE(m_translator.load(":/strings/resources/strings/dash_en_us.qm"));
    QCoreApplication::installTranslator(&m_translator);
    DashStrings::BuildStringTable();
  }
  void TearDown() override {
    QCoreApplication::removeTranslator(&m_translator);
    EXPECT_TRUE(assert_recorder::Reports().empty());
  }
  std::string BackgroundFile() const { return m_settings.Settings().filesDir + "/background.png"; }
  void WriteBackground(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(BackgroundFile()), "PNG"));
  }
  // Measures the picture set on the label, so any scaling done by the screen itself is included.
  static QSize Shown(SorrelLowIdle& idle) {
    return idle.findChild<QLabel*>("lblBackground")->pixmap(Qt::ReturnByValue).size();
  }

  // Built first and so destroyed last, after the translator and the settings.
  PanelTestApp m_app{PanelTestApp::Mode::Gui};
  ScannerTestSettings m_settings;
  QTranslator m_translator;
};

TEST_F(SorrelLowIdleTest, ShowsReadyOnTheScreenColoursAndGrabs) {
  SorrelLowIdle idle;
  idle.show();
  EXPECT_EQ(idle.objectName(), "SorrelLowIdle");
  EXPECT_EQ(idle.size(), PanelScreenSize());
  QLabel* const state = idle.findChild<QLabel*>("lblState");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->text(), "Ready");
  EXPECT_EQ(state->geometry(), QRect(0, 80, 128, 48));
  // 75 is QFont::Bold on the weight scale of Qt 5.
  EXPECT_EQ(state->font().weight(), 75);
  EXPECT_EQ(PixelAt(&idle, QPoint(3, 3)), QColor(235, 235, 235));  // away from text and picture
  std::string const png = GrabToPng(&idle, m_settings.Root(), "idle.png");
  ASSERT_FALSE(png.empty());
  EXPECT_EQ(QImage(QString::fromStdString(png)).size(), PanelScreenSize());
  idle.ShowShuttingDown();
  EXPECT_EQ(state->text(), QString::fromUtf8("Turning off, please wait\xE2\x80\xA6"));
  // A language change sets the text back to Ready, even from the shutting-down text.
  idle.LanguageChanged();
  EXPECT_EQ(state->text(), "Ready");
}

TEST_F(SorrelLowIdleTest, BackgroundFileIsScaledKeepingItsAspectOnlyWhenLargerThanTheScreen) {
  QSize const builtIn = QPixmap(SorrelLowIdle::kBuiltInBackground).size();
  ASSERT_FALSE(builtIn.isEmpty());
  QString const file = QString::fromStdString(BackgroundFile());
  EXPECT_EQ(SorrelLowIdleBackground(file, PanelScreenSize()).size(), builtIn);  // no file
  // Larger pictures shrink to fit 128 x 128: 200 x 100 becomes 128 x 64, and 100 x 300 becomes
  // 42.7, rounded to 43, by 128. An exact fit and a smaller picture keep their size, so nothing is
  // enlarged.
  const struct {
    int width, height;
    QSize shown;
  } rows[] = {
      {200, 100, QSize(128, 64)},
      {100, 300, QSize(43, 128)},
      {128, 128, QSize(128, 128)},
      {60, 20, QSize(60, 20)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.width * 1000 + row.height);
    WriteBackground(row.width, row.height);
    EXPECT_EQ(SorrelLowIdleBackground(file, PanelScreenSize()).size(), row.shown);
  }
  // The screen reads the file from the panel's fixed files, which only the simulation
  // build moves into the test's folder.
  if (kScannerSimulationBuild) {
    SorrelLowIdle idle;
    EXPECT_EQ(Shown(idle), QSize(60, 20));  // the last file written
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read. A file that does not decode gives the built-in picture, as a missing one does.
  std::ofstream(BackgroundFile(), std::ios::trunc) << "not a picture";
  EXPECT_EQ(SorrelLowIdleBackground(file, PanelScreenSize()).size(), builtIn);
  if (kScannerSimulationBuild) {
    SorrelLowIdle idle;
    EXPECT_EQ(Shown(idle), builtIn);
  }
}

TEST_F(SorrelLowIdleTest, FrameBufferCheckFollowsTheDeviceFolderInTheSimulationBuild) {
  std::string const simulated = m_settings.Settings().deviceDir + "/fb0";
  EXPECT_EQ(ScannerDevicePath(ScannerDevice::FrameBuffer), kScannerSimulationBuild ? simulated : "/dev/fb0");
  if (!kScannerSimulationBuild) return;  // the release build looks at the real device only
  EXPECT_FALSE(DashFrameBufferPresent());
  // An empty file is enough: the check asks whether the device exists and needs no content.
  std::ofstream(simulated) << "";
  EXPECT_TRUE(DashFrameBufferPresent());
  EXPECT_EQ(unlink(simulated.c_str()), 0);
}

}  // namespace
