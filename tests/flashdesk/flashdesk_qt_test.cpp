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
      if (!label || !widget->isVisible() || label->text().toStdString() != LocalizedText(IDS_DOWNLOADING)) continue;
      seenWhileBlocked = widget->windowTitle().toStdString() + ": " + label->text().toStdString();
      WriteText(go, "");
    }
  });
  EXPECT_EQ(0, WinAppMain(m_ui.get()));
  EXPECT_EQ(LocalizedText(IDS_APP_TITLE) + ": " + LocalizedText(IDS_DOWNLOADING), seenWhileBlocked);
  const auto& seen = m_answerer->Seen();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(QMessageBox::Question, seen[0].icon);
  EXPECT_EQ(LocalizedText(IDS_DOWNLOAD_OK), seen[1].text);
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

// The question of the confirmation in the language's own table, with the file name (UTF-8
// on this system) in place of its "%s": each part converted from its own encoding.
std::u16string ExpectedQuestion(const std::string& name) {
  const uint16_t language = ChooseLanguage(GetUiLanguage()).lookupLanguage;
  const StringBlock* block = FindStringBlock(IDS_CONFIRM_DOWNLOAD / 16 + 1, language);
  if (!block) return u"<no table>";
  std::u16string text = block->entries[IDS_CONFIRM_DOWNLOAD % 16];
  const size_t at = text.find(u"%s");
  if (at != std::u16string::npos) text.replace(at, 2, QString::fromUtf8(name.c_str()).toStdU16String());
  return text;
}

std::u16string ExpectedTitle() {
  const StringBlock* block = FindStringBlock(IDS_APP_TITLE / 16 + 1, ChooseLanguage(GetUiLanguage()).lookupLanguage);
  return block ? block->entries[IDS_APP_TITLE % 16] : u"<no table>";
}

// Package names in languages whose texts use an 8-bit code page: the box shows the
// localised question and the name each as they are, whatever the two scripts are.
TEST_F(FlashdeskQt, TheConfirmationShowsTheNameWhateverTheLanguagesCodePage) {
  const char* const kLanguages[] = {"ru_RU.UTF-8", "cs_CZ.UTF-8", "ja_JP.UTF-8", "zh_CN.UTF-8", "de_DE.UTF-8"};
  const char* const kNames[] = {"demo_прошивка.fwpkg", "ovladač_řízení.fwpkg", "ファーム_1.fwpkg",
                                "a&b<c>\"d'_%s.fwpkg"};
  for (const char* locale : kLanguages) {
    m_layout.Set("LC_ALL", locale);
    CQtWinUi ui(GetLocalizedCodePage());
    for (const char* name : kNames) {
      SCOPED_TRACE(std::string(locale) + " " + name);
      for (const auto& entry : std::filesystem::directory_iterator(m_packages.Path())) {
        std::filesystem::remove(entry);
      }
      WriteText(m_packages / name, "x");
      const size_t before = m_answerer->Seen().size();
      m_answerer->AnswerBox(IDNO);
      EXPECT_EQ(0, WinAppMain(&ui));
      ASSERT_EQ(before + 1, m_answerer->Seen().size());
      const SeenModal& box = m_answerer->Seen().back();
      EXPECT_EQ(ExpectedQuestion(name), QString::fromStdString(box.text).toStdU16String());
      EXPECT_EQ(ExpectedTitle(), QString::fromStdString(box.title).toStdU16String());
    }
  }
}

// Every character of every compiled-in text has a glyph in the fonts that show it (the
// boxes' and the please-wait window's, with the fonts the system falls back to): no
// language shows empty boxes.
TEST_F(FlashdeskQt, EveryTextOfEveryLanguageHasItsGlyphs) {
  QMessageBox box;
  const WinWindow wait = m_ui->CreateDialogFromTemplate(PleaseWaitTemplate());
  QWidget* dialog = m_ui->Widget(wait);
  ASSERT_NE(nullptr, dialog);
  auto* label = dialog->findChild<QLabel*>("item219");
  ASSERT_NE(nullptr, label);
  const struct {
    const char* name;
    QFont font;
  } kFonts[] = {{"box", box.font()}, {"box title", QApplication::font("QMessageBox")}, {"please-wait", label->font()}};
  size_t count = 0;
  const StringBlock* blocks = StringBlocks(&count);
  ASSERT_GT(count, 0u);
  for (const auto& font : kFonts) {
    const QFontMetrics metrics(font.font);
    for (size_t b = 0; b < count; ++b) {
      for (const char16_t* entry : blocks[b].entries) {
        if (!entry) continue;
        const QString text = QString::fromUtf16(entry);
        for (uint ucs4 : text.toUcs4()) {
          if (ucs4 < 0x20) continue;  // line breaks
          EXPECT_TRUE(metrics.inFontUcs4(ucs4)) << font.name << " (" << font.font.family().toStdString() << "): U+"
                                                << std::hex << ucs4 << " of language 0x" << blocks[b].language;
        }
      }
    }
  }
  EXPECT_TRUE(m_ui->DestroyWindow(wait));
}

}  // namespace
