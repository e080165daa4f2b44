// What every back end of IWinUi promises, run against the Qt one and the scripted double.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/mfc/qt/winui_qt.h"
#include "tests/platform/mfc/support/scripted_winui.h"

namespace {

const DialogControl kControls[] = {{219, 7, 7, 201, 33, WS_VISIBLE, "Please Wait...."}};
const DialogTemplate kDialog = {142, 0, 0, 215, 47, WS_POPUP | WS_CAPTION, 0, "flashdesk", nullptr, 0, kControls, 1};

template <class Ui>
std::unique_ptr<Ui> MakeUi() {
  // Needed before the Qt back end is constructed; the scripted double does not read it.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return std::unique_ptr<Ui>(new Ui());
}

template <class Ui>
class WinUiContract : public ::testing::Test {
 protected:
  std::unique_ptr<Ui> m_ui = MakeUi<Ui>();
};

using Backends = ::testing::Types<CQtWinUi, ScriptedWinUi>;
// Each TYPED_TEST below runs once for each listed type, with a new back end every time.
TYPED_TEST_SUITE(WinUiContract, Backends);

TYPED_TEST(WinUiContract, WorkerMessagesArriveInOrderAfterItsWindowCalls) {
  // The tests go through the interface, so they can use only what both back ends share. The this->
  // is required because m_ui belongs to a base class that depends on the type parameter.
  IWinUi& ui = *this->m_ui;
  const WinWindow window = ui.CreateDialogFromTemplate(kDialog);
  ASSERT_NE(kNoWindow, window);
  const uint32_t uiThread = ui.GetCurrentThreadId();
  std::thread worker([&] {
    EXPECT_NE(uiThread, ui.GetCurrentThreadId());
    EXPECT_TRUE(ui.SetDlgItemText(window, 219, "from the worker"));
    EXPECT_TRUE(ui.ShowWindow(window, SW_SHOW));
    EXPECT_TRUE(ui.PostThreadMessage(uiThread, WM_APP + 1, 7, -9));
    EXPECT_TRUE(ui.PostThreadMessage(uiThread, WM_APP + 2, 0, 0));
    // Whatever thread this id may belong to, even the worker, it is not the user-interface thread,
    // so the post has to be refused.
    EXPECT_FALSE(ui.PostThreadMessage(uiThread + 1, WM_APP + 3, 0, 0));
    ThreadMessage ignored;
    EXPECT_EQ(-1, ui.GetMessage(&ignored));  // only the user-interface thread has a queue
  });
  ThreadMessage message;
  // The worker is joined only after these reads, since a back end may carry out the worker's
  // window calls inside GetMessage. The window calls must not surface as messages: the first one
  // seen is the worker's own post.
  ASSERT_EQ(1, ui.GetMessage(&message));
  EXPECT_EQ(WM_APP + 1, message.message);
  EXPECT_EQ(7u, message.wParam);
  // A negative value shows that lParam keeps its sign on the way.
  EXPECT_EQ(-9, message.lParam);
  ASSERT_EQ(1, ui.GetMessage(&message));
  EXPECT_EQ(WM_APP + 2, message.message);
  worker.join();
  EXPECT_TRUE(ui.PostThreadMessage(uiThread, WM_QUIT, 3, 0));
  EXPECT_EQ(0, ui.GetMessage(&message));
  // GetMessage returns 0 for WM_QUIT but must still fill the message in, since wParam carries the
  // exit code.
  EXPECT_EQ(3u, message.wParam);
}

TYPED_TEST(WinUiContract, WindowCallsRefuseUnknownWindowsAndControls) {
  IWinUi& ui = *this->m_ui;
  const WinWindow window = ui.CreateDialogFromTemplate(kDialog);
  // The template has only control 219.
  EXPECT_FALSE(ui.SetDlgItemText(window, 220, "no such control"));
  EXPECT_TRUE(ui.SetDlgItemText(window, 219, "text"));
  EXPECT_TRUE(ui.CenterWindow(window));
  EXPECT_TRUE(ui.RedrawWindow(window, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW));
  EXPECT_TRUE(ui.BringWindowToTop(window));
  EXPECT_TRUE(ui.UpdateWindow(window));
  EXPECT_TRUE(ui.DestroyWindow(window));
  // A handle that was valid once and one that never was get the same refusal, and a second
  // DestroyWindow fails too.
  for (WinWindow gone : {window, kNoWindow}) {
    EXPECT_FALSE(ui.SetWindowText(gone, "x"));
    EXPECT_FALSE(ui.ShowWindow(gone, SW_SHOW));
    EXPECT_FALSE(ui.DestroyWindow(gone));
  }
}

}  // namespace
