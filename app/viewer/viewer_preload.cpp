#include "viewer/viewer_preload.h"

#include "engine/async/spawn.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_sources.h"

#include <array>

namespace orlimar {

std::vector<qint64> viewerPreloadNeighbours(qint64 index, int direction, qint64 count) {
  const int d = direction < 0 ? -1 : 1;
  std::vector<qint64> out;
  for (const qint64 i : {index + d, index + 2 * d, index - d})
    if (i >= 0 && i < count) out.push_back(i);
  return out;
}

ViewerPreloader::ViewerPreloader(ViewerItems& items, ViewerSources& sources,
                                 std::function<bool(const QString& name)> isImage, std::function<QSize()> pageBox,
                                 QObject* parent)
    : QObject(parent), items_(items), sources_(sources), isImage_(std::move(isImage)), pageBox_(std::move(pageBox)) {}

engine::Future<void> ViewerPreloader::preload(qint64 index, int direction) {
  const qint64 generation = ++generation_;
  return engine::toFuture(run(index, direction, generation));
}

void ViewerPreloader::updateThumbPins(qint64 centre) {
  if (sources_.isClosed()) return;
  sources_.setThumbPinWindow(sources_.idsAround(centre, -2, 2));
}

void ViewerPreloader::warmThumb(const QString& id) {
  const std::optional<QByteArray> bytes = sources_.syncThumb(id);
  if (!bytes) return;
  sources_.pinThumb(id, *bytes);
  // The film strip's cell draws this decode; a failure only leaves it to the cell.
  (void)sources_.decodedStripThumb(id, *bytes);
}

void ViewerPreloader::requestFilm(const VaultItem& item, qint64 index) {
  if (filmRequest_) filmRequest_(item, index);
}

QCoro::Task<std::optional<VaultItem>> ViewerPreloader::loadItem(qint64 index) {
  engine::Future<std::optional<VaultItem>> load = items_.ensureItem(index);
  try {
    co_return co_await load;
  } catch (...) {
    co_return std::nullopt;  // the viewer went away while it loaded
  }
}

QCoro::Task<> ViewerPreloader::run(qint64 index, int direction, qint64 generation) {
  const engine::Guard guard(this);
  const auto stale = [&] { return !guard || generation != generation_ || sources_.isClosed(); };
  std::optional<VaultItem> item = co_await loadItem(index);
  if (!item || stale()) co_return;
  updateThumbPins(index);
  warmThumb(item->id);
  requestFilm(*item, index);
  // The current photo comes first: its read and its decode at the page size
  // (the very decode its page waits for) run before any neighbour's, so that
  // nothing competes with its first sharp frame. A failure is the page's to show.
  if (isImage_(item->name)) {
    co_await warmOriginal(item->id, sources_.original(item->id));
    if (stale()) co_return;
  }

  struct Ahead {
    QString id;
    engine::Future<QByteArray> bytes;
  };
  std::vector<Ahead> ahead;
  const std::vector<qint64> neighbours = viewerPreloadNeighbours(index, direction, items_.count());
  for (const qint64 i : neighbours) {
    std::optional<VaultItem> neighbour = co_await loadItem(i);
    if (stale()) co_return;
    if (!neighbour) continue;
    updateThumbPins(index);
    requestFilm(*neighbour, i);
    if (!isImage_(neighbour->name)) continue;
    warmThumb(neighbour->id);
    ahead.push_back({neighbour->id, sources_.original(neighbour->id)});
  }

  // One full decode at a time, nearest in the direction of travel first.
  for (Ahead& next : ahead) {
    co_await warmOriginal(next.id, next.bytes);
    if (stale()) co_return;
  }

  // The film strip's thumbnails further out, nearest first.
  for (qint64 j = 2; j <= 6; ++j) {
    const std::array<qint64, 2> sides{index - j, index + j};
    for (const qint64 i : sides) {
      if (i < 0 || i >= items_.count()) continue;
      std::optional<VaultItem> further = co_await loadItem(i);
      if (stale()) co_return;
      if (further) requestFilm(*further, i);
    }
  }
}

QCoro::Task<> ViewerPreloader::warmOriginal(QString id, engine::Future<QByteArray> read) {
  const engine::Guard guard(this);
  QByteArray bytes;
  try {
    bytes = co_await read;
  } catch (...) {  // best effort: the page reads it again when shown
    co_return;
  }
  if (!guard || bytes.isEmpty() || sources_.isClosed()) co_return;
  const QSize box = pageBox_();
  // Not shown yet: the page decodes it once it shows, at its size then.
  if (box.isEmpty() || sources_.cachedOriginal(id, box)) co_return;
  engine::Future<QImage> decoded = sources_.decodedOriginal(id, bytes, box);
  bytes.clear();
  try {
    co_await decoded;
  } catch (...) {}  // best effort: the page decodes it again when shown
}

}  // namespace orlimar
