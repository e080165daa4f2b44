#include "Dash/screens/DashDisplay.h"

#include <sys/stat.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "platform/settings/scanner_settings.h"

namespace {

QSize g_configured(128, 128);  // GUI thread only

bool HasRealScreen() {
  QString const platform = QGuiApplication::platformName();
  return platform == "linuxfb" || platform == "xcb";
}

}  // namespace

std::unique_ptr<QCoreApplication> DashCreateApplication(bool gui, int& argc, char** argv) {
  if (!gui) return std::make_unique<QCoreApplication>(argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "linuxfb");
  auto app = std::make_unique<QApplication>(argc, argv);
  QApplication::setOverrideCursor(Qt::BlankCursor);  // no pointer is ever shown
  return app;
}

bool DashFrameBufferPresent() {
  struct stat st;
  return stat(ScannerDevicePath(ScannerDevice::FrameBuffer).c_str(), &st) == 0;
}

void DashDisplayConfigureSize(QSize size) { g_configured = size; }

QSize DashScreenSize() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return QSize();
  if (!HasRealScreen()) return g_configured;
  QScreen* const screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->size() : QSize();
}

QPixmap DashGrabScreen(QWidget* widget) {
  if (HasRealScreen()) {
    if (QScreen* const screen = QGuiApplication::primaryScreen()) return screen->grabWindow(0);
  }
  return widget != nullptr ? widget->grab() : QPixmap();
}
