// Picture files through Qt's image classes (QtGui; no display is needed).
#include "hostlib/port/image.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QString>

// The target is opened only after the picture has been decoded and scaled, so a source that cannot
// be read leaves an existing target untouched.
EOSPORTIMAGE OsPortImageScaleToPng(const char* source, const char* target, uint32_t width, uint32_t height) {
  // A null path or a size outside 1 to 65535 shares the decode result: 65535 is accepted, 65536 is
  // not. The upper bound also keeps the casts to int below exact.
  if (!source || !target || width == 0 || height == 0 || width > 65535 || height > 65535) return OS_PORT_IMAGE_DECODE;
  QImageReader reader(QString::fromUtf8(source));
  // The format comes from the content, not the name.
  reader.setDecideFormatFromContent(true);
  const QImage image = reader.read();
  if (image.isNull()) return OS_PORT_IMAGE_DECODE;
  const QImage scaled = image
                            .scaled(static_cast<int>(width), static_cast<int>(height), Qt::IgnoreAspectRatio,
                                    Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_RGB888);
  QFile file(QString::fromUtf8(target));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return OS_PORT_IMAGE_OPEN;
  QImageWriter writer(&file, "png");
  // QFile buffers what the writer gives it, so a write error may show only at the flush; success
  // needs both.
  if (!writer.write(scaled) || !file.flush()) {
    file.close();
    return OS_PORT_IMAGE_ENCODE;
  }
  file.close();
  return OS_PORT_IMAGE_DONE;
}
