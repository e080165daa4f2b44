/*
 * Implements the thread-message queue, text decoding, translations and wait cursor of the Qt back
 * end. PostThreadMessage wraps a message in a Qt event for the receiver object; Qt delivers it on
 * the thread that made the receiver, where Deliver queues it for GetMessage. While the queue is
 * empty, NextMessage runs a Qt event loop, so windows stay responsive during the wait.
 */
#include "platform/mfc/qt/winui_qt.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <cstring>
#include <string>

#include "hostlib/port/codepage.h"
#include "hostlib/port/thread.h"
#include "platform/mfc/qt/winui_qt_impl.h"

namespace {

constexpr uint32_t kUtf8 = 65001;

// Made once for the process when the program has no application of its own.
void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  // QApplication keeps using argc and argv after its constructor returns, so both must live as
  // long as it does.
  static int argc = 1;
  static char name[] = "flashdesk";
  static char* argv[] = {name, nullptr};
  static QApplication* application = new QApplication(argc, argv);
  (void)application;
}

class ThreadMessageEvent : public QEvent {
 public:
  explicit ThreadMessageEvent(const ThreadMessage& message) : QEvent(Type()), m_message(message) {}
  static QEvent::Type Type() {
    // Each registerEventType call yields a new number; the static keeps one, so that sender and
    // receiver compare the same type.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  const ThreadMessage& Message() const { return m_message; }

 private:
  ThreadMessage m_message;
};

}  // namespace

bool MessageReceiver::event(QEvent* event) {
  // The type test is what makes the cast below valid; other events take QObject's normal way.
  if (event->type() != ThreadMessageEvent::Type()) return QObject::event(event);
  m_impl->Deliver(static_cast<ThreadMessageEvent*>(event)->Message());
  return true;
}

CQtWinUi::Impl::Impl(uint32_t codePage)
    : m_codePage(codePage), m_threadId(static_cast<uint32_t>(OsPortThreadId())), m_receiver(this) {}

QString CQtWinUi::Impl::Decode(const char* text) const {
  if (!text) return QString();
  if (m_codePage != kUtf8) {
    std::u16string wide;
    // When the code page cannot decode the text, it is read as UTF-8 instead of being lost.
    if (OsPortCodePageDecode(m_codePage, text, strlen(text), &wide)) {
      return QString::fromUtf16(wide.data(), static_cast<int>(wide.size()));
    }
  }
  return QString::fromUtf8(text);
}

void CQtWinUi::Impl::Deliver(const ThreadMessage& message) {
  m_queue.push_back(message);
  // Code 1 tells NextMessage that a message woke it. With no loop waiting, the message simply
  // stays queued for the next call.
  if (m_loop) m_loop->exit(1);
}

int CQtWinUi::Impl::NextMessage(ThreadMessage* message) {
  if (!message || !OnUiThread()) return -1;
  while (m_queue.empty()) {
    QEventLoop loop;
    m_loop = &loop;
    const int code = loop.exec();
    // The loop is a local object, so the pointer is cleared before it dies; Deliver would
    // otherwise call into a destroyed loop.
    m_loop = nullptr;
    // Any other code ends the wait, but a message already queued is still handed out first.
    if (code != 1 && m_queue.empty()) return -1;  // the application is quitting
  }
  *message = m_queue.front();
  m_queue.pop_front();
  // The quit message is copied out as well, since the caller reads the exit code from its wParam.
  return message->message == WM_QUIT ? 0 : 1;
}

CQtWinUi::CQtWinUi(uint32_t codePage) {
  EnsureApplication();
  if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // Otherwise closing the last window would make Qt quit, which ends the loop in NextMessage and
    // turns into -1.
    application->setQuitOnLastWindowClosed(false);
  }
  m_impl.reset(new Impl(codePage));
}

CQtWinUi::~CQtWinUi() {
  if (m_impl->m_translator) QCoreApplication::removeTranslator(m_impl->m_translator.get());
  for (auto& entry : m_impl->m_windows) delete entry.second;
  // Qt stacks override cursors, so a count of 2 needs two restores.
  while (m_impl->m_waitCursor > 0) {
    QApplication::restoreOverrideCursor();
    --m_impl->m_waitCursor;
  }
}

QWidget* CQtWinUi::Widget(WinWindow window) const { return m_impl->Find(window); }

QString CQtWinUi::Decode(const char* text) const { return m_impl->Decode(text); }

bool CQtWinUi::LoadStandardTranslations(const char* localeName) {
  // The old translator goes first, so a failed load leaves none installed.
  if (m_impl->m_translator) {
    QCoreApplication::removeTranslator(m_impl->m_translator.get());
    m_impl->m_translator.reset();
  }
  if (!localeName || !*localeName) return false;
  std::unique_ptr<QTranslator> translator(new QTranslator);
  if (!translator->load(QLocale(QString::fromUtf8(localeName)), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::location(QLibraryInfo::TranslationsPath))) {
    return false;
  }
  if (!QCoreApplication::installTranslator(translator.get())) return false;
  // Qt does not own installed translators; m_translator keeps this one alive until it is removed.
  m_impl->m_translator = std::move(translator);
  return true;
}

void CQtWinUi::BeginWaitCursor() {
  m_impl->Call(
      [this] {
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        ++m_impl->m_waitCursor;
        return true;
      },
      false);
}

void CQtWinUi::EndWaitCursor() {
  m_impl->Call(
      [this] {
        // Without the count, an unmatched call would take away a cursor set elsewhere in the
        // program.
        if (m_impl->m_waitCursor == 0) return false;
        QApplication::restoreOverrideCursor();
        --m_impl->m_waitCursor;
        return true;
      },
      false);
}

uint32_t CQtWinUi::GetCurrentThreadId() { return static_cast<uint32_t>(OsPortThreadId()); }

bool CQtWinUi::PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // Only the thread that made this back end has a queue here, so other ids are refused.
  if (threadId != m_impl->m_threadId) return false;
  ThreadMessage posted;
  posted.message = message;
  posted.wParam = wParam;
  posted.lParam = lParam;
  // postEvent takes ownership of the event and returns before it is delivered.
  QCoreApplication::postEvent(&m_impl->m_receiver, new ThreadMessageEvent(posted));
  return true;
}

int CQtWinUi::GetMessage(ThreadMessage* message) { return m_impl->NextMessage(message); }

// Nothing to do here: Qt hands keyboard and window events to the widgets itself while NextMessage
// waits.
void CQtWinUi::TranslateMessage(const ThreadMessage&) {}

void CQtWinUi::DispatchMessage(const ThreadMessage&) {}
