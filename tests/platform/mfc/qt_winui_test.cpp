/*
 * Drives the Qt back end on Qt's offscreen platform and inspects the real widgets it makes. Most
 * calls go through FromWorker, which runs them on a second thread while the test thread pumps
 * messages, as the program's own worker would need. Modal windows block their caller, so answers
 * are queued in m_answerer first and what was shown is checked afterwards.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/mfc/qt/winui_qt.h"
#include "tests/platform/mfc/support/modal_answerer.h"
#include "tests/support/temp_dir.h"

namespace {

const DialogControl kQtControls[] = {{219, 7, 7, 201, 33, WS_VISIBLE, "Please Wait...."}};
const DialogTemplate kQtDialog = {
    142, 0, 0, 215, 47, WS_POPUP | WS_CAPTION | DS_SETFONT, 0, "flashdesk", "MS Shell Dlg", 8, kQtControls, 1};

class QtWinUi : public ::testing::Test {
 protected:
  static std::unique_ptr<CQtWinUi> Make(uint32_t codePage) {
    // Qt reads this when its application object is made, so it has to be set before the back end
    // is constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return std::unique_ptr<CQtWinUi>(new CQtWinUi(codePage));
  }
  // Runs f on a worker while this thread serves the windows; f's result.
  int FromWorker(const std::function<int()>& f) {
    // Written by the worker before its post and read only after the join, so it needs no lock.
    int result = 0;
    std::thread worker([&] {
      result = f();
      (void)m_ui->PostThreadMessage(m_uiThread, WM_APP, 0, 0);
    });
    ThreadMessage message;
    // Blocks until the worker's closing WM_APP arrives. Windows the worker asks for are served
    // inside this call, so joining first would leave the worker waiting for a thread that serves
    // nothing.
    EXPECT_EQ(1, m_ui->GetMessage(&message));
    worker.join();
    return result;
  }
  // The order of these members matters: m_uiThread is asked of m_ui, and m_answerer is destroyed
  // first, so its timer stops before the back end goes, unless a test resets m_ui itself.
  std::unique_ptr<CQtWinUi> m_ui = Make(1250);
  uint32_t m_uiThread = m_ui->GetCurrentThreadId();
  ModalAnswerer m_answerer;
};

TEST_F(QtWinUi, DialogFromTemplateIsHiddenCentredAndWithoutCloseButton) {
  const WinWindow window = m_ui->CreateDialogFromTemplate(kQtDialog);
  QWidget* widget = m_ui->Widget(window);
  ASSERT_NE(nullptr, widget);
  EXPECT_EQ("dialog142", widget->objectName().toStdString());
  EXPECT_FALSE(widget->isVisible());
  EXPECT_EQ("flashdesk", widget->windowTitle().toStdString());
  EXPECT_FALSE(widget->windowFlags() & Qt::WindowCloseButtonHint);
  // The template is 215 by 47 units, about 4.6 to 1. Dialog units scale differently across and
  // down with the font, so only a loose ratio is checked.
  EXPECT_GT(widget->width(), 3 * widget->height());
  auto* label = widget->findChild<QLabel*>("item219");
  ASSERT_NE(nullptr, label);
  EXPECT_EQ("Please Wait....", label->text().toStdString());
  EXPECT_TRUE(widget->geometry().contains(label->geometry()));
  ASSERT_TRUE(m_ui->CenterWindow(window));
  const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
  // Centres are whole pixels, so rounding may put each direction off by one; manhattanLength adds
  // the two.
  EXPECT_LE((widget->geometry().center() - centre).manhattanLength(), 2);
  // Closing the hidden window must not destroy it: the ShowWindow after this still has to find it.
  widget->close();
  EXPECT_TRUE(m_ui->ShowWindow(window, SW_SHOW));
  QMetaObject::invokeMethod(widget, "close");
  EXPECT_TRUE(widget->isVisible());  // no close button, no closing
}

TEST_F(QtWinUi, TextsAreDecodedWithTheCodePage) {
  const WinWindow window = m_ui->CreateDialogFromTemplate(kQtDialog);
  // In code page 1250 the byte 0xE1 is á and 0x9A is š. The h ends the first escape because it is
  // not a hexadecimal digit.
  FromWorker([&] { return m_ui->SetWindowText(window, "St\xE1hnout \x9A") ? 1 : 0; });
  EXPECT_EQ(QString::fromUtf8("Stáhnout š"), m_ui->Widget(window)->windowTitle());
}

TEST_F(QtWinUi, TheUtf8BoxShowsItsTextsWhateverTheCodePage) {
  m_answerer.AnswerBox(IDYES);
  EXPECT_EQ(IDYES, FromWorker([&] {
              // Code page 1250 has neither Cyrillic nor kana, so this text survives only if the
              // code page is left out of it. The <&> would change if the text were escaped on the
              // way.
              return m_ui->MessageBoxUtf8("прошивка ファーム ř <&>", "Stáhnout", MB_YESNO | MB_ICONQUESTION);
            }));
  ASSERT_EQ(1u, m_answerer.Seen().size());
  EXPECT_EQ(u"прошивка ファーム ř <&>", QString::fromStdString(m_answerer.Seen()[0].text).toStdU16String());
  EXPECT_EQ(u"Stáhnout", QString::fromStdString(m_answerer.Seen()[0].title).toStdU16String());
}

// Qt's own translations give the standard buttons the language asked for, and go with
// the back end.
TEST_F(QtWinUi, StandardButtonsSpeakTheLoadedLanguage) {
  // Makes a new box for each call, so that the labels are looked up again under the translations
  // loaded at that moment. The box is never shown and needs no answer.
  const auto buttons = [] {
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok);
    return box.button(QMessageBox::Yes)->text() + "|" + box.button(QMessageBox::No)->text() + "|" +
           box.button(QMessageBox::Ok)->text();
  };
  EXPECT_EQ(QString("&Yes|&No|OK"), buttons());
  EXPECT_TRUE(m_ui->LoadStandardTranslations("de_DE"));
  EXPECT_EQ(QString("&Ja|&Nein|OK"), buttons());
  EXPECT_TRUE(m_ui->LoadStandardTranslations("ru_RU"));
  EXPECT_EQ(QString::fromUtf8("&Да|&Нет|OK"), buttons());
  // A failed load also drops the Russian texts loaded before it.
  EXPECT_FALSE(m_ui->LoadStandardTranslations("xx_XX"));
  EXPECT_EQ(QString("&Yes|&No|OK"), buttons()) << "a language without translations stays English";
  // Loaded again so that the reset has translations to take away. The lambda still makes a widget
  // afterwards, so Qt's application object has to outlive the back end.
  EXPECT_TRUE(m_ui->LoadStandardTranslations("de_DE"));
  m_ui.reset();
  EXPECT_EQ(QString("&Yes|&No|OK"), buttons()) << "the translations go with the back end";
}

TEST_F(QtWinUi, MessageBoxesFromTheWorkerShowButtonsAndIcons) {
  // Four answers for five calls: the last call must return 0 without opening a box, or the
  // answerer would report it as unanswered.
  m_answerer.AnswerBox(IDYES);
  m_answerer.AnswerBox(IDNO);
  m_answerer.AnswerBox(IDOK);
  m_answerer.AnswerBox(IDOK);
  EXPECT_EQ(IDYES, FromWorker([&] { return m_ui->MessageBox("a <b>", "t", MB_YESNO | MB_ICONQUESTION); }));
  EXPECT_EQ(IDNO, FromWorker([&] { return m_ui->MessageBox("b", "t", MB_YESNO | MB_ICONQUESTION); }));
  EXPECT_EQ(IDOK, FromWorker([&] { return m_ui->MessageBox("c", "t", MB_OK | MB_ICONERROR); }));
  // Called on the user-interface thread itself, with no worker; the answerer's timer fires in the
  // box's own event loop.
  EXPECT_EQ(IDOK, m_ui->MessageBox("d", "t", MB_OK));
  EXPECT_EQ(0, m_ui->MessageBox("e", "t", 0x3));  // a kind of box this program never shows
  const auto& seen = m_answerer.Seen();
  ASSERT_EQ(4u, seen.size());
  EXPECT_EQ("a <b>", seen[0].text);
  EXPECT_EQ("t", seen[0].title);
  EXPECT_EQ(QMessageBox::Question, seen[0].icon);
  EXPECT_EQ(2u, seen[1].buttons.size());
  EXPECT_EQ(QMessageBox::Critical, seen[2].icon);
  EXPECT_EQ(std::vector<int>{QMessageBox::Ok}, seen[2].buttons);
  EXPECT_EQ(QMessageBox::NoIcon, seen[3].icon);
}

TEST_F(QtWinUi, FileDialogStartsAtTheInitialFileAndGivesTheChoice) {
  TempDir temp;
  WriteText(temp / "a_1.fwpkg", "a");
  WriteText(temp / "b_2.fwpkg", "b");
  FileOpenRequest request;
  request.defaultExtension = "*.fwpkg";
  request.initialFile = temp / "a_1.fwpkg";
  request.flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_FILEMUSTEXIST;
  // Label and pattern are separated by bars. Qt wants "label (pattern)", and as the label here is
  // itself "(*.fwpkg)", the name filter seen below is "(*.fwpkg) (*.fwpkg)".
  request.filter = "(*.fwpkg)|*.fwpkg|";
  m_answerer.AnswerFile(temp / "b_2.fwpkg");
  FileOpenResult result;
  ASSERT_EQ(IDOK, m_ui->GetOpenFileName(request, &result));
  EXPECT_EQ(temp / "b_2.fwpkg", result.pathName);
  EXPECT_EQ("b_2.fwpkg", result.fileName);
  ASSERT_EQ(1u, m_answerer.Seen().size());
  const SeenModal& seen = m_answerer.Seen()[0];
  EXPECT_EQ(temp.Path(), seen.directory);
  EXPECT_EQ(std::vector<std::string>{temp / "a_1.fwpkg"}, seen.selected);
  EXPECT_EQ(std::vector<std::string>{"(*.fwpkg) (*.fwpkg)"}, seen.nameFilters);
  // The request's "*.fwpkg" has to lose its "*.", since Qt takes a bare suffix.
  EXPECT_EQ("fwpkg", seen.defaultSuffix);
  EXPECT_EQ(QFileDialog::ExistingFile, seen.fileMode);

  // A wildcard instead of a file name still sets the starting directory. The empty answer cancels
  // the dialog.
  request.initialFile = temp / "*.fwpkg";
  m_answerer.AnswerFile("");
  EXPECT_EQ(IDCANCEL, m_ui->GetOpenFileName(request, &result));
  EXPECT_EQ(temp.Path(), m_answerer.Seen()[1].directory);
}

TEST_F(QtWinUi, WaitCursorNestsAndEnds) {
  FromWorker([&] {
    m_ui->BeginWaitCursor();
    m_ui->BeginWaitCursor();
    return 0;
  });
  ASSERT_NE(nullptr, QApplication::overrideCursor());
  EXPECT_EQ(Qt::WaitCursor, QApplication::overrideCursor()->shape());
  m_ui->EndWaitCursor();
  EXPECT_NE(nullptr, QApplication::overrideCursor());
  m_ui->EndWaitCursor();
  // One End more than there were Begins: the surplus call has to be harmless.
  m_ui->EndWaitCursor();
  EXPECT_EQ(nullptr, QApplication::overrideCursor());
}

}  // namespace
