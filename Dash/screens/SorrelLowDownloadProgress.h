#pragma once
// The firmware download: a progress bar while it runs, then its outcome.
#include <QDialog>
#include <cstdint>

class QLabel;
class QProgressBar;

class SorrelLowDownloadProgress : public QDialog {
 public:
  explicit SorrelLowDownloadProgress(QWidget* parent = nullptr);
  // One progress report: percent (above 100 shown modulo 100), done, failed.
  void UpdateProgress(uint32_t percent, uint32_t done, uint32_t failed);
  void ShowResult(uint32_t failed);

  // Read-only accessors for checks.
  QProgressBar* Bar() const { return m_bar; }
  QLabel* StatusGraphic() const { return m_statusGraphic; }
  QLabel* Text() const { return m_text; }

 private:
  QLabel* m_text;
  QProgressBar* m_bar;
  QLabel* m_statusGraphic;
};
