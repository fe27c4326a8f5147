#pragma once

// The bytes the viewer shows: the lender's thumbnails and display sources,
// the stored previews and the decrypted originals, kept only around the
// current page. UI thread only.
//
// Windows around the current index i: keep i − 2 … i + 2 (originals, display
// sources and page keys stay there), near i − 1 … i + 1 (pages draw their
// full-resolution layers), and settled s − 1 … s + 1 around the index where
// paging last came to rest (pages outside it that are no longer kept alive
// let go of their original).
//
// Decoded images the viewer puts into the engine's image cache (originals
// decoded ahead at the page size, the 512-pixel thumbnails pinned around the
// current page) carry keys of their own and leave the cache with the bytes
// they came from: on eviction from the keep window, on memory pressure and
// when the viewer closes.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>
#include <QImage>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/ui/image_cache.h"
#include "vault/media/media_reuse.h"

namespace orlimar {

class AppVault;
class ViewerItems;

// Whether a page at index, seen from the settled index, draws its preview
// and original (activate) and stays alive off screen (retain).
struct ViewerPageWindow {
  bool activateFull = false;
  bool keepAlive = false;
  bool operator==(const ViewerPageWindow&) const = default;
};
ViewerPageWindow viewerPageWindow(qint64 index, qint64 settled);

// A read of the original that found the viewer closed.
class ViewerClosedError : public std::runtime_error {
 public:
  ViewerClosedError() : std::runtime_error("Media viewer closed") {}
};

class ViewerSources final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxDisplays = 5;
  static constexpr qint64 kMaxDisplayBytes = 8LL * 1024 * 1024;

  ViewerSources(std::shared_ptr<AppVault> vault, MediaReuse reuse, const ViewerItems& items, QObject* parent = nullptr);

  // Paging away from the photo the viewer opened on ends its hold.
  void setIndexes(qint64 index, qint64 settled);

  // The photo the viewer opens on comes first: until its original has been
  // decoded and drawn (heldPhotoShown) or has failed to arrive or to decode,
  // the viewer has paged away from it, or
  // kOpeningHold has passed, the reads of every other original wait, so that
  // neither their reads nor their decodes take a core from the one photo a
  // person is waiting for.
  // decodeBox: the size its page decodes at (empty before it shows); the
  // held original starts that decode the moment its bytes arrive, and its
  // page joins it.
  static constexpr std::chrono::milliseconds kOpeningHold{2000};
  void holdOthersFor(const QString& id, std::function<QSize()> decodeBox, engine::Clock& clock);
  void heldPhotoShown(const QString& id);
  void endHold();

  // Ids of the items at index + from … index + to that are known now.
  QSet<QString> idsAround(qint64 index, int from, int to) const;
  QSet<QString> keepWindow() const { return idsAround(index_, -2, 2); }
  QSet<QString> nearWindow() const { return idsAround(index_, -1, 1); }
  QSet<QString> settledWindow() const { return idsAround(settled_, -1, 1); }

  // The lender's thumbnail bytes held now.
  std::optional<QByteArray> cachedThumb(const QString& id) const;
  // The thumbnail bytes at hand now: the lender's, else the film strip's
  // (marked as recently used when touch).
  std::optional<QByteArray> syncThumb(const QString& id, bool touch = true) const;
  // Where syncThumb finds the film strip's bytes.
  void setFilmBytes(std::function<std::optional<QByteArray>(const QString& id, bool touch)> filmBytes) {
    filmBytes_ = std::move(filmBytes);
  }
  // The best display source at hand now (the lender's, else ours).
  std::optional<MediaDisplaySource> warmDisplay(const QString& id) const;
  // A display source better than a thumbnail: the lender's, else its read in
  // flight, else the stored preview; none when there is none.
  engine::Future<std::optional<MediaDisplaySource>> display(const QString& id);
  // The decrypted original: held, borrowed, or read once per id. With
  // allowMetered a missing object may come over a metered network.
  engine::Future<QByteArray> original(const QString& id, bool allowMetered = false);

  // ---- decoded images in the engine's image cache
  static QString originalKey(const QString& id, QSize box);
  static QString thumbKey(const QString& id);
  // The original of id decoded to fit box (device pixels): held in the image
  // cache, else the decode running for it, else a new one on the media pool.
  // Fails when the viewer closed or the bytes do not decode.
  engine::Future<QImage> decodedOriginal(const QString& id, const QByteArray& bytes, QSize box);
  // The held decode of id at box, if any.
  std::optional<QImage> cachedOriginal(const QString& id, QSize box) const;
  // The decode of id at box leaves the image cache (a page let go of it).
  void releaseOriginal(const QString& id, QSize box);
  static QString stripThumbKey(const QString& id);
  // The thumbnail bytes of id decoded 256 pixels wide for the film strip's
  // cells: held in the image cache, else the decode running for it, else a
  // new one on the media pool. Fails when the viewer closed or the bytes do
  // not decode.
  engine::Future<QImage> decodedStripThumb(const QString& id, const QByteArray& bytes);
  // The held 256-pixel decode of id, if any.
  std::optional<QImage> cachedStripThumb(const QString& id) const;
  // The pinned 512-pixel thumbnail decode of id, if decoded.
  std::optional<QImage> pinnedThumb(const QString& id) const;
  // Keeps the 512-pixel decodes of the thumbnails of ids decoded while they
  // stay in the set; the others are released.
  void setThumbPinWindow(const QSet<QString>& ids);
  // Pins the 512-pixel decode of bytes when id is in the pin window.
  void pinThumb(const QString& id, const QByteArray& bytes);
  QSet<QString> thumbPinWindow() const { return pinWindow_; }
  QList<QString> pinnedThumbIds() const;
  // Releases every thumbnail pin and empties the pin window.
  void unpinThumbs();
  // Keys of the decoded images the viewer put into the image cache.
  QList<QString> decodedKeys() const { return decodedKeys_.keys(); }

  void trimDisplays();
  // Trims display sources and originals to the keep window.
  void evict();
  // Memory pressure: drops every display source and every original except
  // that of keepId; reads in flight then store nothing.
  void dropAll(const QString& keepId = {});
  // The viewer closed: drops everything; reads in flight store nothing and
  // hand nothing to the lender.
  void close();
  bool isClosed() const { return closed_; }

  qint64 generation() const { return generation_; }
  QList<QString> heldOriginals() const { return originals_.keys(); }
  bool isReadingOriginal(const QString& id) const { return originalReads_.contains(id); }
  QList<QString> displayIds() const;
  qint64 displayBytes() const { return displayBytes_; }

 signals:
  // An original was kept (read, borrowed or taken from the lender).
  void originalStored(const QString& id, const QByteArray& bytes);

 private:
  QCoro::Task<QByteArray> readOriginal(QString id, bool allowMetered);
  QCoro::Task<std::optional<MediaDisplaySource>> readDisplay(
      QString id, quint64 serial, std::optional<engine::Future<std::optional<MediaDisplaySource>>> pending);
  void keepOriginal(const QString& id, const QByteArray& bytes);
  void removeDisplay(const QString& id);
  void forgetDecoded(const std::function<bool(const QString& id)>& which);

  std::shared_ptr<AppVault> vault_;
  MediaReuse reuse_;
  const ViewerItems& items_;
  qint64 index_ = 0;
  qint64 settled_ = 0;
  bool closed_ = false;
  QString heldFor_;
  engine::Promise<void> holdOver_;
  engine::TimerHandle holdTimer_;
  std::function<QSize()> heldDecodeBox_;
  qint64 generation_ = 0;
  QHash<QString, QByteArray> originals_;
  QHash<QString, engine::Future<QByteArray>> originalReads_;
  // Oldest first.
  struct DisplayRead {
    QString id;
    quint64 serial = 0;
    engine::Future<std::optional<MediaDisplaySource>> future;
  };
  std::list<DisplayRead> displayFutures_;
  quint64 displaySerial_ = 0;
  QHash<QString, MediaDisplaySource> displays_;
  qint64 displayBytes_ = 0;
  // Image cache key → item id of what the viewer decoded into the cache.
  QHash<QString, QString> decodedKeys_;
  struct ThumbPin {
    QByteArray bytes;
    engine::ImageCache::Pin pin;
  };
  std::function<std::optional<QByteArray>(const QString& id, bool touch)> filmBytes_;
  QSet<QString> pinWindow_;
  std::map<QString, ThumbPin> thumbPins_;
};

}  // namespace orlimar
