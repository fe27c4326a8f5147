#pragma once

// Encoded image bytes for tests that decode: a flat image of a given size
// written by Qt's image plug-ins.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>

namespace orlimar::engine::testkit {

inline QByteArray encodedImage(int width, int height, const char* format = "png", QColor colour = Qt::darkCyan) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter(&buffer, format).write(image);
  return out;
}

}  // namespace orlimar::engine::testkit
