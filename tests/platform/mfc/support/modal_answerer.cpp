/*
 * Polls for the active modal window and closes it as a user would, by clicking a button or picking
 * a file. On each tick the window's contents are copied to the record first, then the next queued
 * answer is used up. Boxes and file dialogs have separate queues, so the order between the two
 * kinds is not checked. Nothing is locked: answers should be queued and results read on the thread
 * that made the object.
 */
#include "tests/platform/mfc/support/modal_answerer.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

#include "platform/mfc/winui.h"

namespace {

std::vector<std::string> Strings(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

SeenModal SeeBox(QMessageBox* box) {
  SeenModal seen;
  seen.box = true;
  seen.title = box->windowTitle().toStdString();
  seen.text = box->text().toStdString();
  seen.icon = box->icon();
  for (QAbstractButton* button : box->buttons()) seen.buttons.push_back(box->standardButton(button));
  return seen;
}

SeenModal SeeFile(QFileDialog* dialog) {
  SeenModal seen;
  seen.directory = dialog->directory().absolutePath().toStdString();
  seen.selected = Strings(dialog->selectedFiles());
  seen.nameFilters = Strings(dialog->nameFilters());
  seen.defaultSuffix = dialog->defaultSuffix().toStdString();
  seen.fileMode = dialog->fileMode();
  return seen;
}

}  // namespace

ModalAnswerer::ModalAnswerer() : m_timer(new QTimer) {
  QObject::connect(m_timer.get(), &QTimer::timeout, [this] { Tick(); });
  m_timer->start(10);
}

ModalAnswerer::~ModalAnswerer() { m_timer->stop(); }

void ModalAnswerer::AnswerBox(int answer) { m_boxes.push_back(answer); }

void ModalAnswerer::AnswerFile(const std::string& path) { m_files.push_back(path); }

void ModalAnswerer::Tick() {
  // Runs before the search, so a window that the callback closes is no longer answered in this
  // tick.
  if (m_tick) m_tick();
  QWidget* modal = QApplication::activeModalWidget();
  if (modal && modal->isVisible()) Answer(modal);
}

void ModalAnswerer::Answer(QWidget* modal) {
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    // Recorded before the click, which ends the box.
    m_seen.push_back(SeeBox(box));
    int answer = IDOK;
    if (m_boxes.empty()) {
      ADD_FAILURE() << "unanswered message box: " << m_seen.back().text;
      // The box is closed even without an answer, because the test would otherwise hang in its
      // event loop.
      answer = box->button(QMessageBox::No) ? IDNO : IDOK;
    } else {
      answer = m_boxes.front();
      m_boxes.pop_front();
    }
    const auto button = answer == IDYES ? QMessageBox::Yes : answer == IDNO ? QMessageBox::No : QMessageBox::Ok;
    // If the queued answer has no button, such as IDYES for a box with only OK, the box is closed
    // with 0 instead of staying open.
    if (QAbstractButton* target = box->button(button))
      target->click();
    else
      box->done(0);
    return;
  }
  if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
    m_seen.push_back(SeeFile(dialog));
    std::string path;
    if (m_files.empty())
      ADD_FAILURE() << "unanswered file dialog";
    else
      path = m_files.front();
    if (!m_files.empty()) m_files.pop_front();
    // Holds for a queued "" as well as for an empty queue, so both end in a cancel.
    if (path.empty()) {
      dialog->reject();
    } else {
      dialog->selectFile(QString::fromStdString(path));
      // accept is protected in QFileDialog, so it is called by name; the direct connection runs it
      // before this returns.
      QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    }
  }
}

// The system's font library keeps a cache for the whole process, which the leak checker
// of the sanitizer builds would report at exit; it is not ours to free.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its exact name and reads one suppression per line.
  return "leak:libfontconfig\n";
}
