#pragma once
// The panel's test harness: one Qt application per test case (ctest runs each case
// in its own process), GUI on Qt's offscreen platform or headless, with the look
// pinned so pictures compare: one widget style, scale factor 1, fixed fonts. The
// panel's screen is 128 x 128 pixels; offscreen's own screen is not, so code under
// test is given the panel size explicitly.
#include <QColor>
#include <QCoreApplication>
#include <QPoint>
#include <QSize>
#include <functional>
#include <memory>
#include <string>

class QWidget;

constexpr int kPanelWidth = 128;
constexpr int kPanelHeight = 128;
inline QSize PanelScreenSize() { return QSize(kPanelWidth, kPanelHeight); }

// The application lives until the process ends (Qt's offscreen platform does not
// give its screen back when the application goes); a later PanelTestApp of the same
// mode reuses it, one of the other mode replaces it.
class PanelTestApp {
 public:
  enum class Mode { Gui, Headless };
  explicit PanelTestApp(Mode mode);
  ~PanelTestApp();
  PanelTestApp(const PanelTestApp&) = delete;
  PanelTestApp& operator=(const PanelTestApp&) = delete;

  QCoreApplication& App() { return *QCoreApplication::instance(); }
};

// The fonts the harness pins: text pages and labels render with these families.
constexpr char kPanelTestFont[] = "DejaVu Sans";

// Runs the event loop until done() holds or timeoutMs passed; true when it held.
bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs);

// Grabs the widget (as the screen shows it) to folder/name as PNG; the path, or an
// empty text when saving failed.
std::string GrabToPng(QWidget* widget, const std::string& folder, const std::string& name);
// The colour of one pixel of the widget's grab.
QColor PixelAt(QWidget* widget, QPoint point);
