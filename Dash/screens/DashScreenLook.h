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
// family at pointSize, weight 75, not italic.
QFont DashLabelFont(const QString& family, int pointSize);
