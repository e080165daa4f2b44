#include "tests/Dash/support/panel_screen.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "tests/Dash/support/panel_test_app.h"

namespace {

// The stacking order of the top-level widgets, bottom first.
class WindowStack : public QObject {
 public:
  explicit WindowStack(QObject* parent) : QObject(parent) {
    for (QWidget* const w : QApplication::topLevelWidgets()) {
      if (w->isVisible()) m_stack.push_back(w);
    }
  }
  std::vector<QWidget*> Visible() {
    std::vector<QWidget*> shown;
    for (const QPointer<QWidget>& w : m_stack) {
      if (!w.isNull() && w->isVisible()) shown.push_back(w.data());
    }
    return shown;
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (!object->isWidgetType() || !static_cast<QWidget*>(object)->isWindow()) return false;
    QWidget* const window = static_cast<QWidget*>(object);
    switch (event->type()) {
      case QEvent::Show:
        if (!event->spontaneous()) ToTop(window);
        break;
      case QEvent::ZOrderChange: ToTop(window); break;
      case QEvent::Hide: Remove(window); break;
      default: break;
    }
    return false;  // watched only
  }

 private:
  void Remove(QWidget* window) {
    m_stack.erase(std::remove_if(m_stack.begin(), m_stack.end(),
                                 [window](const QPointer<QWidget>& w) { return w.isNull() || w.data() == window; }),
                  m_stack.end());
  }
  void ToTop(QWidget* window) {
    Remove(window);
    m_stack.push_back(window);
  }
  std::vector<QPointer<QWidget>> m_stack;
};

QPointer<WindowStack> g_stack;

}  // namespace

void TrackPanelWindows() {
  QCoreApplication* const app = QCoreApplication::instance();
  if (app == nullptr || (!g_stack.isNull() && g_stack->parent() == app)) return;
  g_stack = new WindowStack(app);  // goes with the application
  app->installEventFilter(g_stack.data());
}

QImage GrabPanelScreen() {
  QImage screen(PanelScreenSize(), QImage::Format_RGB32);
  screen.fill(Qt::black);
  if (g_stack.isNull()) return screen;
  QPainter painter(&screen);
  for (QWidget* const window : g_stack->Visible()) painter.drawPixmap(0, 0, window->grab());
  return screen;
}

std::string CompareWithReference(const QImage& image, const std::string& name, const std::string& failureFolder) {
  QString const reference = QString::fromStdString(std::string(NVQ_DASH_REFERENCES) + "/" + name + ".png");
  QImage const shown = image.convertToFormat(QImage::Format_RGB32);
  QImage const expected = QImage(reference).convertToFormat(QImage::Format_RGB32);
  if (expected.isNull() && qgetenv("NVQ_WRITE_REFERENCES") == "1") {
    return shown.save(reference, "PNG") ? std::string() : "cannot write " + reference.toStdString();
  }
  std::string difference;
  if (expected.isNull()) {
    difference = "no reference picture " + reference.toStdString();
  } else if (expected.size() != shown.size()) {
    difference = "size differs from " + reference.toStdString();
  } else {
    int differing = 0;
    for (int y = 0; y < shown.height(); ++y) {
      for (int x = 0; x < shown.width(); ++x) differing += shown.pixel(x, y) != expected.pixel(x, y) ? 1 : 0;
    }
    if (differing != 0) difference = std::to_string(differing) + " pixels differ from " + reference.toStdString();
  }
  if (!difference.empty()) {
    std::string const saved = failureFolder + "/" + name + ".png";
    difference += shown.save(QString::fromStdString(saved), "PNG") ? "; the screen is " + saved : "";
  }
  return difference;
}
