/*
 * Copies the fuzzer's raw bytes into a buffer and drives the photo and video origin parsers over
 * it, discarding what they return.
 */
#include "import/import_fuzz_entry.h"

#include "import/media_origin_photo.h"
#include "import/media_origin_video.h"
#include "vault/media/mp4_boxes.h"

namespace orlimar {

namespace {

QByteArray bytesOf(const std::uint8_t* data, std::size_t size) {
  return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

void walk(const RangeReader& read, qint64 start, qint64 end, int depth) {
  // Each nested box costs one stack frame, so the limit keeps deeply nested input from exhausting
  // the stack.
  if (depth > 8) return;
  forEachBox(read, start, end, [&](const Box& box) {
    walk(read, box.start, box.end, depth + 1);
    return true;
  });
}

}  // namespace

int fuzzExifReader(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes = bytesOf(data, size);
  exifOrigin(bytes, true);
  // The stated size is seven bytes more than the buffer holds, so the reader also meets a source
  // that ends early.
  const OriginMeta windowed = progressiveExifMeta(bytesRangeReader(bytes), bytes.size() + 7, true);
  Q_UNUSED(windowed);
  return 0;
}

int fuzzBoxWalker(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes = bytesOf(data, size);
  const RangeReader read = bytesRangeReader(bytes);
  walk(read, 0, bytes.size(), 0);
  const OriginMeta meta = videoMetaFromReader(read, bytes.size(), true);
  Q_UNUSED(meta);
  return 0;
}

}  // namespace orlimar
