#pragma once
// The download progress screen: keeps the three values it is given; its page comes with the error and progress screens.
#include <QDialog>
#include <QString>
#include <cstdint>

class SorrelLowDownloadProgress : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowDownloadProgress(QWidget* parent = nullptr);
  void UpdateProgress(uint32_t a, uint32_t b, uint32_t c) {
    m_values[0] = a;
    m_values[1] = b;
    m_values[2] = c;
  }
  uint32_t Value(int i) const { return m_values[i]; }

 private:
  uint32_t m_values[3] = {0U, 0U, 0U};
};
