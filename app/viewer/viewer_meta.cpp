#include "viewer/viewer_meta.h"

#include "engine/async/spawn.h"
#include "vault/media/derivative_image.h"
#include "vault/media_kinds.h"

#include <QRegularExpression>
#include <QtEndian>

#include <cmath>
#include <numeric>

namespace orlimar {

// ---- EXIF -----------------------------------------------------------------------------------------

namespace {

constexpr quint16 kExifPointer = 0x8769;

struct TagName {
  bool exifDir;  // the Exif sub-directory (else the primary image directory)
  quint16 tag;
  const char* name;
};

constexpr TagName kTags[] = {
    {false, 0x010F, "Image Make"},       {false, 0x0110, "Image Model"},
    {false, 0x0132, "Image DateTime"},   {true, 0x9003, "EXIF DateTimeOriginal"},
    {true, 0x829D, "EXIF FNumber"},      {true, 0x8827, "EXIF ISOSpeedRatings"},
    {true, 0x829A, "EXIF ExposureTime"}, {true, 0x9204, "EXIF ExposureBiasValue"},
    {true, 0x920A, "EXIF FocalLength"},  {true, 0xA405, "EXIF FocalLengthIn35mmFilm"},
};

const char* tagName(bool exifDir, quint16 tag) {
  for (const TagName& t : kTags)
    if (t.exifDir == exifDir && t.tag == tag) return t.name;
  return nullptr;
}

// A TIFF structure inside bytes [base, end).
class TiffReader {
 public:
  TiffReader(const QByteArray& bytes, qsizetype base) : data_(bytes), base_(base) {}

  bool header() {
    if (!has(0, 8)) return false;
    const char* p = data_.constData() + base_;
    if (p[0] == 'I' && p[1] == 'I')
      little_ = true;
    else if (p[0] == 'M' && p[1] == 'M')
      little_ = false;
    else
      return false;
    return u16(2) == 42;
  }
  quint32 firstDirectory() const { return u32(4); }

  // Reads the named tags of the directory at offset into tags; answers the
  // Exif sub-directory's offset when the directory points to one.
  std::optional<quint32> readDirectory(quint32 offset, bool exifDir, ExifTags& tags) const {
    if (!has(offset, 2)) return std::nullopt;
    const int count = u16(offset);
    std::optional<quint32> exifAt;
    for (int i = 0; i < count; ++i) {
      const quint32 at = offset + 2 + quint32(i) * 12;
      if (!has(at, 12)) break;
      const quint16 tag = u16(at);
      const quint16 type = u16(at + 2);
      const quint32 n = u32(at + 4);
      if (!exifDir && tag == kExifPointer && (type == 4 || type == 13) && n >= 1) {
        exifAt = u32(at + 8);
        continue;
      }
      if (const char* name = tagName(exifDir, tag)) {
        if (auto value = readValue(type, n, at + 8)) tags.insert(QString::fromLatin1(name), *value);
      }
    }
    return exifAt;
  }

 private:
  bool has(quint64 offset, quint64 length) const { return quint64(base_) + offset + length <= quint64(data_.size()); }
  quint16 u16(quint64 offset) const {
    const auto* p = reinterpret_cast<const uchar*>(data_.constData() + base_ + offset);
    return little_ ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p);
  }
  quint32 u32(quint64 offset) const {
    const auto* p = reinterpret_cast<const uchar*>(data_.constData() + base_ + offset);
    return little_ ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
  }

  std::optional<ExifTag> readValue(quint16 type, quint32 n, quint32 field) const {
    static constexpr int kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8};
    if (type == 0 || type >= std::size(kSizes) || n > 4096) return std::nullopt;
    const quint64 length = quint64(kSizes[type]) * n;
    const quint64 at = length <= 4 ? field : u32(field);
    if (!has(at, length)) return std::nullopt;
    ExifTag out;
    if (type == 2) {
      QByteArray raw = data_.mid(base_ + qsizetype(at), qsizetype(n));
      if (const qsizetype nul = raw.indexOf('\0'); nul >= 0) raw.truncate(nul);
      out.text = QString::fromUtf8(raw);
      return out;
    }
    QStringList printed;
    for (quint32 i = 0; i < n; ++i) {
      const quint64 p = at + quint64(i) * kSizes[type];
      ExifNumber v;
      switch (type) {
        case 1:
        case 7:
          v.num = uchar(data_[base_ + qsizetype(p)]);
          break;
        case 6:
          v.num = qint8(data_[base_ + qsizetype(p)]);
          break;
        case 3:
          v.num = u16(p);
          break;
        case 8:
          v.num = qint16(u16(p));
          break;
        case 4:
          v.num = u32(p);
          break;
        case 9:
          v.num = qint32(u32(p));
          break;
        case 5:
          v = {qint64(u32(p)), qint64(u32(p + 4)), true};
          break;
        case 10:
          v = {qint64(qint32(u32(p))), qint64(qint32(u32(p + 4))), true};
          break;
        default:
          continue;
      }
      out.values.push_back(v);
      if (v.ratio) {
        const qint64 g = std::gcd(v.num, v.den);
        const qint64 num = g > 1 ? v.num / g : v.num;
        const qint64 den = g > 1 ? v.den / g : v.den;
        printed << (den == 1 ? QString::number(num) : QStringLiteral("%1/%2").arg(num).arg(den));
      } else {
        printed << QString::number(v.num);
      }
    }
    out.text = printed.size() == 1 ? printed.front()
                                   : QLatin1Char('[') + printed.join(QStringLiteral(", ")) + QLatin1Char(']');
    return out;
  }

  const QByteArray& data_;
  qsizetype base_;
  bool little_ = true;
};

// Where the TIFF structure of the EXIF block starts; none without one.
std::optional<qsizetype> exifBase(const QByteArray& bytes) {
  const auto byte = [&](qsizetype i) { return uchar(bytes[i]); };
  if (bytes.size() >= 4 && byte(0) == 0xFF && byte(1) == 0xD8) {
    qsizetype at = 2;
    while (at + 4 <= bytes.size() && byte(at) == 0xFF) {
      const uchar marker = byte(at + 1);
      if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
        at += 2;
        continue;
      }
      if (marker == 0xDA || marker == 0xD9) break;  // image data: no EXIF block before it
      const qsizetype length = (qsizetype(byte(at + 2)) << 8) | byte(at + 3);
      if (length < 2) break;
      if (marker == 0xE1 && length >= 8 && at + 4 + 6 <= bytes.size() &&
          bytes.mid(at + 4, 6) == QByteArray("Exif\0\0", 6))
        return at + 10;
      at += 2 + length;
    }
    return std::nullopt;
  }
  if (bytes.startsWith("II*\0") || bytes.startsWith(QByteArray("MM\0*", 4))) return 0;
  // HEIF and other containers carry the block as "Exif\0\0" and a TIFF header.
  const QByteArray head = bytes.left(1 << 20);
  for (qsizetype at = head.indexOf(QByteArray("Exif\0\0", 6)); at >= 0;
       at = head.indexOf(QByteArray("Exif\0\0", 6), at + 1)) {
    const QByteArray tiff = head.mid(at + 6, 4);
    if (tiff == QByteArray("II*\0", 4) || tiff == QByteArray("MM\0*", 4)) return at + 6;
  }
  return std::nullopt;
}

std::optional<QString> trimmedText(const ExifTags& tags, const char* name) {
  auto it = tags.find(QString::fromLatin1(name));
  if (it == tags.end()) return std::nullopt;
  QString text = it->text.trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

const ExifTag* tagOf(const ExifTags& tags, const char* name) {
  auto it = tags.find(QString::fromLatin1(name));
  return it == tags.end() ? nullptr : &*it;
}

}  // namespace

ExifTags readPhotoExif(const QByteArray& bytes) {
  ExifTags tags;
  const auto base = exifBase(bytes);
  if (!base) return tags;
  TiffReader tiff(bytes, *base);
  if (!tiff.header()) return tags;
  const auto exifAt = tiff.readDirectory(tiff.firstDirectory(), false, tags);
  if (exifAt) tiff.readDirectory(*exifAt, true, tags);
  return tags;
}

std::optional<double> exifRatio(const ExifTag* tag) {
  if (!tag || tag->values.empty()) return std::nullopt;
  const ExifNumber& v = tag->values.front();
  if (!v.ratio) return double(v.num);
  if (v.den == 0) return std::nullopt;
  return double(v.num) / double(v.den);
}

std::optional<int> exifInt(const ExifTag* tag) {
  if (!tag || tag->values.empty()) return std::nullopt;
  const ExifNumber& v = tag->values.front();
  if (!v.ratio) return int(v.num);
  if (v.den == 0) return std::nullopt;
  return int(v.num / v.den);  // C++ division truncates toward zero
}

std::optional<QDateTime> parseExifDate(const QString& text) {
  static const QRegularExpression pattern(
      QStringLiteral("^\\s*(\\d{4})[:\\-](\\d{2})[:\\-](\\d{2})[ T](\\d{2}):(\\d{2}):(\\d{2})"));
  const QRegularExpressionMatch m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  return QDateTime(date, time, Qt::LocalTime);
}

// ---- The record --------------------------------------------------------------------------------------

MediaMeta MediaMeta::copyWith(const MediaMeta& c) const {
  MediaMeta out = *this;
  const auto take = [](auto& field, const auto& change) {
    if (change) field = change;
  };
  take(out.dims, c.dims);
  take(out.shot, c.shot);
  take(out.make, c.make);
  take(out.model, c.model);
  take(out.fNumber, c.fNumber);
  take(out.focalMm, c.focalMm);
  take(out.lens, c.lens);
  take(out.codec, c.codec);
  take(out.fps, c.fps);
  take(out.durationMs, c.durationMs);
  return out;
}

MediaMeta photoMeta(std::optional<QSize> dims, const ExifTags& tags) {
  MediaMeta m;
  m.dims = dims;
  const ExifTag* original = tagOf(tags, "EXIF DateTimeOriginal");
  const ExifTag* stamped = original ? original : tagOf(tags, "Image DateTime");
  if (stamped) m.shot = parseExifDate(stamped->text);
  m.make = trimmedText(tags, "Image Make");
  m.model = trimmedText(tags, "Image Model");
  m.fNumber = exifRatio(tagOf(tags, "EXIF FNumber"));
  m.iso = exifInt(tagOf(tags, "EXIF ISOSpeedRatings"));
  m.exposure = trimmedText(tags, "EXIF ExposureTime");
  m.exposureBias = exifRatio(tagOf(tags, "EXIF ExposureBiasValue"));
  m.focalMm = exifInt(tagOf(tags, "EXIF FocalLengthIn35mmFilm"));
  if (!m.focalMm)
    if (auto focal = exifRatio(tagOf(tags, "EXIF FocalLength"))) m.focalMm = int(std::lround(*focal));
  return m;
}

namespace {

std::optional<double> firstDecimal(const QVariant& value) {
  static const QRegularExpression number(QStringLiteral("-?\\d+(?:\\.\\d+)?"));
  const QRegularExpressionMatch m = number.match(value.toString());
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(0).toDouble();
}

std::optional<QString> nonEmpty(const QVariant& value) {
  const QString text = value.toString().trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

bool isNumber(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
      return true;
    default:
      return false;
  }
}

}  // namespace

VideoDetails videoDetailsFromReply(const QVariantMap& reply) {
  VideoDetails d;
  d.make = nonEmpty(reply.value(QStringLiteral("make")));
  d.model = nonEmpty(reply.value(QStringLiteral("model")));
  d.lens = nonEmpty(reply.value(QStringLiteral("lens")));
  if (!d.lens) d.lens = nonEmpty(reply.value(QStringLiteral("camera")));
  if (auto focal = firstDecimal(reply.value(QStringLiteral("focal")))) d.focalMm = int(std::lround(*focal));
  d.aperture = firstDecimal(reply.value(QStringLiteral("aperture")));
  d.codec = nonEmpty(reply.value(QStringLiteral("codec")));
  if (const QVariant fps = reply.value(QStringLiteral("fps")); isNumber(fps)) d.fps = fps.toDouble();
  // A fractional duration drops its fraction (QVariant would round it).
  if (const QVariant ms = reply.value(QStringLiteral("durationMs")); isNumber(ms))
    d.durationMs = ms.typeId() == QMetaType::Double || ms.typeId() == QMetaType::Float
                       ? qint64(std::trunc(ms.toDouble()))
                       : ms.toLongLong();
  return d;
}

// ---- The viewer's memory --------------------------------------------------------------------------------

ViewerMeta::ViewerMeta(OriginalRead readOriginal, QObject* parent)
    : QObject(parent), readOriginal_(std::move(readOriginal)) {}

std::optional<MediaMeta> ViewerMeta::meta(const QString& id) const {
  const Record* record = meta_.find(id);
  if (!record) return std::nullopt;
  return **record;
}

ViewerMeta::Record ViewerMeta::put(const QString& id, MediaMeta meta) {
  failed_.remove(id);
  auto record = std::make_shared<const MediaMeta>(std::move(meta));
  for (const QString& dropped : meta_.put(id, record)) failed_.remove(dropped);
  return record;
}

void ViewerMeta::store(const QString& id, MediaMeta meta) {
  put(id, std::move(meta));
  emit changed(id);
}

engine::Future<void> ViewerMeta::load(const VaultItem& item, std::optional<QByteArray> originalBytes) {
  if (closed_ || meta_.contains(item.id) || !isImageFileName(item.name)) return engine::makeReadyFuture();
  Record placeholder = put(item.id, MediaMeta{});
  return engine::toFuture(read(item, std::move(originalBytes), std::move(placeholder)));
}

QCoro::Task<> ViewerMeta::read(VaultItem item, std::optional<QByteArray> originalBytes, Record placeholder) {
  const engine::Guard guard(this);
  const auto superseded = [&] {
    const Record* now = guard && !closed_ ? meta_.find(item.id) : nullptr;
    return !now || *now != placeholder;
  };
  try {
    QByteArray bytes;
    if (originalBytes) {
      bytes = std::move(*originalBytes);
    } else {
      engine::Future<QByteArray> original = readOriginal_(item.id);
      bytes = co_await original;
    }
    if (!guard || closed_) co_return;
    const std::optional<QSize> dims = encodedImageSize(bytes);
    if (!dims) throw std::runtime_error("Undecodable image header");
    const ExifTags tags = readPhotoExif(bytes);
    MediaMeta meta = photoMeta(dims, tags);
    if (superseded()) co_return;
    store(item.id, std::move(meta));
  } catch (...) {
    if (superseded()) co_return;
    failed_.insert(item.id, item);
  }
}

void ViewerMeta::retryFailed(const QString& id, const QByteArray& bytes) {
  if (closed_) return;
  auto it = failed_.find(id);
  if (it == failed_.end()) return;
  const VaultItem item = *it;
  failed_.erase(it);
  meta_.remove(id);
  engine::Future<void> reading = load(item, bytes);
  (void)reading;
}

void ViewerMeta::setVideoDetails(const QString& id, const VideoDetails& d) {
  if (closed_) return;
  MediaMeta changes;
  changes.make = d.make;
  changes.model = d.model;
  changes.fNumber = d.aperture;
  changes.focalMm = d.focalMm;
  changes.lens = d.lens;
  changes.codec = d.codec;
  changes.fps = d.fps;
  changes.durationMs = d.durationMs;
  store(id, meta(id).value_or(MediaMeta{}).copyWith(changes));
}

void ViewerMeta::setVideoShot(const QString& id, const QDateTime& shot) {
  const auto current = meta(id);
  if (closed_ || (current && current->shot)) return;
  MediaMeta changes;
  changes.shot = shot;
  store(id, current.value_or(MediaMeta{}).copyWith(changes));
}

void ViewerMeta::setVideoDims(const QString& id, int width, int height) {
  const auto current = meta(id);
  if (closed_ || (current && current->dims)) return;
  MediaMeta changes;
  changes.dims = QSize(width, height);
  store(id, current.value_or(MediaMeta{}).copyWith(changes));
}

void ViewerMeta::rememberVideoPosition(const QString& id, std::chrono::milliseconds position) {
  if (position.count() <= 0) return;
  positions_.put(id, position);
}

std::chrono::milliseconds ViewerMeta::videoPosition(const QString& id) const {
  const auto* position = positions_.find(id);
  return position ? *position : std::chrono::milliseconds(0);
}

void ViewerMeta::close() {
  closed_ = true;
  failed_.clear();
}

}  // namespace orlimar
