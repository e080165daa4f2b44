/*
 * Lays out a picture label above an NMenu and translates button codes into menu moves or virtual
 * calls. A derived screen fills the menu with AddItem, sets a picture or message, and implements
 * ItemActivated, where it reads CurrentItemId to learn what was chosen. The menu holds the
 * selection; this class stores none of its own.
 */
#include "Dash/screens/SorrelLowMenuScreen.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>

#include "Dash/screens/DashScreenLook.h"
#include "Dash/screens/NMenu.h"

namespace {
constexpr int kUp = 0, kScan = 1, kDown = 3, kConfirm = 5, kCancel = 6;
}

SorrelLowMenuScreen::SorrelLowMenuScreen(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint), m_graphic(new QLabel(this)), m_menu(new NMenu(this)) {
  // Derived constructors run after this one, so a name they set replaces this default.
  if (objectName().isEmpty()) setObjectName("SorrelLowMenuScreen");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  // Translated in a context the translations do not hold: they stay as written.
  setWindowTitle(QCoreApplication::translate("SorrelLowMenuScreen", "Dialog"));
  DashApplyScreenColours(this);
  m_graphic->setObjectName("lblGraphic");
  m_graphic->setGeometry(32, 12, 64, 64);
  m_graphic->setText(QCoreApplication::translate("SorrelLowMenuScreen", "TextLabel"));
  m_menu->setObjectName("nMenu");
  m_menu->setGeometry(0, 80, NMenu::kWidth, NMenu::kHeight);
}

SorrelLowMenuScreen::~SorrelLowMenuScreen() = default;

void SorrelLowMenuScreen::HandleButton(int button) {
  switch (button) {
    case kUp: m_menu->MoveSelection(0); break;
    case kDown: m_menu->MoveSelection(1); break;
    case kScan:
    // Scan and confirm are equivalent; the derived screen decides what the selected item does.
    case kConfirm: ItemActivated(); break;
    case kCancel: Cancel(); break;
    default: break;
  }
}

void SorrelLowMenuScreen::Cancel() { hide(); }

void SorrelLowMenuScreen::SetGraphic(const QString& resource) {
  m_graphic->setStyleSheet("background: transparent");
  m_graphic->setAttribute(Qt::WA_TranslucentBackground);
  // The pixmap replaces any text the label was showing, the placeholder from the constructor
  // included.
  m_graphic->setPixmap(QPixmap(resource));
  m_graphic->raise();
}

void SorrelLowMenuScreen::SetMessage(const QString& text) {
  m_graphic->setStyleSheet("background: transparent");
  m_graphic->setAttribute(Qt::WA_TranslucentBackground);
  m_graphic->setFont(DashLabelFont(QCoreApplication::translate("SorrelLowMenuScreen", "Open Sans"), 12));
  // The label widens from 64 to 124 pixels so that a sentence can wrap. It spans 16 to 80
  // vertically and so ends exactly where the menu begins.
  m_graphic->setGeometry(2, 16, 124, 64);
  m_graphic->setPalette(palette());
  m_graphic->setAlignment(Qt::AlignCenter);
  m_graphic->setWordWrap(true);
  m_graphic->setText(text);
}

void SorrelLowMenuScreen::AddItem(const QString& text, int32_t id, int32_t type, int32_t state) {
  m_menu->AddItem(text, id, type, state);
}
int32_t SorrelLowMenuScreen::CurrentItemId() const { return m_menu->CurrentItemId(); }
void SorrelLowMenuScreen::SelectItem(int32_t id) { m_menu->SelectItem(id); }
void SorrelLowMenuScreen::MoveSelection(int direction) { m_menu->MoveSelection(direction); }
