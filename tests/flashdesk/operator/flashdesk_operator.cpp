// A stand-in for the person in front of the real installer: preloaded into the shipped
// `flashdesk` executable (LD_PRELOAD), it answers each modal window from a script and
// records what the window showed, through Qt's own public interface, so the program runs
// exactly as it ships. It can also refuse one allocation, to reach the path a machine out
// of memory takes. Everything is driven by variables:
//
//   FLASHDESK_OPERATOR_SCRIPT    file: one answer a line for each modal window in turn:
//                                "yes", "no", "ok", "cancel" or "file <path>"
//   FLASHDESK_OPERATOR_RECORD    file the records are appended to (format below)
//   FLASHDESK_OPERATOR_FAIL_NEW  a size: the first nothrow allocation of exactly that
//                                size on a thread other than the main one fails
//
// Record: "box <icon> <buttons>" (icon as QMessageBox::Icon, buttons as the texts on
// them joined by '|'), "file <initial folder>", "unanswered" or "failed-new <size>",
// each followed by "title <bytes>\n<title>\n" and "text <bytes>\n<text>\n" for a box.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <new>
#include <string>

namespace {

void Append(const std::string& text) {
  const char* path = getenv("FLASHDESK_OPERATOR_RECORD");
  if (!path || !*path) return;
  if (FILE* f = fopen(path, "a")) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
}

std::string Field(const char* name, const QString& value) {
  const std::string bytes = value.toUtf8().toStdString();
  return std::string(name) + " " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
}

class Operator : public QObject {
 public:
  Operator() {
    if (const char* path = getenv("FLASHDESK_OPERATOR_SCRIPT")) {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) m_answers.push_back(line);
      }
    }
    connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
    m_timer.start(10);
  }

 private:
  void Tick() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    const std::string answer = m_answers.empty() ? "" : m_answers.front();
    if (!m_answers.empty()) m_answers.pop_front();
    if (answer.empty()) Append("unanswered\n");
    if (auto* box = qobject_cast<QMessageBox*>(modal)) return Answer(box, answer);
    if (auto* dialog = qobject_cast<QFileDialog*>(modal)) return Answer(dialog, answer);
    modal->close();
  }

  static void Answer(QMessageBox* box, const std::string& answer) {
    QString buttons;
    for (QAbstractButton* button : box->buttons()) {
      buttons += (buttons.isEmpty() ? "" : "|") + button->text();
    }
    Append("box " + std::to_string(box->icon()) + " " + buttons.toUtf8().toStdString() + "\n" +
           Field("title", box->windowTitle()) + Field("text", box->text()));
    const auto which = answer == "yes" ? QMessageBox::Yes : answer == "ok" ? QMessageBox::Ok : QMessageBox::No;
    if (QAbstractButton* button = box->button(which)) return button->click();
    box->reject();
  }

  static void Answer(QFileDialog* dialog, const std::string& answer) {
    Append("file " + dialog->directory().absolutePath().toUtf8().toStdString() + "\n");
    if (answer.rfind("file ", 0) != 0) return dialog->reject();
    dialog->selectFile(QString::fromUtf8(answer.substr(5).c_str()));
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
  }

  QTimer m_timer;
  std::deque<std::string> m_answers;
};

// Runs as the program makes its application, on that (the user-interface) thread.
void StartOperator() { new Operator; }

std::atomic<bool> g_failedOnce{false};

bool FailThisOne(std::size_t size) {
  static const long kFailSize = [] {
    const char* value = getenv("FLASHDESK_OPERATOR_FAIL_NEW");
    return value ? strtol(value, nullptr, 10) : 0L;
  }();
  if (kFailSize <= 0 || size != static_cast<std::size_t>(kFailSize)) return false;
  if (syscall(SYS_gettid) == getpid() || g_failedOnce.exchange(true)) return false;
  Append("failed-new " + std::to_string(size) + "\n");
  return true;
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartOperator)

// The program's own nothrow allocations come here first; all but the one refused go on
// to the allocator that would have served them (the sanitizer's or the C++ library's).
void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  using NothrowNew = void* (*)(std::size_t, const std::nothrow_t&);
  static const auto next = reinterpret_cast<NothrowNew>(dlsym(RTLD_NEXT, "_ZnwmRKSt9nothrow_t"));
  if (FailThisOne(size) || !next) return nullptr;
  return next(size, tag);
}
