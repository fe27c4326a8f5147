/*
 * Decides from plain facts whether a source may be compressed and with which numbers, and checks
 * the text of source addresses. The plan is built in one pass of checks, and the first that fails
 * throws its reason, so their order decides which reason is reported. Later values rest on earlier
 * ones: the output size feeds the transform and bit rate, and the audio rate feeds the video time
 * scale. The address checks stand apart from the plan and answer nullopt where the plan would
 * throw.
 */
#include "video/video_plan.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orlimar::video {

using R = VideoCompressionReason;

QString reasonName(VideoCompressionReason reason) {
  switch (reason) {
    case R::optimized:
      return QStringLiteral("optimized");
    case R::noSavings:
      return QStringLiteral("noSavings");
    case R::protectedContent:
      return QStringLiteral("protected");
    case R::unsupported:
      return QStringLiteral("unsupported");
    case R::limits:
      return QStringLiteral("limits");
    case R::verification:
      return QStringLiteral("verification");
    case R::failed:
      return QStringLiteral("failed");
    case R::cancelled:
      return QStringLiteral("cancelled");
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new reason lacks a name.
  return QStringLiteral("failed");
}

bool hasCaptureMarker(const QString& identifier) {
  const QString lower = identifier.toLower();
  // Markers must be lower case, since they are compared with the lowered identifier. They match
  // anywhere inside it.
  for (const char* marker : {"content.identifier", "still-image", "cinematic", "spatial"}) {
    if (lower.contains(QLatin1String(marker))) return true;
  }
  return false;
}

namespace {

// Accepts -1, 0 and 1 within 0.0001; 0.5 fails the rounding test and 2 the size test.
bool nearUnit(double v) {
  return std::isfinite(v) && std::abs(v - std::round(v)) <= 0.0001 && std::abs(v) <= 1.0 + 0.0001;
}

}  // namespace

// Throws the bare enum value, which a handler for std::exception does not catch. A quality outside
// 0..2 is clamped for the rates.
VideoCompressionPlan VideoCompressionPlan::make(const VideoSourceFacts& f, int quality) {
  if (f.hasProtectedContent) throw R::protectedContent;
  if (f.videoTracks != 1 || f.audioTracks > 1) throw R::unsupported;
  if (f.isStereo) throw R::protectedContent;
  if (f.isHDR || f.hasAlpha) throw R::protectedContent;
  // A track that is neither video, audio nor metadata would be lost, so any surplus refuses the
  // source.
  if (f.trackCount != 1 + f.audioTracks + f.metadataTracks) throw R::protectedContent;
  for (const QString& id : f.assetMetadataIdentifiers) {
    if (hasCaptureMarker(id)) throw R::protectedContent;
  }
  const double w = f.width, h = f.height;
  if (!std::isfinite(w) || !std::isfinite(h) || w < 2 || w > 4096 || h < 2 || h > 4096 || w * h > 10000000.0)
    throw R::limits;
  if (!f.hasFormat) throw R::unsupported;
  if (f.subtype == fourCC("avc1")) {
    // A record too short to hold a profile gives -1, which matches none of the accepted profiles.
    const int profile = f.avcC.size() >= 7 ? uint8_t(f.avcC[1]) : -1;
    if (profile != 66 && profile != 77 && profile != 88 && profile != 100) throw R::protectedContent;
  } else if (f.subtype == fourCC("hvc1") || f.subtype == fourCC("hev1")) {
    // Only 8-bit 4:2:0 passes: bytes 17 and 18 hold the luma and chroma depth minus 8, byte 16 the
    // chroma format.
    if (f.hvcC.size() < 23 || (uint8_t(f.hvcC[17]) & 7) != 0 || (uint8_t(f.hvcC[18]) & 7) != 0 ||
        (uint8_t(f.hvcC[16]) & 3) != 1)
      throw R::protectedContent;
  } else {
    throw R::unsupported;
  }

  const double fps = double(f.nominalFrameRate);
  const double seconds = f.duration.seconds();
  if (!std::isfinite(fps) || fps < 1 || fps > 60 || !std::isfinite(seconds) || !(seconds > 0) || seconds > 120)
    throw R::limits;
  // Written as a negated comparison so that NaN, which seconds() returns for a scale of zero or
  // less, is refused too.
  if (!(std::abs(f.start.seconds()) < 0.001)) throw R::limits;
  if (!(std::abs(f.assetDurationSeconds - seconds) <= 1.0 / fps)) throw R::limits;

  VideoCompressionPlan plan;
  plan.metadataTracks = f.metadataTracks;
  double scale = 1;
  // Metadata tracks rule out scaling. Otherwise the longer side is capped: 3840x2160 at quality 0
  // gets scale 0.5 and becomes 1920x1080.
  if (f.metadataTracks == 0) {
    const double limit = quality == 2 ? 1280 : 1920;
    scale = std::min(1.0, h >= w ? limit / h : limit / w);
  }
  auto side = [scale](double s) {
    const int64_t t = int64_t(std::trunc(s * scale));
    // Clearing the low bit makes the side even, so 427 becomes 426; 2 is the floor.
    return t >= 2 ? int(t & ~int64_t(1)) : 2;
  };
  plan.width = side(w);
  plan.height = side(h);

  const Transform& src = f.transform;
  for (int i = 0; i < 4; ++i) {
    if (!nearUnit(src[size_t(i)])) throw R::unsupported;
  }
  const double a = std::round(src[0]), b = std::round(src[1]), c = std::round(src[2]), d = std::round(src[3]);
  // The entries may each pass and still not form a rotation or flip: 1, 1, 1, 1 has determinant 0.
  if (!(std::abs(std::abs(src[0] * src[3] - src[1] * src[2]) - 1) < 0.0001)) throw R::unsupported;
  double minX = INFINITY, minY = INFINITY;
  for (const auto& [x, y] : {std::pair{0.0, 0.0},
                             {double(plan.width), 0.0},
                             {0.0, double(plan.height)},
                             {double(plan.width), double(plan.height)}}) {
    minX = std::min(minX, a * x + c * y);
    minY = std::min(minY, b * x + d * y);
  }
  // The source's offset is replaced by one that moves the turned picture's corner to the origin.
  // For 0, 1, -1, 0 at 1920x1080 the smallest x is -1080, so tx is 1080 and ty 0. The zero test
  // avoids storing -0.0.
  plan.transform = {a, b, c, d, minX == 0 ? 0.0 : -minX, minY == 0 ? 0.0 : -minY};
  if (f.metadataTracks > 0 && (w != plan.width || h != plan.height || plan.transform != src)) throw R::protectedContent;

  static constexpr double kFactors[] = {0.16, 0.10, 0.09};
  const double raw = std::trunc(double(plan.width) * double(plan.height) * fps * kFactors[std::clamp(quality, 0, 2)]);
  // 1920x1080 at 30 fps and quality 1 gives about 6.2 million; at 60 fps and quality 0 it would be
  // 19.9 million and is cut to 12 million.
  plan.bitrate = std::clamp<int64_t>(int64_t(raw), 600000, 12000000);

  if (f.audioTracks == 1) {
    if (!f.audioHasFormat) throw R::unsupported;
    const double rate = f.audioRate;
    if (!std::isfinite(rate) || rate < 8000 || rate > 48000 || rate != std::floor(rate) ||
        (f.audioChannels != 1 && f.audioChannels != 2))
      throw R::protectedContent;
    if (!(std::abs(f.audioStart.seconds()) < 0.025) || !(std::abs(f.audioDuration.seconds() - seconds) <= 0.1))
      throw R::protectedContent;
    static constexpr int64_t kAudioRates[] = {192000, 160000, 128000};
    plan.hasAudio = true;
    plan.audioBitrate =
        std::min<int64_t>(kAudioRates[std::clamp(quality, 0, 2)], f.audioChannels == 1 ? 128000 : 192000);
    plan.channels = int(f.audioChannels);
    plan.audioRate = rate;
  }

  const int64_t ts = f.naturalTimeScale;
  if (ts < 1 || ts > 1000000) throw R::unsupported;
  const int64_t r = plan.audioRate >= 2 ? int64_t(plan.audioRate) : 1;
  // The least common multiple lets video ticks and audio samples both fall on whole units: 600 and
  // 44100 give 88200. For 90000 and 44100 it is 4410000, over the cap, so the source scale stays.
  const int64_t m = ts / std::gcd(ts, r) * r;
  plan.videoScale = int32_t(m <= 1000000 ? m : ts);
  plan.fps = fps;
  plan.seconds = seconds;
  plan.duration = f.duration;
  return plan;
}

std::optional<QUrl> loopbackSourceURL(const QString& text) {
  if (text.toUtf8().size() > 100) return std::nullopt;
  static const QRegularExpression shape(
      QStringLiteral("^http://127\\.0\\.0\\.1:([1-9][0-9]{0,4})/([0-9a-f]{32})/([0-9a-f]{32})$"));
  const QRegularExpressionMatch match = shape.match(text);
  if (!match.hasMatch()) return std::nullopt;
  const int port = match.captured(1).toInt();
  // The pattern still lets five digits through up to 99999.
  if (port < 1 || port > 65535) return std::nullopt;
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

std::optional<QUrl> localSourceURL(const QString& text) {
  if (!text.startsWith(QLatin1String("file:///"))) return std::nullopt;
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || !url.isLocalFile() || !url.host().isEmpty() || url.hasQuery() || url.hasFragment())
    return std::nullopt;
  const QString path = url.path();
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  // A dot before the last slash belongs to a folder, as in /a.mp4/clip, and is no extension.
  if (dot < 0 || dot < slash) return std::nullopt;
  const QString extension = path.mid(dot + 1).toLower();
  if (extension != QLatin1String("mp4") && extension != QLatin1String("mov") && extension != QLatin1String("m4v"))
    return std::nullopt;
  return url;
}

}  // namespace orlimar::video
