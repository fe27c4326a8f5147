/*
 * Feeds raw bytes to the fragmented MP4 remuxer and to the movie box reader, and swallows only
 * VideoMP4::Failure, so another exception or a crash still reaches the caller.
 */
#include "video/video_fuzz_entry.h"

#include <QByteArray>

#include "video/video_movie.h"
#include "video/video_mp4.h"

namespace orlimar::video {

int fuzzRemuxFragmented(const std::uint8_t* data, std::size_t size) {
  if (size > std::size_t(VideoMP4::kMaxBytes)) return 0;
  // Borrows the caller's buffer without copying, so bytes must not outlive this call.
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
  // Each duration has its own try, so a failure at 0.5 still lets 1.0 and 120.0 run.
  for (const double seconds : {0.5, 1.0, 120.0}) {
    try {
      VideoMP4::remux(bytes, seconds);
    } catch (const VideoMP4::Failure&) {}
  }
  return 0;
}

int fuzzReadMovie(const std::uint8_t* data, std::size_t size) {
  try {
    VideoMemoryAsset source(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (const std::optional<Movie> movie = readMovie(source)) {
      for (const MovieTrack& track : movie->tracks) {
        metadataIdentifiers(track.sampleEntry);
        track.editedDuration();
      }
    }
  } catch (const VideoMP4::Failure&) {}  // empty or above 64 MiB: no movie
  return 0;
}

}  // namespace orlimar::video
