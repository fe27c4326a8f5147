#include "services/redact_service.h"

#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QtEndian>

#include <exiv2/exiv2.hpp>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/async/run_on.h"
#include "engine/channels/channel_errors.h"
#include "vault/media/jpeg_segments.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace orlimar {

namespace {

const QString kNoExportSession = QStringLiteral("no export session");

void initExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    // XMP's parser needs one set-up before threads use it; warnings go nowhere.
    Exiv2::XmpParser::initialize();
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

void eraseKeys(Exiv2::ExifData& exif, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    while (it != exif.end()) {
      exif.erase(it);
      it = exif.findKey(Exiv2::ExifKey(key));
    }
  }
}

template<typename Pred>
void eraseWhere(Exiv2::ExifData& exif, Pred pred) {
  for (auto it = exif.begin(); it != exif.end();) it = pred(*it) ? exif.erase(it) : std::next(it);
}

void applyFlags(Exiv2::Image& image, RedactFlags flags) {
  Exiv2::ExifData& exif = image.exifData();
  if (flags.gps) {
    eraseWhere(exif, [](const Exiv2::Exifdatum& d) { return d.groupName() == "GPSInfo"; });
    eraseKeys(exif, {"Exif.Image.GPSTag"});
  }
  if (flags.time) {
    eraseKeys(exif, {"Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized", "Exif.Image.DateTime",
                     "Exif.Image.DateTimeOriginal", "Exif.Photo.OffsetTime", "Exif.Photo.OffsetTimeOriginal",
                     "Exif.Photo.OffsetTimeDigitized", "Exif.Photo.SubSecTime", "Exif.Photo.SubSecTimeOriginal",
                     "Exif.Photo.SubSecTimeDigitized", "Exif.GPSInfo.GPSDateStamp", "Exif.GPSInfo.GPSTimeStamp"});
  }
  if (flags.device) {
    eraseKeys(exif, {"Exif.Image.Make", "Exif.Image.Model", "Exif.Photo.LensMake", "Exif.Photo.LensModel",
                     "Exif.Photo.BodySerialNumber", "Exif.Photo.LensSerialNumber"});
  }
  if (flags.software) eraseKeys(exif, {"Exif.Image.Software"});
  if (flags.maker) {
    // The note itself, and what exiv2 decoded of it (it would write that back).
    eraseWhere(exif, [](const Exiv2::Exifdatum& d) {
      return d.key() == "Exif.Photo.MakerNote" || d.groupName() == "MakerNote" ||
             Exiv2::ExifTags::isMakerGroup(d.groupName());
    });
  }
  if (flags.gps || flags.time) image.clearIptcData();
  if (flags.gps || flags.time || flags.device) {
    image.clearXmpData();
    image.clearXmpPacket();
    image.writeXmpFromPacket(false);
  }
}

// PNG text chunks that exiv2 does not model, dropped by keyword per flag (the
// standard keywords and those other tools write); and the change time.
bool tellingPngText(const QByteArray& keyword, RedactFlags flags) {
  static const QByteArrayList time{"Creation Time",    "CreationTime", "CreateDate",  "ModifyDate",
                                   "DateTimeOriginal", "date:create",  "date:modify", "date:timestamp"};
  static const QByteArrayList device{"Make", "Model", "Source", "SerialNumber", "LensMake", "LensModel"};
  static const QByteArrayList gps{"GPSLatitude", "GPSLongitude", "GPSAltitude", "GPSPosition", "Location"};
  return (flags.time && time.contains(keyword)) || (flags.device && device.contains(keyword)) ||
         (flags.gps && gps.contains(keyword)) || (flags.software && keyword == "Software");
}

// The PNG without those chunks; none when its chunks do not read.
std::optional<QByteArray> withoutTellingPngChunks(const QByteArray& png, RedactFlags flags) {
  const qsizetype n = png.size();
  QByteArray out = png.left(8);
  for (qsizetype p = 8; p < n;) {
    if (n - p < 12) return std::nullopt;
    const qint64 length = qFromBigEndian<quint32>(png.constData() + p);
    if (length > n - p - 12) return std::nullopt;
    const QByteArray type = png.mid(p + 4, 4);
    const qsizetype end = p + 12 + qsizetype(length);
    bool drop = flags.time && type == "tIME";
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      const QByteArray data = png.mid(p + 8, qsizetype(length));
      drop = tellingPngText(data.left(data.indexOf('\0')), flags);
    }
    if (!drop) out.append(png.constData() + p, end - p);
    p = end;
  }
  return out;
}

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c && c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

QString ffmpegError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return QString::fromUtf8(text);
}

bool isMappedStream(const AVStream* s, const AVOutputFormat* muxer) {
  const AVMediaType type = s->codecpar->codec_type;
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return false;
  if (s->disposition & AV_DISPOSITION_ATTACHED_PIC) return false;
  return avformat_query_codec(muxer, s->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 1;
}

// Each flag is set unless it is given as the boolean false.
RedactFlags flagsOf(const engine::Value& args) {
  const auto flag = [&](const char* key) {
    const engine::Value& v = args[QLatin1String(key)];
    return !(v.isBool() && !v.toBool());
  };
  return {flag("gps"), flag("device"), flag("time"), flag("software"), flag("maker")};
}

}  // namespace

std::optional<QByteArray> redactImage(const QByteArray& bytes, RedactFlags flags) {
  if (bytes.isEmpty()) return std::nullopt;
  initExiv2();
  try {
    Exiv2::Image::AutoPtr image =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), long(bytes.size()));
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    const bool any = flags.gps || flags.time || flags.device || flags.software || flags.maker;
    // Nothing to remove: the image as it came, every group and secondary image intact.
    if (!any) return bytes;
    const bool jpeg = image->mimeType() == "image/jpeg";
    applyFlags(*image, flags);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    if (io.open() != 0) return std::nullopt;
    const long size = io.size();
    Exiv2::DataBuf written = io.read(size);
    io.close();
    if (written.size_ != size || size <= 0) return std::nullopt;
    QByteArray out(reinterpret_cast<const char*>(written.pData_), qsizetype(written.size_));
    if (image->mimeType() == "image/png") return withoutTellingPngChunks(out, flags);
    if (jpeg) {
      // exiv2 leaves what follows the image alone: the secondary images go here.
      std::optional<QByteArray> primary = jpegPrimaryImage(out, !(flags.gps || flags.time || flags.device));
      if (!primary) return std::nullopt;
      out = std::move(*primary);
    }
    return out;
  } catch (...) {
    // exiv2 throws for data it cannot read and formats it cannot write.
    return std::nullopt;
  }
}

std::optional<QString> redactVideo(const QString& srcPath, const QString& dstPath) {
  const QFileInfo source(srcPath);
  if (!source.isFile() || QFileInfo(dstPath).absoluteFilePath() == source.absoluteFilePath() ||
      (QFileInfo::exists(dstPath) && QFileInfo(dstPath).canonicalFilePath() == source.canonicalFilePath()))
    return kNoExportSession;

  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* rawInput = nullptr;
  const QByteArray src = srcPath.toUtf8();
  const int opened = avformat_open_input(&rawInput, src.constData(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return kNoExportSession;
  std::unique_ptr<AVFormatContext, InputCloser> input(rawInput);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return kNoExportSession;

  const bool quickTime = srcPath.toLower().endsWith(u".mov");
  const QByteArray dst = dstPath.toUtf8();
  AVFormatContext* rawOutput = nullptr;
  if (avformat_alloc_output_context2(&rawOutput, nullptr, quickTime ? "mov" : "mp4", dst.constData()) < 0 || !rawOutput)
    return kNoExportSession;
  std::unique_ptr<AVFormatContext, OutputCloser> output(rawOutput);

  std::vector<int> mapping(input->nb_streams, -1);
  int mapped = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* in = input->streams[i];
    if (!isMappedStream(in, output->oformat)) continue;
    AVStream* out = avformat_new_stream(output.get(), nullptr);
    if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return kNoExportSession;
    out->time_base = in->time_base;
    out->disposition = in->disposition & ~AV_DISPOSITION_ATTACHED_PIC;
    if (const AVDictionaryEntry* language = av_dict_get(in->metadata, "language", nullptr, 0))
      av_dict_set(&out->metadata, "language", language->value, 0);
    size_t size = 0;
    if (const uint8_t* matrix = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &size); matrix && size) {
      uint8_t* copy = av_stream_new_side_data(out, AV_PKT_DATA_DISPLAYMATRIX, size);
      if (!copy) return kNoExportSession;
      std::memcpy(copy, matrix, size);
    }
    mapping[i] = mapped++;
  }
  if (!mapped) return kNoExportSession;

  // Only now that a copy can be made does the old destination go.
  QFile::remove(dstPath);
  // No writer's name, no dates of this copy.
  output->flags |= AVFMT_FLAG_BITEXACT;
  if (int e = avio_open(&output->pb, dst.constData(), AVIO_FLAG_WRITE); e < 0) return ffmpegError(e);
  if (int e = avformat_write_header(output.get(), nullptr); e < 0) return ffmpegError(e);

  AVPacket* packet = av_packet_alloc();
  if (!packet) return ffmpegError(AVERROR(ENOMEM));
  std::optional<QString> failure;
  for (;;) {
    const int r = av_read_frame(input.get(), packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      failure = ffmpegError(r);
      break;
    }
    const int target = packet->stream_index >= 0 && unsigned(packet->stream_index) < mapping.size()
                           ? mapping[size_t(packet->stream_index)]
                           : -1;
    if (target < 0) {
      av_packet_unref(packet);
      continue;
    }
    av_packet_rescale_ts(packet, input->streams[packet->stream_index]->time_base, output->streams[target]->time_base);
    packet->stream_index = target;
    packet->pos = -1;
    if (const int w = av_interleaved_write_frame(output.get(), packet); w < 0) {
      failure = ffmpegError(w);
      break;
    }
  }
  av_packet_free(&packet);
  if (failure) return failure;
  if (const int e = av_write_trailer(output.get()); e < 0) return ffmpegError(e);
  if (const int e = avio_closep(&output->pb); e < 0) return ffmpegError(e);
  return std::nullopt;
}

QCoro::Task<engine::Value> handleRedactCall(engine::MethodCall call) {
  const engine::Value& args = call.arguments;
  bool stringKeys = args.isMap();
  if (stringKeys)
    for (const auto& entry : args.toMap()) stringKeys = stringKeys && entry.first.isString();
  if (!stringKeys) throw engine::PlatformException(QStringLiteral("args"), QStringLiteral("bad args"));
  const RedactFlags flags = flagsOf(args);

  if (call.method == u"image") {
    if (!args[u"bytes"].isBytes()) throw engine::PlatformException(QStringLiteral("args"), QStringLiteral("no bytes"));
    const QByteArray bytes = args[u"bytes"].toBytes();
    const engine::Future<std::optional<QByteArray>> redacted =
        engine::runOn(*QThreadPool::globalInstance(), [bytes, flags] { return redactImage(bytes, flags); });
    const std::optional<QByteArray> out = co_await redacted;
    if (!out) throw engine::PlatformException(QStringLiteral("redact"), QStringLiteral("image redact failed"));
    co_return engine::Value(*out);
  }
  if (call.method == u"video") {
    if (!args[u"srcPath"].isString() || !args[u"dstPath"].isString())
      throw engine::PlatformException(QStringLiteral("args"), QStringLiteral("no path"));
    const QString src = args[u"srcPath"].toString();
    const QString dst = args[u"dstPath"].toString();
    const engine::Future<std::optional<QString>> copied =
        engine::runOn(*QThreadPool::globalInstance(), [src, dst] { return redactVideo(src, dst); });
    const std::optional<QString> failure = co_await copied;
    if (failure) throw engine::PlatformException(QStringLiteral("redact"), *failure);
    co_return engine::Value(dst);
  }
  throw engine::NotImplementedException();
}

}  // namespace orlimar
