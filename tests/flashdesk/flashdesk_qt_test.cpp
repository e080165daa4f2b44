#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "flashdesk/flashdesk.h"
#include "platform/mfc/qt/winui_qt.h"
#include "tests/flashdesk/driver_env.h"
#include "tests/platform/mfc/support/modal_answerer.h"
#include "tests/support/layout_env.h"
#include "tests/support/temp_dir.h"

namespace {

std::string Text(int id) {
  char text[kLocalizedStringSize];
  return LoadLocalizedString(id, text);
}

// The application over the real window system (offscreen), answered by ModalAnswerer.
class FlashdeskQt : public ::testing::Test {
 protected:
  FlashdeskQt() {
    m_layout.Set("LC_ALL", "en_US.UTF-8");
    m_layout.Set("QT_QPA_PLATFORM", "offscreen");
    m_app.reset(new CFlashdeskApp);
    m_ui.reset(new CQtWinUi(GetLocalizedCodePage()));
    m_answerer.reset(new ModalAnswerer);
    m_cwd = std::filesystem::current_path();
    std::filesystem::current_path(m_packages.Path());
  }
  ~FlashdeskQt() override {
    std::filesystem::current_path(m_cwd);
    m_answerer.reset();
    m_ui.reset();
    m_app.reset();
  }
  std::string System() const { return StoreSystemDirectory(); }

  LayoutEnvironment m_layout;
  TempDir m_packages;
  std::unique_ptr<CFlashdeskApp> m_app;
  std::unique_ptr<CQtWinUi> m_ui;
  std::unique_ptr<ModalAnswerer> m_answerer;
  std::filesystem::path m_cwd;
};

// While the driver blocks in downloadrun the please-wait window must show the download
// text: the user-interface thread kept serving the worker's window calls.
TEST_F(FlashdeskQt, TheWindowShowsTheDownloadWhileTheDriverWorks) {
  WriteText(m_packages / "qt_1.fwpkg", std::string(5000, 'q'));
  InstallSimDriver(System(), "nvq_qt");
  const std::string go = m_packages / "go";
  ScriptSimDriver(System(), "nvq_qt", "downloadrun block " + go + "\n");
  m_answerer->AnswerBox(IDYES);
  m_answerer->AnswerBox(IDOK);
  std::string seenWhileBlocked;
  m_answerer->OnTick([&] {
    if (!seenWhileBlocked.empty()) return;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* label = widget->objectName() == "dialog142" ? widget->findChild<QLabel*>("item219") : nullptr;
      if (!label || !widget->isVisible() || label->text().toStdString() != Text(IDS_DOWNLOADING)) continue;
      seenWhileBlocked = widget->windowTitle().toStdString() + ": " + label->text().toStdString();
      WriteText(go, "");
    }
  });
  EXPECT_EQ(0, WinAppMain(m_ui.get()));
  EXPECT_EQ(Text(IDS_APP_TITLE) + ": " + Text(IDS_DOWNLOADING), seenWhileBlocked);
  const auto& seen = m_answerer->Seen();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(QMessageBox::Question, seen[0].icon);
  EXPECT_EQ(Text(IDS_DOWNLOAD_OK), seen[1].text);
  EXPECT_EQ(QMessageBox::NoIcon, seen[1].icon);
  EXPECT_EQ(7u, SimDriverTasks(System(), "nvq_qt").size());
  EXPECT_EQ(nullptr, QApplication::overrideCursor());
}

TEST_F(FlashdeskQt, NoEndsSilentlyWithoutLoadingTheDriver) {
  WriteText(m_packages / "qtno_1.fwpkg", "x");
  InstallSimDriver(System(), "nvq_qtno");
  m_answerer->AnswerBox(IDNO);
  EXPECT_EQ(0, WinAppMain(m_ui.get()));
  EXPECT_EQ(1u, m_answerer->Seen().size());
  EXPECT_EQ("", SimDriverTranscript(System(), "nvq_qtno"));
}

}  // namespace
