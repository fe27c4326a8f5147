#include "video/video_fuzz_entry.h"

#include <QByteArray>

#include "video/video_movie.h"
#include "video/video_mp4.h"

namespace orlimar::video {

int fuzzRemuxFragmented(const std::uint8_t* data, std::size_t size) {
  if (size > std::size_t(kMaxMp4Bytes)) return 0;
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
  for (const double seconds : {0.5, 1.0, 120.0}) {
    try {
      remuxFragmented(bytes, seconds);
    } catch (const Mp4Failure&) {}
  }
  return 0;
}

int fuzzReadMovie(const std::uint8_t* data, std::size_t size) {
  MemoryByteSource source(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
  if (const std::optional<Movie> movie = readMovie(source)) {
    for (const MovieTrack& track : movie->tracks) {
      metadataIdentifiers(track.sampleEntry);
      track.editedDuration();
    }
  }
  return 0;
}

}  // namespace orlimar::video
