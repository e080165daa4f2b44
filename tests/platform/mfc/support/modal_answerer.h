#pragma once
// For tests of the Qt back end: answers the active modal message box or file dialog from
// a timer on the user-interface thread (which runs while the box's own loop runs), in
// the order the answers were queued, and records what each one showed. A modal window
// with no answer left is a test failure and is closed (No, OK or Cancel).
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTimer;
class QWidget;

struct SeenModal {
  bool box = false;
  // message box
  std::string title, text;
  int icon = 0;              // QMessageBox::Icon
  std::vector<int> buttons;  // QMessageBox::StandardButton values
  // file dialog
  std::string directory;
  std::vector<std::string> selected, nameFilters;
  std::string defaultSuffix;
  int fileMode = 0;  // QFileDialog::FileMode
};

class ModalAnswerer {
 public:
  ModalAnswerer();  // on the user-interface thread
  ~ModalAnswerer();
  ModalAnswerer(const ModalAnswerer&) = delete;
  ModalAnswerer& operator=(const ModalAnswerer&) = delete;

  void AnswerBox(int answer);                // IDOK, IDYES or IDNO
  void AnswerFile(const std::string& path);  // "" cancels
  // Runs on every tick (every 10 ms) on the user-interface thread.
  void OnTick(std::function<void()> tick) { m_tick = std::move(tick); }
  const std::vector<SeenModal>& Seen() const { return m_seen; }

 private:
  void Tick();
  void Answer(QWidget* modal);

  std::unique_ptr<QTimer> m_timer;
  std::deque<int> m_boxes;
  std::deque<std::string> m_files;
  std::function<void()> m_tick;
  std::vector<SeenModal> m_seen;
};
