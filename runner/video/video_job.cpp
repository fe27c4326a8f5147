/*
 * Compresses a movie in memory: it demuxes the source with FFmpeg, plans the result, re-encodes
 * the video to H.264, remuxes the fragments and accepts the result only after decoding it and
 * comparing sampled frames. VideoCompressionOperation::run drives these steps in order; Demuxer
 * reads, Transcoder writes into a SegmentSink, and checkTracks and framesMatch judge. Another
 * thread may call cancel, which sets a flag and closes the byte sources, while the loops poll that
 * flag. The first stop reason takes precedence over the errors that follow from it.
 */
#include "video/video_job.h"

#include "optimization/video_compression_channel.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "video/video_movie.h"
#include "video/video_mp4.h"

namespace orlimar::video {

namespace {

using R = VideoCompressionReason;

// Fast enough for two-minute sources on two cores; the encoder's other
// settings follow the plan.
constexpr const char* kPreset = "veryfast";
constexpr int kIoBuffer = 256 * 1024;
// A transcode still running after this long is stopped as beyond limits.
constexpr std::chrono::seconds kTranscodeBudget{300};
// Source and result thumbnails share this width, so their pixels can be compared one by one.
constexpr int kThumbWidth = 160;
// Twice the width: frames taller than 1:2 get no thumbnail, and framesMatch then fails on the
// empty array.
constexpr int kMaxThumbHeight = 320;
// Lowest accepted PSNR in dB, indexed by quality 0 to 2; quality 2 tolerates the largest
// difference.
constexpr double kPsnr[] = {34.0, 31.0, 29.0};
// Fractions of the planned length. They must ascend, because sample() takes them one after
// another.
constexpr double kSampleThresholds[] = {0.0, 0.45, 0.85};

// FFmpeg keeps a tag's first character in the lowest byte; reversing the bytes makes it comparable
// with fourCC(). The tag avc1 arrives as 0x31637661 and leaves as 0x61766331.
uint32_t tagFourCC(uint32_t tag) {
  return (tag & 0xFF) << 24 | ((tag >> 8) & 0xFF) << 16 | ((tag >> 16) & 0xFF) << 8 | (tag >> 24);
}

// Sole owner of an FFmpeg object whose free function takes a pointer to the pointer. Move
// assignment swaps, so the old object lives until the other owner goes. Code that assigns p
// directly must do so while p is null, or the earlier object leaks.
template<typename T, void (*Free)(T**)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* v) : p(v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Owned() {
    if (p) Free(&p);
  }
  T* operator->() const { return p; }
  T* get() const { return p; }
};
using Codec = Owned<AVCodecContext, avcodec_free_context>;
using Frame = Owned<AVFrame, av_frame_free>;
using Packet = Owned<AVPacket, av_packet_free>;
using Resampler = Owned<SwrContext, swr_free>;

// Separate from Owned because sws_freeContext takes the plain pointer. It accepts null, so a
// context that was never used needs no test.
struct ScaleContext {
  SwsContext* p = nullptr;
  ~ScaleContext() { sws_freeContext(p); }
};

// Frees the buffer through the context, since FFmpeg may have replaced the one given at
// allocation, and avio_context_free leaves the buffer alone.
void avioFree(AVIOContext** io) {
  if (*io) av_freep(&(*io)->buffer);
  avio_context_free(io);
}
using Io = Owned<AVIOContext, avioFree>;

// ---- reading a byte source with FFmpeg ---------------------------------------------------------

// The answer to an AVIO seek over `size` bytes read up to `position`: the
// size itself, the new position, or a negative error.
int64_t seekTarget(int64_t offset, int whence, int64_t position, int64_t size) {
  // AVSEEK_FORCE is only a hint and would break the comparisons below. With size 1000, offset -100
  // from SEEK_END gives 900. A target beyond the size is returned as it is, and the callers decide
  // about it.
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return size;
  int64_t target = offset;
  if (whence == SEEK_CUR)
    target += position;
  else if (whence == SEEK_END)
    target += size;
  else if (whence != SEEK_SET)
    return AVERROR(EINVAL);
  return target < 0 ? AVERROR(EINVAL) : target;
}

// Installed as io_open, so a movie that refers to other files cannot make FFmpeg open them.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Opens a movie whose bytes come from a VideoByteSource, or throws NativeError. FFmpeg's callbacks
// hold this object's address, so it can be neither copied nor moved, and the job must outlive it.
class Demuxer {
 public:
  Demuxer(std::shared_ptr<VideoByteSource> source, const VideoCompressionOperation* job)
      : source_(std::move(source)), job_(job) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    io_.p = avio_alloc_context(buffer, kIoBuffer, 0, this, &Demuxer::readPacket, nullptr, &Demuxer::seek);
    // The context takes over the buffer only on success, so a failure has to free it here.
    if (!io_.p) {
      av_free(buffer);
      throw NativeError{AVERROR(ENOMEM)};
    }
    fmt_ = avformat_alloc_context();
    if (!fmt_) throw NativeError{AVERROR(ENOMEM)};
    fmt_->pb = io_.get();
    // Marks pb as supplied from outside, so closing the input leaves it to io_.
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt_->interrupt_callback = {&Demuxer::interrupted, this};
    fmt_->io_open = refuseNestedOpen;
    // The format context frees this string, so it must come from FFmpeg's allocator. Containers
    // outside the MOV and MP4 family then fail to open.
    fmt_->format_whitelist = av_strdup("mov,mp4,m4a,3gp,3g2,mj2");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file,http,tcp", 0);
    // There is no file name; the format is probed from the bytes that pb delivers.
    const int opened = avformat_open_input(&fmt_, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
      fmt_ = nullptr;  // freed by the failed open
      throw NativeError{opened};
    }
    if (const int found = avformat_find_stream_info(fmt_, nullptr); found < 0) throw NativeError{found};
  }
  // Runs before the members are destroyed, so io_ still exists while the format context closes.
  ~Demuxer() { avformat_close_input(&fmt_); }
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  AVFormatContext* fmt() const { return fmt_; }

 private:
  // AVIO read callback. A source result of 0 means the end, which FFmpeg expects as AVERROR_EOF
  // and not as zero. The source is addressed by offset, so position_ is the only cursor and moves
  // just by what was read.
  static int readPacket(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<Demuxer*>(opaque);
    const int got = self->source_->read(self->position_, buffer, size);
    if (got < 0) return AVERROR(EIO);
    if (got == 0) return AVERROR_EOF;
    self->position_ += got;
    return got;
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<Demuxer*>(opaque);
    const int64_t target = seekTarget(offset, whence, self->position_, self->source_->size());
    // A size query must not move the cursor, or the next read would start at the end of the
    // source.
    if (target >= 0 && (whence & ~AVSEEK_FORCE) != AVSEEK_SIZE) self->position_ = target;
    return target;
  }
  // FFmpeg polls this during long operations; 1 makes them give up, so a cancel also takes effect
  // inside a library call.
  static int interrupted(void* opaque) { return static_cast<Demuxer*>(opaque)->job_->shouldStop() ? 1 : 0; }

  std::shared_ptr<VideoByteSource> source_;
  const VideoCompressionOperation* job_;
  Io io_;
  AVFormatContext* fmt_ = nullptr;
  int64_t position_ = 0;
};

// Expresses a stream timestamp in units of 1/den, with a missing one as 0. At 1/600, 1200 stays
// {1200, 600}; at 1001/30000, 2 becomes {2002, 30000}.
RationalTime streamTime(const AVStream* st, int64_t value) {
  if (value == AV_NOPTS_VALUE) value = 0;
  const AVRational tb = st->time_base;
  if (tb.num == 1) return {value, tb.den};
  return {av_rescale_q(value, tb, AVRational{1, tb.den}), tb.den};
}

// The display matrix holds three rows of three, and the third column is left out here. The values
// are 16.16 fixed point, so 65536 becomes 1.0. Without a matrix the result is the identity.
Transform streamTransform(const AVStream* st) {
  const auto* m = reinterpret_cast<const int32_t*>(av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!m) return {1, 0, 0, 1, 0, 0};
  return {m[0] / 65536.0, m[1] / 65536.0, m[3] / 65536.0, m[4] / 65536.0, m[6] / 65536.0, m[7] / 65536.0};
}

// The two indexes name the last stream of their kind, so they are meaningful only when exactly one
// exists; -1 means none.
struct Source {
  VideoSourceFacts facts;
  int video = -1;
  int audio = -1;
  int64_t videoDataRate = 0;
};

// Gathers the facts on which VideoCompressionPlan::make decides, and rejects nothing itself. Video
// and sound details are filled in only when there is exactly one such track; otherwise they keep
// their defaults.
Source readFacts(AVFormatContext* fmt) {
  Source s;
  VideoSourceFacts& f = s.facts;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;  // cover art, not a track
    const uint32_t tag = tagFourCC(st->codecpar->codec_tag);
    // Counts tracks of other types too, so the total can exceed the sum of the counters below.
    ++f.trackCount;
    // Either sign is enough: a sample entry for encrypted media, or encryption data attached to
    // the stream.
    if (tag == fourCC("encv") || tag == fourCC("enca") ||
        av_stream_get_side_data(st, AV_PKT_DATA_ENCRYPTION_INIT_INFO, nullptr))
      f.hasProtectedContent = true;
    switch (st->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        ++f.videoTracks;
        s.video = int(i);
        break;
      case AVMEDIA_TYPE_AUDIO:
        ++f.audioTracks;
        s.audio = int(i);
        break;
      case AVMEDIA_TYPE_DATA:
        if (tag == fourCC("mebx")) ++f.metadataTracks;
        break;
      default:
        break;
    }
  }
  const AVDictionaryEntry* entry = nullptr;
  // An empty key with IGNORE_SUFFIX matches each entry, and the previous entry serves as the
  // cursor.
  while ((entry = av_dict_get(fmt->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
    f.assetMetadataIdentifiers.push_back(QString::fromUtf8(entry->key));
  // FFmpeg gives the duration in microseconds, so 2500000 becomes 2.5; an unknown one becomes 0.
  f.assetDurationSeconds = fmt->duration == AV_NOPTS_VALUE ? 0 : double(fmt->duration) / AV_TIME_BASE;
  if (f.videoTracks == 1) {
    const AVStream* st = fmt->streams[s.video];
    const AVCodecParameters* p = st->codecpar;
    f.isStereo = av_stream_get_side_data(st, AV_PKT_DATA_STEREO3D, nullptr) != nullptr;
    // PQ and HLG, the two HDR transfer curves.
    f.isHDR = p->color_trc == AVCOL_TRC_SMPTE2084 || p->color_trc == AVCOL_TRC_ARIB_STD_B67;
    const AVPixFmtDescriptor* pix = av_pix_fmt_desc_get(AVPixelFormat(p->format));
    f.hasAlpha = pix && (pix->flags & AV_PIX_FMT_FLAG_ALPHA);
    f.width = p->width;
    f.height = p->height;
    f.hasFormat = p->codec_id != AV_CODEC_ID_NONE;
    f.subtype = tagFourCC(p->codec_tag);
    const QByteArray extra(reinterpret_cast<const char*>(p->extradata), p->extradata_size);
    if (p->codec_id == AV_CODEC_ID_H264) f.avcC = extra;
    if (p->codec_id == AV_CODEC_ID_HEVC) f.hvcC = extra;
    // The average rate is 0/x when FFmpeg could not work it out; the base rate then stands in.
    const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    f.nominalFrameRate = float(av_q2d(rate));
    f.start = streamTime(st, st->start_time);
    f.duration = streamTime(st, st->duration);
    f.transform = streamTransform(st);
    // 0 marks a time base that is not of the form 1/n.
    f.naturalTimeScale = st->time_base.num == 1 ? st->time_base.den : 0;
    s.videoDataRate = p->bit_rate;
  }
  if (f.audioTracks == 1) {
    const AVStream* st = fmt->streams[s.audio];
    f.audioHasFormat = st->codecpar->codec_id != AV_CODEC_ID_NONE && st->codecpar->sample_rate > 0;
    f.audioRate = st->codecpar->sample_rate;
    f.audioChannels = uint32_t(std::max(0, st->codecpar->ch_layout.nb_channels));
    f.audioStart = streamTime(st, st->start_time);
    f.audioDuration = streamTime(st, st->duration);
  }
  return s;
}

// 8-bit RGBA, w x h, the image stretched into the whole rectangle.
QByteArray thumbnailPixels(const AVFrame* frame, int w, int h) {
  SwsContext* sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), w, h, AV_PIX_FMT_RGBA,
                                   SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  // The caller gets an empty array, which framesMatch treats as a mismatch.
  if (!sws) return {};
  QByteArray out(qsizetype(w) * h * 4, '\0');
  uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(out.data()), nullptr, nullptr, nullptr};
  // Rows follow each other without padding, so framesMatch can walk the array as one run of
  // pixels.
  int strides[4] = {w * 4, 0, 0, 0};
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(sws);
  return out;
}

// Thumbnail height for a source frame; 0 when the proportions make frames incomparable.
int thumbHeight(int width, int height) {
  if (width <= 0) return 0;
  // 1920x1080 gives 90. 1080x2400 gives 356, which is above 320, so the result is 0.
  int v = int(std::round(double(height) / double(width) * kThumbWidth));
  if (v > kMaxThumbHeight) return 0;
  // A very wide frame would round to 0, which has the meaning of not comparable, so one row is the
  // minimum.
  return std::max(v, 1);
}

// Opens a decoder for a stream: strict for verifying the result, lenient for the source. Failures
// are thrown as NativeError, which decoderFor converts to a reason and checkTracks lets through to
// run.
Codec openDecoder(const AVStream* st, bool strict) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) throw NativeError{AVERROR_DECODER_NOT_FOUND};
  Codec ctx(avcodec_alloc_context3(codec));
  if (!ctx.get()) throw NativeError{AVERROR(ENOMEM)};
  if (const int r = avcodec_parameters_to_context(ctx.get(), st->codecpar); r < 0) throw NativeError{r};
  // Lets the decoder adjust timestamps, for instance when it trims audio priming.
  ctx->pkt_timebase = st->time_base;
  // 0 lets FFmpeg choose the number of threads.
  ctx->thread_count = 0;
  if (strict) {
    // Every damaged frame must surface as an error. Deblocking is skipped:
    // it cannot hide an error, and the frame comparison works on 160-pixel
    // thumbnails where its effect does not register.
    ctx->err_recognition |= AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    ctx->skip_loop_filter = AVDISCARD_ALL;
  }
  if (const int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0) throw NativeError{r};
  return ctx;
}

// ---- the in-memory segment sink ------------------------------------------------------------

struct SegmentSink {
  VideoCompressionOperation* job;
  QByteArray bytes;
  int64_t position = 0;
  // Stays set once the cap is hit. Transcoder reads it to tell the size limit from other write
  // errors.
  bool exceeded = false;

  static int write(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<SegmentSink*>(opaque);
    if (self->exceeded) return AVERROR(ENOSPC);
    // Tested before the array grows, so it stays within kSegmentCap. The bytes collected so far
    // are freed at once, and the job stops with limits unless it already had a reason.
    if (self->position + size > VideoCompressionOperation::kSegmentCap) {
      self->exceeded = true;
      self->bytes = QByteArray();
      self->job->cancel(R::limits);
      return AVERROR(ENOSPC);
    }
    const int64_t end = self->position + size;
    // A write after a seek back overwrites first and grows only by the rest: with 1000 bytes
    // stored and position 900, 150 new bytes make 1050.
    if (end > self->bytes.size()) self->bytes.resize(qsizetype(end));
    std::memcpy(self->bytes.data() + self->position, data, size_t(size));
    self->position = end;
    return size;
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<SegmentSink*>(opaque);
    const int64_t target = seekTarget(offset, whence, self->position, self->bytes.size());
    // Refusing a position past the end keeps the array free of unwritten gaps.
    if (target > self->bytes.size()) return AVERROR(EINVAL);
    if (target >= 0 && (whence & ~AVSEEK_FORCE) != AVSEEK_SIZE) self->position = target;
    return target;
  }
};

// What the encoder pass hands to verification. times and thumbs have equal length, at most three,
// and a thumb is empty when it could not be made.
struct Transcoded {
  QByteArray bytes;
  int frames = 0;
  std::vector<int64_t> times;  // ticks of the plan's video scale
  std::vector<QByteArray> thumbs;
  int thumbHeight = 0;
};

// Re-encodes the planned part of the source; one object serves one run(). Packets pass from decode
// through takeVideo or takeAudio to encode, write and the sink. The job, input context, source
// facts and plan are borrowed and must outlive it. Errors leave as a VideoCompressionReason.
class Transcoder {
 public:
  Transcoder(VideoCompressionOperation& job, AVFormatContext* in, const Source& source,
             const VideoCompressionPlan& plan, bool passthroughAudio)
      : job_(job),
        in_(in),
        source_(source),
        plan_(plan),
        passthroughAudio_(passthroughAudio),
        sink_{&job, {}, 0, false} {}

  ~Transcoder() {
    if (out_) avformat_free_context(out_);
    if (fifo_) av_audio_fifo_free(fifo_);
  }
  Transcoder(const Transcoder&) = delete;
  Transcoder& operator=(const Transcoder&) = delete;

  Transcoded run() {
    setUp();
    readAll();
    Transcoded result;
    // The bytes are gone once the cap was hit, so even a run that reached its end must be reported
    // as limits.
    if (sink_.exceeded) throw R::limits;
    result.bytes = std::move(sink_.bytes);
    result.frames = frames_;
    result.times = std::move(times_);
    result.thumbs = std::move(thumbs_);
    result.thumbHeight = thumbHeight_;
    return result;
  }

 private:
  // The thrown reason carries no number, so the FFmpeg code is stored in the job first. run reads
  // it back for outcome.check and to recognise a missing decoder.
  [[noreturn]] void fail(int code, R reason = R::failed) {
    job_.setNativeError(code);
    throw reason;
  }
  void check(int code, R reason = R::failed) {
    if (code < 0) fail(code, reason);
  }

  // Turns the NativeError of openDecoder into a recorded code and a reason, as the rest of this
  // class reports errors.
  Codec decoderFor(const AVStream* st) {
    try {
      return openDecoder(st, false);
    } catch (const NativeError& e) {
      fail(e.code);
    }
  }

  // The order matters: an encoder must be open before its parameters are copied to a stream, and
  // the streams must exist before the header is written.
  void setUp() {
    videoIn_ = in_->streams[source_.video];
    videoDecoder_ = decoderFor(videoIn_);
    videoScale_ = AVRational{1, plan_.videoScale};
    // The planned end in video ticks: 1200/600 at a scale of 30000 gives 60000. Frames from there
    // on are dropped, and the last kept frame lasts until it.
    endTicks_ = av_rescale_q(plan_.duration.value, AVRational{1, plan_.duration.scale}, videoScale_);

    check(avformat_alloc_output_context2(&out_, nullptr, "mp4", nullptr));
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    sinkIo_.p = avio_alloc_context(buffer, kIoBuffer, 1, &sink_, nullptr, &SegmentSink::write, &SegmentSink::seek);
    if (!sinkIo_.p) {
      av_free(buffer);
      fail(AVERROR(ENOMEM));
    }
    out_->pb = sinkIo_.get();
    out_->flags |= AVFMT_FLAG_CUSTOM_IO;
    av_dict_copy(&out_->metadata, in_->metadata, 0);

    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264) throw R::unsupported;
    videoEncoder_.p = avcodec_alloc_context3(h264);
    AVCodecContext* e = videoEncoder_.get();
    e->width = plan_.width;
    e->height = plan_.height;
    e->pix_fmt = AV_PIX_FMT_YUV420P;
    // One encoder tick equals one plan tick, so pts and the queued durations need no conversion
    // before encoding.
    e->time_base = videoScale_;
    e->framerate = av_d2q(plan_.fps, 1000000);
    e->bit_rate = plan_.bitrate;
    // Rounded up, so 29.97 gives 30: a keyframe at least about once a second, and with it a new
    // fragment.
    e->gop_size = int(std::ceil(plan_.fps));
    // Without B-frames packets leave in input order. encode() needs this to pair durations, and
    // checkTracks to demand rising packet times.
    e->max_b_frames = 0;
    e->sample_aspect_ratio = AVRational{1, 1};
    e->color_primaries = videoIn_->codecpar->color_primaries;
    e->color_trc = videoIn_->codecpar->color_trc;
    e->colorspace = videoIn_->codecpar->color_space;
    e->color_range = videoIn_->codecpar->color_range;
    // MP4 keeps the codec headers in the sample description, so the encoder must deliver them as
    // extradata and not inside the packets.
    e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(e->priv_data, "preset", kPreset, 0);
    av_opt_set(e->priv_data, "profile", "main", 0);
    // A configuration that the encoder refuses counts as unsupported, not as a failure of the run.
    if (avcodec_open2(e, h264, nullptr) < 0) throw R::unsupported;
    videoOut_ = avformat_new_stream(out_, nullptr);
    if (!videoOut_) fail(AVERROR(ENOMEM));
    check(avcodec_parameters_from_context(videoOut_->codecpar, e));
    videoOut_->time_base = videoScale_;
    auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(videoOut_, AV_PKT_DATA_DISPLAYMATRIX, 36));
    if (!matrix) fail(AVERROR(ENOMEM));
    const Transform& t = plan_.transform;
    // The reverse of streamTransform: six 16.16 values and a third column of 0, 0 and 1, whose
    // last entry is in 2.30 format. The side data is nine 32-bit numbers, hence the 36 bytes.
    const int32_t values[9] = {int32_t(t[0] * 65536), int32_t(t[1] * 65536), 0,
                               int32_t(t[2] * 65536), int32_t(t[3] * 65536), 0,
                               int32_t(t[4] * 65536), int32_t(t[5] * 65536), 1 << 30};
    std::copy(values, values + 9, matrix);

    // Sound that is copied joins later in VideoMP4::remux. audioIn_ then stays null, and readAll
    // skips the audio packets.
    if (plan_.hasAudio && !passthroughAudio_) setUpAudio();

    AVDictionary* options = nullptr;
    // Writes the moov first and begins a fragment at each keyframe, the layout that
    // VideoMP4::remux takes apart.
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    // Without a fixed timescale the muxer may choose one of its own.
    av_dict_set_int(&options, "video_track_timescale", plan_.videoScale, 0);
    av_dict_set_int(&options, "movie_timescale", plan_.videoScale, 0);
    // Tracks keep their own start times (the AAC priming makes sound start
    // first); the remux turns the difference into edit lists.
    av_dict_set(&options, "use_editlist", "1", 0);
    const int written = avformat_write_header(out_, &options);
    av_dict_free(&options);
    if (written < 0) throw R::unsupported;
  }

  // Prepares the sound chain: decoder, resampler, FIFO, AAC encoder. The FIFO is needed because
  // decoded blocks seldom match the encoder's frame size.
  void setUpAudio() {
    audioIn_ = in_->streams[source_.audio];
    audioDecoder_ = decoderFor(audioIn_);
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) throw R::unsupported;
    audioEncoder_.p = avcodec_alloc_context3(aac);
    AVCodecContext* e = audioEncoder_.get();
    e->sample_rate = int(plan_.audioRate);
    av_channel_layout_default(&e->ch_layout, plan_.channels);
    // Planar float: one buffer per channel, which takeAudio relies on when it lays out its planes.
    e->sample_fmt = AV_SAMPLE_FMT_FLTP;
    e->bit_rate = plan_.audioBitrate;
    e->time_base = AVRational{1, e->sample_rate};
    e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(e, aac, nullptr) < 0) throw R::unsupported;
    audioOut_ = avformat_new_stream(out_, nullptr);
    if (!audioOut_) fail(AVERROR(ENOMEM));
    check(avcodec_parameters_from_context(audioOut_->codecpar, e));
    audioOut_->time_base = e->time_base;
    check(swr_alloc_set_opts2(&resampler_.p, &e->ch_layout, e->sample_fmt, e->sample_rate, &audioDecoder_->ch_layout,
                              audioDecoder_->sample_fmt, audioDecoder_->sample_rate, 0, nullptr));
    check(swr_init(resampler_.get()));
    // 4096 is only the starting capacity; the FIFO grows when more is written.
    fifo_ = av_audio_fifo_alloc(e->sample_fmt, plan_.channels, 4096);
    if (!fifo_) fail(AVERROR(ENOMEM));
    // Samples per channel to keep in total: 2.5 seconds at 48000 Hz give 120000.
    audioLimit_ = int64_t(std::llround(plan_.seconds * plan_.audioRate));
  }

  // Pumps packets in file order, then flushes from front to back: decoders, the held video frame,
  // video encoder, FIFO, audio encoder, trailer. Flushing a later stage first would lose what the
  // earlier one still holds.
  void readAll() {
    Packet packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    const auto deadline = std::chrono::steady_clock::now() + kTranscodeBudget;
    for (;;) {
      // Does not throw itself: the next line sees the flag and throws the stored reason, which is
      // an earlier cancel's if there was one.
      if (std::chrono::steady_clock::now() > deadline) job_.cancel(R::limits);
      if (job_.shouldStop()) throw job_.stopReason().value_or(R::cancelled);
      const int r = av_read_frame(in_, packet.get());
      if (r == AVERROR_EOF) break;
      // A source closed by cancel can also surface here as a read error; run then prefers the stop
      // reason.
      if (r < 0) fail(r);
      if (packet->stream_index == source_.video) {
        decode(videoDecoder_.get(), packet.get(), frame.get(), true);
      } else if (audioIn_ && packet->stream_index == source_.audio) {
        decode(audioDecoder_.get(), packet.get(), frame.get(), false);
      }
      av_packet_unref(packet.get());
    }
    // A null packet makes the decoder give out the frames it still holds.
    decode(videoDecoder_.get(), nullptr, frame.get(), true);
    if (audioIn_) decode(audioDecoder_.get(), nullptr, frame.get(), false);
    // The last frame has no successor, so it lasts to the planned end: held at 58000 with the end
    // at 60000, it gets 2000 ticks.
    if (pending_.get()) encodeVideo(pending_.get(), pendingTicks_, endTicks_ - pendingTicks_);
    encodeVideoFrame(nullptr);
    if (audioIn_) {
      drainAudio(true);
      encodeAudioFrame(nullptr);
    }
    check(av_write_trailer(out_));
    // Reached with 0 when no decoded frame fell into the planned range.
    if (frames_ == 0) throw R::failed;
  }

  // Empties the decoder after each packet, so the next send is not refused with EAGAIN. A null
  // packet flushes. The frame is scratch space that is cleared after each use, so takers must move
  // or copy what they keep.
  void decode(AVCodecContext* decoder, const AVPacket* packet, AVFrame* frame, bool video) {
    int r = avcodec_send_packet(decoder, packet);
    // AVERROR_EOF only says that the decoder has already been flushed.
    if (r < 0 && r != AVERROR_EOF) fail(r);
    for (;;) {
      r = avcodec_receive_frame(decoder, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) fail(r);
      if (video)
        takeVideo(frame);
      else
        takeAudio(frame);
      av_frame_unref(frame);
    }
  }

  // Holds back one frame, because its duration is known only when the next one arrives: frames at
  // 0 and 1001 give the first a duration of 1001.
  void takeVideo(AVFrame* frame) {
    const int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) fail(AVERROR_INVALIDDATA);
    const int64_t ticks = av_rescale_q(pts, videoIn_->time_base, videoScale_);
    if (ticks < 0 || ticks >= endTicks_) return;  // outside the planned range
    if (pending_.get()) {
      encodeVideo(pending_.get(), pendingTicks_, ticks - pendingTicks_);
      av_frame_unref(pending_.get());
    } else {
      pending_.p = av_frame_alloc();
      if (!pending_.p) fail(AVERROR(ENOMEM));
    }
    // Takes over the picture without copying it and leaves the caller's frame empty.
    av_frame_move_ref(pending_.get(), frame);
    pendingTicks_ = ticks;
  }

  void encodeVideo(AVFrame* frame, int64_t ticks, int64_t duration) {
    // Two frames on one tick, or a step back in time, give no positive duration. Exactly
    // kMaxFrames frames are accepted; one more ends the job.
    if (duration <= 0 || frames_ > VideoCompressionOperation::kMaxFrames - 1) {
      job_.cancel(R::failed);
      throw R::failed;
    }
    ++frames_;
    // Sampled before scaling, so the later comparison is against the source picture and covers the
    // scaling as well.
    sample(frame, ticks);
    AVFrame* input = frame;
    if (frame->width != plan_.width || frame->height != plan_.height || frame->format != AV_PIX_FMT_YUV420P) {
      if (!scaled_.get()) {
        scaled_.p = av_frame_alloc();
        scaled_->format = AV_PIX_FMT_YUV420P;
        scaled_->width = plan_.width;
        scaled_->height = plan_.height;
        check(av_frame_get_buffer(scaled_.get(), 0));
      }
      // The encoder may still hold the previous picture; this then provides fresh memory instead
      // of overwriting it.
      check(av_frame_make_writable(scaled_.get()));
      // Reuses the context while size and format stay the same, and rebuilds it when the source
      // changes in midstream.
      scale_.p = sws_getCachedContext(scale_.p, frame->width, frame->height, AVPixelFormat(frame->format), plan_.width,
                                      plan_.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
      if (!scale_.p) throw R::unsupported;
      sws_scale(scale_.p, frame->data, frame->linesize, 0, frame->height, scaled_->data, scaled_->linesize);
      check(av_frame_copy_props(scaled_.get(), frame));
      input = scaled_.get();
    }
    // Must follow av_frame_copy_props, which brings the source's own time and picture type. With
    // no type set, the encoder decides where keyframes go.
    input->pts = ticks;
    input->pict_type = AV_PICTURE_TYPE_NONE;
    // Queued before sending, because the encoder may return the packet at once.
    durations_.push_back(duration);
    encodeVideoFrame(input);
  }

  void encodeVideoFrame(const AVFrame* frame) { encode(videoEncoder_.get(), videoOut_, frame); }
  void encodeAudioFrame(const AVFrame* frame) { encode(audioEncoder_.get(), audioOut_, frame); }

  // Sends one frame (none: flush) and writes the packets it yields. Video
  // packets get the durations of their frames, in order (no reordering).
  void encode(AVCodecContext* encoder, AVStream* stream, const AVFrame* frame) {
    int r = avcodec_send_frame(encoder, frame);
    if (r < 0) fail(r);
    Packet packet(av_packet_alloc());
    for (;;) {
      r = avcodec_receive_packet(encoder, packet.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) fail(r);
      if (stream == videoOut_) {
        // One packet per frame is assumed; an empty queue means that the pairing has broken.
        if (durations_.empty()) fail(AVERROR_BUG);
        packet->duration = durations_.front();
        durations_.pop_front();
      }
      packet->stream_index = stream->index;
      // Writing the header may have changed the stream's time base. This converts the duration
      // along with the timestamps, so it has to come after the duration is set.
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      write(packet.get());
    }
  }

  void write(AVPacket* packet) {
    // Takes over the packet's data and leaves it blank, so the loop in encode can use it again.
    const int r = av_interleaved_write_frame(out_, packet);
    if (r < 0) {
      if (sink_.exceeded) throw R::limits;
      fail(r);
    }
  }

  // Frame sampling for the later pixel comparison, and encoding progress.
  void sample(const AVFrame* frame, int64_t ticks) {
    // Position as a fraction of the planned length: tick 15000 at a scale of 30000 in a 2-second
    // plan is 0.25. A division by zero counts as 0.
    double x = double(ticks) / plan_.videoScale / plan_.seconds;
    if (!std::isfinite(x)) x = 0;
    x = std::clamp(x, 0.0, 1.0);
    // The number of samples is also the index of the next threshold. In 10 seconds, frames at 0,
    // 4.4, 4.6 and 8.6 give samples at 0, 4.6 and 8.6. A frame fills one slot at most, even when
    // it is past several thresholds.
    if (times_.size() < 3 && x >= kSampleThresholds[times_.size()]) {
      // Fixed by the first sample and reused for the result's frames, so both sides have equal
      // size.
      if (times_.empty()) thumbHeight_ = thumbHeight(frame->width, frame->height);
      times_.push_back(ticks);
      // An empty entry keeps thumbs_ in step with times_.
      thumbs_.push_back(thumbHeight_ > 0 ? thumbnailPixels(frame, kThumbWidth, thumbHeight_) : QByteArray());
    }
    // Limits progress to steps of two percent; the starting value of -1 lets the first frame
    // report at once.
    if (x - lastReported_ >= 0.02) {
      lastReported_ = x;
      job_.report(video_compression_channel::stage::encoding.toString(), x);
    }
  }

  void takeAudio(const AVFrame* frame) {
    // An upper bound that includes samples still waiting in the resampler, so the planes are large
    // enough.
    const int maxOut = swr_get_out_samples(resampler_.get(), frame->nb_samples);
    if (maxOut < 0) fail(maxOut);
    std::vector<uint8_t*> planes(size_t(plan_.channels));
    std::vector<std::vector<float>> storage(size_t(plan_.channels), std::vector<float>(size_t(maxOut)));
    for (int c = 0; c < plan_.channels; ++c) planes[size_t(c)] = reinterpret_cast<uint8_t*>(storage[size_t(c)].data());
    const int got = swr_convert(resampler_.get(), planes.data(), maxOut,
                                const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (got < 0) fail(got);
    // Cuts the sound at the planned length: with a limit of 120000 and 119500 queued, 500 of 1024
    // new samples are kept. audioQueued_ never passes the limit, so room is not negative, as the
    // clamp requires.
    const int64_t room = audioLimit_ - audioQueued_;
    const int keep = int(std::clamp<int64_t>(got, 0, room));
    if (keep > 0) {
      if (av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes.data()), keep) < keep) fail(AVERROR(ENOMEM));
      audioQueued_ += keep;
    }
    drainAudio(false);
  }

  // Cuts the FIFO into encoder frames; all also sends a shorter last one. 2500 samples at 1024 per
  // frame give two full frames and, with all, one of 452. That one must be the last, since the
  // encoder takes a short frame only at the end.
  void drainAudio(bool all) {
    // 0 means that the encoder accepts frames of varying size.
    const int frameSize = audioEncoder_->frame_size > 0 ? audioEncoder_->frame_size : 1024;
    while (av_audio_fifo_size(fifo_) >= frameSize || (all && av_audio_fifo_size(fifo_) > 0)) {
      const int n = std::min(frameSize, av_audio_fifo_size(fifo_));
      // A new frame for each round, as the encoder may keep a reference to the last one.
      Frame frame(av_frame_alloc());
      frame->nb_samples = n;
      frame->format = audioEncoder_->sample_fmt;
      frame->sample_rate = audioEncoder_->sample_rate;
      check(av_channel_layout_copy(&frame->ch_layout, &audioEncoder_->ch_layout));
      check(av_frame_get_buffer(frame.get(), 0));
      if (av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame->data), n) < n) fail(AVERROR_BUG);
      // The encoder's time base is 1/sample_rate, so the running sample count is the timestamp.
      frame->pts = audioPts_;
      audioPts_ += n;
      encodeAudioFrame(frame.get());
    }
  }

  VideoCompressionOperation& job_;
  AVFormatContext* in_;
  const Source& source_;
  const VideoCompressionPlan& plan_;
  bool passthroughAudio_;
  // Declared before sinkIo_, whose callbacks point here, so it is destroyed after it.
  SegmentSink sink_;
  Io sinkIo_;
  AVFormatContext* out_ = nullptr;
  AVStream* videoIn_ = nullptr;
  AVStream* audioIn_ = nullptr;
  AVStream* videoOut_ = nullptr;
  AVStream* audioOut_ = nullptr;
  Codec videoDecoder_;
  Codec videoEncoder_;
  Codec audioDecoder_;
  Codec audioEncoder_;
  Resampler resampler_;
  AVAudioFifo* fifo_ = nullptr;
  ScaleContext scale_;
  Frame scaled_;
  // The latest frame within the planned range, not yet encoded.
  Frame pending_;
  int64_t pendingTicks_ = 0;
  AVRational videoScale_{1, 1};
  int64_t endTicks_ = 0;
  // Durations of the frames sent to the encoder whose packets have not come out yet.
  std::deque<int64_t> durations_;
  int frames_ = 0;
  std::vector<int64_t> times_;
  std::vector<QByteArray> thumbs_;
  int thumbHeight_ = 0;
  double lastReported_ = -1.0;
  int64_t audioLimit_ = 0;
  // Samples ever put into the FIFO, not its present fill.
  int64_t audioQueued_ = 0;
  int64_t audioPts_ = 0;
};

// ---- verification -----------------------------------------------------------------------------

struct Verified {
  bool ok = false;
  std::vector<QByteArray> thumbs;  // result frames at the sampled times
};

bool sameTransform(const Transform& a, const Transform& b) { return a == b; }

// Structure, audio decode, and a full decode of the video with its sample timing.
Verified checkTracks(VideoCompressionOperation& job, const std::shared_ptr<VideoByteSource>& result,
                     const VideoCompressionPlan& plan, int frames, const std::vector<int64_t>& times, int thumbH) {
  // ok stays false on each early return. The label set before a group of tests is what
  // outcome.check later shows, so a new test needs its own setCheck ahead of it.
  Verified v;
  job.setCheck(QStringLiteral("tracks-or-duration"));
  int video = -1, audio = -1, videos = 0, audios = 0;
  {
    // Has its own scope because the sound check reads to the end of the file; the video pass below
    // opens the bytes anew.
    Demuxer probe(result, &job);
    AVFormatContext* fmt = probe.fmt();
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      const AVMediaType type = fmt->streams[i]->codecpar->codec_type;
      if (type == AVMEDIA_TYPE_VIDEO) video = int(i), ++videos;
      if (type == AVMEDIA_TYPE_AUDIO) audio = int(i), ++audios;
    }
    const double seconds = fmt->duration == AV_NOPTS_VALUE ? NAN : double(fmt->duration) / AV_TIME_BASE;
    // Written as a negated <= so that NAN, the unknown duration, fails; turning it into > would
    // let it pass.
    if (videos != 1 || audios != (plan.hasAudio ? 1 : 0) || frames <= 0 || !(std::abs(seconds - plan.seconds) <= 0.01))
      return v;

    job.setCheck(QStringLiteral("geometry"));
    const AVStream* vs = fmt->streams[video];
    if (vs->codecpar->width != plan.width || vs->codecpar->height != plan.height ||
        !sameTransform(streamTransform(vs), plan.transform))
      return v;

    if (audio >= 0) {
      job.setCheck(QStringLiteral("audio"));
      const AVStream* as = fmt->streams[audio];
      const double start = as->start_time == AV_NOPTS_VALUE ? 0 : double(as->start_time) * av_q2d(as->time_base);
      const double length = double(as->duration) * av_q2d(as->time_base);
      if (as->codecpar->codec_id != AV_CODEC_ID_AAC || as->codecpar->ch_layout.nb_channels != plan.channels ||
          double(as->codecpar->sample_rate) != plan.audioRate || !(std::abs(start) <= 0.025) ||
          !(std::abs(length - plan.seconds) <= 0.05))
        return v;
      Codec decoder = openDecoder(as, true);
      Packet packet(av_packet_alloc());
      Frame frame(av_frame_alloc());
      int decoded = 0;
      bool clean = true;
      for (bool end = false; !end && clean;) {
        // Ends the sound check without success on a stop or after too many decoded frames.
        if (job.shouldStop() || decoded > 30000) return v;
        const int r = av_read_frame(fmt, packet.get());
        if (r == AVERROR_EOF) {
          end = true;
        } else if (r < 0) {
          return v;
        } else if (packet->stream_index != audio) {
          av_packet_unref(packet.get());
          continue;
        }
        // At the end of the file a null packet is sent, so the frames still inside the decoder are
        // checked too.
        if (avcodec_send_packet(decoder.get(), end ? nullptr : packet.get()) < 0) clean = false;
        av_packet_unref(packet.get());
        for (int got; clean && (got = avcodec_receive_frame(decoder.get(), frame.get())) != AVERROR(EAGAIN) &&
                      got != AVERROR_EOF;) {
          // A decoder can return a frame and still flag damage in it, so both signs count.
          if (got < 0 || frame->decode_error_flags) {
            clean = false;
          } else if (frame->nb_samples > 0) {
            ++decoded;
          }
          av_frame_unref(frame.get());
        }
      }
      if (!clean || decoded < 1) return v;
    }
  }

  // Starts again at the first packet. The stream index found above stays valid, since the same
  // bytes are opened.
  Demuxer reader(result, &job);
  AVFormatContext* fmt = reader.fmt();
  job.setCheck(QStringLiteral("reader"));
  const AVStream* vs = fmt->streams[video];
  Codec decoder = openDecoder(vs, true);
  if (job.shouldStop()) return v;
  job.setCheck(QStringLiteral("sample-timing"));
  const AVRational scale{1, plan.videoScale};
  Packet packet(av_packet_alloc());
  Frame frame(av_frame_alloc());
  // Lets the first packet pass whatever its time is.
  double last = -INFINITY;
  int counted = 0;
  size_t nextTime = 0;
  // Drains the decoder and picks out the result's frames at the sampled times. Times and frames
  // both ascend, so one cursor is enough. Returns false on a damaged frame.
  auto takeFrames = [&]() {
    for (;;) {
      const int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0 || frame->decode_error_flags) return false;
      // Back to the plan's ticks, because a frame counts as the sampled one only when the tick is
      // equal.
      const int64_t ticks = av_rescale_q(frame->best_effort_timestamp, vs->time_base, scale);
      // With samples at 0 and 45045 and result frames at 0, 44044 and 46046, the second sample
      // gets an empty thumbnail, which later fails the comparison.
      while (nextTime < times.size() && times[nextTime] < ticks) {
        v.thumbs.emplace_back();  // the sampled frame is not in the result
        ++nextTime;
      }
      if (nextTime < times.size() && times[nextTime] == ticks) {
        v.thumbs.push_back(thumbH > 0 ? thumbnailPixels(frame.get(), kThumbWidth, thumbH) : QByteArray());
        ++nextTime;
      }
      av_frame_unref(frame.get());
    }
  };
  for (;;) {
    if (job.shouldStop()) return v;
    const int r = av_read_frame(fmt, packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return v;
    if (packet->stream_index != video) {
      av_packet_unref(packet.get());
      continue;
    }
    // A missing time becomes NAN and is caught by the next test.
    const double t = packet->pts == AV_NOPTS_VALUE ? NAN : double(packet->pts) * av_q2d(vs->time_base);
    if (!std::isfinite(t)) {
      job.setCheck(QStringLiteral("invalid-time"));
      return v;
    }
    if (t <= last) {
      job.setCheck(QStringLiteral("nonmonotonic-time"));
      return v;
    }
    last = t;
    if (counted >= VideoCompressionOperation::kMaxFrames) {
      job.setCheck(QStringLiteral("frame-budget"));
      return v;
    }
    ++counted;
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 || !takeFrames()) return v;
  }
  if (avcodec_send_packet(decoder.get(), nullptr) < 0 || !takeFrames()) return v;
  // Carries both counts, so a mismatch can be read from the label, for example
  // sample-count-299-300.
  job.setCheck(QStringLiteral("sample-count-%1-%2").arg(counted).arg(frames));
  v.ok = counted == frames;
  return v;
}

// Compares two RGBA thumbnails by PSNR over red, green and blue; the alpha byte is skipped.
// Missing thumbnails or unequal sizes count as a mismatch.
bool framesMatch(const QByteArray& a, const QByteArray& b, int quality) {
  if (a.isEmpty() || b.isEmpty() || a.size() != b.size()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(a.constData());
  const auto* q = reinterpret_cast<const uint8_t*>(b.constData());
  double sum = 0;
  const qsizetype pixels = a.size() / 4;
  for (qsizetype i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(p[i * 4 + c]) - double(q[i * 4 + c]);
      sum += d * d;
    }
  }
  const double mse = sum / double(pixels * 3);
  // Identical pictures are settled before the division by mse.
  if (mse == 0) return true;
  // 65025 is 255 squared. An mse of 65.025 gives 30 dB, which passes at quality 2 but not at 1.
  return 10 * std::log10(65025.0 / mse) >= kPsnr[std::clamp(quality, 0, 2)];
}

}  // namespace

// Makes the comparison reachable from outside the unnamed namespace.
bool videoFramesMatch(const QByteArray& a, const QByteArray& b, int quality) { return framesMatch(a, b, quality); }

// ---- the job -------------------------------------------------------------------------------------

void VideoCompressionOperation::setProgress(Progress progress) {
  std::lock_guard guard(lock_);
  progress_ = std::move(progress);
}

std::optional<VideoCompressionReason> VideoCompressionOperation::stopReason() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

// The loops poll this for each packet, so it takes no lock. Relaxed order is enough because the
// reason itself is read under lock_.
bool VideoCompressionOperation::shouldStop() const { return stopFlag_.load(std::memory_order_relaxed); }

void VideoCompressionOperation::report(const QString& stage, double fraction) {
  // The callback is copied and then called without lock_, so it may call back into the operation,
  // for instance cancel().
  Progress progress;
  {
    std::lock_guard guard(lock_);
    progress = progress_;
  }
  if (progress) progress(stage, fraction);
}

void VideoCompressionOperation::setCheck(const QString& label) {
  std::lock_guard guard(lock_);
  verificationCheck_ = label;
}

void VideoCompressionOperation::setNativeError(int code) {
  std::lock_guard guard(lock_);
  nativeError_ = code;
}

// May be called from another thread. The first reason is kept, and after finish() the call does
// nothing.
void VideoCompressionOperation::cancel(VideoCompressionReason reason) {
  std::shared_ptr<VideoByteSource> source, memory;
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    if (!stopped_) stopped_ = reason;
    // Set while lock_ is held, so a thread that sees the flag and then asks stopReason() waits for
    // the lock and finds the reason.
    stopFlag_ = true;
    source = source_;
    memory = memory_;
  }
  // Closed outside the lock through shared copies, which keep the sources alive even if finish()
  // drops its own meanwhile.
  if (source) source->close();
  if (memory) memory->close();
}

// Ends the operation: later cancels have no effect and the progress callback is dropped. The
// in-memory result is closed, while the caller's source is only released.
void VideoCompressionOperation::finish() {
  std::shared_ptr<VideoByteSource> memory;
  {
    std::lock_guard guard(lock_);
    finished_ = true;
    source_.reset();
    memory = std::move(memory_);
    progress_ = nullptr;
  }
  if (memory) memory->close();
}

VideoCompressionOutcome VideoCompressionOperation::stopped(VideoCompressionReason reason) {
  finish();
  VideoCompressionOutcome outcome;
  outcome.reason = reason;
  return outcome;
}

// Does the whole job on the calling thread and reports failures through outcome.reason. An
// operation serves one run, since nothing here clears finished_ or an earlier stop reason.
VideoCompressionOutcome VideoCompressionOperation::run(std::shared_ptr<VideoByteSource> source, int64_t sourceBytes,
                                                       int quality) {
  VideoCompressionOutcome outcome;
  if (quality < 0 || quality > 2 || sourceBytes < 1 || sourceBytes > kMaxSourceBytes || !source) {
    outcome.reason = R::limits;
    return outcome;
  }
  {
    std::lock_guard guard(lock_);
    // Stored before the first stop check: an earlier cancel is seen by that check, and a later one
    // finds source_ and closes it.
    source_ = source;
  }
  if (const auto reason = stopReason()) return stopped(*reason);
  static std::once_flag quiet;  // the encoders' statistics are not news
  std::call_once(quiet, [] {
    // The log level is shared by the whole process, so it is set once and only ever made quieter.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });

  try {
    Demuxer demuxer(source, this);
    Source facts = readFacts(demuxer.fmt());
    const std::optional<Movie> movie = readMovie(*source);
    if (movie) {
      // The box structure knows every track, also those FFmpeg leaves out.
      facts.facts.trackCount = int(movie->tracks.size());
      facts.facts.metadataTracks = movie->count(fourCC("meta"), fourCC("mebx"));
    }
    const VideoCompressionPlan plan = VideoCompressionPlan::make(facts.facts, quality);
    if (const auto reason = stopReason()) return stopped(*reason);

    // Skips the work when the source is already within 5 percent of the target: at a target of
    // 2000000, a source of 2090000 stops here. An unknown rate of 0 goes on.
    if (facts.videoDataRate > 0 && double(float(facts.videoDataRate)) <= 1.05 * double(plan.bitrate))
      return stopped(R::noSavings);
    // Expected size, with 0.125 turning bits into bytes: 4128000 bit/s for 120 seconds make
    // 61920000 bytes, which is too much.
    if (double(plan.bitrate + plan.audioBitrate) * plan.seconds * 0.125 > 60397977.6) return stopped(R::limits);
    // Timed metadata (and then the sound too) is copied from the source as
    // it is stored, next to the new video.
    std::vector<VideoMP4::CopiedTrack> timed;
    std::optional<VideoMP4::CopiedTrack> passthrough;
    const CopyContext copy{*source, movie ? *movie : Movie{}, [this](const QString& label) { setCheck(label); },
                           [this] { return shouldStop(); }};
    const MovieTrack* sourceVideo = movie ? movie->track(fourCC("vide")) : nullptr;
    if (plan.metadataTracks > 0) {
      // FFmpeg can count metadata tracks even when no box structure was read, but the copy needs
      // the source's video track from there.
      if (!sourceVideo) throw R::protectedContent;
      timed = copyTimedMetadataTracks(copy, *sourceVideo);
      const MovieTrack* sound = movie->track(fourCC("soun"));
      if (plan.hasAudio && !timed.empty()) {
        if (!sound) throw R::protectedContent;
        // The plan's duration in movie ticks, exactly.
        const __int128 ticks = __int128(plan.duration.value) * movie->timescale;
        if (ticks % plan.duration.scale != 0) {
          setCheck(QStringLiteral("timed-metadata-audio-format"));
          throw R::protectedContent;
        }
        passthrough = copyPassthroughAudio(copy, *sound, plan.audioRate, uint64_t(ticks / plan.duration.scale));
      }
    }

    // A temporary, so its codecs and buffers are freed before the remux starts.
    Transcoded encoded = Transcoder(*this, demuxer.fmt(), facts, plan, passthrough.has_value()).run();
    if (const auto reason = stopReason()) return stopped(*reason);
    report(video_compression_channel::stage::verification.toString(), 0.0);

    QByteArray mp4 = VideoMP4::remux(encoded.bytes, plan.seconds, timed, passthrough);
    // Frees the fragmented copy before verification needs memory for decoding.
    encoded.bytes = QByteArray();
    if (const auto reason = stopReason()) return stopped(*reason);

    // The least saving that counts: 64 KiB for small sources, otherwise 5 percent. Both rules meet
    // at 1310720, whose twentieth is 65536. A source of 10000000 bytes must come down to 9500000.
    const int64_t threshold = sourceBytes < 1310720 ? 65536 : sourceBytes / 20;
    if (mp4.size() > sourceBytes - threshold) throw R::noSavings;

    auto memory = std::make_shared<VideoMemoryAsset>(mp4);
    {
      std::lock_guard guard(lock_);
      memory_ = memory;
    }
    // A cancel that came before memory_ was set had nothing to close, so it is made up for here.
    if (shouldStop()) memory->close();
    const Verified verified = checkTracks(*this, memory, plan, encoded.frames, encoded.times, encoded.thumbHeight);
    if (!verified.ok) throw R::verification;
    setCheck(QStringLiteral("pixels"));
    // Also catches a result that ends before a sampled time, which leaves fewer thumbnails than
    // times.
    if (encoded.times.empty() || verified.thumbs.size() != encoded.times.size()) throw R::verification;
    for (size_t i = 0; i < encoded.times.size(); ++i) {
      // The reason thrown here is replaced by the stop reason in the handler below.
      if (shouldStop()) throw R::verification;
      if (!framesMatch(encoded.thumbs[i], verified.thumbs[i], quality)) throw R::verification;
    }
    if (!timed.empty()) {
      // The result's timed tracks read back must be the very same.
      setCheck(QStringLiteral("timed-metadata"));
      const std::optional<Movie> result = readMovie(*memory);
      const MovieTrack* video = result ? result->track(fourCC("vide")) : nullptr;
      if (!video) throw R::verification;
      const CopyContext again{*memory, *result, copy.label, copy.stopped};
      std::vector<VideoMP4::CopiedTrack> reread;
      try {
        reread = copyTimedMetadataTracks(again, *video);
      } catch (VideoCompressionReason) {
        // The same copy succeeded on the source, so a refusal now speaks against the result,
        // whatever reason it gives.
        throw R::verification;
      }
      if (reread != timed) throw R::verification;
    }
    if (const auto reason = stopReason()) return stopped(*reason);
    report(video_compression_channel::stage::verification.toString(), 1.0);
    // From here on a cancel can no longer affect the outcome.
    finish();
    outcome.reason = R::optimized;
    outcome.bytes = std::move(mp4);
    outcome.width = plan.width;
    outcome.height = plan.height;
    outcome.seconds = plan.seconds;
    outcome.hasAudio = plan.hasAudio;
    return outcome;
  } catch (VideoCompressionReason r) {
    std::optional<int> native;
    QString check;
    {
      std::lock_guard guard(lock_);
      native = nativeError_;
      check = verificationCheck_;
    }
    const R adjusted = native && *native == AVERROR_DECODER_NOT_FOUND ? R::unsupported : r;
    // A stop comes first, because closing the sources makes other steps fail with errors of their
    // own.
    outcome.reason = stopReason().value_or(adjusted);
    // The label is passed on only where it names the failing step; other reasons show the FFmpeg
    // code, if one was recorded.
    if (r == R::verification || (r == R::protectedContent && check.startsWith(QLatin1String("timed-metadata"))))
      outcome.check = check;
    else if (native)
      outcome.check = QStringLiteral("native-%1").arg(*native);
  } catch (const VideoMP4::Failure&) {
    outcome.reason = stopReason().value_or(R::verification);
    outcome.check = QStringLiteral("container");
  } catch (const NativeError& e) {
    outcome.reason = stopReason().value_or(e.code == AVERROR_DECODER_NOT_FOUND ? R::unsupported : R::failed);
    outcome.check = QStringLiteral("native-%1-%2").arg(e.code).arg(e.underlying);
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported like a source that is too large.
    outcome.reason = stopReason().value_or(R::limits);
  } catch (const std::exception&) {
    outcome.reason = stopReason().value_or(R::failed);
  }
  // Reached only from the handlers; the successful path and stopped() have already called it.
  finish();
  return outcome;
}

}  // namespace orlimar::video
