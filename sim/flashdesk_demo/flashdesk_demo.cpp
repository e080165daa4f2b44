// Runs the installer's application code with the Qt back end offscreen, where nobody can
// answer: it answers the confirmation with Yes and the outcome with OK, saves a picture
// of each window it shows (please-wait texts, boxes) and prints what they said, then the
// outcome and the simulated driver's transcript.
//
//   flashdesk_demo SCREENSHOT_FOLDER [TRANSCRIPT_FILE]
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "flashdesk/flashdesk.h"
#include "platform/mfc/qt/winui_qt.h"

namespace {

// A 10 ms timer calls Tick from whichever event loop is running, including the nested loop of a
// modal box, so a box can be answered while WinAppMain is still waiting on it. The timer is a
// member and dies with the object, so its lambda cannot outlive the captured this.
class DemoOperator {
 public:
  explicit DemoOperator(const std::string& folder) : m_folder(folder) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
    m_timer.start(10);
  }
  const std::string& Outcome() const { return m_outcome; }
  int Shots() const { return m_shots; }

 private:
  void Tick() {
    LookAtPleaseWait();
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) return Answer(box);
    if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      Save(dialog, "fileopen");
      std::cout << "file dialog: cancelled (the demo folder should hold one package)\n";
      dialog->reject();
    }
  }
  // A window is saved only when its text differs from the last one seen, so the 10 ms polling
  // gives one picture per text. An empty text equals the initial m_waitText and gives none.
  void LookAtPleaseWait() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() != "dialog142" || !widget->isVisible()) continue;
      auto* label = widget->findChild<QLabel*>("item219");
      const QString text = label ? label->text() : QString();
      if (text == m_waitText) return;
      m_waitText = text;
      Save(widget, "please-wait");
      std::cout << "window \"" << widget->windowTitle().toStdString() << "\": " << text.toStdString() << "\n";
    }
  }
  // A Yes button marks a question. A box without one sets m_outcome, so with several such boxes
  // the last one wins.
  void Answer(QMessageBox* box) {
    Save(box, "messagebox");
    const bool question = box->button(QMessageBox::Yes) != nullptr;
    std::cout << "box \"" << box->windowTitle().toStdString() << "\": " << box->text().toStdString() << "\n"
              << "  answered " << (question ? "Yes" : "OK") << "\n";
    if (!question) m_outcome = box->text().toStdString();
    box->button(question ? QMessageBox::Yes : QMessageBox::Ok)->click();
  }
  // The number is shared by all kinds of picture, so file names sort in the order shown:
  // 01-please-wait, then 02-messagebox. A failed save still uses up its number.
  void Save(QWidget* widget, const char* what) {
    char name[64];
    snprintf(name, sizeof name, "/%02d-%s.png", ++m_shots, what);
    const std::string path = m_folder + name;
    if (!widget->grab().save(QString::fromStdString(path))) std::cerr << "could not save " << path << "\n";
  }

  std::string m_folder;
  QTimer m_timer;
  QString m_waitText;
  std::string m_outcome;
  int m_shots = 0;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: flashdesk_demo SCREENSHOT_FOLDER [TRANSCRIPT_FILE]\n";
    return 2;
  }
  // Must come before the user interface is built, because Qt picks its platform plugin when the
  // application object is created. The 1 overrides a value set by the caller.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int code = 0;
  std::string outcome;
  {
    CFlashdeskApp app;
    CQtWinUi ui(GetLocalizedCodePage());
    (void)ui.LoadStandardTranslations(GetLocalizedLocaleName());  // as the program does; English without
    DemoOperator demo(argv[1]);
    code = WinAppMain(&ui);
    // Copied out because demo is destroyed at the end of this block.
    outcome = demo.Outcome();
    std::cout << demo.Shots() << " screenshots in " << argv[1] << "\n";
  }
  std::cout << "outcome: " << (outcome.empty() ? "(no outcome box)" : outcome) << "\n";
  if (argc > 2) std::cout << "driver transcript (" << argv[2] << "):\n" << ReadAll(argv[2]);
  return code;
}
