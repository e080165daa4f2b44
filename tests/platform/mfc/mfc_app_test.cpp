/*
 * Runs the application loop, the dialog wrapper and the file dialog wrapper against a scripted
 * user interface, so no window is drawn and each answer is known beforehand. The application tests
 * post their own messages from InitInstance and then compare the calls the double recorded; the
 * dialog test drives its window from a second thread. The last test checks the double itself: a
 * wrong, surprising or missing box has to fail a test.
 */
#include "platform/mfc/mfc_app.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/platform/mfc/support/scripted_winui.h"

namespace {

const DialogControl kAppControls[] = {{219, 7, 7, 201, 33, WS_VISIBLE, "Please Wait...."}};
const DialogTemplate kAppDialog = {
    142, 0, 0, 215, 47, WS_POPUP | WS_CAPTION, 0, "flashdesk", nullptr, 0, kAppControls, 1};

class QuittingApp : public CWinApp {
 public:
  explicit QuittingApp(bool proceed) : m_proceed(proceed) {}
  bool InitInstance() override {
    ++initCalls;
    // Posted before the loop starts, so the loop finds both messages waiting and ends without help
    // from another thread. The order matters: WM_APP has to be pumped before WM_QUIT stops the
    // loop.
    Ui()->PostThreadMessage(Ui()->GetCurrentThreadId(), WM_APP, 0, 0);
    Ui()->PostThreadMessage(Ui()->GetCurrentThreadId(), WM_QUIT, 4, 0);
    return m_proceed;
  }
  int ExitInstance() override { return 9; }
  int initCalls = 0;

 private:
  bool m_proceed;
};

TEST(WinAppMain, RunsTheLoopUntilQuitOnlyWhenInitInstanceSucceeds) {
  {
    ScriptedWinUi ui;
    QuittingApp app(true);
    EXPECT_EQ(&app, CWinApp::Current());
    // 4 is the wParam posted with WM_QUIT; the 9 of ExitInstance becomes the result only when
    // InitInstance returns false, as below.
    EXPECT_EQ(4, WinAppMain(&ui));
    // WM_QUIT (0x12) is posted but neither translated nor dispatched, because GetMessage returns 0
    // for it.
    EXPECT_EQ((std::vector<std::string>{"PostThreadMessage 0x8000", "PostThreadMessage 0x12", "TranslateMessage 0x8000",
                                        "DispatchMessage 0x8000"}),
              ui.CallTexts());
  }
  ScriptedWinUi ui;
  QuittingApp app(false);
  EXPECT_EQ(9, WinAppMain(&ui));
  EXPECT_EQ(1, app.initCalls);
  EXPECT_EQ(2u, ui.CallTexts().size());  // nothing pumped
}

TEST(CDialog, DrivesItsWindowAndDestroysItAtTheEnd) {
  ScriptedWinUi ui;
  WinWindow window;
  {
    CDialog dialog(kAppDialog);
    EXPECT_FALSE(dialog.ShowWindow(SW_SHOW));  // not made yet
    ASSERT_TRUE(dialog.Create(&ui));
    // Kept outside the block, because the handle is needed after the dialog is gone.
    window = dialog.GetSafeHwnd();
    std::thread worker([&] {
      EXPECT_TRUE(dialog.SetDlgItemText(219, "Connecting"));
      EXPECT_TRUE(dialog.RedrawWindow());
      EXPECT_TRUE(dialog.ShowWindow(SW_SHOW));
    });
    worker.join();
    EXPECT_EQ("Connecting", ui.ItemText(window, 219));
    EXPECT_TRUE(ui.Visible(window));
    const std::vector<UiCall> calls = ui.Calls();
    ASSERT_EQ(4u, calls.size());
    // calls[0] is the creation and calls[1] the item text. 0x105 is RDW_INVALIDATE (1), RDW_ERASE
    // (4) and RDW_UPDATENOW (0x100). The ShowWindow before Create never reached the double, or
    // there would be five calls.
    EXPECT_EQ("RedrawWindow 1 0x105", calls[2].text);
    EXPECT_FALSE(calls[2].onUiThread);
    EXPECT_TRUE(calls[0].onUiThread);
  }
  EXPECT_FALSE(ui.Exists(window));
}

TEST(CFileDialog, HandsItsParametersOverAndKeepsTheChoiceOnlyOnOk) {
  ScriptedWinUi ui;
  CFileDialog dialog("*.fwpkg", "/d/*.fwpkg", 0x100C, "(*.fwpkg)|*.fwpkg|");
  FileOpenRequest expected = dialog.Request();
  EXPECT_EQ("/d/*.fwpkg", expected.initialFile);
  ui.ExpectFileDialog(expected, IDOK, {"/d/x_1.fwpkg", "x_1.fwpkg"});
  ui.ExpectFileDialog(expected, IDCANCEL, {"/d/ignored", "ignored"});
  EXPECT_EQ(IDOK, dialog.DoModal(&ui));
  EXPECT_EQ("/d/x_1.fwpkg", dialog.GetPathName());
  EXPECT_EQ("x_1.fwpkg", dialog.GetFileName());
  EXPECT_EQ(IDCANCEL, dialog.DoModal(&ui));
  // A cancel also clears the path kept from the earlier OK.
  EXPECT_EQ("", dialog.GetPathName());
}

TEST(ScriptedWinUi, ReportsABoxThatDiffersFromTheExpectedOne) {
  ScriptedWinUi ui;
  ui.ExpectMessageBox("Download failed", "title", MB_OK | MB_ICONERROR, IDOK);
  // The icon bit is missing, so 0x0 is compared with the expected 0x10. The scripted IDOK still
  // comes back, which keeps this at the single failure the macro demands.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(IDOK, ui.MessageBox("Download failed", "title", MB_OK)), "0x10");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(IDNO, ui.MessageBox("surprise", "t", MB_YESNO)), "unexpected message box");
  // The failure comes from the destructor, so the double has to live and die inside this block.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedWinUi other;
        other.ExpectMessageBox("never", "t", MB_OK, IDOK);
      },
      "never shown");
}

}  // namespace
