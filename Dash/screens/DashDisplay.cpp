/*
 * Sets up the application and answers how large the display is and what it shows. On "linuxfb" and
 * "xcb" both answers come from Qt's primary screen. Elsewhere the size is the configured one, and
 * a grab is painted from the window order that an event filter on the application records. That
 * record starts with DashTrackWindows, so without that call such a grab is plain black.
 */
#include "Dash/screens/DashDisplay.h"

#include <sys/stat.h>

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "platform/settings/scanner_settings.h"

namespace {

QSize g_configured(128, 128);  // GUI thread only

bool HasRealScreen() {
  QString const platform = QGuiApplication::platformName();
  return platform == "linuxfb" || platform == "xcb";
}

// The stacking order of the top-level widgets, bottom first.
class WindowStack : public QObject {
 public:
  explicit WindowStack(QObject* parent) : QObject(parent) {
    for (QWidget* const w : QApplication::topLevelWidgets()) {
      if (w->isVisible()) m_stack.push_back(w);
    }
  }
  // Bottom first, so painting in this order leaves the front window on top. The QPointer check
  // skips windows destroyed since they were recorded.
  std::vector<QWidget*> Visible() const {
    std::vector<QWidget*> shown;
    for (const QPointer<QWidget>& w : m_stack) {
      if (!w.isNull() && w->isVisible()) shown.push_back(w.data());
    }
    return shown;
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    // Installed on the application, the filter sees the events of all its GUI-thread objects, so
    // child widgets and non-widgets are dropped here.
    if (!object->isWidgetType() || !static_cast<QWidget*>(object)->isWindow()) return false;
    QWidget* const window = static_cast<QWidget*>(object);
    switch (event->type()) {
      case QEvent::Show:
        // A spontaneous show comes from the window system, not from a call in the program, and
        // leaves the order alone.
        if (!event->spontaneous()) ToTop(window);
        break;
      case QEvent::ZOrderChange: ToTop(window); break;
      case QEvent::Hide: Remove(window); break;
      default: break;
    }
    return false;  // watched only
  }

 private:
  // Also sweeps out entries whose window has been destroyed, so dead pointers do not pile up.
  void Remove(QWidget* window) {
    m_stack.erase(std::remove_if(m_stack.begin(), m_stack.end(),
                                 [window](const QPointer<QWidget>& w) { return w.isNull() || w.data() == window; }),
                  m_stack.end());
  }
  // Removing first keeps one entry per window: with A, B, C recorded, raising A gives B, C, A.
  void ToTop(QWidget* window) {
    Remove(window);
    m_stack.push_back(window);
  }
  std::vector<QPointer<QWidget>> m_stack;
};

QPointer<WindowStack> g_stack;  // GUI thread only; goes with its application

}  // namespace

void DashTrackWindows() {
  QCoreApplication* const app = QCoreApplication::instance();
  if (qobject_cast<QApplication*>(app) == nullptr) return;  // no windows without widgets
  // A repeated call keeps the existing record. The stack is the application's child, so a new
  // application finds the pointer null and gets a filter of its own.
  if (!g_stack.isNull() && g_stack->parent() == app) return;
  g_stack = new WindowStack(app);
  app->installEventFilter(g_stack.data());
}

std::unique_ptr<QCoreApplication> DashCreateApplication(bool gui, int& argc, char** argv) {
  if (!gui) return std::make_unique<QCoreApplication>(argc, argv);
  // Has to come before the QApplication is constructed, which reads the variable to pick its
  // platform.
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

QPixmap DashGrabScreen() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return QPixmap();
  if (HasRealScreen()) {
    QScreen* const screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->grabWindow(0) : QPixmap();
  }
  QPixmap shown(DashScreenSize());
  // An invalid size gives a null pixmap, which cannot be painted on.
  if (shown.isNull()) return shown;
  shown.fill(Qt::black);
  if (g_stack.isNull()) return shown;
  QPainter painter(&shown);
  for (QWidget* const window : g_stack->Visible()) painter.drawPixmap(0, 0, window->grab());
  return shown;
}
