#pragma once
// The look every panel screen shares: 128 x 128, background (235, 235, 235) with black
// text, highlight (44, 140, 133) with text (235, 235, 235), label fonts of the family
// the screen's context translates "Open Sans" to, weight 75.
#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

constexpr int kDashScreenSide = 128;
inline QColor DashBackgroundColour() { return QColor(235, 235, 235); }
inline QColor DashHighlightColour() { return QColor(44, 140, 133); }

// Fills the widget's background with the screen colours and sets black text.
void DashApplyScreenColours(QWidget* widget);
// The panel's one font resolution, dots per inch: 100, what the display library takes
// for a frame buffer that reports no physical size. Every panel font is sized in pixels
// at this resolution, so a text takes the same room on whatever display the panel runs
// (the panel's frame buffer, the tests' offscreen platform, a desktop at 96).
constexpr int kDashFontDpi = 100;
// The pixel size of pointSize at the panel's font resolution (rounded).
constexpr int DashFontPixels(int pointSize) { return (pointSize * kDashFontDpi * 2 + 72) / (72 * 2); }
// family at pointSize (as pixels at the panel's font resolution), weight 75, not italic.
QFont DashLabelFont(const QString& family, int pointSize);
// The same with the given weight.
QFont DashFont(const QString& family, int pointSize, int weight);

// The language code a screen lays itself out for: the decimal value of the settings key
// "SCANNER_LANG" read through a network status object (0 when missing or not a number).
int DashLanguageCode();
// The language laid out right to left.
constexpr int kDashRightToLeftLanguage = 14;
// Scroll-bar thumbs and progress chunks.
inline QColor DashThumbColour() { return QColor(31, 167, 155); }

// Opening a screen over another: visible, the active window at once, in front. (A window
// shown again after a hide may already hold the platform's focus, so the platform's
// activation alone would leave the application without an active window.)
void DashOpenScreen(QWidget* screen);
// Whether the screen exists and is the application's active window.
bool DashIsActiveWindow(const QWidget* screen);
