/*
 * Keeps one Qt application for the whole process and offers helpers that run its event loop and
 * read widgets back as pictures. The constructor compares the requested mode with the one kept in
 * the globals and builds anew only when they differ. The helpers hold no state and need that
 * application to exist first.
 */
#include "tests/Dash/support/panel_test_app.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QStyleFactory>
#include <QWidget>
#include <cstring>

namespace {

// QCoreApplication refers to argc and argv for its whole life, so they have static storage instead
// of living in the constructor.
int g_argc = 1;
char g_name[] = "dash";
char* g_argv[] = {g_name, nullptr};
QCoreApplication* g_app = nullptr;
PanelTestApp::Mode g_mode = PanelTestApp::Mode::Gui;

}  // namespace

PanelTestApp::PanelTestApp(Mode mode) {
  if (g_app != nullptr && g_mode == mode) return;
  delete g_app;
  g_app = nullptr;
  g_mode = mode;
  // Qt reads these variables while the application is constructed, so they are set first; a
  // platform chosen by the caller stands.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "1");
  qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "0");
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  if (mode == Mode::Headless) {
    g_app = new QCoreApplication(g_argc, g_argv);
    return;
  }
  QApplication::setDesktopSettingsAware(false);  // no desktop theme's fonts or palette
  g_app = new QApplication(g_argc, g_argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QFont font(kPanelTestFont);
  font.setPixelSize(11);
  QApplication::setFont(font);
}

PanelTestApp::~PanelTestApp() = default;

bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer const deadline(timeoutMs);
  while (!done()) {
    // The condition is tested before the deadline, so a timeout of 0 still succeeds when done()
    // already holds.
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

std::string GrabToPng(QWidget* widget, const std::string& folder, const std::string& name) {
  std::string const path = folder + "/" + name;
  return widget->grab().save(QString::fromStdString(path), "PNG") ? path : std::string();
}

QColor PixelAt(QWidget* widget, QPoint point) { return widget->grab().toImage().pixelColor(point); }

// The system's font library keeps a cache for the whole process, which the leak checker
// of the sanitizer builds would report at exit; it is not ours to free.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n";
}
