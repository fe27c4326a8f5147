#pragma once

// What a compression job may do with a source video, decided from facts read
// out of it before anything is decoded: the output size, bit rates, audio
// settings, frame rate, exact duration, time scale and display transform, or
// the reason the source is left alone.
//
//   VideoCompressionPlan plan = VideoCompressionPlan::make(facts, quality);  // throws VideoCompressionReason

#include <QString>
#include <QUrl>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace orlimar::video {

// Outcome of a job and the error every stage throws; the names go to App.
enum class VideoCompressionReason {
  optimized,
  noSavings,
  protectedContent,
  unsupported,
  limits,
  verification,
  failed,
  cancelled
};
QString reasonName(VideoCompressionReason reason);

// A rational time: value / scale seconds.
struct RationalTime {
  int64_t value = 0;
  int32_t scale = 1;
  double seconds() const { return scale > 0 ? double(value) / double(scale) : std::nan(""); }
};

// a, b, c, d, tx, ty of a display transform (x' = a x + c y + tx, y' = b x + d y + ty).
using Transform = std::array<double, 6>;

struct VideoSourceFacts {
  bool hasProtectedContent = false;
  int videoTracks = 0;
  int audioTracks = 0;
  int metadataTracks = 0;
  int trackCount = 0;
  std::vector<QString> assetMetadataIdentifiers;
  double assetDurationSeconds = 0;
  // The video track.
  bool isStereo = false;
  bool isHDR = false;
  bool hasAlpha = false;
  double width = 0;
  double height = 0;
  bool hasFormat = false;
  uint32_t subtype = 0;  // sample entry four-character code
  QByteArray avcC;
  QByteArray hvcC;
  float nominalFrameRate = 0;
  RationalTime start;
  RationalTime duration;
  Transform transform{1, 0, 0, 1, 0, 0};
  int32_t naturalTimeScale = 0;
  // The audio track, when there is one.
  bool audioHasFormat = false;
  double audioRate = 0;
  uint32_t audioChannels = 0;
  RationalTime audioStart;
  RationalTime audioDuration;
};

struct VideoCompressionPlan {
  bool hasAudio = false;
  int metadataTracks = 0;
  int width = 0;
  int height = 0;
  int64_t bitrate = 0;
  int64_t audioBitrate = 0;
  int channels = 0;
  double audioRate = 0;
  double fps = 0;
  double seconds = 0;
  RationalTime duration;
  int32_t videoScale = 0;
  Transform transform{1, 0, 0, 1, 0, 0};

  static VideoCompressionPlan make(const VideoSourceFacts& facts, int quality);
};

bool hasCaptureMarker(const QString& identifier);

// The media proxy's address of one item: http://127.0.0.1:<port>/<32 hex>/<32 hex>, nothing else.
std::optional<QUrl> loopbackSourceURL(const QString& text);
// A plain local .mp4, .mov or .m4v file URL without host, query or fragment.
std::optional<QUrl> localSourceURL(const QString& text);

constexpr uint32_t fourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

}  // namespace orlimar::video
