#include "Dash/screens/DashScreenLook.h"

#include <QPalette>
#include <QWidget>

void DashApplyScreenColours(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, DashBackgroundColour());
  palette.setColor(QPalette::WindowText, Qt::black);
  palette.setColor(QPalette::Highlight, DashHighlightColour());
  palette.setColor(QPalette::HighlightedText, DashBackgroundColour());
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

QFont DashLabelFont(const QString& family, int pointSize) {
  QFont font(family, -1, 75, false);
  font.setPixelSize(DashFontPixels(pointSize));
  return font;
}
