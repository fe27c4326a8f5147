// Hi-res cells, whole-file reads and the bundle lent to the viewer.

#include <QCoro/QCoroTask>

#include <algorithm>

#include "engine/async/spawn.h"
#include "gallery/gallery_thumbs.h"
#include "gallery/gallery_thumbs_impl.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_jobs.h"
#include "vault/media/display_reads.h"
#include "vault/vault_errors.h"

namespace orlimar {

using Impl = GalleryThumbnails::Impl;

namespace {

constexpr int kDocumentRenderSize = 1600;

// An already failed future rather than a throw, so callers meet a closed gallery on the same path
// as a failed read.
template<class T>
engine::Future<T> galleryClosed() {
  return engine::makeFailedFuture<T>(std::make_exception_ptr(VaultStateError(QStringLiteral("Gallery closed"))));
}

// Finishes one hiResImg call. `mine` is the future filed in hiResImgFutures and serves as the
// token of this call: if the map no longer holds it, the entry was evicted or replaced, and the
// bytes go to the waiters without being stored.
QCoro::Task<> settleHiResImg(std::weak_ptr<Impl> weak, QString id, engine::Future<std::optional<DisplayBytes>> read,
                             ThumbFuture mine, ThumbCompleter out) {
  const std::optional<DisplayBytes> display = co_await read;  // never fails
  Impl* s = Impl::live(weak);
  if (s && s->hiResReads.holds(id, read)) s->hiResReads.remove(id);
  // Stored before `out` is completed, so a caller resumed by the future finds the cache already
  // filled.
  if (display && s && s->hiResImgFutures.holds(id, mine)) s->storeHiResBytes(id, display->bytes, false, display->kind);
  out.setValue(display ? ThumbResult(display->bytes) : std::nullopt);
}

// The first page of a PDF or the start of a text item rendered large, else
// the stored thumbnail.
QCoro::Task<ThumbResult> renderDocHi(std::shared_ptr<AppVault> vault, QString id, QString name,
                                     std::function<bool()> mayContinue) {
  if (const std::shared_ptr<DocumentThumbnailer> renderer = documentThumbnailer()) {
    try {
      ThumbResult rendered;
      if (fileNameExtension(name) == u"pdf") {
        DocumentThumbnailer::Loader load = [vault, id] { return vault->readImage(id); };
        rendered = co_await renderer->renderPdfThumb(id, std::move(load), mayContinue, kDocumentRenderSize);
      } else if (isTextFileName(name)) {
        const QString text = co_await renderer->readTextPreview(vault, id);
        rendered = co_await renderer->renderTextThumb(text, mayContinue, kDocumentRenderSize);
      }
      // Empty when the name is neither a PDF nor a text file, or when the renderer gave nothing;
      // both fall through to the stored thumbnail, as does a failure caught below.
      if (rendered) co_return rendered;
    } catch (...) {
      engine::reportFailure(QStringLiteral("gallery.thumbs.document"), std::current_exception());
    }
  }
  // Asked again because the rendering above may have suspended for a while, and the vault must not
  // be read for a request that has been dropped since.
  if (!mayContinue()) co_return std::nullopt;
  co_return co_await vault->readThumbnail(id);
}

// Finishes one hiResDoc call. Every path completes `out`, with nothing if the render failed or was
// dropped, so no waiter is left hanging.
QCoro::Task<> settleHiResDoc(std::weak_ptr<Impl> weak, QString id, QCoro::Task<ThumbResult> render,
                             std::function<bool()> mayContinue, ThumbFuture mine, ThumbCompleter out) {
  ThumbResult bytes;
  try {
    bytes = co_await render;
  } catch (...) {
    engine::reportFailure(QStringLiteral("gallery.thumbs.document"), std::current_exception());
  }
  Impl* s = Impl::live(weak);
  if (!mayContinue()) {
    // A lock, a privacy change, a vault switch or an eviction: keep nothing.
    if (s && s->hiResDocFutures.holds(id, mine)) s->hiResDocFutures.remove(id);
    out.setValue(std::nullopt);
    co_return;
  }
  // `s` needs no null check here: mayContinue() has just returned true, which requires a live Impl
  // still holding `mine`, and nothing suspends in between. Without bytes the future is taken out,
  // so the next hiResDoc call renders again instead of getting the empty result.
  if (!bytes)
    s->hiResDocFutures.remove(id);
  else
    s->storeHiResBytes(id, *bytes, true, MediaSourceKind::preview);
  out.setValue(bytes);
}

}  // namespace

// ---- hi-res bytes

std::optional<QByteArray> Impl::cachedHiRes(const QString& id) {
  // A hit touches the bytes, both future maps and the shared order together. trimHiRes picks its
  // victims from the two future maps and hiResLru, so an entry refreshed in one but not the others
  // could still be evicted as the oldest.
  const CachedBytes* entry = hiResBytes.find(id);
  if (!entry) return std::nullopt;
  hiResBytes.touch(id);
  hiResImgFutures.touch(id);
  hiResDocFutures.touch(id);
  hiResLru.touch(id);
  return entry->bytes;
}

// Puts bytes in the hi-res cache and trims it to its budget. `document` is kept in hiResLru and
// later tells trimHiRes which future map the entry belongs to.
void Impl::storeHiResBytes(const QString& id, const QByteArray& bytes, bool document, MediaSourceKind kind) {
  if (!mounted()) return;
  // Takes the old entry out first, so its size leaves the total and its decoded images go.
  // Replacing 3 MB by 5 MB in a total of 40 MB gives 40 - 3 + 5 = 42 MB, not 45.
  removeHiResBytes(id);
  hiResBytes.put(id, CachedBytes{bytes, kind, nextBytesSerial(), {}, {}, {}});
  hiResLru.put(id, document);
  hiResBytesTotal += bytes.size();
  trimHiRes();
  // The trim may have evicted this very entry, if it alone exceeds the budget; then there is
  // nothing new to announce.
  if (hiResBytes.contains(id)) host.thumbnailChanged(id);
}

// Drops the bytes, their share of the total and the images decoded from them. The futures stay, so
// a caller that evicts an entry must remove its future as well.
void Impl::removeHiResBytes(const QString& id) {
  std::optional<CachedBytes> removed = hiResBytes.take(id);
  hiResLru.remove(id);
  if (!removed) return;
  hiResBytesTotal = std::max<qint64>(0, hiResBytesTotal - removed->bytes.size());
  dropDecoded(id, *removed);
}

// Applies three limits: the number of image futures, the number of document futures, and the bytes
// held by both kinds together. Evicting a future that is still pending also cancels interest in
// it, since its `wanted` or `mayContinue` check looks for it in the map.
void Impl::trimHiRes() {
  while (hiResImgFutures.size() > GalleryThumbnails::kHiResFutureCap) {
    const QString id = hiResImgFutures.oldestKey();
    hiResImgFutures.remove(id);
    removeHiResBytes(id);
  }
  while (hiResDocFutures.size() > GalleryThumbnails::kHiResFutureCap) {
    const QString id = hiResDocFutures.oldestKey();
    hiResDocFutures.remove(id);
    removeHiResBytes(id);
  }
  while (hiResBytesTotal > GalleryThumbnails::kHiResByteBudget && !hiResLru.empty()) {
    // The flag stored under the id selects the future map. A finished future holds the bytes too,
    // so leaving it behind would keep memory alive that hiResBytesTotal no longer counts.
    const QString id = hiResLru.oldestKey();
    (*hiResLru.find(id) ? hiResDocFutures : hiResImgFutures).remove(id);
    removeHiResBytes(id);
  }
}

// ---- whole-file reads

std::optional<QByteArray> Impl::cachedMediaOriginal(const QString& id) const {
  // The tag decides: a preview or thumbnail held under this id is not the whole file and must not
  // be returned as such.
  if (const CachedBytes* hi = hiResBytes.find(id); hi && hi->tag == MediaSourceKind::original) return hi->bytes;
  if (const CachedBytes* thumb = imgBytes.find(id); thumb && thumb->tag == MediaSourceKind::original)
    return thumb->bytes;
  return std::nullopt;
}

// Returns the whole file from the caches, from a read already running for the id, or from a new
// read, in that order. Callers asking during one shared read get the same future.
engine::Future<QByteArray> Impl::readMediaOriginal(const QString& id) {
  if (std::optional<QByteArray> held = cachedMediaOriginal(id)) return engine::makeReadyFuture(std::move(*held));
  if (const auto* running = originalReads.find(id)) return *running;
  if (!mounted()) return galleryClosed<QByteArray>();
  const std::shared_ptr<AppVault> vault = host.vault();
  if (!vault) return galleryClosed<QByteArray>();
  const engine::Future<QByteArray> read = vault->readImage(id);
  // Compares the future as well as the id, so a read that was pushed out of the map cannot remove
  // a later read of the same item.
  read.then(context.get(), [weak = weak(), id, read] {
    if (Impl* s = live(weak); s && s->originalReads.holds(id, read)) s->originalReads.remove(id);
  });
  // The oldest shared read goes on; it is only no longer shared.
  if (originalReads.size() >= GalleryThumbnails::kOriginalReadsShared) originalReads.remove(originalReads.oldestKey());
  originalReads.put(id, read);
  return read;
}

// ---- display sources

MediaDisplaySource Impl::displaySource(const QString& id, const CachedBytes& entry) const {
  // Names the widest decode still held, so the receiver can ask for a width that is ready. With
  // 280 and 720 decoded it is 720; if only 280 is still held, it is 280; with none, the grid's
  // decode width.
  std::optional<int> width;
  for (int w : entry.decoded)
    if (hasDecoded(id, entry, w) && (!width || w > *width)) width = w;
  if (!width) width = gridDecodeWidth();
  return MediaDisplaySource{entry.bytes, entry.tag.value_or(MediaSourceKind::preview), width};
}

// ---- public surface

engine::Future<std::optional<QByteArray>> GalleryThumbnails::hiResImg(const QString& id) {
  Impl& d = *d_;
  if (const ThumbFuture* running = d.hiResImgFutures.find(id)) {
    const ThumbFuture future = *running;
    d.hiResImgFutures.touch(id);
    return future;
  }
  if (!d.mounted()) return engine::makeReadyFuture(ThumbResult());
  // The future exists before the read so that it can be filed and compared as this call's token;
  // settleHiResImg completes it later.
  ThumbCompleter out;
  const ThumbFuture mine = out.future();
  const auto weak = d.weak();
  auto wanted = [weak, id, mine] {
    Impl* s = Impl::live(weak);
    return s && s->mounted() && s->hiResImgFutures.holds(id, mine);
  };
  auto readWhole = [weak, id] {
    Impl* s = Impl::live(weak);
    return s ? s->readMediaOriginal(id) : galleryClosed<QByteArray>();
  };
  // In the map before the read starts: the read asks at once whether it is still wanted.
  d.hiResImgFutures.put(id, mine);
  d.trimHiRes();
  auto read = readGalleryDisplay(d.host.vault(), id, std::move(wanted), std::move(readWhole));
  // Filed before the settling task is spawned: a QCoro task runs at once up to its first
  // suspension, so with a finished read it would try to remove the entry before it was there.
  // pendingDisplay lends this read to the viewer.
  d.hiResReads.put(id, read);
  d.spawn(settleHiResImg(weak, id, std::move(read), mine, out), "gallery.thumbs.hires");
  return mine;
}

engine::Future<std::optional<QByteArray>> GalleryThumbnails::hiResDoc(const QString& id, const QString& name) {
  Impl& d = *d_;
  if (const ThumbFuture* running = d.hiResDocFutures.find(id)) {
    const ThumbFuture future = *running;
    d.hiResDocFutures.touch(id);
    return future;
  }
  const std::shared_ptr<AppVault> vault = d.host.vault();
  if (!d.mounted() || !vault) return engine::makeReadyFuture(ThumbResult());
  ThumbCompleter out;
  const ThumbFuture mine = out.future();
  const auto weak = d.weak();
  // Holds the request to the vault and privacy epoch it began under. The captured vault pointer
  // also keeps that vault alive for the comparison.
  std::function<bool()> mayContinue = [weak, id, mine, vault, epoch = d.host.privacyEpoch()] {
    Impl* s = Impl::live(weak);
    return s && s->mounted() && s->host.privacyEpoch() == epoch && s->hiResDocFutures.holds(id, mine) &&
           s->host.vault() == vault && s->host.mayShowVault();
  };
  // Filed before renderDocHi is called, since that coroutine starts running in the call and
  // mayContinue is false until the map holds `mine`.
  d.hiResDocFutures.put(id, mine);
  d.trimHiRes();
  auto render = renderDocHi(vault, id, name, mayContinue);
  d.spawn(settleHiResDoc(weak, id, std::move(render), std::move(mayContinue), mine, out), "gallery.thumbs.document");
  return mine;
}

std::optional<QByteArray> GalleryThumbnails::cachedHiRes(const QString& id) { return d_->cachedHiRes(id); }
std::optional<QImage> GalleryThumbnails::decodedHiRes(const QString& id, int width) {
  return d_->decoded(id, CacheSide::hiRes, width);
}
qint64 GalleryThumbnails::hiResBytesTotal() const { return d_->hiResBytesTotal; }
std::optional<QByteArray> GalleryThumbnails::cachedMediaOriginal(const QString& id) {
  return d_->cachedMediaOriginal(id);
}

// ---- the viewer bundle

namespace {

// What a bundle was lent under; it answers nothing once any of it moved.
struct Lending {
  std::weak_ptr<Impl> weak;
  std::shared_ptr<AppVault> vault;
  quint64 thumbEpoch;
  quint64 privacyEpoch;
  int hiddenVisibility;

  // Compares the values copied at lending time with the current ones. A bundle lent at privacy
  // epoch 4 gets null once the epoch is 5, and every closure then answers nothing. Call it anew
  // after each suspension and do not keep the pointer across one.
  Impl* valid() const {
    Impl* s = Impl::live(weak);
    if (!s || !s->mounted() || s->host.vault() != vault || s->thumbEpoch != thumbEpoch ||
        s->host.privacyEpoch() != privacyEpoch || s->host.hiddenVisibility() != hiddenVisibility)
      return nullptr;
    return s;
  }
};

// The read's bytes with the kind it read (a preview, the whole original or a
// thumbnail), whether or not the library kept them.
QCoro::Task<std::optional<MediaDisplaySource>> lendPendingDisplay(Lending lending, QString id,
                                                                  engine::Future<std::optional<DisplayBytes>> pending) {
  const std::optional<DisplayBytes> display = co_await pending;  // never fails
  Impl* s = lending.valid();
  if (!s || !display) co_return std::nullopt;
  // Compares contents, since the cache may meanwhile hold other bytes for this id. On a match the
  // source can name a width already decoded; otherwise the read's own bytes go out with the grid's
  // width.
  if (const CachedBytes* entry = s->hiResBytes.find(id); entry && entry->bytes == display->bytes)
    co_return s->displaySource(id, *entry);
  co_return MediaDisplaySource{display->bytes, display->kind, s->gridDecodeWidth()};
}

QCoro::Task<ThumbResult> lendPendingThumb(Lending lending, ThumbFuture pending) {
  ThumbResult bytes = co_await pending;
  // The lending is checked after the wait, because the vault or the privacy state may have moved
  // while the thumbnail was pending.
  if (!lending.valid()) bytes.reset();
  co_return bytes;
}

}  // namespace

// Builds the closures through which the viewer borrows from the library and gives back what it
// loaded. They hold the Impl weakly, so a bundle may outlive the gallery.
MediaReuse GalleryThumbnails::mediaReuse() {
  Impl& d = *d_;
  const Lending lending{d.weak(), d.host.vault(), d.thumbEpoch, d.host.privacyEpoch(), d.host.hiddenVisibility()};
  MediaReuse reuse;
  reuse.cachedThumb = [lending](const QString& id) -> std::optional<QByteArray> {
    Impl* s = lending.valid();
    if (!s) return std::nullopt;
    if (auto bytes = s->cachedThumb(id, false)) return bytes;
    return s->cachedThumb(id, true);
  };
  reuse.bestDisplay = [lending](const QString& id) -> std::optional<MediaDisplaySource> {
    Impl* s = lending.valid();
    if (!s) return std::nullopt;
    // cachedHiRes also marks the entry as recently used, and its hit is what allows find() to be
    // dereferenced unchecked.
    if (s->cachedHiRes(id)) return s->displaySource(id, *s->hiResBytes.find(id));
    for (const bool video : {false, true}) {
      if (!s->cachedThumb(id, video)) continue;
      const CachedBytes& entry = *(video ? s->videoBytes : s->imgBytes).find(id);
      return MediaDisplaySource{entry.bytes, entry.tag.value_or(MediaSourceKind::thumbnail), s->pinWidth()};
    }
    return std::nullopt;
  };
  reuse.pendingDisplay =
      [lending](const QString& id) -> std::optional<engine::Future<std::optional<MediaDisplaySource>>> {
    Impl* s = lending.valid();
    // Only a read the library still waits for: one it gave up on is no longer its own.
    const auto* pending = s && s->hiResImgFutures.contains(id) ? s->hiResReads.find(id) : nullptr;
    if (!pending) return std::nullopt;
    return engine::toFuture(lendPendingDisplay(lending, id, *pending));
  };
  reuse.pendingThumb = [lending](const QString& id) -> std::optional<engine::Future<ThumbResult>> {
    Impl* s = lending.valid();
    if (!s) return std::nullopt;
    const ThumbFuture* pending = s->imgFutures.find(id);
    if (!pending) pending = s->videoFutures.find(id);
    if (!pending) return std::nullopt;
    return engine::toFuture(lendPendingThumb(lending, *pending));
  };
  reuse.offerDisplay = [lending](const QString& id, const MediaDisplaySource& source) {
    Impl* s = lending.valid();
    if (!s || source.kind == MediaSourceKind::thumbnail) return;
    // A preview already held stays; the whole file is no better for display.
    if (const CachedBytes* held = s->hiResBytes.find(id);
        held && held->tag == MediaSourceKind::preview && source.kind == MediaSourceKind::original)
      return;
    // Replacing a future that is still pending makes its read unwanted and keeps settleHiResImg
    // from storing over the offer. It must precede storeHiResBytes: if the trim there evicts the
    // entry, it removes this future too, whereas one put afterwards would stay behind with the
    // bytes.
    s->hiResImgFutures.put(id, engine::makeReadyFuture(ThumbResult(source.bytes)));
    s->storeHiResBytes(id, source.bytes, false, source.kind);
  };
  reuse.offerThumb = [lending](const VaultItem& item, const QByteArray& bytes) {
    Impl* s = lending.valid();
    if (!s) return;
    // Any name that is not an image file name goes to the video side, and only that side is
    // trimmed.
    const bool video = !isImageFileName(item.name);
    (video ? s->videoFutures : s->imgFutures).put(item.id, engine::makeReadyFuture(ThumbResult(bytes)));
    s->storeThumbBytes(item.id, bytes, video, std::nullopt);
    s->trimThumbCache(video);
  };
  return reuse;
}

}  // namespace orlimar
