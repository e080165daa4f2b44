#pragma once
// The operator log: keeps every event it is given (id and text), oldest first. Its page comes with the operator-log
// screen.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <vector>

class SorrelLowOperatorLog : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowOperatorLog(QWidget* parent = nullptr);
  struct Entry {
    uint32_t id;
    QString text;
  };
  void AddEntry(uint32_t id, const QString& text);
  const std::vector<Entry>& Entries() const { return m_entries; }

 private:
  std::vector<Entry> m_entries;
};
