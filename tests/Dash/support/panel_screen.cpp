/*
 * Grabs and compares screen pictures and checks whether texts fit their labels; the checks return
 * an empty string for a pass and a description for a failure. Pictures are compared pixel by pixel
 * after both sides are brought to the same 32-bit format. TextFitsLabel and TextFitsLine first ask
 * the font metrics for the room needed, then hand over to TextInkFitsLabel. That one has InkBox
 * draw the text on an oversized canvas and tests whether the ink found lies within the label.
 */
#include "tests/Dash/support/panel_screen.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>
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
  // Update mode comes before the reference is loaded, so it can also create a picture that does
  // not exist yet.
  if (qgetenv("NVQ_UPDATE_REFERENCE_IMAGES") == "1") {
    return shown.save(reference, "PNG") ? std::string() : "cannot write " + referencePng;
  }
  QImage const expected = QImage(reference).convertToFormat(QImage::Format_RGB32);
  // Converting a null image gives a null image, so a file that failed to load is still caught
  // here.
  if (expected.isNull()) return "no reference picture " + referencePng;
  std::string difference;
  QImage diff(shown.size(), QImage::Format_RGB32);
  diff.fill(Qt::black);
  // Sizes must match before the loop, which reads both images at the same coordinates; on a
  // mismatch the difference picture stays black.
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
        // The largest channel difference decides, so 24 in all three channels passes and 25 in one
        // alone counts.
        if (std::max({dr, dg, db}) > kTolerance) {
          ++differing;
          diff.setPixel(x, y, qRgb(255, 0, 0));
        } else {
          // Scaling by 8 makes small shades visible: a difference of 3 shows as 24, and the
          // largest tolerated one, 24, as 192.
          diff.setPixel(x, y, qRgb(std::min(255, dr * 8), std::min(255, dg * 8), std::min(255, db * 8)));
        }
      }
    }
    int const pixels = shown.width() * shown.height();
    // The limit is rounded down: 128 x 128 is 16384 pixels, 0.5 % is 81.92, so 81 differing pixels
    // pass and 82 fail.
    if (differing > static_cast<int>(pixels * kMostDiffering)) {
      difference = std::to_string(differing) + " of " + std::to_string(pixels) + " pixels differ from " + referencePng;
    }
  }
  if (difference.empty()) return difference;
  std::string stem = referencePng.substr(referencePng.find_last_of('/') + 1U);
  // A reference ending in menu.png gives menu_new.png and menu_diff.png.
  if (stem.size() > 4U && stem.compare(stem.size() - 4U, 4U, ".png") == 0) stem.resize(stem.size() - 4U);
  std::string const grab = failureFolder + "/" + stem + "_new.png";
  std::string const picture = failureFolder + "/" + stem + "_diff.png";
  // A picture that cannot be saved only loses its mention; the comparison still fails.
  if (shown.save(QString::fromStdString(grab), "PNG")) difference += "; the screen is " + grab;
  if (diff.save(QString::fromStdString(picture), "PNG")) difference += ", the difference " + picture;
  return difference;
}

std::string CompareWithReference(const QImage& image, const std::string& name, const std::string& failureFolder) {
  return CompareWithReferenceFile(image, std::string(NVQ_DASH_REFERENCES) + "/" + name + ".png", failureFolder);
}

namespace {

// The box of the ink the label's text leaves when nothing clips it, in the label's own
// coordinates (null for no ink): laid out as QLabel lays out a plain text (its contents
// rectangle, the indent taken off the side the text is aligned to, the alignment mirrored
// for a right-to-left text, word wrap) and drawn with the label's font on a canvas with
// room on every side. A pixel a quarter covered or more is ink.
QRect InkBox(const QLabel& label, const QString& text) {
  Qt::LayoutDirection const direction = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
  // visualAlignment marks its result as absolute, so drawText does not mirror it again and the
  // indent tests below see the real side.
  int align = static_cast<int>(QStyle::visualAlignment(direction, label.alignment()));
  if (label.wordWrap()) align |= Qt::TextWordWrap;
  QRect area = label.contentsRect().adjusted(label.margin(), label.margin(), -label.margin(), -label.margin());
  int const indent = label.indent();
  // A negative indent, QLabel's default, takes no room here, and centred text is not shifted.
  if (indent > 0) {
    if ((align & Qt::AlignLeft) != 0) area.setLeft(area.left() + indent);
    if ((align & Qt::AlignRight) != 0) area.setRight(area.right() - indent);
    if ((align & Qt::AlignTop) != 0) area.setTop(area.top() + indent);
    if ((align & Qt::AlignBottom) != 0) area.setBottom(area.bottom() - indent);
  }
  // A label 100 wide gets 164 on either side, a canvas of 428; ink at canvas x 160 is then
  // reported as -4, left of the label.
  int const padX = label.width() + 64;
  int const padY = label.height() + 64;
  QImage canvas(label.width() + 2 * padX, label.height() + 2 * padY, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the canvas pixels are read.
    QPainter painter(&canvas);
    painter.setFont(label.font());
    painter.setPen(Qt::black);
    int const force = direction == Qt::RightToLeft ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
    painter.drawText(area.translated(padX, padY), align | force | Qt::TextDontClip, text);
  }
  // The bounds start inverted so that the first ink pixel sets all four; right staying at -1 means
  // no ink was found.
  int left = canvas.width();
  int top = canvas.height();
  int right = -1;
  int bottom = -1;
  for (int y = 0; y < canvas.height(); ++y) {
    const QRgb* const line = reinterpret_cast<const QRgb*>(canvas.constScanLine(y));
    for (int x = 0; x < canvas.width(); ++x) {
      if (qAlpha(line[x]) < 64) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return QRect();
  return QRect(QPoint(left - padX, top - padY), QPoint(right - padX, bottom - padY));
}

}  // namespace

std::string TextInkFitsLabel(const QLabel& label, const QString& text) {
  if (label.textFormat() == Qt::RichText || (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
    return "\"" + text.toStdString() + "\" is rich text, which this check does not lay out";
  }
  QRect const ink = InkBox(label, text);
  // A text without ink, such as blanks, fits. QRect edges are inclusive, so a label 100 wide holds
  // ink at x 0 to 99.
  if (ink.isNull() || label.rect().contains(ink)) return std::string();
  return "\"" + text.toStdString() + "\" leaves ink at x " + std::to_string(ink.left()) + ".." +
         std::to_string(ink.right()) + ", y " + std::to_string(ink.top()) + ".." + std::to_string(ink.bottom()) +
         " of a label of " + std::to_string(label.width()) + " x " + std::to_string(label.height());
}

std::string TextFitsLabel(const QLabel& label, const QString& text) {
  int flags = static_cast<int>(label.alignment());
  if (label.wordWrap()) flags |= Qt::TextWordWrap;
  // An indent takes its room from the side the text is aligned to.
  int width = label.width();
  // With an indent of 4, a left-aligned text in a label 100 wide has 96 left, while a centred one
  // keeps 100.
  if (label.indent() > 0 && (label.alignment() & (Qt::AlignLeft | Qt::AlignRight)) != 0) width -= label.indent();
  QFontMetrics const metrics(label.font());
  QRect const needed = metrics.boundingRect(QRect(0, 0, width, label.height()), flags, text);
  // Width is not tested for a wrapping label; a word too wide for it is left to the ink check.
  bool const fits = needed.height() <= label.height() && (label.wordWrap() || needed.width() <= width);
  if (fits) return TextInkFitsLabel(label, text);
  return "\"" + text.toStdString() + "\" needs " + std::to_string(needed.width()) + " x " +
         std::to_string(needed.height()) + " in " + std::to_string(width) + " x " + std::to_string(label.height());
}

std::string TextFitsLine(const QLabel& label, const QString& text) {
  int width = label.width();
  if (label.indent() > 0 && (label.alignment() & (Qt::AlignLeft | Qt::AlignRight)) != 0) width -= label.indent();
  QFontMetrics const metrics(label.font());
  QRect const needed =
      metrics.boundingRect(QRect(0, 0, width, label.height()), Qt::AlignLeft | Qt::TextSingleLine, text);
  // TextSingleLine lays a newline out as a space, so the measured width would not reveal a break;
  // both break forms are searched for in the text itself. The height is left to the ink check.
  if (needed.width() <= width && !text.contains('\n') && !text.contains("<br/>")) return TextInkFitsLabel(label, text);
  return "\"" + text.toStdString() + "\" needs " + std::to_string(needed.width()) + " on one line in " +
         std::to_string(width);
}
