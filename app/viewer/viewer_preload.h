#pragma once

// The viewer's preload pass, run after every page change: it makes sure the
// current item and its neighbours are loaded, keeps the 512-pixel thumbnail
// decodes of the five nearest items pinned, reads and decodes the current
// photo's original first (nothing of the pass competes with its first sharp
// frame), then reads the neighbours' originals together and decodes them
// ahead at the page size into the image cache, one at a time, so that the
// next page shows sharp on its first frame. A newer pass silently supersedes an
// older one (the work the older one started still lands, subject to the
// caches' own generation tests). Nothing here reports an error: a failed
// read or decode only shortens the pass. UI thread only.

#include <QObject>
#include <QSize>

#include <functional>
#include <optional>
#include <memory>
#include <vector>

#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

namespace orlimar {

class ViewerItems;
class ViewerSources;

// The neighbours a pass around index visits, in order: two ahead in the
// direction of travel, then one behind; indexes outside 0 … count − 1 are
// left out.
std::vector<qint64> viewerPreloadNeighbours(qint64 index, int direction, qint64 count);

class ViewerPreloader final : public QObject {
  Q_OBJECT

 public:
  // isImage tells the photos (only they are warmed); pageBox gives the size,
  // in device pixels, pages decode their originals at.
  ViewerPreloader(ViewerItems& items, ViewerSources& sources, std::function<bool(const QString& name)> isImage,
                  std::function<QSize()> pageBox, QObject* parent = nullptr);

  // Runs a pass around index; completes when the pass ends (never fails).
  engine::Future<void> preload(qint64 index, int direction);
  // Moves the thumbnail pin window to centre − 2 … centre + 2.
  void updateThumbPins(qint64 centre);
  // Asks the film strip for the thumbnail of an item at its index: the pass
  // asks for the current item, its neighbours, then every item up to six
  // away, nearest first.
  void setFilmRequest(std::function<void(const VaultItem& item, qint64 index)> request) {
    filmRequest_ = std::move(request);
  }
  // Stops every pass (memory pressure, closing).
  void stop() { ++generation_; }
  qint64 generation() const { return generation_; }

 private:
  QCoro::Task<> run(qint64 index, int direction, qint64 generation);
  QCoro::Task<std::optional<VaultItem>> loadItem(qint64 index);
  // Reads, then decodes at the page size into the image cache; never fails.
  QCoro::Task<> warmOriginal(QString id, engine::Future<QByteArray> read);
  // The thumbnail bytes at hand for id (pinning them when in the window).
  void warmThumb(const QString& id);
  void requestFilm(const VaultItem& item, qint64 index);

  ViewerItems& items_;
  ViewerSources& sources_;
  std::function<bool(const QString&)> isImage_;
  std::function<QSize()> pageBox_;
  std::function<void(const VaultItem&, qint64)> filmRequest_;
  qint64 generation_ = 0;
};

}  // namespace orlimar
