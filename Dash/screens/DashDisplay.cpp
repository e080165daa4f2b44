#include "Dash/screens/DashDisplay.h"

#include <sys/stat.h>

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
