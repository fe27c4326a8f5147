#pragma once

// The structure of one JPEG stream as the photo optimiser accepts it: plain
// 8-bit three-component baseline or progressive frames, metadata segments
// it knows how to carry (JFIF, Exif, XMP, ICC profile, Photoshop, comments)
// before the first image segment, and nothing after the end marker. Every
// other stream is refused with the reason the optimiser replies with.
//
//   JpegLayout layout = JpegLayout::read(bytes);   // throws JpegSkip
//   QByteArray image = layout.imageStream();       // SOI + image segments, no metadata

#include <QByteArray>
#include <QString>

#include <stdexcept>
#include <vector>

namespace orlimar {

// A refusal: the stream is not optimised, for reason (a reason value name:
// "unsupported", "unknownResources", "hdr", "limits" or "pixelFormat").
class JpegSkip : public std::runtime_error {
 public:
  explicit JpegSkip(const char* reason) : std::runtime_error(reason) {}
  QString reason() const { return QString::fromLatin1(what()); }
};

// Bytes [start, end) of the parsed stream.
struct JpegRange {
  qsizetype start = 0;
  qsizetype end = 0;
  qsizetype size() const { return end - start; }
  bool operator==(const JpegRange&) const = default;
};

inline constexpr int kJpegLayoutMaxSegments = 4096;
inline constexpr qsizetype kJpegLayoutMaxMetadata = 4194304;

struct JpegLayout {
  QByteArray bytes;  // the parsed stream (shared, not copied)
  int width = 0;
  int height = 0;
  bool standard420 = false;  // component ids 1, 2, 3 sampled 2x2, 1x1, 1x1
  // Every kept APPn and COM segment, from its first FF (fill bytes
  // included) to its end, in stream order.
  std::vector<JpegRange> metadataSegments;
  // Frame header, tables, restart interval, scan headers, each scan's
  // entropy-coded data and the end marker, in stream order.
  std::vector<JpegRange> imageSegments;

  static JpegLayout read(const QByteArray& bytes);

  qsizetype metadataBytes() const;
  qsizetype imageBytes() const;
  // FF D8 followed by the image segments.
  QByteArray imageStream() const;
  // The bytes of each metadata segment, in order.
  std::vector<QByteArray> metadata() const;
};

}  // namespace orlimar
