#pragma once
// A scripted IWinUi for tests of the application logic: it expects each message box and
// file dialog in order and answers it, records every call (with whether it came from
// the user-interface thread, the one that made the double) and keeps the windows' state.
// The thread-message queue is real: GetMessage waits for posted messages (bounded).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mfc/winui.h"

struct UiCall {
  std::string text;  // "SetDlgItemText 1 219 Connecting"
  bool onUiThread;
};

class ScriptedWinUi final : public IWinUi {
 public:
  ScriptedWinUi();
  ~ScriptedWinUi() override;  // a failure for each expectation left

  // onShown runs while the box is up, before it is answered.
  void ExpectMessageBox(const std::string& text, const std::string& caption, uint32_t type, int answer,
                        std::function<void()> onShown = {});
  void ExpectFileDialog(const FileOpenRequest& request, int answer, const FileOpenResult& result = {});
  void SetMessageTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

  std::vector<UiCall> Calls() const;
  std::vector<std::string> CallTexts() const;
  bool Exists(WinWindow window) const;
  bool Visible(WinWindow window) const;
  std::string Caption(WinWindow window) const;
  std::string ItemText(WinWindow window, int item) const;
  int WaitCursorDepth() const;
  size_t ExpectationsLeft() const;

  WinWindow CreateDialogFromTemplate(const DialogTemplate& dialog) override;
  bool DestroyWindow(WinWindow window) override;
  bool CenterWindow(WinWindow window) override;
  bool SetWindowText(WinWindow window, const char* text) override;
  bool SetDlgItemText(WinWindow window, int item, const char* text) override;
  bool RedrawWindow(WinWindow window, uint32_t flags) override;
  bool ShowWindow(WinWindow window, int command) override;
  bool BringWindowToTop(WinWindow window) override;
  bool UpdateWindow(WinWindow window) override;
  void BeginWaitCursor() override;
  void EndWaitCursor() override;
  int MessageBox(const char* text, const char* caption, uint32_t type) override;
  // Recorded as "MessageBoxUtf8 ..."; the expectation is met the same way.
  int MessageBoxUtf8(const char* text, const char* caption, uint32_t type) override;
  int GetOpenFileName(const FileOpenRequest& request, FileOpenResult* result) override;
  uint32_t GetCurrentThreadId() override;
  bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  int GetMessage(ThreadMessage* message) override;
  void TranslateMessage(const ThreadMessage& message) override;
  void DispatchMessage(const ThreadMessage& message) override;

 private:
  struct Window {
    std::string caption;
    std::map<int, std::string> items;
    bool visible = false;
  };
  struct Expectation {
    bool box;
    std::string text, caption;
    uint32_t type;
    FileOpenRequest request;
    int answer;
    FileOpenResult result;
    std::function<void()> onShown;
  };
  void Record(const std::string& text);
  int Box(const char* call, const char* text, const char* caption, uint32_t type);
  bool Expected(Expectation* next, bool box);
  // Runs f on the window under the lock; false (recorded) for an unknown window.
  bool WithWindow(WinWindow window, const std::string& call, const std::function<bool(Window&)>& f);

  mutable std::mutex m_mutex;
  std::condition_variable m_posted;
  uint32_t m_uiThread;
  std::vector<UiCall> m_calls;
  std::map<WinWindow, Window> m_windows;
  WinWindow m_next = 1;
  int m_waitCursor = 0;
  std::deque<Expectation> m_expected;
  std::deque<ThreadMessage> m_queue;
  std::chrono::milliseconds m_timeout{30000};
};
