/*
 * Collects and keeps the facts the viewer shows about photos and videos. For a photo, load enters
 * an empty placeholder, read fetches the bytes and has them parsed on the media pool, and the
 * result replaces the placeholder only if that is still the current record. A failed read leaves
 * the placeholder and remembers the item, so that retryFailed can start over with bytes that
 * arrive later. Video pages report their facts piece by piece, and each report is merged into a
 * new record. Storing a record emits changed; entering a placeholder or failing does not.
 */
#include "viewer/viewer_meta.h"

#include "engine/async/spawn.h"
#include "vault/media/derivative_image.h"
#include "vault/media/media_pool.h"
#include "vault/media_kinds.h"
#include "viewer/video_meta_channel.h"

#include <QRegularExpression>

#include <cmath>

namespace orlimar {

// ---- EXIF -----------------------------------------------------------------------------------------

namespace {

// A tag that holds only blanks counts as missing, so no empty text reaches a record.
std::optional<QString> trimmedText(const ExifTags& tags, const char* name) {
  auto it = tags.find(QString::fromLatin1(name));
  if (it == tags.end()) return std::nullopt;
  QString text = it->text.trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

const ExifTag* tagOf(const ExifTags& tags, const char* name) { return exifTag(tags, name); }

}  // namespace

std::optional<QDateTime> parseExifDate(const QString& text) {
  // The pattern is open at its end: a fraction or zone after the seconds is accepted and ignored.
  static const QRegularExpression pattern(
      QStringLiteral("^\\s*(\\d{4})[:\\-](\\d{2})[:\\-](\\d{2})[ T](\\d{2}):(\\d{2}):(\\d{2})"));
  const QRegularExpressionMatch m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
  // Digits that match can still be no date: "0000:00:00 00:00:00" passes the pattern and is turned
  // away here, as is a month 13.
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  return QDateTime(date, time, Qt::LocalTime);
}

// ---- The record --------------------------------------------------------------------------------------

MediaMeta MediaMeta::copyWith(const MediaMeta& c) const {
  MediaMeta out = *this;
  // Tests whether a value is present, not what it is, so a change that carries 0 is still taken.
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
  // The fallback applies only when the original date's tag is missing; one that is there but does
  // not parse leaves shot empty.
  const ExifTag* stamped = original ? original : tagOf(tags, "Image DateTime");
  if (stamped) m.shot = parseExifDate(stamped->text);
  m.make = trimmedText(tags, "Image Make");
  m.model = trimmedText(tags, "Image Model");
  m.fNumber = exifRatio(tagOf(tags, "EXIF FNumber"));
  m.iso = exifInt(tagOf(tags, "EXIF ISOSpeedRatings"));
  m.exposure = trimmedText(tags, "EXIF ExposureTime");
  m.exposureBias = exifRatio(tagOf(tags, "EXIF ExposureBiasValue"));
  m.focalMm = exifInt(tagOf(tags, "EXIF FocalLengthIn35mmFilm"));
  // Without a 35 mm value the real focal length stands in, rounded to whole millimetres: 4.25
  // becomes 4.
  if (!m.focalMm)
    if (auto focal = exifRatio(tagOf(tags, "EXIF FocalLength"))) m.focalMm = int(std::lround(*focal));
  return m;
}

namespace {

std::optional<double> firstDecimal(const QVariant& value) {
  // A sign and any unit around the digits are not part of the number: focal
  // lengths and apertures have no negative values.
  static const QRegularExpression number(QStringLiteral("\\d+(?:\\.\\d+)?"));
  // Takes the first run of digits: "f/1.8" gives 1.8 and "24 mm" gives 24.
  const QRegularExpressionMatch m = number.match(value.toString());
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(0).toDouble();
}

std::optional<QString> nonEmpty(const QVariant& value) {
  const QString text = value.toString().trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// Goes by the stored type, not by whether the value could be converted: the text "30" is no number
// here, and neither is the invalid QVariant of a missing entry.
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
  namespace key = video_meta_channel::key;
  d.make = nonEmpty(reply.value(key::make.toString()));
  d.model = nonEmpty(reply.value(key::model.toString()));
  d.lens = nonEmpty(reply.value(QStringLiteral("lens")));
  if (!d.lens) d.lens = nonEmpty(reply.value(key::camera.toString()));
  if (auto focal = firstDecimal(reply.value(QStringLiteral("focal")))) d.focalMm = int(std::lround(*focal));
  d.aperture = firstDecimal(reply.value(QStringLiteral("aperture")));
  d.codec = nonEmpty(reply.value(key::codec.toString()));
  // Without the type check a missing entry would become a rate of 0 instead of none.
  if (const QVariant fps = reply.value(key::fps.toString()); isNumber(fps)) d.fps = fps.toDouble();
  // A fractional duration drops its fraction (QVariant would round it).
  if (const QVariant ms = reply.value(key::durationMs.toString()); isNumber(ms))
    d.durationMs = ms.typeId() == QMetaType::Double || ms.typeId() == QMetaType::Float
                       ? qint64(std::trunc(ms.toDouble()))
                       : ms.toLongLong();
  return d;
}

// ---- The viewer's memory --------------------------------------------------------------------------------

ViewerMeta::ViewerMeta(OriginalRead readOriginal, QObject* parent)
    : QObject(parent), readOriginal_(std::move(readOriginal)) {}

// Answers a copy. An item whose read is running or failed gives an empty record, not nullopt, and
// looking it up does not make it any newer.
std::optional<MediaMeta> ViewerMeta::meta(const QString& id) const {
  const Record* record = meta_.find(id);
  if (!record) return std::nullopt;
  return **record;
}

ViewerMeta::Record ViewerMeta::put(const QString& id, MediaMeta meta) {
  // A new record ends the failed state of its item.
  failed_.remove(id);
  auto record = std::make_shared<const MediaMeta>(std::move(meta));
  // Items dropped for the bound lose their failed mark too. Each failed item therefore has a
  // record, which keeps failed_ within the same bound.
  for (const QString& dropped : meta_.put(id, record)) failed_.remove(dropped);
  return record;
}

void ViewerMeta::store(const QString& id, MediaMeta meta) {
  put(id, std::move(meta));
  emit changed(id);
}

engine::Future<void> ViewerMeta::load(const VaultItem& item, std::optional<QByteArray> originalBytes) {
  // The placeholder counts as known, so a second call during a read starts nothing and gets a
  // ready future, not the running one.
  if (closed_ || meta_.contains(item.id) || !isImageFileName(item.name)) return engine::makeReadyFuture();
  // Entered before the read starts: it blocks repeated reads and is the token by which read later
  // recognises that its result is still wanted.
  Record placeholder = put(item.id, MediaMeta{});
  return engine::toFuture(read(item, std::move(originalBytes), std::move(placeholder)));
}

// The item, bytes and placeholder are taken by value because the coroutine can outlive the
// caller's arguments.
QCoro::Task<> ViewerMeta::read(VaultItem item, std::optional<QByteArray> originalBytes, Record placeholder) {
  const engine::Guard guard(this);
  // True when the viewer is gone or closed, or the item's record was dropped or replaced. It
  // compares pointers, not contents: two empty placeholders are different records, and holding
  // this one keeps its address from being reused.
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
    // The object may have been destroyed during the wait, so guard is tested before any member is
    // read.
    if (!guard || closed_) co_return;
    // The file's header and EXIF are a stranger's bytes: read on the pool.
    const engine::Future<MediaMeta> parsed = runOnMediaPool([bytes = std::move(bytes)] {
      const std::optional<QSize> dims = encodedImageSize(bytes);
      // The exception travels through the future and is thrown again at co_await, which leads to
      // the catch below.
      if (!dims) throw std::runtime_error("Undecodable image header");
      return photoMeta(dims, readPhotoExif(bytes));
    });
    MediaMeta meta = co_await parsed;
    // Asked again after the second wait: what was stored or retried meanwhile must not be
    // overwritten by this older read.
    if (!guard || closed_ || superseded()) co_return;
    store(item.id, std::move(meta));
  } catch (...) {  // kept in failed_ and shown as unreadable
    // Marks the item only while its own placeholder stands; otherwise a late failure would mark a
    // newer record as failed.
    if (superseded()) co_return;
    failed_.insert(item.id, item);
  }
}

void ViewerMeta::retryFailed(const QString& id, const QByteArray& bytes) {
  if (closed_) return;
  auto it = failed_.find(id);
  if (it == failed_.end()) return;
  // Copied before the erase, which destroys the entry the iterator points to.
  const VaultItem item = *it;
  failed_.erase(it);
  // load ignores an item that has a record, so the old placeholder has to go first. If these bytes
  // fail as well, the item is marked again.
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
  // Merging keeps size and capture time reported earlier, in whichever order the reports come; a
  // video without a record starts from an empty one.
  store(id, meta(id).value_or(MediaMeta{}).copyWith(changes));
}

void ViewerMeta::setVideoShot(const QString& id, const QDateTime& shot) {
  const auto current = meta(id);
  // The first capture time stays; later reports are ignored and emit nothing.
  if (closed_ || (current && current->shot)) return;
  MediaMeta changes;
  changes.shot = shot;
  store(id, current.value_or(MediaMeta{}).copyWith(changes));
}

void ViewerMeta::setVideoDims(const QString& id, int width, int height) {
  const auto current = meta(id);
  // As with the capture time, the first size reported wins.
  if (closed_ || (current && current->dims)) return;
  MediaMeta changes;
  changes.dims = QSize(width, height);
  store(id, current.value_or(MediaMeta{}).copyWith(changes));
}

void ViewerMeta::rememberVideoPosition(const QString& id, std::chrono::milliseconds position) {
  // Zero is the answer for "none remembered", so it is not stored; a position remembered before
  // stays.
  if (position.count() <= 0) return;
  positions_.put(id, position);
}

std::chrono::milliseconds ViewerMeta::videoPosition(const QString& id) const {
  const auto* position = positions_.find(id);
  return position ? *position : std::chrono::milliseconds(0);
}

void ViewerMeta::close() {
  // Reads that are still running test this flag after each wait and then end without storing.
  // Records and positions stay readable.
  closed_ = true;
  failed_.clear();
}

}  // namespace orlimar
