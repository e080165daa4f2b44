/*
 * Gives screens their shared palette, fonts, layout language and way of opening. The functions
 * hold no state: the language code is read from the settings at each call, so a screen that reads
 * it once keeps its layout.
 */
#include "Dash/screens/DashScreenLook.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "Dash/screens/CNetworkStatus.h"

void DashApplyScreenColours(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, DashBackgroundColour());
  palette.setColor(QPalette::WindowText, Qt::black);
  palette.setColor(QPalette::Highlight, DashHighlightColour());
  palette.setColor(QPalette::HighlightedText, DashBackgroundColour());
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

QFont DashLabelFont(const QString& family, int pointSize) { return DashFont(family, pointSize, 75); }

QFont DashFont(const QString& family, int pointSize, int weight) {
  QFont font(family, -1, weight, false);
  // Replaces the unset point size (-1) passed above; 11 points become (2200 + 72) / 144 = 15
  // pixels.
  font.setPixelSize(DashFontPixels(pointSize));
  return font;
}

int DashLanguageCode() {
  CNetworkStatus const status;
  std::string value;
  if (status.GetSetting("SCANNER_LANG", value) != 0 || value.empty()) return 0;
  // strtol sets errno on overflow but never clears it, so an old error would look like a failure.
  errno = 0;
  char* end = nullptr;
  long const code = std::strtol(value.c_str(), &end, 10);
  // Trailing characters, as in "14x", reject the whole value; the range test matters where long is
  // wider than 32 bits.
  if (errno != 0 || *end != '\0' || code < -0x7FFFFFFFL - 1 || code > 0x7FFFFFFFL) return 0;
  return static_cast<int>(code);
}

void DashOpenScreen(QWidget* screen) {
  screen->setVisible(true);
  screen->activateWindow();
  QApplication::setActiveWindow(screen);
  screen->raise();
}

bool DashIsActiveWindow(const QWidget* screen) { return screen != nullptr && QApplication::activeWindow() == screen; }
