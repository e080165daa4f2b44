#pragma once
// The three-row scrolling menu of every menu screen: an ordered list of items, three shown
// at a time, one highlighted, moved by Up and Down, with small icons per row and a thin
// scroll bar once there are more than three items. Mirrored for the right-to-left language.
// GUI thread only; it reacts to nothing by itself.
#include <QPalette>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

class QLabel;

enum NMenuItemType : int32_t {
  ItemPlain = 1,
  ItemSubmenu = 2,
  ItemCheck = 3,
  ItemChoice = 4,
  ItemReset = 9,
  ItemHeading = 10,
};

struct NMenuItem {
  QString text;
  int32_t id;
  int32_t type;
  int32_t state;  // check and choice items: 1 marked, anything else unmarked
};

class NMenu : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 128;
  static constexpr int kHeight = 48;
  static constexpr int kRows = 3;

  explicit NMenu(QWidget* parent = nullptr);
  ~NMenu() override;

  void AddItem(const QString& text, int32_t id, int32_t type, int32_t state);
  // 0 the previous selectable item, 1 the next one (wrapping); headings are skipped.
  void MoveSelection(int direction);
  // Makes the item with that id current and marked, clearing every other choice item.
  void SelectItem(int32_t id);
  // The id of the current item; -1 for an empty menu.
  int32_t CurrentItemId() const;

  // Read-only accessors for checks.
  int32_t TopIndex() const { return m_top; }
  int32_t HighlightedRow() const { return m_row; }
  bool RightToLeft() const { return m_rightToLeft; }
  const std::vector<NMenuItem>& Items() const { return m_items; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Step(int direction);
  void RefreshRows();
  void ShowRow(int row, const NMenuItem& item, bool highlighted);
  QString IconFor(const NMenuItem& item, bool highlighted) const;

  QLabel* m_text[kRows];
  QLabel* m_icon[kRows];
  QPalette m_normal;
  QPalette m_highlight;
  std::vector<NMenuItem> m_items;
  int32_t m_top = 0;
  int32_t m_row = 0;
  bool m_rightToLeft = false;
};
