#pragma once
// The production back end of IWinUi over Qt Widgets. The thread that makes it is the
// user-interface thread; it makes the process's QApplication when there is none (kept to
// the process end) and never quits it when its last window closes. Calls from other
// threads are queued to the user-interface thread and wait for it; the thread-message
// queue is fed by posted events, so a worker's messages arrive in order with its calls.
#include <cstdint>
#include <memory>

#include "platform/mfc/winui.h"

class QString;
class QWidget;

class CQtWinUi final : public IWinUi {
 public:
  // codePage: the code page of every text handed in (65001 for UTF-8).
  explicit CQtWinUi(uint32_t codePage = 65001);
  ~CQtWinUi() override;
  CQtWinUi(const CQtWinUi&) = delete;
  CQtWinUi& operator=(const CQtWinUi&) = delete;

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
  int MessageBoxUtf8(const char* text, const char* caption, uint32_t type) override;
  int GetOpenFileName(const FileOpenRequest& request, FileOpenResult* result) override;
  uint32_t GetCurrentThreadId() override;
  [[nodiscard]] bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  int GetMessage(ThreadMessage* message) override;
  void TranslateMessage(const ThreadMessage& message) override;
  void DispatchMessage(const ThreadMessage& message) override;

  // The widget of a window, null when unknown (user-interface thread only). A dialog's
  // object name is "dialog<template id>", a control's "item<control id>".
  QWidget* Widget(WinWindow window) const;
  // text (null gives "") decoded with the back end's code page.
  QString Decode(const char* text) const;
  // Loads Qt's own translations (the standard buttons' texts) for a locale name such as
  // "de_DE" and keeps them while the back end lives; false when there are none for it
  // (the buttons then stay English).
  bool LoadStandardTranslations(const char* localeName);

  class Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};
