/*
 * Supplies a viewer with the bytes and decoded images of its items and drops them as the viewer
 * moves on. A request is answered from what reuse_ lends or what is stored here, else it joins a
 * read in progress or starts a coroutine on the vault. Finished reads are kept in displays_ or
 * originals_; decoded images live in the shared image cache under keys recorded in decodedKeys_.
 * An await can outlast this object, a close() or a dropAll(), so the coroutines check guard,
 * closed_ and generation_ before storing. setThumbPinWindow() must come before pinThumb(), which
 * refuses ids outside the window.
 */
#include "viewer/viewer_sources.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/display_reads.h"
#include "vault/media/media_pool.h"
#include "vault/sync_services.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_pages.h"

#include <cstdlib>

namespace orlimar {

namespace {

// What the iCloud client said of its container, asked once per client. With
// no container no file of the vault can be a placeholder that a read would
// fetch, so an original's read may start before the question whether it is
// on this disk.
struct ContainerAnswer {
  // Held weakly, so the answer does not keep a client alive, and an answer from a client since
  // replaced no longer matches.
  std::weak_ptr<ICloudClient> client;  // the client asked
  bool none = false;
};

ContainerAnswer& containerAnswer() {
  static ContainerAnswer answer;
  return answer;
}

// Asks the process's client, unless it was asked already; an answer at hand
// counts at once. (Asked as a viewer opens: by then the client and its
// channel are in place.)
void askForContainer() {
  const std::shared_ptr<ICloudClient> client = ICloudClient::instance();
  ContainerAnswer& answer = containerAnswer();
  if (answer.client.lock() == client) return;
  // Recorded before the question goes out, so a second viewer opening meanwhile does not ask
  // again. Until the answer arrives, none stays false, the cautious value.
  answer = {client, false};
  const auto noted = [client](const engine::Future<std::optional<QString>>& dir) {
    ContainerAnswer& now = containerAnswer();
    // A failed question is no proof of a missing container: none becomes true only for an answer
    // that came without error and is empty. The client is compared again because another may have
    // taken its place while this one was answering.
    if (now.client.lock() == client) now.none = !dir.hasError() && !dir.result();
  };
  engine::Future<std::optional<QString>> dir = client->containerDir();
  if (dir.isFinished())
    noted(dir);
  else
    dir.then(nullptr, noted);
}

bool knownWithoutContainer() {
  const ContainerAnswer& answer = containerAnswer();
  return answer.none && answer.client.lock() == ICloudClient::instance();
}

}  // namespace

// With settled 5, index 6 gives {true, true}, index 7 gives {false, true} and index 8 gives
// {false, false}; the distance counts the same on both sides.
ViewerPageWindow viewerPageWindow(qint64 index, qint64 settled) {
  const qint64 distance = std::llabs(index - settled);
  return {distance < 2, distance < 3};
}

ViewerSources::ViewerSources(std::shared_ptr<AppVault> vault, MediaReuse reuse, const ViewerItems& items,
                             QObject* parent)
    : QObject(parent), vault_(std::move(vault)), reuse_(std::move(reuse)), items_(items) {
  askForContainer();
}

// Moving to another index ends the hold, since the photo it favoured is no longer the one looked
// at. A change of settled alone leaves it running.
void ViewerSources::setIndexes(qint64 index, qint64 settled) {
  if (index != index_) endHold();
  index_ = index;
  settled_ = settled;
}

void ViewerSources::holdOthersFor(const QString& id, std::function<QSize()> decodeBox, engine::Clock& clock) {
  // Releases the reads that wait on the previous hold before holdOver_ is replaced by a new
  // promise below.
  endHold();
  if (closed_ || id.isEmpty()) return;
  heldFor_ = id;
  heldDecodeBox_ = std::move(decodeBox);
  holdOver_ = engine::Promise<void>();
  holdTimer_ = clock.singleShot(kOpeningHold, [this] { endHold(); });
}

void ViewerSources::heldPhotoShown(const QString& id) {
  if (!heldFor_.isEmpty() && id == heldFor_) endHold();
}

// Ends the hold at most once: heldFor_ is cleared first, so a repeated call, also one made by a
// read that resumes here, returns early and the promise is not fulfilled twice.
void ViewerSources::endHold() {
  if (heldFor_.isEmpty()) return;
  heldFor_.clear();
  holdTimer_.cancel();
  holdOver_.setValue();
}

// Both ends are included: index 5 with from -1 and to 2 looks at 4, 5, 6 and 7. Places without an
// item are skipped.
QSet<QString> ViewerSources::idsAround(qint64 index, int from, int to) const {
  QSet<QString> ids;
  for (qint64 i = index + from; i <= index + to; ++i)
    if (auto item = items_.itemAt(i)) ids.insert(item->id);
  return ids;
}

std::optional<QByteArray> ViewerSources::cachedThumb(const QString& id) const {
  if (closed_ || !reuse_.cachedThumb) return std::nullopt;
  return reuse_.cachedThumb(id);
}

std::optional<QByteArray> ViewerSources::syncThumb(const QString& id, bool touch) const {
  if (auto lent = cachedThumb(id)) return lent;
  if (closed_ || !filmBytes_) return std::nullopt;
  return filmBytes_(id, touch);
}

// Prefers a lent source better than a thumbnail, then the display kept here, and falls back to a
// lent thumbnail. Callers that need more than a thumbnail must therefore check the kind.
std::optional<MediaDisplaySource> ViewerSources::warmDisplay(const QString& id) const {
  if (closed_) return std::nullopt;
  std::optional<MediaDisplaySource> lent = reuse_.bestDisplay ? reuse_.bestDisplay(id) : std::nullopt;
  if (lent && lent->kind != MediaSourceKind::thumbnail) return lent;
  if (const auto it = displays_.constFind(id); it != displays_.constEnd()) return it.value();
  return lent;
}

QList<QString> ViewerSources::displayIds() const {
  QList<QString> ids;
  for (const DisplayRead& read : displayFutures_) ids.push_back(read.id);
  return ids;
}

// Every removal of a single display goes through here, so that displayBytes_ stays the sum of the
// sizes in displays_.
void ViewerSources::removeDisplay(const QString& id) {
  if (const auto it = displays_.find(id); it != displays_.end()) {
    displayBytes_ -= it->bytes.size();
    displays_.erase(it);
  }
}

// First drops entries outside the keep window, then the oldest ones from the front until both the
// count and the byte limit hold. An entry may still be reading; once it is gone, its serial is no
// longer found and readDisplay() does not store the result.
void ViewerSources::trimDisplays() {
  const QSet<QString> keep = keepWindow();
  for (auto it = displayFutures_.begin(); it != displayFutures_.end();) {
    if (keep.contains(it->id)) {
      ++it;
      continue;
    }
    removeDisplay(it->id);
    it = displayFutures_.erase(it);
  }
  while (!displayFutures_.empty() &&
         (displayFutures_.size() > size_t(kMaxDisplays) || displayBytes_ > kMaxDisplayBytes)) {
    removeDisplay(displayFutures_.front().id);
    displayFutures_.pop_front();
  }
}

void ViewerSources::evict() {
  trimDisplays();
  const QSet<QString> keep = keepWindow();
  forgetDecoded([&](const QString& id) { return !keep.contains(id); });
  for (auto it = originals_.begin(); it != originals_.end();)
    it = keep.contains(it.key()) ? std::next(it) : originals_.erase(it);
}

void ViewerSources::dropAll(const QString& keepId) {
  // Reads already under way still answer their callers, but they compare this number with the one
  // they started with and keep nothing here.
  ++generation_;
  endHold();
  // Comes before forgetDecoded(), which spares the thumbnails of ids that are still pinned.
  unpinThumbs();
  forgetDecoded([](const QString&) { return true; });
  displayFutures_.clear();
  displays_.clear();
  displayBytes_ = 0;
  for (auto it = originals_.begin(); it != originals_.end();)
    it = it.key() == keepId ? std::next(it) : originals_.erase(it);
}

void ViewerSources::close() {
  // Set before dropAll() ends the hold: original reads released by it then see the closed state
  // and fail instead of going on to the vault.
  closed_ = true;
  dropAll();
  originals_.clear();
  originalReads_.clear();
}

// ---- decoded images ----------------------------------------------------------------------------------

QString ViewerSources::originalKey(const QString& id, QSize box) {
  // The box is part of the key, so one photo can be cached at several sizes: id "a" in a box of
  // 800 by 600 gives "viewer.original:a@800x600". releaseOriginal() needs the same box to find it.
  return QStringLiteral("viewer.original:%1@%2x%3").arg(id).arg(box.width()).arg(box.height());
}

QString ViewerSources::thumbKey(const QString& id) { return QStringLiteral("viewer.thumb512:%1").arg(id); }

void ViewerSources::forgetDecoded(const std::function<bool(const QString& id)>& which) {
  auto& cache = engine::ImageCache::instance();
  for (auto it = decodedKeys_.begin(); it != decodedKeys_.end();) {
    if (!which(it.value())) {
      ++it;
      continue;
    }
    // A pinned id keeps its pinned thumbnail, but its other images, such as originals and strip
    // thumbnails, are dropped.
    if (!thumbPins_.contains(it.value()) || it.key() != thumbKey(it.value())) {
      cache.remove(it.key());
      it = decodedKeys_.erase(it);
    } else {
      ++it;
    }
  }
}

engine::Future<QImage> ViewerSources::decodedOriginal(const QString& id, const QByteArray& bytes, QSize box) {
  if (closed_) return engine::makeFailedFuture<QImage>(std::make_exception_ptr(ViewerClosedError()));
  const QString key = originalKey(id, box);
  // Noted before the decode finishes, so that forgetDecoded() and releaseOriginal() also reach an
  // image still being decoded.
  decodedKeys_.insert(key, id);
  engine::Future<QImage> decoded = engine::ImageCache::instance().decode(
      key, bytes, box.width(), mediaPool(),
      [box](const QByteArray& encoded, int) { return decodeViewerImage(encoded, box); });
  // A decoded held photo ends the hold once it is drawn (heldPhotoShown);
  // one that cannot be decoded ends it now.
  if (id == heldFor_)
    decoded.then(this, [this, id](const engine::Future<QImage>& done) {
      if ((done.hasError() || done.result().isNull()) && id == heldFor_) endHold();
    });
  return decoded;
}

std::optional<QImage> ViewerSources::cachedOriginal(const QString& id, QSize box) const {
  const QString key = originalKey(id, box);
  // The cache is shared, so only keys this object has recorded and not yet forgotten are looked
  // up.
  if (closed_ || !decodedKeys_.contains(key)) return std::nullopt;
  return engine::ImageCache::instance().find(key);
}

void ViewerSources::releaseOriginal(const QString& id, QSize box) {
  const QString key = originalKey(id, box);
  if (decodedKeys_.remove(key) > 0) engine::ImageCache::instance().remove(key);
}

QString ViewerSources::stripThumbKey(const QString& id) { return QStringLiteral("viewer.thumb256:%1").arg(id); }

engine::Future<QImage> ViewerSources::decodedStripThumb(const QString& id, const QByteArray& bytes) {
  if (closed_) return engine::makeFailedFuture<QImage>(std::make_exception_ptr(ViewerClosedError()));
  const QString key = stripThumbKey(id);
  decodedKeys_.insert(key, id);
  const SizedImageSource source = thumb256(bytes);
  return engine::ImageCache::instance().decode(
      key, source.bytes, source.decodeWidth, mediaPool(),
      [](const QByteArray& encoded, int width) { return decodeImageAtWidth(encoded, width); });
}

std::optional<QImage> ViewerSources::cachedStripThumb(const QString& id) const {
  const QString key = stripThumbKey(id);
  if (closed_ || !decodedKeys_.contains(key)) return std::nullopt;
  return engine::ImageCache::instance().find(key);
}

std::optional<QImage> ViewerSources::pinnedThumb(const QString& id) const {
  if (closed_ || !thumbPins_.contains(id)) return std::nullopt;
  return engine::ImageCache::instance().find(thumbKey(id));
}

QList<QString> ViewerSources::pinnedThumbIds() const {
  QList<QString> ids;
  for (const auto& [id, pin] : thumbPins_) ids.push_back(id);
  return ids;
}

// Unpins what left the window, then pins what entered it where bytes are at hand. Ids without
// bytes stay in pinWindow_, so a later pinThumb() can still supply them.
void ViewerSources::setThumbPinWindow(const QSet<QString>& ids) {
  pinWindow_ = ids;
  auto& cache = engine::ImageCache::instance();
  for (auto it = thumbPins_.begin(); it != thumbPins_.end();) {
    if (ids.contains(it->first)) {
      ++it;
      continue;
    }
    // Taken before the erase, which destroys the id it is built from.
    const QString key = thumbKey(it->first);
    it = thumbPins_.erase(it);
    cache.remove(key);
    decodedKeys_.remove(key);
  }
  for (const QString& id : ids)
    if (auto bytes = syncThumb(id, false)) pinThumb(id, *bytes);
}

void ViewerSources::pinThumb(const QString& id, const QByteArray& bytes) {
  if (closed_ || !pinWindow_.contains(id) || bytes.isEmpty()) return;
  auto& cache = engine::ImageCache::instance();
  const QString key = thumbKey(id);
  if (const auto it = thumbPins_.find(id); it != thumbPins_.end()) {
    // Compares addresses, not contents: the same buffer needs no new decode, while equal bytes in
    // another buffer replace the pin and are decoded again.
    if (it->second.bytes.constData() == bytes.constData()) return;  // the very same buffer
    thumbPins_.erase(it);
    cache.remove(key);
  }
  ThumbPin pin{bytes, cache.pin(key)};
  thumbPins_.emplace(id, std::move(pin));
  decodedKeys_.insert(key, id);
  const SizedImageSource source = thumbViewer512(bytes);
  cache.decode(key, bytes, source.decodeWidth, mediaPool(),
               [](const QByteArray& encoded, int width) { return decodeImageAtWidth(encoded, width); });
}

void ViewerSources::unpinThumbs() {
  auto& cache = engine::ImageCache::instance();
  for (const auto& [id, pin] : thumbPins_) {
    cache.remove(thumbKey(id));
    decodedKeys_.remove(thumbKey(id));
  }
  thumbPins_.clear();
  // With the window empty, pinThumb() does nothing until setThumbPinWindow() is called again.
  pinWindow_.clear();
}

engine::Future<std::optional<MediaDisplaySource>> ViewerSources::display(const QString& id) {
  if (auto warm = warmDisplay(id); warm && warm->kind != MediaSourceKind::thumbnail)
    return engine::makeReadyFuture(std::move(warm));
  // A closed viewer answers with no source here, whereas original() fails with ViewerClosedError.
  if (closed_) return engine::makeReadyFuture(std::optional<MediaDisplaySource>());
  for (const DisplayRead& read : displayFutures_)
    if (read.id == id && read.future.isValid()) return read.future;
  auto pending = reuse_.pendingDisplay ? reuse_.pendingDisplay(id) : std::nullopt;
  // The entry comes first: a read that answers at once finds it.
  const quint64 serial = ++displaySerial_;
  displayFutures_.push_back({id, serial, {}});
  auto read = engine::toFuture(readDisplay(id, serial, std::move(pending)));
  // The entry is looked up again by serial because a read that finished at once may already have
  // trimmed the list, its own entry included.
  for (DisplayRead& entry : displayFutures_)
    if (entry.serial == serial) entry.future = read;
  trimDisplays();
  return read;
}

// Takes its arguments by value, as the coroutine outlives the call. A lent source counts unless it
// is a thumbnail; otherwise the vault's preview is read. Errors become an empty result, so callers
// need not handle a failure.
QCoro::Task<std::optional<MediaDisplaySource>> ViewerSources::readDisplay(
    QString id, quint64 serial, std::optional<engine::Future<std::optional<MediaDisplaySource>>> pending) {
  const engine::Guard guard(this);
  const qint64 generation = generation_;
  std::optional<MediaDisplaySource> result;
  try {
    if (pending) {
      auto lent = co_await *pending;
      if (lent && lent->kind != MediaSourceKind::thumbnail) result = std::move(lent);
    }
    if (!result && guard && !closed_) {
      // A copy of its own keeps the vault alive during the read even if this object is destroyed
      // meanwhile.
      const std::shared_ptr<AppVault> vault = vault_;
      auto preview = co_await vault->readPreview(id);
      if (preview && !preview->isEmpty()) result = MediaDisplaySource{*preview, MediaSourceKind::preview, std::nullopt};
    }
  } catch (...) {
    result.reset();
  }
  // The caller still gets what was read, but nothing is stored once the object is gone, closed or
  // emptied by dropAll().
  if (!guard || closed_ || generation != generation_) co_return result;
  // Only the read still stored for the id is kept and lent back.
  bool stored = false;
  for (const DisplayRead& read : displayFutures_) stored = stored || read.serial == serial;
  if (result && stored && !displays_.contains(id)) {
    displays_.insert(id, *result);
    displayBytes_ += result->bytes.size();
    if (reuse_.offerDisplay) reuse_.offerDisplay(id, *result);
  }
  // The bytes are counted only now, so the limit is checked again after the check made when the
  // read began.
  trimDisplays();
  co_return result;
}

// Stores the bytes and, for the held photo, starts its decode at once in the box wanted at this
// moment; an empty box skips that. evict() may drop the bytes again if the id has left the keep
// window, yet the signal is still emitted with them.
void ViewerSources::keepOriginal(const QString& id, const QByteArray& bytes) {
  originals_.insert(id, bytes);
  if (id == heldFor_ && heldDecodeBox_)
    if (const QSize box = heldDecodeBox_(); !box.isEmpty()) (void)decodedOriginal(id, bytes, box);
  evict();
  emit originalStored(id, bytes);
}

engine::Future<QByteArray> ViewerSources::original(const QString& id, bool allowMetered) {
  if (const auto it = originals_.constFind(id); it != originals_.constEnd()) return engine::makeReadyFuture(it.value());
  if (closed_) return engine::makeFailedFuture<QByteArray>(std::make_exception_ptr(ViewerClosedError()));
  if (auto warm = warmDisplay(id); warm && warm->kind == MediaSourceKind::original) {
    keepOriginal(id, warm->bytes);
    return engine::makeReadyFuture(warm->bytes);
  }
  // Callers asking for the same id share one read, which keeps the allowMetered of the first.
  if (const auto it = originalReads_.constFind(id); it != originalReads_.constEnd()) return it.value();
  auto read = engine::toFuture(readOriginal(id, allowMetered));
  originalReads_.insert(id, read);
  read.then(this, [this, id, read](const engine::Future<QByteArray>& done) {
    // Removes the entry only if it is still this read; close() may have cleared it.
    if (const auto it = originalReads_.constFind(id); it != originalReads_.constEnd() && it.value() == read)
      originalReads_.remove(id);
    // A held original that cannot be read holds nothing back.
    if (done.hasError() && id == heldFor_) endHold();
  });
  return read;
}

QCoro::Task<QByteArray> ViewerSources::readOriginal(QString id, bool allowMetered) {
  const engine::Guard guard(this);
  const qint64 generation = generation_;
  const std::shared_ptr<AppVault> vault = vault_;
  // Originals other than the held one wait here until the photo is shown, fails, the timer runs
  // out or the index changes.
  if (!heldFor_.isEmpty() && id != heldFor_) {
    engine::Future<void> turn = holdOver_.future();
    co_await turn;
    if (!guard || closed_) throw ViewerClosedError();
  }
  if (reuse_.pendingDisplay) {
    if (auto pending = reuse_.pendingDisplay(id)) {
      std::optional<MediaDisplaySource> lent;
      try {
        lent = co_await *pending;
      } catch (...) {}  // no lent source: it is read below
      // Only a lent original will do; a preview or thumbnail leads on to the vault read.
      if (lent && lent->kind == MediaSourceKind::original) {
        if (guard && !closed_ && generation == generation_) keepOriginal(id, lent->bytes);
        co_return lent->bytes;
      }
    }
  }
  if (!guard || closed_) throw ViewerClosedError();
  engine::Future<QString> pathRead = vault->objectPath(id);
  // Without an iCloud container every original is on this disk: its read
  // starts beside the question whether it is, and counts only when it is.
  // With one, a read could fetch a placeholder past the network rules, so
  // it waits for the answer.
  std::optional<engine::Future<QByteArray>> early;
  if (knownWithoutContainer()) early = vault->readImage(id);
  const QString path = co_await pathRead;
  if (!guard || closed_) throw ViewerClosedError();
  const std::shared_ptr<ICloudClient> icloud = ICloudClient::instance();
  bool local = true;
  try {
    // Limits the wait to two seconds; a timeout throws and is treated like any other failed check.
    engine::Future<bool> check = engine::withTimeout(icloud->isDownloaded(path), std::chrono::seconds(2));
    local = co_await check;
  } catch (...) {
    local = true;  // an unanswered check counts as on the disk
  }
  if (!guard || closed_) throw ViewerClosedError();
  if (!local) {
    // Fails with SyncNetworkPaused when the network may not be used.
    engine::Future<void> download = icloud->download(path, allowMetered);
    co_await download;
    if (!guard || closed_) throw ViewerClosedError();
  }
  // If the file turned out not to be local, the early read is ignored and a new one starts after
  // the download.
  engine::Future<QByteArray> read = local && early ? *early : vault->readImage(id);
  QByteArray bytes = co_await read;
  // The bytes go back to the caller in any case; they are kept and offered for reuse only if no
  // close() or dropAll() came in between.
  if (guard && !closed_ && generation == generation_) {
    keepOriginal(id, bytes);
    if (reuse_.offerDisplay)
      reuse_.offerDisplay(id, MediaDisplaySource{bytes, MediaSourceKind::original, std::nullopt});
  }
  co_return bytes;
}

}  // namespace orlimar
