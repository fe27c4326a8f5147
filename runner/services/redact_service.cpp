#include "services/redact_service.h"

#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QtEndian>

#include <exiv2/exiv2.hpp>

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <mutex>
#include <vector>

#include "engine/async/run_on.h"
#include "engine/channels/channel_errors.h"
#include "services/heif_items.h"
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

// What each flag removes, over every family of metadata (Exif, XMP, IPTC,
// PNG text, comments, maker notes):
//   gps       every position and place: the GPS block, and IPTC and XMP
//             (which hold place names);
//   time      every date and time: Exif dates with their offsets and
//             fractions, the GPS date and time, IPTC, XMP, PNG's change time;
//   device    the camera and lens (makes, models, serial numbers, unique ids)
//             and with them their owner: owner name, Artist, Copyright and
//             XP author in Exif, IPTC (by-line, credit, copyright notice) and
//             XMP (creator, rights). "Device and its owner" go together, so a
//             copy without the device also says nothing of whose it is;
//   software  Software and ProcessingSoftware, the IPTC program fields and XMP
//             (creator tool, history agents);
//   maker     every maker note, decoded or not (DNG's private copy too).
// Free text (JPEG, GIF and PNG comments, Exif user and XP comments) can
// name any place, person, date or program ("Created with ..."), and XMP is
// a free mix of all families (its history stamps times and software), as
// are vendor segments and application blocks: all of these go with any flag
// but maker. IPTC goes with gps, time or device, and its program fields
// with software. Pixel size, colour profile, orientation and exposure facts
// stay.
bool mixedGoes(RedactFlags f) { return f.gps || f.time || f.device || f.software; }
bool iptcGoes(RedactFlags f) { return f.gps || f.time || f.device; }

bool removedExif(const Exiv2::Exifdatum& d, RedactFlags f) {
  static const std::set<std::string> device{
      "Make",         "Model",         "UniqueCameraModel", "LocalizedCameraModel", "CameraSerialNumber",
      "BodySerialNumber", "LensMake",  "LensModel",         "LensSpecification",    "LensSerialNumber",
      "CameraOwnerName",  "ImageUniqueID", "RawDataUniqueID", "Artist",             "Copyright",
      "XPAuthor",         "HostComputer", "OriginalRawFileName"};
  const std::string group = d.groupName();
  const std::string name = d.tagName();
  if (group == "MakerNote" || Exiv2::ExifTags::isMakerGroup(group) || name == "MakerNote" ||
      name == "DNGPrivateData" || name == "MakerNoteSafety")
    return f.maker;
  if (f.gps && (group == "GPSInfo" || name == "GPSTag")) return true;
  if (f.time && (name.find("DateTime") != std::string::npos || name.rfind("OffsetTime", 0) == 0 ||
                 name.rfind("SubSecTime", 0) == 0 || name == "GPSDateStamp" || name == "GPSTimeStamp" ||
                 name == "TimeZoneOffset"))
    return true;
  // Photoshop's raw-converter tags: owner name, serial number, lens.
  const bool rawConverterDevice = group == "Photo" && d.tag() >= 0xFDE8 && d.tag() <= 0xFDEA;
  if (f.device && (device.count(name) || rawConverterDevice)) return true;
  if (f.software && (name == "Software" || name == "ProcessingSoftware")) return true;
  return mixedGoes(f) && (name == "UserComment" || name == "XPComment");
}

void eraseExif(Exiv2::ExifData& exif, RedactFlags flags) {
  for (auto it = exif.begin(); it != exif.end();) it = removedExif(*it, flags) ? exif.erase(it) : std::next(it);
}

bool removedIptc(const Exiv2::Iptcdatum& d, RedactFlags f) {
  return iptcGoes(f) || (f.software && (d.tagName() == "Program" || d.tagName() == "ProgramVersion"));
}

void applyFlags(Exiv2::Image& image, RedactFlags flags) {
  eraseExif(image.exifData(), flags);
  Exiv2::IptcData& iptc = image.iptcData();
  for (auto it = iptc.begin(); it != iptc.end();) it = removedIptc(*it, flags) ? iptc.erase(it) : std::next(it);
  if (mixedGoes(flags)) {
    image.clearComment();
    image.clearXmpData();
    image.clearXmpPacket();
    image.writeXmpFromPacket(false);
  }
}

// PNG text chunks that exiv2 writes itself (its Exif, IPTC and XMP).
bool exiv2PngText(const QByteArray& keyword) {
  return keyword.startsWith("Raw profile type ") || keyword == "XML:com.adobe.xmp";
}

// Other text chunks are free text; the change time goes with the time.
bool removedPngChunk(const QByteArray& type, const QByteArray& data, RedactFlags flags) {
  if (type == "tIME") return flags.time;
  if (type != "tEXt" && type != "zTXt" && type != "iTXt") return false;
  const QByteArray keyword = data.left(data.indexOf('\0'));
  if (exiv2PngText(keyword)) return false;
  return mixedGoes(flags);
}

// The PNG's chunks, [start, end) each with its type; none when they do not read.
std::optional<std::vector<std::pair<QByteArray, std::pair<qsizetype, qsizetype>>>> pngChunks(const QByteArray& png) {
  if (!png.startsWith("\x89PNG\r\n\x1A\n")) return std::nullopt;
  std::vector<std::pair<QByteArray, std::pair<qsizetype, qsizetype>>> chunks;
  const qsizetype n = png.size();
  for (qsizetype p = 8; p < n;) {
    if (n - p < 12) return std::nullopt;
    const qint64 length = qFromBigEndian<quint32>(png.constData() + p);
    if (length > n - p - 12) return std::nullopt;
    const qsizetype end = p + 12 + qsizetype(length);
    chunks.push_back({png.mid(p + 4, 4), {p, end}});
    p = end;
  }
  return chunks;
}

// The PNG without the chunks the flags remove; none when its chunks do not read.
std::optional<QByteArray> withoutTellingPngChunks(const QByteArray& png, RedactFlags flags) {
  const auto chunks = pngChunks(png);
  if (!chunks) return std::nullopt;
  QByteArray out = png.left(8);
  for (const auto& [type, range] : *chunks) {
    const QByteArray data = png.mid(range.first + 8, range.second - range.first - 12);
    if (!removedPngChunk(type, data, flags)) out.append(png.constData() + range.first, range.second - range.first);
  }
  return out;
}

// A GIF's blocks without comments and application extensions other than
// the loop count and the colour profile (they carry XMP, IPTC and the
// like) when those go; every frame, its timing and the loop stay. Anything after the trailer goes. None when the blocks
// do not read.
std::optional<QByteArray> filteredGif(const QByteArray& gif, RedactFlags flags) {
  const qsizetype n = gif.size();
  const auto byte = [&](qsizetype i) { return quint8(gif[i]); };
  if (n < 13 || !(gif.startsWith("GIF87a") || gif.startsWith("GIF89a"))) return std::nullopt;
  const auto table = [&](quint8 packed) { return (packed & 0x80) ? 3 * (qsizetype(2) << (packed & 7)) : 0; };
  qsizetype p = 13 + table(byte(10));
  if (p > n) return std::nullopt;
  QByteArray out = gif.left(p);
  // The end of the data sub-blocks starting at q; -1 when they overrun.
  const auto subBlocksEnd = [&](qsizetype q) -> qsizetype {
    while (q < n && byte(q) != 0) q += 1 + byte(q);
    return q < n ? q + 1 : -1;
  };
  while (p < n) {
    const quint8 introducer = byte(p);
    if (introducer == 0x3B) return out.append(char(0x3B));
    if (introducer == 0x2C) {
      if (n - p < 10) return std::nullopt;
      const qsizetype data = p + 10 + table(byte(p + 9)) + 1;  // past the LZW code size
      const qsizetype end = data <= n ? subBlocksEnd(data) : -1;
      if (end < 0) return std::nullopt;
      out.append(gif.constData() + p, end - p);
      p = end;
      continue;
    }
    if (introducer != 0x21 || n - p < 3) return std::nullopt;
    const quint8 label = byte(p + 1);
    const qsizetype end = subBlocksEnd(p + 2);
    if (end < 0) return std::nullopt;
    bool keep = true;
    if (label == 0xFF) {
      const QByteArray id = byte(p + 2) == 11 && n - p >= 14 ? gif.mid(p + 3, 11) : QByteArray();
      keep = !mixedGoes(flags) || id == "NETSCAPE2.0" || id == "ANIMEXTS1.0" || id == "ICCRGBG1012";
    } else if (label != 0xF9 && label != 0x01) {  // comments and unknown extensions
      keep = !mixedGoes(flags);
    }
    if (keep) out.append(gif.constData() + p, end - p);
    p = end;
  }
  return std::nullopt;  // no trailer
}

// The Exif of a HEIF Exif item (a 4-byte offset to the TIFF header, then
// the data) as exiv2 reads it, and its byte order; none when the offset
// points outside the item.
std::optional<std::pair<Exiv2::ExifData, Exiv2::ByteOrder>> exifOfItem(const QByteArray& item, qsizetype& tiff) {
  if (item.size() < 4) return std::nullopt;
  const quint32 skip = qFromBigEndian<quint32>(item.constData());
  if (skip > quint32(item.size() - 4)) return std::nullopt;
  tiff = 4 + qsizetype(skip);
  Exiv2::ExifData exif;
  const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(
      exif, reinterpret_cast<const Exiv2::byte*>(item.constData() + tiff), uint32_t(item.size() - tiff));
  return std::pair{std::move(exif), order};
}

// The Exif item without what the flags remove; none when nothing is left.
std::optional<QByteArray> redactedExifItem(const QByteArray& item, RedactFlags flags) {
  qsizetype tiff = 0;
  auto read = exifOfItem(item, tiff);
  if (!read) throw std::runtime_error("bad Exif item");
  auto& [exif, order] = *read;
  eraseExif(exif, flags);
  if (exif.empty()) return std::nullopt;
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, nullptr, 0, order == Exiv2::invalidByteOrder ? Exiv2::bigEndian : order, exif);
  if (blob.empty()) return std::nullopt;
  return item.left(tiff) + QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
}

bool isHeif(const QByteArray& bytes) {
  if (bytes.size() < 12 || bytes.mid(4, 4) != "ftyp") return false;
  const quint32 size = qFromBigEndian<quint32>(bytes.constData());
  const QByteArray brands = bytes.mid(8, qsizetype(std::min<quint32>(size, 64)) - 8);
  for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"})
    for (qsizetype i = 0; i + 4 <= brands.size(); i += 4)
      if (brands.mid(i, 4) == brand) return true;
  return false;
}

std::optional<QByteArray> redactedHeif(const QByteArray& bytes, RedactFlags flags) {
  return rewriteHeifMetadata(bytes, [flags](const HeifMetadataItem& item) -> std::optional<QByteArray> {
    if (item.type == "Exif") return redactedExifItem(item.data, flags);
    // XMP and any other metadata item.
    if (mixedGoes(flags)) return std::nullopt;
    return item.data;
  });
}

// The checks on a finished copy, independent of how it was made: re-read,
// nothing the flags remove may be left in it.
bool hasXmpText(const QByteArray& bytes) {
  return bytes.contains("adobe:ns:meta") || bytes.contains("<x:xmpmeta") || bytes.contains("<rdf:RDF");
}

bool exifClean(const Exiv2::ExifData& exif, RedactFlags flags) {
  return std::none_of(exif.begin(), exif.end(), [&](const Exiv2::Exifdatum& d) { return removedExif(d, flags); });
}

bool heifClean(const QByteArray& out, RedactFlags flags) {
  const auto items = heifMetadataItems(out);
  if (!items) return false;
  for (const HeifMetadataItem& item : *items) {
    if (item.type != "Exif") {
      if (mixedGoes(flags)) return false;
      continue;
    }
    qsizetype tiff = 0;
    const auto read = exifOfItem(item.data, tiff);
    if (!read || !exifClean(read->first, flags)) return false;
  }
  // And libheif still finds the picture.
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  const bool readable =
      heif_context_read_from_memory_without_copy(context, out.constData(), size_t(out.size()), nullptr).code ==
          heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok;
  if (handle) heif_image_handle_release(handle);
  heif_context_free(context);
  return readable;
}

bool exiv2Clean(const QByteArray& out, RedactFlags flags) {
  Exiv2::Image::AutoPtr image =
      Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(out.constData()), long(out.size()));
  if (!image.get()) return false;
  image->readMetadata();
  if (!exifClean(image->exifData(), flags)) return false;
  const Exiv2::IptcData& iptc = image->iptcData();
  if (std::any_of(iptc.begin(), iptc.end(), [&](const Exiv2::Iptcdatum& d) { return removedIptc(d, flags); }))
    return false;
  if (mixedGoes(flags) &&
      (!image->xmpData().empty() || !image->xmpPacket().empty() || !image->comment().empty()))
    return false;
  if (image->mimeType() == "image/png") {
    const auto chunks = pngChunks(out);
    if (!chunks) return false;
    for (const auto& [type, range] : *chunks)
      if (removedPngChunk(type, out.mid(range.first + 8, range.second - range.first - 12), flags)) return false;
  }
  return true;
}

bool gifClean(const QByteArray& out, RedactFlags flags) {
  const std::optional<QByteArray> again = filteredGif(out, flags);
  return again && *again == out;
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
  const auto flag = [&](QStringView key) {
    const engine::Value& v = args[key];
    return !(v.isBool() && !v.toBool());
  };
  namespace key = redact_channel::key;
  return {flag(key::gps), flag(key::device), flag(key::time), flag(key::software), flag(key::maker)};
}

}  // namespace

namespace {

std::optional<QByteArray> redactWithExiv2(const QByteArray& bytes, RedactFlags flags) {
  Exiv2::Image::AutoPtr image =
      Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), long(bytes.size()));
  if (!image.get()) return std::nullopt;
  image->readMetadata();
  const std::string type = image->mimeType();
  applyFlags(*image, flags);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  if (io.open() != 0) return std::nullopt;
  const long size = io.size();
  Exiv2::DataBuf written = io.read(size);
  io.close();
  if (written.size_ != size || size <= 0) return std::nullopt;
  QByteArray out(reinterpret_cast<const char*>(written.pData_), qsizetype(written.size_));
  if (type == "image/png") return withoutTellingPngChunks(out, flags);
  // exiv2 leaves what follows a JPEG's image alone, and the segments it
  // does not model: the secondary images (each with metadata of its own) go
  // here, and unless only maker notes go, every segment but JFIF, Exif, the
  // colour profile and Adobe's.
  if (type == "image/jpeg") return jpegPrimaryImage(out, !mixedGoes(flags));
  return out;
}

}  // namespace

std::optional<QByteArray> redactImage(const QByteArray& bytes, RedactFlags flags) {
  if (bytes.isEmpty()) return std::nullopt;
  initExiv2();
  try {
    const bool any = flags.gps || flags.time || flags.device || flags.software || flags.maker;
    // Nothing to remove: the image as it came, every group and secondary image intact.
    if (!any) return bytes;
    // exiv2 reads HEIF but does not write it, nor GIF.
    const bool heif = isHeif(bytes);
    const bool gif = bytes.startsWith("GIF8");
    const std::optional<QByteArray> out =
        heif ? redactedHeif(bytes, flags) : gif ? filteredGif(bytes, flags) : redactWithExiv2(bytes, flags);
    if (!out) return std::nullopt;
    // Never answer a copy that still holds what was to go.
    if (mixedGoes(flags) && hasXmpText(*out)) return std::nullopt;
    const bool clean = heif ? heifClean(*out, flags) : gif ? gifClean(*out, flags) : exiv2Clean(*out, flags);
    if (!clean) return std::nullopt;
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

  namespace key = redact_channel::key;
  if (call.method == redact_channel::method::image) {
    if (!args[key::bytes].isBytes()) throw engine::PlatformException(QStringLiteral("args"), QStringLiteral("no bytes"));
    const QByteArray bytes = args[key::bytes].toBytes();
    const engine::Future<std::optional<QByteArray>> redacted =
        engine::runOn(*QThreadPool::globalInstance(), [bytes, flags] { return redactImage(bytes, flags); });
    const std::optional<QByteArray> out = co_await redacted;
    if (!out) throw engine::PlatformException(QStringLiteral("redact"), QStringLiteral("image redact failed"));
    co_return engine::Value(*out);
  }
  if (call.method == redact_channel::method::video) {
    if (!args[key::srcPath].isString() || !args[key::dstPath].isString())
      throw engine::PlatformException(QStringLiteral("args"), QStringLiteral("no path"));
    const QString src = args[key::srcPath].toString();
    const QString dst = args[key::dstPath].toString();
    const engine::Future<std::optional<QString>> copied =
        engine::runOn(*QThreadPool::globalInstance(), [src, dst] { return redactVideo(src, dst); });
    const std::optional<QString> failure = co_await copied;
    if (failure) throw engine::PlatformException(QStringLiteral("redact"), *failure);
    co_return engine::Value(dst);
  }
  throw engine::NotImplementedException();
}

}  // namespace orlimar
