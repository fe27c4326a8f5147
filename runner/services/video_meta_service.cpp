#include "services/video_meta_service.h"

#include <QThreadPool>
#include <QUrl>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>

#include "engine/async/run_on.h"
#include "engine/channels/channel_errors.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace orlimar {

// What the reply is made of (outside the file's anonymous namespace: the
// handler's coroutine frame holds one).
struct VideoFacts {
  int rotation = 0;
  double fps = 0;
  std::optional<QString> make, model, camera, codec;
  std::optional<qint64> durationMs;
};

namespace {

// A reading that stalls this long is given up.
constexpr const char* kReadTimeoutMicros = "15000000";
// A probe still busy after this long (a file built to keep the demuxer
// going) is abandoned at its next read: no facts.
constexpr std::chrono::seconds kProbeLimit{20};

int probeExpired(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<const std::chrono::steady_clock::time_point*>(deadline) ? 1
                                                                                                                 : 0;
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

bool isLoopbackHost(const QString& host) {
  return host == u"127.0.0.1" || host == u"localhost" || host == u"::1" || host == u"[::1]";
}

std::optional<QString> firstString(const char* key, const AVDictionary* movie, const AVDictionary* track) {
  for (const AVDictionary* d : {movie, track}) {
    const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, AV_DICT_MATCH_CASE);
    if (e && e->value) return QString::fromUtf8(e->value);
  }
  return std::nullopt;
}

// What FFmpeg reads of the movie at `location` (a local path or a loopback
// URL); none when it cannot be opened or has no video.
std::optional<VideoFacts> readVideoFacts(const QByteArray& location, bool local) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", local ? "file" : "http,tcp", 0);
  av_dict_set(&options, "rw_timeout", kReadTimeoutMicros, 0);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) {
    av_dict_free(&options);
    return std::nullopt;
  }
  const auto deadline =
      std::make_unique<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() + kProbeLimit);
  raw->interrupt_callback = AVIOInterruptCB{probeExpired, deadline.get()};
  // The demuxers of the video kinds the vault stores (mp4, mov, m4v, mkv, webm, avi).
  raw->format_whitelist = av_strdup("mov,matroska,avi");
  const int opened = avformat_open_input(&raw, location.constData(), nullptr, &options);  // frees raw on failure
  av_dict_free(&options);
  if (opened < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);

  const auto firstVideo = [&]() -> AVStream* {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      AVStream* s = format->streams[i];
      if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) return s;
    }
    return nullptr;
  };
  AVStream* video = firstVideo();
  // Containers without a header that tells (raw streams, some Matroska) need a look at the packets.
  if (!video || video->avg_frame_rate.num <= 0 || video->avg_frame_rate.den <= 0) {
    if (avformat_find_stream_info(format.get(), nullptr) >= 0) video = firstVideo();
  }
  if (!video) return std::nullopt;

  VideoFacts facts;
  size_t matrixSize = 0;
  const uint8_t* matrix = av_stream_get_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
  if (matrix && matrixSize >= 9 * sizeof(int32_t)) {
    const auto* m = reinterpret_cast<const int32_t*>(matrix);
    facts.rotation = videoRotationDegrees(m[0] / 65536.0, m[1] / 65536.0);
  }
  AVRational rate = video->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = video->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) facts.fps = double(float(av_q2d(rate)));
  facts.make = firstString("com.apple.quicktime.make", format->metadata, video->metadata);
  facts.model = firstString("com.apple.quicktime.model", format->metadata, video->metadata);
  facts.camera = firstString("com.apple.quicktime.camera.identifier", format->metadata, video->metadata);

  const uint32_t tag = video->codecpar->codec_tag;
  if (tag) {
    // FFmpeg keeps the first character in the lowest byte.
    facts.codec =
        videoCodecName((tag & 0xFF) << 24 | ((tag >> 8) & 0xFF) << 16 | ((tag >> 16) & 0xFF) << 8 | tag >> 24);
  } else if (video->codecpar->codec_id == AV_CODEC_ID_H264) {
    facts.codec = QStringLiteral("H.264");
  } else if (video->codecpar->codec_id == AV_CODEC_ID_HEVC) {
    facts.codec = QStringLiteral("HEVC");
  }
  if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
    facts.durationMs = std::llround(double(format->duration) / (AV_TIME_BASE / 1000));
  return facts;
}

}  // namespace

int videoRotationDegrees(double a, double b) {
  const double degrees = std::atan2(b, a) * 180 / std::numbers::pi;
  int whole = int(std::lround(degrees)) % 360;
  if (whole < 0) whole += 360;
  return whole == 90 || whole == 180 || whole == 270 ? whole : 0;
}

QString videoCodecName(std::uint32_t fourcc) {
  switch (fourcc) {
    case 0x68766331:
      return QStringLiteral("HEVC");  // hvc1
    case 0x61766331:
      return QStringLiteral("H.264");  // avc1
    case 0x61703468:
      return QStringLiteral("ProRes 4444");  // ap4h
    case 0x6170636E:
      return QStringLiteral("ProRes 422");  // apcn
    default:
      break;
  }
  QString text;
  for (int shift = 24; shift >= 0; shift -= 8) text += QChar(char16_t((fourcc >> shift) & 0xFF));
  return text;
}

QCoro::Task<engine::Value> handleVideoMetaCall(engine::MethodCall call) {
  namespace key = video_meta_channel::key;
  const bool rotationOnly = call.method == video_meta_channel::method::rotation;
  if (!rotationOnly && call.method != video_meta_channel::method::metadata) throw engine::NotImplementedException();
  if (!call.arguments.isMap() || !call.arguments[key::url].isString()) throw engine::NotImplementedException();
  const QUrl url(call.arguments[key::url].toString(), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) throw engine::NotImplementedException();

  // Only this machine's files and the media proxy on loopback are read.
  QByteArray location;
  bool local = false;
  if (url.isLocalFile()) {
    location = url.toLocalFile().toUtf8();
    local = true;
  } else if (url.scheme() == u"http" && isLoopbackHost(url.host())) {
    location = url.toEncoded();
  } else {
    co_return engine::Value();
  }

  const engine::Future<std::optional<VideoFacts>> read =
      engine::runOn(*QThreadPool::globalInstance(), [location, local] { return readVideoFacts(location, local); });
  const std::optional<VideoFacts> facts = co_await read;
  if (!facts) co_return engine::Value();
  if (rotationOnly) co_return engine::Value(facts->rotation);

  engine::Value out = engine::Value::map({{key::rotation, facts->rotation}, {key::fps, facts->fps}});
  for (const auto& [name, value] : {std::pair{key::make, facts->make}, std::pair{key::model, facts->model},
                                    std::pair{key::camera, facts->camera}, std::pair{key::codec, facts->codec}})
    if (value) out.insert(name, *value);
  if (facts->durationMs) out.insert(key::durationMs, *facts->durationMs);
  co_return out;
}

}  // namespace orlimar
