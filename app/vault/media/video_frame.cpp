/*
 * Takes a poster frame from a video in the vault and judges whether a picture is blank. The item's
 * size is looked up first; then a job on the media pool runs FrameGrabber, which feeds libav
 * through custom read and seek callbacks. These end in VaultRangeSource, which posts range
 * requests to the UI thread and blocks the worker until an answer or a timeout. Target times are
 * tried in order until a frame is not blank. A video that cannot be opened or decoded gives a grab
 * without a frame.
 */
#include "vault/media/video_frame.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTransform>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>

#include "settings/diag.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_image.h"
#include "vault/media/media_pool.h"

namespace orlimar {

using std::chrono::milliseconds;

// Picks points at about 8, 35 and 65 percent of the duration, none later than m, which is 80 ms
// before the end. 10000 ms gives 800, 3500 and 6500; 100 ms puts all three at 20, so a single
// target is left.
std::vector<milliseconds> videoThumbnailTargets(milliseconds duration) {
  const qint64 d = duration.count();
  if (d < 1) return {milliseconds(350)};
  const qint64 m = std::max<qint64>(d - 80, 0);
  // Both bounds are cut to m, so the lower one cannot exceed the upper one, which std::clamp
  // requires. For 1000 ms the 8 percent point, 80, is raised to 180.
  const qint64 early =
      std::clamp<qint64>(std::llround(0.08 * double(d)), std::min<qint64>(m, 180), std::min<qint64>(m, 1200));
  std::vector<milliseconds> out;
  for (const qint64 candidate :
       {early, qint64(std::llround(0.35 * double(d))), qint64(std::llround(0.65 * double(d)))}) {
    const milliseconds target(std::clamp<qint64>(candidate, 0, m));
    if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
  }
  return out;
}

// Blank means that at least 98 percent of the pixels are near black, or at least 98 percent near
// white. Of 1024 pixels, 1004 are enough and 1003 are not. The two are counted apart, so a half
// black, half white picture is not blank. Alpha is ignored.
bool videoFramePixelsLookBlank(const QByteArray& rgba) {
  if (rgba.size() <= 3) return true;
  const auto* p = reinterpret_cast<const uint8_t*>(rgba.constData());
  const qsizetype n = rgba.size() / 4;
  qsizetype black = 0;
  qsizetype white = 0;
  for (qsizetype i = 0; i < n; ++i) {
    const uint8_t r = p[i * 4], g = p[i * 4 + 1], b = p[i * 4 + 2];
    if (r <= 8 && g <= 8 && b <= 8) ++black;
    if (r > 246 && g > 246 && b > 246) ++white;
  }
  return !(black * 100 < n * 98 && white * 100 < n * 98);
}

namespace {

constexpr int kBlankTestSide = 32;
constexpr int kIoBufferSize = 256 * 1024;
// A read that is not answered within this time ends the grab.
constexpr std::chrono::seconds kReadTimeout{30};
// Packets read after a seek before the frame nearest the target is taken.
constexpr int kMaxPacketsPerTarget = 3000;
// A grab still busy after this long (a file built to keep the demuxer or
// the decoder going) is abandoned at its next read or packet: no frame.
constexpr std::chrono::seconds kGrabLimit{20};

bool imageLooksBlank(const QImage& image) {
  if (image.isNull()) return true;
  const QSize small = derivativeSize(image.width(), image.height(), kBlankTestSide);
  const QImage tiny =
      image.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGBA8888);
  QByteArray rgba;
  rgba.reserve(qsizetype(tiny.width()) * tiny.height() * 4);
  // Copied by row, so that padding after a scan line is not counted as pixels.
  for (int y = 0; y < tiny.height(); ++y)
    rgba.append(reinterpret_cast<const char*>(tiny.constScanLine(y)), qsizetype(tiny.width()) * 4);
  return videoFramePixelsLookBlank(rgba);
}

// Byte ranges of the item, asked for on the UI thread (where vault calls
// belong) and waited for on the worker.
class VaultRangeSource {
 public:
  VaultRangeSource(std::weak_ptr<AppVault> vault, QString id, int64_t size)
      : vault_(std::move(vault)), id_(std::move(id)), size_(size) {}

  int64_t size() const { return size_; }

  // Past the grab's time: every later read fails and the demuxer stops.
  bool expired() const { return std::chrono::steady_clock::now() > deadline_; }

  // Returns a byte count or a negative libav error, as an AVIO read callback must. The end is
  // exclusive: at position 900 of 1000 with 256 wanted, the range is 900 to 1000. A short answer
  // is fine, since the next read goes on from the new position.
  int read(uint8_t* buffer, int wanted) {
    if (expired()) return AVERROR_EXIT;
    if (position_ >= size_) return AVERROR_EOF;
    const int64_t end = std::min<int64_t>(size_, position_ + wanted);
    const std::optional<QByteArray> bytes = fetch(position_, end);
    if (!bytes) return AVERROR(EIO);
    if (bytes->isEmpty()) return AVERROR_EOF;
    const int got = int(std::min<qsizetype>(bytes->size(), end - position_));
    std::memcpy(buffer, bytes->constData(), size_t(got));
    position_ += got;
    return got;
  }

  int64_t seek(int64_t offset, int whence) {
    // AVSEEK_FORCE is a flag bit added to the mode and has to go before the comparisons.
    // AVSEEK_SIZE asks for the length and must not move the position.
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return size_;
    int64_t target = offset;
    if (whence == SEEK_CUR)
      target = position_ + offset;
    else if (whence == SEEK_END)
      target = size_ + offset;
    else if (whence != SEEK_SET)
      return AVERROR(EINVAL);
    // A position past the end is accepted; the next read there reports end of file. With a size of
    // 1000, SEEK_END and -100 give 900.
    if (target < 0) return AVERROR(EINVAL);
    position_ = target;
    return position_;
  }

 private:
  // Must not be called on the application object's thread: the queued lambda needs that thread,
  // and waiting here would block it until the timeout.
  std::optional<QByteArray> fetch(int64_t start, int64_t end) const {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return std::nullopt;
    // Shared because the worker may give up first: an answer that arrives after the timeout still
    // finds the promise alive. For the same reason the lambda captures copies and not this.
    auto reply = std::make_shared<std::promise<QByteArray>>();
    std::future<QByteArray> answer = reply->get_future();
    QMetaObject::invokeMethod(
        app,
        [vault = vault_, id = id_, start, end, reply] {
          const std::shared_ptr<AppVault> v = vault.lock();
          if (!v) return;  // the reply is broken when the lambda goes
          v->readRange(id, uint64_t(start), uint64_t(end)).then(nullptr, [reply](const engine::Future<QByteArray>& f) {
            try {
              reply->set_value(f.result());
            } catch (...) {
              reply->set_exception(std::current_exception());
            }
          });
        },
        Qt::QueuedConnection);
    if (answer.wait_for(kReadTimeout) != std::future_status::ready) return std::nullopt;
    try {
      // Throws the read's own error, or std::future_error when the promise was dropped unset
      // because the vault was gone.
      return answer.get();
    } catch (...) {
      // A failed read is the same as no frame.
      return std::nullopt;
    }
  }

  std::weak_ptr<AppVault> vault_;
  QString id_;
  int64_t size_;
  int64_t position_ = 0;
  // Counted from construction, which happens inside the pool job, so time spent queued for the
  // pool is not included.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kGrabLimit;
};

int readPacket(void* opaque, uint8_t* buffer, int size) {
  return static_cast<VaultRangeSource*>(opaque)->read(buffer, size);
}
int64_t seekPacket(void* opaque, int64_t offset, int whence) {
  return static_cast<VaultRangeSource*>(opaque)->seek(offset, whence);
}
// libav polls this during blocking work, and a nonzero answer makes it give up.
int grabExpired(void* opaque) { return static_cast<const VaultRangeSource*>(opaque)->expired() ? 1 : 0; }
// The demuxers never open anything beside the content they were given.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct FormatClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct IoFree {
  void operator()(AVIOContext* io) const {
    // libav may have replaced the buffer it was given, so the one the context holds now is freed.
    // avio_context_free does not release it.
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Clockwise degrees (0, 90, 180 or 270) the stream's frames are shown rotated by.
int displayRotation(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 9 * sizeof(int32_t)) return 0;
  const double counterClockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(counterClockwise)) return 0;
  // libav measures counter-clockwise, hence the minus sign. A reading of 90 gives -1 quarter,
  // which wraps to 3 and so to 270; -90 gives 90. The 4 is added because % keeps the sign of a
  // negative number.
  const int quarter = int(std::lround(-counterClockwise / 90.0));
  return ((quarter % 4) + 4) % 4 * 90;
}

// The decoded frame as straight RGBA at its derivative size (pixel aspect
// applied), rotated for display.
QImage frameToImage(const AVFrame* frame, AVRational sampleAspect, int rotation, int maxSide) {
  if (frame->width <= 0 || frame->height <= 0) return {};
  double displayWidth = frame->width;
  // Accounts for pixels that are not square: a 1440 by 1080 frame with a 4:3 pixel aspect is sized
  // as 1920 by 1080. An unknown aspect leaves the width as it is.
  if (sampleAspect.num > 0 && sampleAspect.den > 0) displayWidth = frame->width * av_q2d(sampleAspect);
  const QSize target = derivativeSize(std::max(1, int(std::lround(displayWidth))), frame->height, maxSide);
  std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format),
                                                          target.width(), target.height(), AV_PIX_FMT_RGBA, SWS_AREA,
                                                          nullptr, nullptr, nullptr));
  if (!sws) return {};
  const int matrix = frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709
                     : (frame->colorspace == AVCOL_SPC_BT2020_NCL || frame->colorspace == AVCOL_SPC_BT2020_CL)
                         ? SWS_CS_BT2020
                         : SWS_CS_DEFAULT;
  const int fullRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  // The source matrix and range follow the frame, while the output is full range. 1 << 16 is 1.0
  // in 16.16 fixed point, for contrast and saturation, so neither is changed.
  sws_setColorspaceDetails(sws.get(), sws_getCoefficients(matrix), fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);
  QImage image(target, QImage::Format_RGBA8888);
  if (image.isNull()) return {};
  uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
  int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
  if (sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) <= 0) return {};
  // Done after sizing: a quarter turn swaps width and height but leaves the longest side within
  // the limit.
  if (rotation != 0) image = image.transformed(QTransform().rotate(rotation));
  return image;
}

class FrameGrabber {
 public:
  FrameGrabber(std::weak_ptr<AppVault> vault, QString id, int64_t size, int maxSide)
      : source_(std::move(vault), std::move(id), size), maxSide_(maxSide) {}

  // A blank frame is kept while later targets are tried, so an all-black video still returns a
  // frame. A target that yields nothing leaves the earlier frame in place.
  VideoFrameGrab run() {
    if (!open()) return {};
    VideoFrameGrab out;
    if (durationMs_ > 0) out.durMs = durationMs_;
    for (const milliseconds target : videoThumbnailTargets(milliseconds(durationMs_))) {
      if (source_.expired()) break;
      QImage frame = frameAt(target);
      if (frame.isNull()) continue;
      const bool blank = imageLooksBlank(frame);
      out.frame = std::move(frame);
      if (!blank) break;
    }
    return out;
  }

 private:
  bool open() {
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!buffer) return false;
    io_.reset(avio_alloc_context(buffer, kIoBufferSize, 0, &source_, readPacket, nullptr, seekPacket));
    if (!io_) {
      // Without a context nothing owns the buffer yet; after success io_ frees it.
      av_free(buffer);
      return false;
    }
    AVFormatContext* format = avformat_alloc_context();
    if (!format) return false;
    format->pb = io_.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = refuseNestedOpen;
    format->interrupt_callback = AVIOInterruptCB{grabExpired, &source_};
    // The demuxers of the video kinds the vault stores (mp4, mov, m4v, mkv, webm, avi).
    format->format_whitelist = av_strdup("mov,matroska,avi");
    if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0) return false;  // frees format
    // Taken over only now, because a failed open has already freed the context. The custom IO flag
    // leaves pb to io_ in both cases.
    format_.reset(format);
    // Some containers reveal codec details only in their packets, so libav reads ahead here before
    // a stream is chosen.
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    const AVCodec* codec = nullptr;
    streamIndex_ = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (streamIndex_ < 0 || !codec) return false;
    stream_ = format->streams[streamIndex_];
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_ || avcodec_parameters_to_context(codec_.get(), stream_->codecpar) < 0) return false;
    codec_->thread_count = 1;  // grabs run side by side on the pool
    if (avcodec_open2(codec_.get(), codec, nullptr) < 0) return false;
    // The container counts in microseconds, so 12345678 becomes 12345 ms. Failing that, the
    // stream's own duration is converted from its time base. With neither, the duration stays 0
    // and the single 350 ms target is used.
    if (format->duration > 0 && format->duration != AV_NOPTS_VALUE)
      durationMs_ = format->duration / (AV_TIME_BASE / 1000);
    else if (stream_->duration > 0 && stream_->duration != AV_NOPTS_VALUE)
      durationMs_ = av_rescale_q(stream_->duration, stream_->time_base, AVRational{1, 1000});
    rotation_ = displayRotation(stream_);
    return true;
  }

  // The first frame at or after target (the last one before it when the
  // stream ends first), or null.
  QImage frameAt(milliseconds target) {
    const int64_t start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
    // Stream timestamps need not begin at zero, so the start is added. With a time base of 1/90000
    // and a start of 0, 3500 ms becomes 315000.
    const int64_t goal = start + av_rescale_q(target.count(), AVRational{1, 1000}, stream_->time_base);
    // Seeking backward aims for a key frame at or before the goal, from which decoding can run
    // forward. The second try accepts a frame that is not a key frame.
    if (av_seek_frame(format_.get(), streamIndex_, goal, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(format_.get(), streamIndex_, goal, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
      return {};
    // Drops what the decoder still holds from the previous target, which would otherwise come out
    // after the seek.
    avcodec_flush_buffers(codec_.get());

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    FramePtr best(av_frame_alloc());
    if (!packet || !frame || !best) return {};
    bool haveBest = false;
    bool reached = false;
    const auto drain = [&] {
      while (!reached && avcodec_receive_frame(codec_.get(), frame.get()) == 0) {
        // best takes over each frame as it arrives, so when the stream ends early it holds the
        // last one before the goal. A frame without a timestamp cannot be compared and ends the
        // search.
        av_frame_unref(best.get());
        av_frame_move_ref(best.get(), frame.get());
        haveBest = true;
        const int64_t pts = best->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE || pts >= goal) reached = true;
      }
    };
    int packets = 0;
    while (!reached && packets < kMaxPacketsPerTarget && !source_.expired()) {
      const int status = av_read_frame(format_.get(), packet.get());
      if (status < 0) {
        // A null packet puts the decoder into draining mode, where it gives out delayed frames.
        // The flush for the next target makes it accept packets again.
        avcodec_send_packet(codec_.get(), nullptr);  // the stream ended: take what the decoder holds
        drain();
        break;
      }
      if (packet->stream_index == streamIndex_) {
        // Packets of other streams do not count towards this limit; the grab's deadline bounds
        // those.
        ++packets;
        // A packet the decoder refuses (damaged data) is skipped; one it
        // cannot take yet goes in again once its frames are out.
        if (avcodec_send_packet(codec_.get(), packet.get()) == AVERROR(EAGAIN)) {
          drain();
          if (!reached) avcodec_send_packet(codec_.get(), packet.get());
        }
        drain();
      }
      // av_read_frame hands over a reference, which has to be released for packets of other
      // streams as well.
      av_packet_unref(packet.get());
    }
    if (!haveBest) return {};
    const AVRational aspect = av_guess_sample_aspect_ratio(format_.get(), stream_, best.get());
    return frameToImage(best.get(), aspect, rotation_, maxSide_);
  }

  // Declared first so that it is destroyed last: the IO context and the interrupt callback hold
  // its address. A grabber must therefore not be moved once open() has run.
  VaultRangeSource source_;
  int maxSide_;
  std::unique_ptr<AVIOContext, IoFree> io_;
  std::unique_ptr<AVFormatContext, FormatClose> format_;  // closed before io_ is freed
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  AVStream* stream_ = nullptr;
  int streamIndex_ = -1;
  int64_t durationMs_ = 0;
  int rotation_ = 0;
};

// The arguments are taken by value because they must live in the coroutine's frame across its
// suspensions.
QCoro::Task<VideoFrameGrab> grab(std::shared_ptr<AppVault> vault, QString id, int maxSide) {
  try {
    const std::vector<QString> ids{id};  // (g++ 12: no braced temporaries inside co_await)
    const std::vector<VaultItem> items = co_await vault->getMany(ids);
    // An unknown id, a folder and an empty file have nothing to decode and end here, before a pool
    // job is started.
    if (items.empty() || items.front().isFolder || items.front().size == 0) co_return VideoFrameGrab{};
    const auto size = int64_t(items.front().size);
    // The vault stays held here until the worker is done; the worker only
    // borrows it for each read, on the UI thread.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });  // damaged input is expected, not news
    const std::weak_ptr<AppVault> weak = vault;
    const engine::Future<VideoFrameGrab> work =
        runOnMediaPool([weak, id, size, maxSide] { return FrameGrabber(weak, id, size, maxSide).run(); });
    co_return co_await work;
  } catch (const std::exception& e) {
    Diag::log(QStringLiteral("video frame grab failed"), e, std::nullopt, QStringLiteral("WARN"));
  }
  co_return VideoFrameGrab{};
}

// Judges an encoded picture by the same rule as grabbed frames, after decoding it at 32 pixels on
// its longest side.
QCoro::Task<bool> encodedBlank(QByteArray bytes) {
  try {
    const QImage frame = co_await derivativeCodec(bytes, kBlankTestSide);
    co_return imageLooksBlank(frame);
  } catch (...) {
    // A frame that cannot be decoded is of no use as a poster: treat it as blank.
    co_return true;
  }
}

}  // namespace

engine::Future<bool> encodedVideoFrameLooksBlank(const QByteArray& bytes) {
  return engine::toFuture(encodedBlank(bytes));
}

engine::Future<VideoFrameGrab> grabVideoFrame(std::shared_ptr<AppVault> vault, const QString& id, int maxSide) {
  return engine::toFuture(grab(std::move(vault), id, maxSide));
}

}  // namespace orlimar
