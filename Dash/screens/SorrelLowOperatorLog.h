#pragma once
// The operator log: the last 20 events, newest first, each with the panel clock's time of
// its arrival and its id, in pages turned with Up and Down; a thin bar shows the page.
#include <QDialog>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

class QLabel;

// One entry: a header line "time - id" and the event text, word-wrapped below it.
class SorrelLowOperatorLogEntry : public QWidget {
  Q_OBJECT

 public:
  explicit SorrelLowOperatorLogEntry(QWidget* parent = nullptr);
  void SetHeader(const QString& time, const QString& id);
  // The text label becomes as tall as the wrapped text, the entry header plus text.
  void SetText(const QString& text);
  void SetWidth(int width, int height);

  QString Header() const;
  QString Text() const;

 private:
  QLabel* m_header;
  QLabel* m_text;
};

class SorrelLowOperatorLog : public QDialog {
  Q_OBJECT

 public:
  static constexpr size_t kMaxEntries = 20U;

  explicit SorrelLowOperatorLog(QWidget* parent = nullptr);
  ~SorrelLowOperatorLog() override;

  void AddEntry(uint32_t id, const QString& text);
  void ShowPage(int32_t page);
  // 3 Down, 0 Up, 6 Cancel (hides, back to page 0); others are ignored.
  void HandleButton(int button);

  // Read-only accessors for checks.
  const std::vector<SorrelLowOperatorLogEntry*>& Entries() const { return m_entries; }
  int32_t Page() const { return m_page; }
  int32_t PageCount() const { return m_pageCount; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Which page each entry falls on by the layout rule of ShowPage.
  std::vector<int32_t> PageOfEntries() const;

  QLabel* m_title;
  std::vector<SorrelLowOperatorLogEntry*> m_entries;  // newest first, owned
  int32_t m_page = 0;
  int32_t m_pageCount = 1;
  bool m_rightToLeft = false;
};
