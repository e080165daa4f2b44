#pragma once
// Inside of the Qt back end, shared by its source files; user-interface thread only
// unless a member says otherwise.
#include <QDialog>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTranslator>
#include <deque>
#include <map>
#include <memory>

#include "platform/mfc/qt/winui_qt.h"

// A dialog built from a template. Without a system menu neither Escape nor a close
// request ends it: the program alone hides and destroys it.
class TemplateDialog : public QDialog {
 public:
  TemplateDialog(Qt::WindowFlags flags, bool closable) : QDialog(nullptr, flags), m_closable(closable) {}
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool m_closable;
};

// Receives the posted thread messages on the user-interface thread.
class MessageReceiver : public QObject {
 public:
  explicit MessageReceiver(CQtWinUi::Impl* impl) : m_impl(impl) {}
  bool event(QEvent* event) override;

 private:
  CQtWinUi::Impl* m_impl;
};

class CQtWinUi::Impl {
 public:
  explicit Impl(uint32_t codePage);

  bool OnUiThread() const { return QThread::currentThread() == m_receiver.thread(); }
  // Runs f on the user-interface thread and waits for it; fallback when it cannot run.
  template <class R, class F>
  R Call(F f, R fallback) {
    if (OnUiThread()) return f();
    R result = fallback;
    if (!QMetaObject::invokeMethod(
            &m_receiver, [&result, &f] { result = f(); }, Qt::BlockingQueuedConnection)) {
      return fallback;
    }
    return result;
  }
  TemplateDialog* Find(WinWindow window) const;
  QString Decode(const char* text) const;

  WinWindow Create(const DialogTemplate& dialog);
  bool Destroy(WinWindow window);
  bool Center(WinWindow window);
  bool SetItemText(WinWindow window, int item, const char* text);
  int Box(const QString& text, const QString& caption, uint32_t type);
  int FileOpen(const FileOpenRequest& request, FileOpenResult* result);
  void Deliver(const ThreadMessage& message);
  int NextMessage(ThreadMessage* message);

  uint32_t m_codePage;
  uint32_t m_threadId;
  MessageReceiver m_receiver;
  std::map<WinWindow, TemplateDialog*> m_windows;
  WinWindow m_nextWindow = 1;
  int m_waitCursor = 0;
  std::deque<ThreadMessage> m_queue;
  QEventLoop* m_loop = nullptr;
  std::unique_ptr<QTranslator> m_translator;
};
