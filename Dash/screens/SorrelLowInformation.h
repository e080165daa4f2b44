#pragma once
// The information screen: the scanner's identity and meters as bold captions with values
// underneath, in pages of at most 120 pixels of text turned with Up and Down; a thin bar
// at the edge shows the page.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <utility>
#include <vector>

#include "Dash/screens/CMeterValues.h"

class QLabel;
class QTextEdit;

class SorrelLowInformation : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kPageHeight = 120;

  explicit SorrelLowInformation(QWidget* parent = nullptr);

  // Copies the record, rebuilds the items, counts the pages and shows page 0.
  void SetMeters(const CMeterValues* meters);
  void ShowPage(int32_t page);
  // 3 Down, 0 Up, 6 Cancel (hides, back to page 0); others do nothing.
  void HandleButton(int button);

  // Replaces the items (what SetMeters builds), for checks of the paging rule.
  void SetItems(const std::vector<std::pair<QString, QString>>& items);
  // Read-only accessors for checks.
  const std::vector<std::pair<QString, QString>>& Items() const { return m_items; }
  int32_t Page() const { return m_page; }
  uint32_t PageCount() const { return m_pageCount; }
  // The height the paging rule gives one item.
  int ItemHeight(size_t index) const;

  // Minutes as the screen shows hours: "m/60.(m/6)%10 " followed by the text HOURS.
  static QString Hours(uint32_t minutes);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int TextHeight(const QString& text) const;
  // The first item of each page by the paging rule.
  std::vector<size_t> PageStarts() const;

  QLabel* m_title;
  QTextEdit* m_info;
  CMeterValues m_meters{};
  std::vector<std::pair<QString, QString>> m_items;  // caption, value
  int32_t m_page = 0;
  uint32_t m_pageCount = 1U;
  bool m_rightToLeft = false;
};
