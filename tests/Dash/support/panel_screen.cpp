#include "tests/Dash/support/panel_screen.h"

#include <QFontMetrics>
#include <QLabel>
#include <algorithm>
#include <cstdlib>

#include "Dash/screens/DashDisplay.h"

void TrackPanelWindows() { DashTrackWindows(); }

QImage GrabPanelScreen() { return DashGrabScreen().toImage().convertToFormat(QImage::Format_RGB32); }

std::string CompareWithReferenceFile(const QImage& image, const std::string& referencePng,
                                     const std::string& failureFolder) {
  constexpr int kTolerance = 24;
  constexpr double kMostDiffering = 0.005;
  QString const reference = QString::fromStdString(referencePng);
  QImage const shown = image.convertToFormat(QImage::Format_RGB32);
  if (qgetenv("NVQ_UPDATE_REFERENCE_IMAGES") == "1") {
    return shown.save(reference, "PNG") ? std::string() : "cannot write " + referencePng;
  }
  QImage const expected = QImage(reference).convertToFormat(QImage::Format_RGB32);
  if (expected.isNull()) return "no reference picture " + referencePng;
  std::string difference;
  QImage diff(shown.size(), QImage::Format_RGB32);
  diff.fill(Qt::black);
  if (expected.size() != shown.size()) {
    difference = "size differs from " + referencePng;
  } else {
    int differing = 0;
    for (int y = 0; y < shown.height(); ++y) {
      for (int x = 0; x < shown.width(); ++x) {
        QRgb const a = shown.pixel(x, y);
        QRgb const b = expected.pixel(x, y);
        int const dr = std::abs(qRed(a) - qRed(b));
        int const dg = std::abs(qGreen(a) - qGreen(b));
        int const db = std::abs(qBlue(a) - qBlue(b));
        if (std::max({dr, dg, db}) > kTolerance) {
          ++differing;
          diff.setPixel(x, y, qRgb(255, 0, 0));
        } else {
          diff.setPixel(x, y, qRgb(std::min(255, dr * 8), std::min(255, dg * 8), std::min(255, db * 8)));
        }
      }
    }
    int const pixels = shown.width() * shown.height();
    if (differing > static_cast<int>(pixels * kMostDiffering)) {
      difference = std::to_string(differing) + " of " + std::to_string(pixels) + " pixels differ from " + referencePng;
    }
  }
  if (difference.empty()) return difference;
  std::string stem = referencePng.substr(referencePng.find_last_of('/') + 1U);
  if (stem.size() > 4U && stem.compare(stem.size() - 4U, 4U, ".png") == 0) stem.resize(stem.size() - 4U);
  std::string const grab = failureFolder + "/" + stem + "_new.png";
  std::string const picture = failureFolder + "/" + stem + "_diff.png";
  if (shown.save(QString::fromStdString(grab), "PNG")) difference += "; the screen is " + grab;
  if (diff.save(QString::fromStdString(picture), "PNG")) difference += ", the difference " + picture;
  return difference;
}

std::string CompareWithReference(const QImage& image, const std::string& name, const std::string& failureFolder) {
  return CompareWithReferenceFile(image, std::string(NVQ_DASH_REFERENCES) + "/" + name + ".png", failureFolder);
}

std::string TextFitsLabel(const QLabel& label, const QString& text) {
  int flags = static_cast<int>(label.alignment());
  if (label.wordWrap()) flags |= Qt::TextWordWrap;
  // An indent takes its room from the side the text is aligned to.
  int width = label.width();
  if (label.indent() > 0 && (label.alignment() & (Qt::AlignLeft | Qt::AlignRight)) != 0) width -= label.indent();
  QFontMetrics const metrics(label.font());
  QRect const needed = metrics.boundingRect(QRect(0, 0, width, label.height()), flags, text);
  bool const fits = needed.height() <= label.height() && (label.wordWrap() || needed.width() <= width);
  if (fits) return std::string();
  return "\"" + text.toStdString() + "\" needs " + std::to_string(needed.width()) + " x " +
         std::to_string(needed.height()) + " in " + std::to_string(width) + " x " + std::to_string(label.height());
}

std::string TextFitsLine(const QLabel& label, const QString& text) {
  int width = label.width();
  if (label.indent() > 0 && (label.alignment() & (Qt::AlignLeft | Qt::AlignRight)) != 0) width -= label.indent();
  QFontMetrics const metrics(label.font());
  QRect const needed =
      metrics.boundingRect(QRect(0, 0, width, label.height()), Qt::AlignLeft | Qt::TextSingleLine, text);
  if (needed.width() <= width && !text.contains('\n') && !text.contains("<br/>")) return std::string();
  return "\"" + text.toStdString() + "\" needs " + std::to_string(needed.width()) + " on one line in " +
         std::to_string(width);
}
