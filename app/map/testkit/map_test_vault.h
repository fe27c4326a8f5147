#pragma once

// A vault for the map tests: an in-memory catalog that honours the filter of a catalog query (media,
// geotagged only, hidden mode), item bytes and thumbnails held in memory, and geotag writes that
// are recorded and answered as the test scripts them.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <deque>
#include <vector>

#include "vault/media_kinds.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar::testing {

class GeoCatalogVault : public MemoryCatalogVault {
 public:
  std::vector<CatalogQueryFilter> filters;
  QHash<QString, QByteArray> bytes;
  QHash<QString, QByteArray> thumbs;
  std::vector<std::vector<GeoSet>> geoWrites;
  // Answers of setGeoMany in order; when they run out every batch is stored whole. A
  // default-constructed entry with `fail` set fails the call instead.
  struct GeoAnswer {
    GeoSetResult result;
    bool fail = false;
  };
  std::deque<GeoAnswer> geoAnswers;
  int rangeReads = 0;
  int thumbReads = 0;
  int imageReads = 0;
  bool failOpen = false;

  engine::Future<CatalogQueryOpen> openCatalogQuery(const CatalogQueryFilter& filter, bool useOriginTime, uint32_t tz,
                                                    bool forGallery) override {
    filters.push_back(filter);
    if (failOpen)
      return engine::makeFailedFuture<CatalogQueryOpen>(std::make_exception_ptr(std::runtime_error("open failed")));
    std::vector<VaultItem> all = items;
    std::vector<VaultItem> shown;
    for (const VaultItem& item : all) {
      const bool hidden = item.hidden.value_or(false);
      if (filter.hiddenMode == 0 && hidden) continue;
      if (filter.hiddenMode == 2 && !hidden) continue;
      if (filter.media && !isImageFileName(item.name) && !isVideoFileName(item.name)) continue;
      if (filter.geoOnly && item.latE6 == INT32_MIN) continue;
      shown.push_back(item);
    }
    items = shown;
    auto opened = MemoryCatalogVault::openCatalogQuery(filter, useOriginTime, tz, forGallery);
    items = all;
    return opened;
  }

  engine::Future<QByteArray> readRange(const QString& id, uint64_t start, uint64_t end) override {
    ++rangeReads;
    const QByteArray& b = bytes[id];
    const qint64 from = std::min<qint64>(qint64(start), b.size());
    const qint64 to = std::clamp<qint64>(qint64(end), from, b.size());
    return engine::makeReadyFuture(b.mid(from, to - from));
  }
  engine::Future<QByteArray> readImage(const QString& id) override {
    ++imageReads;
    if (!bytes.contains(id))
      return engine::makeFailedFuture<QByteArray>(std::make_exception_ptr(std::runtime_error("no such item")));
    return engine::makeReadyFuture(bytes[id]);
  }
  engine::Future<std::optional<QByteArray>> readThumbnail(const QString& id) override {
    ++thumbReads;
    return engine::makeReadyFuture(thumbs.contains(id) ? std::optional<QByteArray>(thumbs[id]) : std::nullopt);
  }
  engine::Future<GeoSetResult> setGeoMany(const std::vector<GeoSet>& batch) override {
    geoWrites.push_back(batch);
    if (geoAnswers.empty()) return engine::makeReadyFuture(GeoSetResult{uint32_t(batch.size()), true});
    const GeoAnswer answer = geoAnswers.front();
    geoAnswers.pop_front();
    if (answer.fail)
      return engine::makeFailedFuture<GeoSetResult>(std::make_exception_ptr(std::runtime_error("write failed")));
    return engine::makeReadyFuture(answer.result);
  }
};

// A media item: "<id>.jpg" (or the given name), added at `added`, with a location or none.
inline VaultItem geoItem(const QString& id, int32_t lat = INT32_MIN, int32_t lon = INT32_MIN, uint64_t origin = 0,
                         QString name = {}) {
  VaultItem item;
  item.id = id;
  item.name = name.isEmpty() ? id + QStringLiteral(".jpg") : name;
  item.size = 1000;
  item.addedMs = 1000;
  item.originMs = origin;
  item.latE6 = lat;
  item.lonE6 = lon;
  return item;
}

}  // namespace orlimar::testing
