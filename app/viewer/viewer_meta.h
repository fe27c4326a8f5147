#pragma once

// The technical facts the viewer shows about an item: for a photo its pixel
// size from the encoded header and the camera's EXIF tags, for a video what
// its playing page reports (size, capture time, the runner's details). One
// immutable record per item, read once per viewer (again only after a failed
// read, when the original later arrives); at most 96 records and 96
// remembered video positions, the oldest dropped first. UI thread only.

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/async/future.h"
#include "vault/media/exif_reader.h"
#include "vault/bridge/bridge_records.h"

namespace orlimar {

// ---- EXIF -----------------------------------------------------------------------------------------
// The tags come from the shared reader, readPhotoExif (vault/media/exif_reader.h).

// "YYYY:MM:DD HH:MM:SS" (also with "-" in the date) as local time; none
// when it does not parse or is all zeros.
std::optional<QDateTime> parseExifDate(const QString& text);

// ---- The record --------------------------------------------------------------------------------------

struct MediaMeta {
  std::optional<QSize> dims;
  std::optional<QDateTime> shot;
  std::optional<QString> make;
  std::optional<QString> model;
  std::optional<double> fNumber;
  std::optional<int> iso;
  std::optional<QString> exposure;  // the exposure time as the reader prints it
  std::optional<double> exposureBias;
  std::optional<int> focalMm;  // 35 mm equivalent when the item records one
  std::optional<QString> lens;
  std::optional<QString> codec;
  std::optional<double> fps;
  std::optional<qint64> durationMs;

  // This record with every field that changes carries; absent fields keep
  // the old value (a field cannot be cleared) and iso, exposure and
  // exposureBias are never taken from changes.
  MediaMeta copyWith(const MediaMeta& changes) const;
  bool operator==(const MediaMeta&) const = default;
};

// A photo's record from its pixel size and EXIF tags.
MediaMeta photoMeta(std::optional<QSize> dims, const ExifTags& tags);

// What the runner's video metadata service tells about a video.
struct VideoDetails {
  std::optional<QString> make;
  std::optional<QString> model;
  std::optional<QString> lens;
  std::optional<int> focalMm;
  std::optional<double> aperture;
  std::optional<QString> codec;
  std::optional<double> fps;
  std::optional<qint64> durationMs;
  bool operator==(const VideoDetails&) const = default;
};

// From the service's reply: make and model trimmed (empty as none), lens
// (else the "camera" entry), the first decimal numbers in "focal" (rounded)
// and "aperture", codec, and the numbers "fps" and "durationMs".
VideoDetails videoDetailsFromReply(const QVariantMap& reply);

// ---- The viewer's memory --------------------------------------------------------------------------------

// Entries by key, oldest first, at most a fixed number.
template<typename V>
class BoundedRecency {
 public:
  explicit BoundedRecency(int max) : max_(max) {}
  const V* find(const QString& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it.value()->second;
  }
  // Inserts as the newest; answers the keys dropped to keep the bound.
  std::vector<QString> put(const QString& key, V value) {
    remove(key);
    entries_.emplace_back(key, std::move(value));
    index_.insert(key, std::prev(entries_.end()));
    std::vector<QString> dropped;
    while (int(entries_.size()) > max_) {
      dropped.push_back(entries_.front().first);
      index_.remove(entries_.front().first);
      entries_.pop_front();
    }
    return dropped;
  }
  void remove(const QString& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      entries_.erase(it.value());
      index_.erase(it);
    }
  }
  bool contains(const QString& key) const { return index_.contains(key); }
  int size() const { return int(entries_.size()); }
  std::vector<QString> keys() const {
    std::vector<QString> out;
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }

 private:
  int max_;
  std::list<std::pair<QString, V>> entries_;
  QHash<QString, typename std::list<std::pair<QString, V>>::iterator> index_;
};

class ViewerMeta final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxEntries = 96;
  using OriginalRead = std::function<engine::Future<QByteArray>(const QString& id)>;

  // readOriginal: the viewer's read of an original (the one its pages use).
  explicit ViewerMeta(OriginalRead readOriginal, QObject* parent = nullptr);

  // The record of id (read, being read as an empty placeholder, or failed).
  std::optional<MediaMeta> meta(const QString& id) const;
  bool hasEntry(const QString& id) const { return meta_.contains(id); }
  bool isFailed(const QString& id) const { return failed_.contains(id); }
  std::vector<QString> ids() const { return meta_.keys(); }

  // Reads a photo's facts once: from originalBytes, else from the original
  // read; nothing for an item already known or not a photo. Never fails: a
  // failure keeps the empty placeholder and marks the item for one retry
  // when its original is stored.
  engine::Future<void> load(const VaultItem& item, std::optional<QByteArray> originalBytes = std::nullopt);
  void store(const QString& id, MediaMeta meta);
  // An original arrived: a failed item reads its facts from these bytes.
  void retryFailed(const QString& id, const QByteArray& bytes);

  // ---- what a video page reports
  void setVideoDetails(const QString& id, const VideoDetails& details);
  void setVideoShot(const QString& id, const QDateTime& shot);
  void setVideoDims(const QString& id, int width, int height);
  void rememberVideoPosition(const QString& id, std::chrono::milliseconds position);
  // Zero when none is remembered.
  std::chrono::milliseconds videoPosition(const QString& id) const;
  std::vector<QString> videoPositionIds() const { return positions_.keys(); }

  // The viewer closed: reads still running store nothing.
  void close();

 signals:
  // The record of id changed.
  void changed(const QString& id);

 private:
  using Record = std::shared_ptr<const MediaMeta>;
  QCoro::Task<> read(VaultItem item, std::optional<QByteArray> originalBytes, Record placeholder);
  Record put(const QString& id, MediaMeta meta);

  OriginalRead readOriginal_;
  bool closed_ = false;
  BoundedRecency<Record> meta_{kMaxEntries};
  QHash<QString, VaultItem> failed_;
  BoundedRecency<std::chrono::milliseconds> positions_{kMaxEntries};
};

}  // namespace orlimar
